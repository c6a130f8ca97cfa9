// Read-only views across devices and interfaces.
#include "sqldb/schema.h"
#include "store/sql_store.h"

namespace orvo::store {

// A device with no interface that counts has no row in the result, so its key is absent from the
// map instead of holding zeros. Callers have to treat a missing key as zero interfaces.
Result<std::map<int64_t, IfaceCount>> SQLStore::InterfaceCounts(const Context& ctx,
                                                                const std::vector<int64_t>& deviceIDs) {
    std::map<int64_t, IfaceCount> out;
    if (deviceIDs.empty()) return out;
    // Only the devices asked for: a page of the device list must not cost a
    // scan of every interface. SUM comes back as a decimal on PostgreSQL
    // and MySQL; the scan reads it as an integer.
    Error err = eachChunk(deviceIDs.size(), [&](size_t start, size_t end) -> Error {
        // Placeholders bind by position: false fills "excluded = ?" and the ids of this chunk
        // follow for the IN list. A new condition in the SQL needs its argument at the matching
        // place here.
        sqldb::Args args{false};
        args.insert(args.end(), deviceIDs.begin() + static_cast<long>(start),
                    deviceIDs.begin() + static_cast<long>(end));
        // An interface is down when it is enabled but not running: admin 1 with oper 2 or 7 adds
        // one, admin 2 with oper 2 adds none. A NULL oper_status makes the comparison unknown, so
        // it falls to ELSE 0.
        auto rows = rdb().Query(ctx,
                                "SELECT i.device_id, COUNT(*), SUM(CASE WHEN i.admin_status = 1 AND i.oper_status <> 1 "
                                "THEN 1 ELSE 0 END) FROM interfaces i WHERE i.retired_at IS NULL AND i.excluded = ? "
                                "AND i.device_id IN (" +
                                    inList(end - start) + ") GROUP BY i.device_id",
                                args);
        if (!rows) return mapErr(rows.error());
        for (const auto& row : *rows) {
            int64_t id = 0;
            IfaceCount c;
            std::optional<int64_t> down;
            if (auto e = row.Scan(&id, &c.Total, &down)) return e;
            c.Down = down.value_or(0);
            // Assigned, not added: an id that is repeated in two chunks gets the same full count
            // twice, not a doubled one.
            out[id] = c;
        }
        return {};
    });
    if (err) return err;
    return out;
}

Result<Facets> SQLStore::DeviceFacets(const Context& ctx) {
    auto distinct = [&](const char* col, bool skipEmpty) -> Result<std::vector<std::string>> {
        // The column name is pasted into the SQL because a placeholder cannot stand for an
        // identifier. Pass fixed names here, not input.
        std::string c = std::string("d.") + col;
        std::string sql = "SELECT DISTINCT " + c + " FROM devices d WHERE d.retired_at IS NULL AND d.purged_at IS NULL";
        // A comparison with NULL is not true either, so this drops unset values together with
        // empty ones.
        if (skipEmpty) sql += " AND " + c + " <> ''";
        sql += " ORDER BY " + c;
        return scanAll<std::string>(rdb().Query(ctx, sql),
                                    [](const sqldb::Row& row, std::string* v) { return row.Scan(v); });
    };
    Facets f;
    auto sites = distinct("site", true);
    if (!sites) return sites.error();
    f.Sites = std::move(*sites);
    auto roles = distinct("role", true);
    if (!roles) return roles.error();
    f.Roles = std::move(*roles);
    // An empty kind is kept as a choice, unlike an empty site or role.
    auto kinds = distinct("kind", false);
    if (!kinds) return kinds.error();
    f.Kinds = std::move(*kinds);
    return f;
}

// DISTINCT folds a group that several interfaces of the device belong to into one row. The id
// breaks ties between groups of one name, which keeps the order stable. An unknown device gives an
// empty list, not an error.
Result<std::vector<GroupRef>> SQLStore::DeviceGroups(const Context& ctx, int64_t deviceID) {
    // Retired interfaces of the device count; ended memberships do not.
    auto rows =
        rdb().Query(ctx,
                    "SELECT DISTINCT g.id, g.name, g.kind FROM " + sqldb::QuoteIdent(dialect(), "groups") +
                        " g JOIN group_members gm ON gm.group_id = g.id JOIN interfaces i ON i.id = "
                        "gm.interface_id WHERE i.device_id = ? AND gm.effective_to IS NULL ORDER BY g.name, g.id",
                    {deviceID});
    return scanAll<GroupRef>(std::move(rows),
                             [](const sqldb::Row& row, GroupRef* g) { return row.Scan(&g->ID, &g->Name, &g->Kind); });
}

// The select list and scanReview have to agree on the columns and their order, since the row is
// read by position.
Result<IdentityReview> SQLStore::GetIdentityReview(const Context& ctx, int64_t id) {
    auto row = db().QueryRow(
        ctx, "SELECT " + reviewsTable().SelectList(dialect()) + " FROM identity_reviews ir WHERE ir.id = ?", {id});
    if (!row) return mapErr(row.error());
    IdentityReview r;
    if (auto e = scanReview(*row, &r)) return e;
    return r;
}

}  // namespace orvo::store
