// Read-only views across devices and interfaces.
#include <unordered_map>

#include "sqldb/schema.h"
#include "store/sql_store.h"

namespace orvo::store {

namespace {

// Adds the device slug and name to a page of interfaces with one device
// read. A device gone since the page was read leaves them empty.
Result<std::vector<InterfaceHit>> hitsFor(const Context& ctx, SQLStore& s, std::vector<Interface> page) {
    std::vector<InterfaceHit> hits;
    if (page.empty()) return hits;
    std::vector<int64_t> ids;
    std::unordered_map<int64_t, std::pair<std::string, std::string>> devs;
    for (const auto& i : page)
        if (devs.emplace(i.DeviceID, std::pair<std::string, std::string>{}).second) ids.push_back(i.DeviceID);
    Error err = eachChunk(ids.size(), [&](size_t start, size_t end) -> Error {
        sqldb::Args args(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(end));
        auto rows = s.rdb().Query(
            ctx, "SELECT d.id, d.slug, d.name FROM devices d WHERE d.id IN (" + inList(args.size()) + ")", args);
        if (!rows) return mapErr(rows.error());
        for (const auto& row : *rows) {
            int64_t id = 0;
            std::string slug, name;
            if (auto e = row.Scan(&id, &slug, &name)) return e;
            devs[id] = {std::move(slug), std::move(name)};
        }
        return {};
    });
    if (err) return err;
    hits.reserve(page.size());
    for (auto& i : page) {
        InterfaceHit h;
        const auto& dev = devs[i.DeviceID];
        static_cast<Interface&>(h) = std::move(i);
        h.DeviceSlug = dev.first;
        h.DeviceName = dev.second;
        hits.push_back(std::move(h));
    }
    return hits;
}

}  // namespace

Result<Paged<InterfaceHit>> SQLStore::SearchInterfaceHits(const Context& ctx, std::string q, Page page) {
    Page p = clampPage(page);
    // Live interfaces of live devices; excluded ones are hits too.
    std::string where =
        " FROM interfaces i JOIN devices d ON d.id = i.device_id WHERE i.retired_at IS NULL AND "
        "d.retired_at IS NULL AND d.purged_at IS NULL";
    sqldb::Args args;
    if (!q.empty()) {
        where += " AND (LOWER(i.ifname) LIKE ? ESCAPE '!' OR LOWER(i.ifalias) LIKE ? ESCAPE '!')";
        std::string pat = likePattern(q);
        args = {pat, pat};
    }
    Paged<InterfaceHit> out;
    auto total = rdb().QueryRow(ctx, "SELECT COUNT(*)" + where, args);
    if (!total) return mapErr(total.error());
    if (auto e = total->Scan(&out.Total)) return e;

    args.emplace_back(p.Limit);
    args.emplace_back(p.Offset);
    auto rows = rdb().Query(ctx,
                            "SELECT " + interfacesTable().SelectList(dialect()) + where +
                                " ORDER BY d.slug, i.ifindex, i.id LIMIT ? OFFSET ?",
                            args);
    auto ifaces = scanAll<Interface>(std::move(rows), scanInterface);
    if (!ifaces) return ifaces.error();
    auto hits = hitsFor(ctx, *this, std::move(*ifaces));
    if (!hits) return hits.error();
    out.Items = std::move(*hits);
    return out;
}

Result<std::map<int64_t, IfaceCount>> SQLStore::InterfaceCounts(const Context& ctx,
                                                                const std::vector<int64_t>& deviceIDs) {
    std::map<int64_t, IfaceCount> out;
    if (deviceIDs.empty()) return out;
    // Only the devices asked for: a page of the device list must not cost a
    // scan of every interface. SUM comes back as a decimal on PostgreSQL
    // and MySQL; the scan reads it as an integer.
    Error err = eachChunk(deviceIDs.size(), [&](size_t start, size_t end) -> Error {
        sqldb::Args args{false};
        args.insert(args.end(), deviceIDs.begin() + static_cast<long>(start),
                    deviceIDs.begin() + static_cast<long>(end));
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
            out[id] = c;
        }
        return {};
    });
    if (err) return err;
    return out;
}

Result<Facets> SQLStore::DeviceFacets(const Context& ctx) {
    auto distinct = [&](const char* col, bool skipEmpty) -> Result<std::vector<std::string>> {
        std::string c = std::string("d.") + col;
        std::string sql = "SELECT DISTINCT " + c + " FROM devices d WHERE d.retired_at IS NULL AND d.purged_at IS NULL";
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
    auto kinds = distinct("kind", false);
    if (!kinds) return kinds.error();
    f.Kinds = std::move(*kinds);
    return f;
}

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

Result<IdentityReview> SQLStore::GetIdentityReview(const Context& ctx, int64_t id) {
    auto row = db().QueryRow(
        ctx, "SELECT " + reviewsTable().SelectList(dialect()) + " FROM identity_reviews ir WHERE ir.id = ?", {id});
    if (!row) return mapErr(row.error());
    IdentityReview r;
    if (auto e = scanReview(*row, &r)) return e;
    return r;
}

}  // namespace orvo::store
