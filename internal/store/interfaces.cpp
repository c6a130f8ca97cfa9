// Interfaces and component rows.
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/quote.h"
#include "store/sql_store.h"
#include "ulid/ulid.h"

namespace orvo::store {

namespace {

// Id lookups and inserts stay below every dialect's statement limits and
// keep one statement's work bounded.
constexpr size_t kChunk = 500;

// The columns written by an upsert, every one but the id, in table order.
const std::vector<std::string>& interfaceDataColumns() {
    static const std::vector<std::string> cols = [] {
        std::vector<std::string> c;
        for (const auto& col : interfacesTable().columns)
            if (col.name != "id") c.push_back(col.name);
        return c;
    }();
    return cols;
}

sqldb::Args interfaceData(const Interface& i) {
    return {i.DeviceID,     i.IfIndex,    i.IfName,        i.IfDescr,    i.IfAlias,
            i.IfPhysAddr,   i.IfSpeed,    i.IfHighSpeed,   i.IfType,     i.AdminStatus,
            i.OperStatus,   i.HasHCCounters, i.Excluded,   i.Unreliable, i.CounterDiscontinuity,
            i.RetiredAt,    i.FirstSeen,  i.LastDiscovered};
}

// Checks every id before anything is written and returns them in order.
Result<std::vector<std::string>> interfaceIDs(const std::vector<Interface>& ifaces) {
    std::vector<std::string> ids;
    ids.reserve(ifaces.size());
    std::unordered_set<std::string> seen;
    for (const auto& i : ifaces) {
        if (!ulid::Valid(i.ID)) return Errorf("{}: interface id {} is not a ULID", ErrInvalidArgument, Quote(i.ID));
        if (!seen.insert(i.ID).second) return Errorf("{}: duplicate interface id {}", ErrInvalidArgument, i.ID);
        ids.push_back(i.ID);
    }
    return ids;
}

// Loads the stored interfaces among ids, a chunk of ids per select.
Result<std::unordered_map<std::string, Interface>> interfacesByID(const Context& ctx, SQLStore& s,
                                                                         const std::vector<std::string>& ids) {
    std::unordered_map<std::string, Interface> out;
    const std::string head = "SELECT " + interfacesTable().SelectList(s.dialect()) + " FROM interfaces i WHERE i.id IN (";
    for (size_t start = 0; start < ids.size(); start += kChunk) {
        size_t end = std::min(ids.size(), start + kChunk);
        sqldb::Args args(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(end));
        auto rows = s.db().Query(ctx, head + inList(end - start) + ")", args);
        if (!rows) return mapErr(rows.error());
        for (const auto& row : *rows) {
            Interface i;
            if (auto e = scanInterface(row, &i)) return e;
            std::string id = i.ID;
            out.emplace(std::move(id), std::move(i));
        }
    }
    return out;
}

}  // namespace

Error SQLStore::UpsertInterfaces(const Context& ctx, int64_t deviceID, std::vector<Interface> ifaces) {
    if (ifaces.empty()) return {};
    auto ids = interfaceIDs(ifaces);
    if (!ids) return ids.error();
    return WithTx(ctx, [&](Store& st) -> Error {
        auto& tx = static_cast<SQLStore&>(st);
        const Time now = tx.now();
        auto stored = interfacesByID(ctx, tx, *ids);
        if (!stored) return stored.error();

        const auto& cols = interfaceDataColumns();
        std::string update = "UPDATE interfaces SET ";
        for (size_t c = 0; c < cols.size(); ++c) update += (c ? ", " : "") + cols[c] + " = ?";
        update += " WHERE id = ?";

        std::vector<sqldb::Args> inserts;
        for (const auto& given : ifaces) {
            Interface i = given;
            i.DeviceID = deviceID;
            i.LastDiscovered = now;
            i.RetiredAt = utcp(i.RetiredAt);
            auto it = stored->find(i.ID);
            if (it != stored->end()) {
                if (it->second.DeviceID != deviceID)
                    return Errorf("{}: interface {} belongs to another device", ErrConflict, i.ID);
                i.FirstSeen = it->second.FirstSeen;
                sqldb::Args args = interfaceData(i);
                args.emplace_back(i.ID);
                if (auto r = tx.db().Exec(ctx, update, args); !r) return mapErr(r.error());
            } else {
                i.FirstSeen = now;
                sqldb::Args row{i.ID};
                auto data = interfaceData(i);
                row.insert(row.end(), std::make_move_iterator(data.begin()), std::make_move_iterator(data.end()));
                inserts.push_back(std::move(row));
            }
        }
        if (inserts.empty()) return {};
        std::vector<std::string> all{"id"};
        all.insert(all.end(), cols.begin(), cols.end());
        if (auto r = sqldb::BulkInsert(ctx, tx.db(), "interfaces", all, inserts, static_cast<int>(kChunk)); !r)
            return mapErr(r.error());
        return {};
    });
}

Result<std::vector<Interface>> SQLStore::ListInterfaces(const Context& ctx, int64_t deviceID, bool includeRetired) {
    std::string sql = "SELECT " + interfacesTable().SelectList(dialect()) + " FROM interfaces i WHERE i.device_id = ?";
    if (!includeRetired) sql += " AND i.retired_at IS NULL";
    sql += " ORDER BY i.ifindex, i.id";
    auto rows = db().Query(ctx, sql, {deviceID});
    if (!rows) return mapErr(rows.error());
    std::vector<Interface> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        Interface i;
        if (auto e = scanInterface(row, &i)) return e;
        out.push_back(std::move(i));
    }
    return out;
}

