// Interfaces and component rows.
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fold.h"
#include "base/quote.h"
#include "store/sql_store.h"
#include "ulid/ulid.h"

namespace orvo::store {

namespace {

// The columns written by an upsert, every one but the id, in table order.
const std::vector<std::string>& interfaceDataColumns() {
    // Built once from the table definition. interfaceData must list its values in this same order,
    // as the statements below pair columns and values by position alone. A column added to the
    // table needs its value at the matching place there.
    static const std::vector<std::string> cols = [] {
        std::vector<std::string> c;
        for (const auto& col : interfacesTable().columns)
            if (col.name != "id") c.push_back(col.name);
        return c;
    }();
    return cols;
}

// The last two values are derived from the name and alias, so each write through here keeps the
// folded copies in step with the originals.
sqldb::Args interfaceData(const Interface& i) {
    return {i.DeviceID,   i.IfIndex,       i.IfName,         i.IfDescr,          i.IfAlias,
            i.IfPhysAddr, i.IfSpeed,       i.IfHighSpeed,    i.IfType,           i.AdminStatus,
            i.OperStatus, i.HasHCCounters, i.Excluded,       i.Unreliable,       i.CounterDiscontinuity,
            i.RetiredAt,  i.FirstSeen,     i.LastDiscovered, FoldCase(i.IfName), FoldCase(i.IfAlias)};
}

// Checks every id before anything is written and returns them in order.
Result<std::vector<std::string>> interfaceIDs(const std::vector<Interface>& ifaces) {
    // Ids are compared byte by byte, in the form given.
    std::vector<std::string> ids;
    ids.reserve(ifaces.size());
    std::unordered_set<std::string> seen;
    for (const auto& i : ifaces) {
        if (!ulid::Valid(i.ID)) return Errorf("{}: interface id {} is not a ULID", ErrInvalidArgument, Quote(i.ID));
        // A repeated id would put two rows for one key into the same write, so it is refused
        // instead of letting one of them win.
        if (!seen.insert(i.ID).second) return Errorf("{}: duplicate interface id {}", ErrInvalidArgument, i.ID);
        ids.push_back(i.ID);
    }
    return ids;
}

// What an upsert needs of a stored interface.
struct storedIface {
    // Compared with the device of the call; an id stored under another device is refused.
    int64_t deviceID = 0;
    Time firstSeen;
    std::string name, alias;  // what MySQL's search index holds trigrams of
};

// The stored interfaces among ids, a chunk of ids per select.
Result<std::unordered_map<std::string, storedIface>> interfacesByID(const Context& ctx, SQLStore& s,
                                                                    const std::vector<std::string>& ids) {
    std::unordered_map<std::string, storedIface> out;
    out.reserve(ids.size());
    const std::string head =
        "SELECT i.id, i.device_id, i.first_seen, i.ifname, i.ifalias FROM interfaces i WHERE i.id IN (";
    // Chunking bounds the parameters of one select. start and end are half open, so end - start is
    // both the number of arguments and the number of placeholders. Ids without a row are simply
    // absent from the map, which the upsert takes to mean new.
    Error err = eachChunk(ids.size(), [&](size_t start, size_t end) -> Error {
        sqldb::Args args(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(end));
        auto rows = s.db().Query(ctx, head + inList(end - start) + ")", args);
        if (!rows) return mapErr(rows.error());
        for (const auto& row : *rows) {
            std::string id;
            storedIface i;
            // The targets follow the order of the select list in head.
            if (auto e = row.Scan(&id, &i.deviceID, &i.firstSeen, &i.name, &i.alias)) return e;
            out.emplace(std::move(id), i);
        }
        return {};
    });
    if (err) return err;
    return out;
}

// One statement that rewrites every data column of many known rows, each
// row's arguments being its id and then interfaceData:
//   SQLite: UPDATE ... FROM (VALUES ...) (its columns named column1...),
//   MySQL:  INSERT ... ON DUPLICATE KEY UPDATE, which only meets known ids
//           here (they were read in the same transaction).
std::string batchUpdateSQL(sqldb::Dialect d, size_t rows) {
    const auto& cols = interfaceDataColumns();
    std::string one = "(";
    // The loop runs to cols.size() inclusive, since the id comes ahead of the data columns: 20
    // data columns make 21 placeholders.
    for (size_t c = 0; c <= cols.size(); ++c) one += c ? ", ?" : "?";
    one += ")";
    std::string values;
    values.reserve(rows * (one.size() + 2));
    for (size_t r = 0; r < rows; ++r) values += (r ? ", " : "") + one;
    std::string sql;
    if (d == sqldb::Dialect::SQLite) {
        sql = "UPDATE interfaces SET ";
        // SQLite numbers the columns of VALUES from 1 and column1 holds the id, so cols[0] reads
        // column2; hence c + 2.
        for (size_t c = 0; c < cols.size(); ++c)
            sql += (c ? ", " : "") + cols[c] + " = v.column" + std::to_string(c + 2);
        sql += " FROM (VALUES " + values + ") AS v WHERE interfaces.id = v.column1";
    } else {
        sql = "INSERT INTO interfaces (id";
        for (const auto& c : cols) sql += ", " + c;
        sql += ") VALUES " + values + " ON DUPLICATE KEY UPDATE ";
        // In MySQL, VALUES(col) here is the value the insert would have written. The id is left
        // out of the list, being the key that matched.
        for (size_t c = 0; c < cols.size(); ++c) sql += (c ? ", " : "") + cols[c] + " = VALUES(" + cols[c] + ")";
    }
    return sql;
}

// With the id and the 20 values of interfaceData, a full batch binds 2100 parameters.
constexpr size_t kUpdateBatch = 100;
// Rows per statement on PostgreSQL, where a column of rows is one array.
constexpr size_t kArrayBatch = 5000;

// PostgreSQL: one UPDATE ... FROM unnest(arrays) per kArrayBatch rows, so
// that a statement has one parameter per column and plans in no time.
Error updateByArrays(const Context& ctx, sqldb::Querier& db, std::vector<sqldb::Args>& rows) {
    // The id has to be the first column of this table: each row starts with its id, and the loops
    // below use one index for both t.columns and the values of a row.
    const sqldb::Table& t = interfacesTable();
    const auto& cols = interfaceDataColumns();
    std::string sql = "UPDATE interfaces AS t SET ";
    for (size_t c = 0; c < cols.size(); ++c) sql += (c ? ", " : "") + cols[c] + " = v." + cols[c];
    sql += " FROM unnest(";
    // The cast gives each array its element type, which a bare placeholder leaves open. The number
    // of rows lives inside the arrays, so one SQL text serves every batch whatever its size.
    for (size_t c = 0; c < t.columns.size(); ++c)
        sql += (c ? ", " : "") + std::string("CAST(? AS ") + sqldb::ColumnType(db.dialect(), t, t.columns[c]) + "[])";
    sql += ") AS v (id";
    for (const auto& c : cols) sql += ", " + c;
    sql += ") WHERE t.id = v.id";
    // 12000 rows go as 5000, 5000 and 2000. With no rows the loop never runs and nothing is sent.
    for (size_t start = 0; start < rows.size(); start += kArrayBatch) {
        const size_t end = std::min(rows.size(), start + kArrayBatch);
        sqldb::Args arrays;
        std::vector<sqldb::Value> column;
        column.reserve(end - start);
        for (size_t c = 0; c < t.columns.size(); ++c) {
            column.clear();
            // Turns rows into columns. The values are moved out, so the caller must not use rows
            // afterwards.
            for (size_t r = start; r < end; ++r) column.push_back(std::move(rows[r][c]));
            arrays.emplace_back(sqldb::PGArrayLiteral(column));
        }
        if (auto r = db.Exec(ctx, sql, arrays); !r) return mapErr(r.error());
    }
    return {};
}

}  // namespace

// Reads which ids are stored, splits the list into updates and inserts, then writes both in one
// transaction, so a refusal or failure leaves nothing behind. The device, first sighting and
// discovery time of the given interfaces are replaced. RetiredAt is taken from the input, so a
// retired interface given without one becomes live again.
Error SQLStore::UpsertInterfaces(const Context& ctx, int64_t deviceID, std::vector<Interface> ifaces) {
    if (ifaces.empty()) return {};
    // Runs ahead of the transaction, so a malformed list costs no database work.
    auto ids = interfaceIDs(ifaces);
    if (!ids) return ids.error();
    return WithTx(ctx, [&](Store& st) -> Error {
        // Statements have to go through tx and not through this, or they would run outside the
        // transaction.
        auto& tx = static_cast<SQLStore&>(st);
        // Read once, so that all rows of a call share one discovery time and a new row has
        // FirstSeen equal to LastDiscovered.
        const Time now = tx.now();
        auto stored = interfacesByID(ctx, tx, *ids);
        if (!stored) return stored.error();

        const auto& cols = interfaceDataColumns();
        std::vector<sqldb::Args> inserts, updates;
        std::vector<std::string> added, renamed;  // for MySQL's search index
        for (const auto& given : ifaces) {
            Interface i = given;
            i.DeviceID = deviceID;
            i.LastDiscovered = now;
            i.RetiredAt = utcp(i.RetiredAt);
            auto it = stored->find(i.ID);
            if (it != stored->end()) {
                // Every interface passes this check before the first write, as the writes start
                // after the loop.
                if (it->second.deviceID != deviceID)
                    return Errorf("{}: interface {} belongs to another device", ErrConflict, i.ID);
                i.FirstSeen = it->second.firstSeen;
                // Only a changed name or alias is noted, so an ordinary rediscovery leaves the
                // search index alone.
                if (i.IfName != it->second.name || i.IfAlias != it->second.alias) renamed.push_back(i.ID);
            } else {
                i.FirstSeen = now;
                added.push_back(i.ID);
            }
            // The id first and then the data columns: batchUpdateSQL, updateByArrays and the
            // insert below all rely on this order.
            sqldb::Args row{i.ID};
            auto data = interfaceData(i);
            row.insert(row.end(), std::make_move_iterator(data.begin()), std::make_move_iterator(data.end()));
            (it != stored->end() ? updates : inserts).push_back(std::move(row));
        }
        // Known rows in batches, one statement per batch: a rediscovery of a
        // large device rewrites thousands of them.
        if (dialect() == sqldb::Dialect::Postgres) {
            if (auto e = updateByArrays(ctx, tx.db(), updates)) return e;
            // The values have been moved out, and an empty list also makes the batch loop below do
            // nothing on PostgreSQL.
            updates.clear();
        }
        // Batches of VALUES rows: larger ones cost SQLite more to plan than
        // they save.
        const size_t perBatch = kUpdateBatch;
        // The text for a full batch is built once and reused; a shorter last batch gets its own.
        // 250 updates run as 100, 100 and 50 rows with two texts built.
        std::string fullBatch;
        for (size_t start = 0; start < updates.size(); start += perBatch) {
            const size_t n = std::min(perBatch, updates.size() - start);
            if (n == perBatch && fullBatch.empty()) fullBatch = batchUpdateSQL(dialect(), n);
            sqldb::Args args;
            args.reserve(n * (cols.size() + 1));
            for (size_t r = start; r < start + n; ++r)
                for (auto& v : updates[r]) args.push_back(std::move(v));
            auto res = tx.db().Exec(ctx, n == perBatch ? fullBatch : batchUpdateSQL(dialect(), n), args);
            if (!res) return mapErr(res.error());
        }
        if (!inserts.empty()) {
            // Must name the columns in the order in which each row was assembled above.
            std::vector<std::string> all{"id"};
            all.insert(all.end(), cols.begin(), cols.end());
            if (auto r = sqldb::BulkInsert(ctx, tx.db(), "interfaces", all, inserts, static_cast<int>(kListChunk)); !r)
                return mapErr(r.error());
        }
        // Elsewhere the database keeps its search index itself.
        if (dialect() != sqldb::Dialect::MySQL) return {};
        // Runs in the same transaction as the rows, so index and names change together. Renamed
        // ids had a stored name and alias before, added ones had none, hence two calls.
        if (auto e = indexInterfaceGrams(ctx, tx.db(), renamed, true)) return e;
        return indexInterfaceGrams(ctx, tx.db(), added, false);
    });
}

Result<std::vector<Interface>> SQLStore::ListInterfaces(const Context& ctx, int64_t deviceID, bool includeRetired) {
    // An unknown device gives an empty list, not an error.
    std::string sql = "SELECT " + interfacesTable().SelectList(dialect()) + " FROM interfaces i WHERE i.device_id = ?";
    if (!includeRetired) sql += " AND i.retired_at IS NULL";
    // The id breaks ties between equal ifindex values, which keeps the order stable.
    sql += " ORDER BY i.ifindex, i.id";
    return scanAll<Interface>(rdb().Query(ctx, sql, {deviceID}), scanInterface);
}

Result<Interface> SQLStore::GetInterface(const Context& ctx, std::string id) {
    // Retired interfaces are returned as well, since nothing filters on retired_at;
    // RetireInterface depends on that to tell a retired interface from a missing one.
    auto row = db().QueryRow(ctx,
                             "SELECT " + interfacesTable().SelectList(dialect()) + " FROM interfaces i WHERE i.id = ?",
                             {std::move(id)});
    if (!row) return mapErr(row.error());
    Interface i;
    if (auto e = scanInterface(*row, &i)) return e;
    return i;
}

Error SQLStore::RetireInterface(const Context& ctx, std::string id) {
    // The test for NULL sits inside the update, so of two concurrent calls only one can set the
    // time.
    auto r = db().Exec(ctx, "UPDATE interfaces SET retired_at = ? WHERE id = ? AND retired_at IS NULL", {now(), id});
    if (!r) return mapErr(r.error());
    // needRow gives an error when no row was touched, so its absence means the retirement was
    // written.
    if (!needRow(*r)) return {};
    // Nothing changed: the interface is missing or was retired before,
    // whose time stays.
    auto got = GetInterface(ctx, std::move(id));
    if (!got) return got.error();
    return Errorf("{}: interface already retired", ErrConflict);
}

Error SQLStore::SetCounterDiscontinuity(const Context& ctx, std::string interfaceID, int64_t value) {
    // The count must be of rows matched, not rows changed. MySQL can report either, and writing
    // the value already stored must not look like a missing interface.
    auto r = db().Exec(ctx, "UPDATE interfaces SET counter_discontinuity = ? WHERE id = ?", {value, interfaceID});
    if (!r) return mapErr(r.error());
    return needRow(*r);
}

// Compares the stored rows of one device and one table name with the given list: known indexes are
// updated, new ones inserted, and those left out retired. Other table names of the device are not
// touched. All of it is one transaction.
Error SQLStore::ReplaceComponents(const Context& ctx, int64_t deviceID, std::string tableName,
                                  std::vector<Component> components) {
    return WithTx(ctx, [&](Store& st) -> Error {
        auto& tx = static_cast<SQLStore&>(st);
        // Retired rows are read too. A component that comes back must be found here and updated,
        // because inserting it again would break the key.
        auto rows = tx.db().Query(ctx,
                                  "SELECT " + componentsTable().SelectList(tx.dialect()) +
                                      " FROM device_components dc WHERE dc.device_id = ? AND dc.table_name = ?",
                                  {deviceID, tableName});
        if (!rows) return mapErr(rows.error());
        std::map<std::string, Component> stored;
        for (const auto& row : *rows) {
            Component c;
            if (auto e = scanComponent(row, &c)) return e;
            // Copied first, because c is moved in the same call and the order in which arguments
            // are evaluated is not fixed.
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
            // stored does not grow in this loop. A stored index given twice is updated twice and
            // the last label wins, while a new one given twice is inserted twice and fails on the
            // key.
            if (stored.count(c.Idx)) {
                // retired_at is written from the input, so a component given without one is live
                // again; first_seen is left out and so survives.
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
    // The index is text, so "10" sorts before "2".
    return scanAll<Component>(db().Query(ctx,
                                         "SELECT " + componentsTable().SelectList(dialect()) +
                                             " FROM device_components dc WHERE dc.device_id = ? AND dc.retired_at IS "
                                             "NULL ORDER BY dc.table_name, dc.idx",
                                         {deviceID}),
                              scanComponent);
}

}  // namespace orvo::store
