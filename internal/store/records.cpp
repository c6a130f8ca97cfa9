// Parent links, the audit trail, identity reviews and discovery records.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/quote.h"
#include "sqldb/schema.h"
#include "store/sql_store.h"

namespace orvo::store {

namespace {

// The match is exact, case included. SetParents checks it before writing; ListParents does not, so
// an unknown relation there simply finds no rows.
bool validRelation(std::string_view r) { return r == "network" || r == "hosted_on"; }

bool validReviewKind(std::string_view k) {
    return k == "ambiguous_match" || k == "hardware_replaced" || k == "reattach_candidate";
}

// The stored text of a value the caller encoded: none is the empty text;
// anything else must be a JSON text, since readers decode these columns.
Result<std::string> jsonText(const JSONValue& v) {
    if (!v) return std::string();
    // A value that is present but empty fails, since an empty text is not JSON. The text null is
    // JSON and is stored as those four letters, distinct from no value. accept reports bad input
    // as false and does not throw.
    if (!nlohmann::json::accept(*v)) return New("json: the value is not a JSON text");
    return *v;
}

}  // namespace

// Replaces the device's parents of one relation with the given set. Links of the other relation
// stay as they are, and an empty list removes all of this relation.
Error SQLStore::SetParents(const Context& ctx, int64_t deviceID, std::string relation, std::vector<int64_t> parentIDs) {
    if (!validRelation(relation)) return Errorf("{}: relation {}", ErrInvalidArgument, Quote(relation));
    // Sorting comes first because unique drops only neighbouring duplicates and binary_search
    // needs order: 7, 3, 7 becomes 3, 7.
    std::vector<int64_t> ids = parentIDs;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (std::binary_search(ids.begin(), ids.end(), deviceID))
        return Errorf("{}: a device cannot be its own parent", ErrInvalidArgument);

    // Delete and insert share one transaction, so a failed insert does not leave the device
    // without its old parents. Everything inside must go through tx; a call on this object would
    // not name the transaction's store.
    return WithTx(ctx, [&](Store& st) -> Error {
        auto& tx = static_cast<SQLStore&>(st);
        if (auto dev = tx.GetDeviceByID(ctx, deviceID); !dev) return dev.error();
        // The ids are distinct: each chunk must find all of its own.
        Error known = eachChunk(ids.size(), [&](size_t start, size_t end) -> Error {
            // Each id takes one placeholder, and databases cap how many a statement may bind, so a
            // long list is checked piece by piece over the half-open range from start to end.
            sqldb::Args args(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(end));
            auto row = tx.db().QueryRow(ctx,
                                        "SELECT COUNT(*) FROM devices d WHERE d.id IN (" + inList(args.size()) + ")",
                                        args);
            if (!row) return mapErr(row.error());
            auto n = row->Get<int64_t>(0);
            if (!n) return n.error();
            // With 3 and 7 asked for and only 3 in the table, the count is 1 against 2 and the
            // call fails. A duplicate id would fall short in the same way, which is why they were
            // removed above.
            if (*n != static_cast<int64_t>(args.size())) return Errorf("{}: unknown parent device", ErrNotFound);
            return {};
        });
        // Despite its name, known is set when a parent is missing or the lookup failed. Returning
        // before the DELETE leaves the old links untouched.
        if (known) return known;
        if (auto r = tx.db().Exec(ctx, "DELETE FROM device_parents WHERE device_id = ? AND relation = ?",
                                  {deviceID, relation});
            !r)
            return mapErr(r.error());
        // The old links are gone by now, and that is the whole job when no parents were given.
        if (ids.empty()) return {};
        std::vector<sqldb::Args> rows;
        rows.reserve(ids.size());
        for (int64_t p : ids) rows.push_back({deviceID, p, relation});
        if (auto r = sqldb::BulkInsert(ctx, tx.db(), "device_parents", {"device_id", "parent_id", "relation"}, rows,
                                       static_cast<int>(rows.size()));
            !r)
            return mapErr(r.error());
        return {};
    });
}

// An empty relation lists the links of both relations. A device without links, or an id that does
// not exist, gives an empty list and no error.
Result<std::vector<DeviceParent>> SQLStore::ListParents(const Context& ctx, int64_t deviceID, std::string relation) {
    std::string sql = "SELECT dp.device_id, dp.parent_id, dp.relation FROM device_parents dp WHERE dp.device_id = ?";
    sqldb::Args args{deviceID};
    if (!relation.empty()) {
        sql += " AND dp.relation = ?";
        args.emplace_back(std::move(relation));
    }
    sql += " ORDER BY dp.device_id, dp.parent_id, dp.relation";
    return scanAll<DeviceParent>(rdb().Query(ctx, sql, args), [](const sqldb::Row& row, DeviceParent* p) {
        return row.Scan(&p->DeviceID, &p->ParentID, &p->Relation);
    });
}

// Both values are checked before the insert, so a bad one writes no entry, and the message says
// which side it was.
Error SQLStore::AppendAudit(const Context& ctx, std::string actor, std::string action, std::string object,
                            JSONValue before, JSONValue after) {
    auto b = jsonText(before);
    if (!b) return Errorf("audit before: {}", b.error());
    auto a = jsonText(after);
    if (!a) return Errorf("audit after: {}", a.error());
    // The dialect is needed to quote the column names: before is a reserved word in MySQL.
    auto d = dialect();
    auto r = db().Exec(ctx,
                       "INSERT INTO audit_log (at, actor, action, object, " + sqldb::QuoteIdent(d, "before") + ", " +
                           sqldb::QuoteIdent(d, "after") + ") VALUES (?, ?, ?, ?, ?, ?)",
                       {now(), std::move(actor), std::move(action), std::move(object), std::move(*b), std::move(*a)});
    if (!r) return mapErr(r.error());
    return {};
}

// Creates an open review, marked by a NULL resolved_at and an empty resolver. Kind and both JSON
// values are checked first, so bad input leaves no row.
Result<IdentityReview> SQLStore::CreateIdentityReview(const Context& ctx, std::optional<int64_t> deviceID,
                                                      std::string kind, JSONValue candidates, JSONValue evidence) {
    if (!validReviewKind(kind)) return Errorf("{}: review kind {}", ErrInvalidArgument, Quote(kind));
    auto c = jsonText(candidates);
    if (!c) return c.error();
    auto e = jsonText(evidence);
    if (!e) return e.error();
    IdentityReview r;
    r.DeviceID = deviceID;
    r.Kind = std::move(kind);
    r.Candidates = std::move(*c);
    r.Evidence = std::move(*e);
    r.CreatedAt = now();
    // The arguments come from r, since kind has been moved into it, and the returned record thus
    // carries the values that were sent to the database.
    auto id = db().InsertID(ctx,
                            "INSERT INTO identity_reviews (device_id, kind, candidates, evidence, created_at, "
                            "resolved_by, resolved_at) VALUES (?, ?, ?, ?, ?, '', NULL)",
                            {r.DeviceID, r.Kind, r.Candidates, r.Evidence, r.CreatedAt}, "id");
    if (!id) return mapErr(id.error());
    r.ID = *id;
    return r;
}

// The count and the page query carry the same condition and must change together, or the total
// would not fit the pages. Ordering by id keeps the pages from overlapping by chance.
Result<Paged<IdentityReview>> SQLStore::ListOpenIdentityReviews(const Context& ctx, Page page) {
    return readPage<IdentityReview>(
        ctx, db(), "SELECT COUNT(*) FROM identity_reviews ir WHERE ir.resolved_at IS NULL",
        "SELECT " + reviewsTable().SelectList(dialect()) +
            " FROM identity_reviews ir WHERE ir.resolved_at IS NULL ORDER BY ir.id LIMIT ? OFFSET ?",
        page, scanReview);
}

// The NULL test sits inside the UPDATE, so when two callers resolve the same review only one of
// them changes the row.
Error SQLStore::ResolveIdentityReview(const Context& ctx, int64_t id, std::string resolvedBy) {
    auto r = db().Exec(ctx,
                       "UPDATE identity_reviews SET resolved_at = ?, resolved_by = ? WHERE id = ? AND resolved_at IS "
                       "NULL",
                       {now(), std::move(resolvedBy), id});
    if (!r) return mapErr(r.error());
    // No error from needRow means the row was updated. Otherwise the id is unknown or the review
    // was closed earlier, and the lookup below tells which: a failed lookup returns its own error,
    // a found row means a conflict.
    if (!needRow(*r)) return {};
    // The first resolution, its time and its resolver stay.
    auto row = db().QueryRow(ctx, "SELECT ir.id FROM identity_reviews ir WHERE ir.id = ?", {id});
    if (!row) return mapErr(row.error());
    return Errorf("{}: review already resolved", ErrConflict);
}

// Works on a copy, so the caller's record is unchanged if the insert fails. On success it receives
// the new id, the times passed through utc and the filled-in JSON text.
Error SQLStore::RecordDiscovery(const Context& ctx, Discovery& d) {
    Discovery c = d;
    // An id set by the caller is ignored; the database assigns one.
    c.ID = 0;
    c.StartedAt = utc(c.StartedAt);
    c.FinishedAt = utc(c.FinishedAt);
    // An empty JSON object stands in for no tables, so the column holds a text that can be
    // decoded.
    if (c.TablesJSON.empty()) c.TablesJSON = "{}";
    auto id = db().InsertID(ctx,
                            "INSERT INTO discoveries (device_id, started_at, finished_at, " +
                                sqldb::QuoteIdent(dialect(), "partial") + ", tables_json) VALUES (?, ?, ?, ?, ?)",
                            {c.DeviceID, c.StartedAt, c.FinishedAt, c.Partial, c.TablesJSON}, "id");
    if (!id) return mapErr(id.error());
    c.ID = *id;
    d = std::move(c);
    return {};
}

// The audit trail, oldest entry first.
Result<Paged<AuditEntry>> SQLStore::ListAudit(const Context& ctx, Page page) {
    // Ordering by id and not by time gives entries with equal times a fixed place, so paging
    // neither repeats nor skips them.
    return readPage<AuditEntry>(ctx, db(), "SELECT COUNT(*) FROM audit_log al",
                                "SELECT " + auditTable().SelectList(dialect()) +
                                    " FROM audit_log al ORDER BY al.id LIMIT ? OFFSET ?",
                                page, scanAudit);
}

// The device's latest discovery by start time (the later record of equal
// times); absent when it has none.
Result<Discovery> SQLStore::LastDiscovery(const Context& ctx, int64_t deviceID) {
    auto row =
        db().QueryRow(ctx,
                      "SELECT " + discoveriesTable().SelectList(dialect()) +
                          " FROM discoveries dc WHERE dc.device_id = ? ORDER BY dc.started_at DESC, dc.id DESC LIMIT 1",
                      {deviceID});
    // A device without discoveries leaves here with an error, not with an empty record.
    if (!row) return mapErr(row.error());
    Discovery d;
    if (auto e = scanDiscovery(*row, &d)) return e;
    return d;
}

}  // namespace orvo::store