Result<Interface> SQLStore::GetInterface(const Context& ctx, std::string id) {
    auto row = db().QueryRow(ctx, "SELECT " + interfacesTable().SelectList(dialect()) + " FROM interfaces i WHERE i.id = ?",
                             {std::move(id)});
    if (!row) return mapErr(row.error());
    Interface i;
    if (auto e = scanInterface(*row, &i)) return e;
    return i;
}

Error SQLStore::RetireInterface(const Context& ctx, std::string id) {
    auto r = db().Exec(ctx, "UPDATE interfaces SET retired_at = ? WHERE id = ? AND retired_at IS NULL", {now(), id});
    if (!r) return mapErr(r.error());
    if (!needRow(*r)) return {};
    // Nothing changed: the interface is missing or was retired before,
    // whose time stays.
    auto got = GetInterface(ctx, std::move(id));
    if (!got) return got.error();
    return Errorf("{}: interface already retired", ErrConflict);
}

Error SQLStore::SetCounterDiscontinuity(const Context& ctx, std::string interfaceID, int64_t value) {
    auto r = db().Exec(ctx, "UPDATE interfaces SET counter_discontinuity = ? WHERE id = ?", {value, interfaceID});
    if (!r) return mapErr(r.error());
    return needRow(*r);
}

Error SQLStore::ReplaceComponents(const Context& ctx, int64_t deviceID, std::string tableName,
                                  std::vector<Component> components) {
    return WithTx(ctx, [&](Store& st) -> Error {
        auto& tx = static_cast<SQLStore&>(st);
        auto rows = tx.db().Query(ctx,
                                  "SELECT " + componentsTable().SelectList(tx.dialect()) +
                                      " FROM device_components dc WHERE dc.device_id = ? AND dc.table_name = ?",
                                  {deviceID, tableName});
        if (!rows) return mapErr(rows.error());
        std::map<std::string, Component> stored;
        for (const auto& row : *rows) {
            Component c;
            if (auto e = scanComponent(row, &c)) return e;
            std::string idx = c.Idx;
            stored.emplace(std::move(idx), std::move(c));
        }
        const Time now = tx.now();

        // Rows found again keep their first sighting; new ones start now.
        std::set<std::string> given;
        for (const auto& in : components) {
            Component c = in;
            c.DeviceID = deviceID;
            c.TableName = tableName;
            given.insert(c.Idx);
            Result<sqldb::ExecResult> r = sqldb::ExecResult{};
            if (stored.count(c.Idx)) {
                r = tx.db().Exec(ctx,
                                 "UPDATE device_components SET label = ?, retired_at = ? WHERE device_id = ? AND "
                                 "table_name = ? AND idx = ?",
                                 {c.Label, utcp(c.RetiredAt), c.DeviceID, c.TableName, c.Idx});
            } else {
                r = tx.db().Exec(ctx,
                                 "INSERT INTO device_components (device_id, table_name, idx, label, first_seen, "
                                 "retired_at) VALUES (?, ?, ?, ?, ?, NULL)",
                                 {c.DeviceID, c.TableName, c.Idx, c.Label, now});
            }
            if (!r) return mapErr(r.error());
        }

        // Rows no longer found are retired, never deleted; an earlier
        // retirement keeps its time.
        for (const auto& [idx, c] : stored) {
            if (given.count(idx) || c.RetiredAt) continue;
            auto r = tx.db().Exec(ctx,
                                  "UPDATE device_components SET retired_at = ? WHERE device_id = ? AND table_name = ? "
                                  "AND idx = ?",
                                  {now, deviceID, tableName, idx});
            if (!r) return mapErr(r.error());
        }
        return {};
    });
}

Result<std::vector<Component>> SQLStore::ListComponents(const Context& ctx, int64_t deviceID) {
    auto rows = db().Query(ctx,
                           "SELECT " + componentsTable().SelectList(dialect()) +
                               " FROM device_components dc WHERE dc.device_id = ? AND dc.retired_at IS NULL ORDER BY "
                               "dc.table_name, dc.idx",
                           {deviceID});
    if (!rows) return mapErr(rows.error());
    std::vector<Component> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        Component c;
        if (auto e = scanComponent(row, &c)) return e;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace orvo::store
