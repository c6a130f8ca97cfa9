/*
 * Holds the ordered list of schema migrations and the helpers that run their DDL on SQLite,
 * Postgres or MySQL. The list is built and checked on first use, and callers share one reference
 * to it. The list helpers send one statement per item and stop at the first error, so what ran
 * before stays applied unless a transaction around the call undoes it. The plain drop helpers fail
 * on a missing column or index. The dropExisting pair asks the catalog first and then hands single
 * items to the plain helpers, so a run cut short can be repeated.
 */
#include <cstdio>
#include <cstdlib>

#include "store/migrate_steps.h"
#include "store/sql_store.h"

namespace orvo::store {

// The lambda runs once, on the first call, even when threads race for it, and the reference stays
// valid for the life of the program. A new migration goes at the end, since the list order is the
// order they apply.
const std::vector<sqldb::Migration>& migrations() {
    static const std::vector<sqldb::Migration> all = [] {
        std::vector<sqldb::Migration> v = {
            migration20261022000001Init(),       migration20261022000002SnmpPort(),
            migration20261022000003Components(), migration20261022000004DeliveryQueue(),
            migration20261022000005AlertState(), migration20261022000006SearchIndexes(),
            migration20261022000007SearchFold(),
        };
        // Names must have 14 characters and rise strictly, so a duplicate stops the program just
        // as a swapped pair does. With one fixed length, digits compared as text sort as their
        // numbers do. The first entry has no predecessor, hence the test of i.
        for (size_t i = 0; i < v.size(); ++i) {
            // A broken registry is a fault of the program itself.
            if (v[i].name.size() != 14 || !v[i].up || !v[i].down || (i && v[i - 1].name >= v[i].name)) {
                std::fprintf(stderr, "store: bad migration registry at %s\n", v[i].name.c_str());
                std::abort();
            }
        }
        return v;
    }();
    return all;
}

// The name comes from the table and column names alone, so the up and down steps of a migration
// reach the same name without asking the database.
std::string indexName(const sqldb::Table& model, sqldb::Querier&, const std::vector<std::string>& columns) {
    return sqldb::IndexName(model.name, columns);
}

Error execAll(const Context& ctx, sqldb::Querier& db, const std::vector<std::string>& sqls) {
    for (const auto& sql : sqls)
        if (auto r = db.Exec(ctx, sql); !r) return r.error();
    return {};
}

// Each def is the whole text after ADD COLUMN, name and type together, and goes in as written. The
// columns go one per statement because SQLite's ALTER TABLE takes only one at a time.
Error addColumns(const Context& ctx, sqldb::Querier& db, const std::string& table,
                 const std::vector<std::string>& defs) {
    for (const auto& def : defs) {
        auto r = db.Exec(ctx, "ALTER TABLE " + sqldb::QuoteIdent(db.dialect(), table) + " ADD COLUMN " + def);
        if (!r) return r.error();
    }
    return {};
}

// Only the table name is quoted here; a column name goes in as given. Dropping column c ends in
// "DROP COLUMN c, FORCE" on MySQL and in "DROP COLUMN c" elsewhere.
Error dropColumns(const Context& ctx, sqldb::Querier& db, const std::string& table,
                  const std::vector<std::string>& cols) {
    // MariaDB drops a column in place by hiding it, and the hidden columns
    // still count towards the row size until the table is rebuilt: a
    // migration taken down and up a few times then no longer fits, and no
    // ALTER but a rebuild passes. Each drop rebuilds, which also frees a
    // table that hidden columns have filled already.
    const std::string rebuild = db.dialect() == sqldb::Dialect::MySQL ? ", FORCE" : "";
    for (const auto& c : cols) {
        auto r = db.Exec(ctx, "ALTER TABLE " + sqldb::QuoteIdent(db.dialect(), table) + " DROP COLUMN " + c + rebuild);
        if (!r) return r.error();
    }
    return {};
}

// The map keys are the index names, so the indexes are created in name order, whatever order the
// caller wrote them in.
Error createIndexes(const Context& ctx, sqldb::Querier& db, const std::string& table,
                    const std::map<std::string, std::vector<std::string>>& indexes) {
    for (const auto& [name, cols] : indexes) {
        auto r = db.Exec(ctx, sqldb::CreateIndexSQL(db.dialect(), table, name, cols));
        if (!r) return r.error();
    }
    return {};
}

Error dropIndexes(const Context& ctx, sqldb::Querier& db, const std::string& table,
                  const std::vector<std::string>& names) {
    for (const auto& n : names) {
        std::string sql = "DROP INDEX " + n;
        // MySQL keeps index names per table and needs the table in the statement; SQLite and
        // Postgres find the index by its name alone.
        if (db.dialect() == sqldb::Dialect::MySQL) sql += " ON " + table;
        auto r = db.Exec(ctx, sql);
        if (!r) return r.error();
    }
    return {};
}

namespace {

// The query must yield one row with a count in its first column. A failed query comes back as an
// error, never as false, so a caller cannot take it for a missing object.
Result<bool> exists(const Context& ctx, sqldb::Querier& db, const std::string& query, const sqldb::Args& args) {
    auto row = db.QueryRow(ctx, query, args);
    if (!row) return row.error();
    auto n = row->Get<int64_t>(0);
    if (!n) return n.error();
    return *n > 0;
}

Result<bool> columnExists(const Context& ctx, sqldb::Querier& db, const std::string& table, const std::string& col) {
    switch (db.dialect()) {
    case sqldb::Dialect::SQLite:
        return exists(ctx, db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, col});
    case sqldb::Dialect::Postgres:
        return exists(ctx, db,
                      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                      "table_name = ? AND column_name = ?",
                      {table, col});
    case sqldb::Dialect::MySQL:
        return exists(ctx, db,
                      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                      "table_name = ? AND column_name = ?",
                      {table, col});
    }
    // A dialect outside the cases above counts as "not there", and the caller then skips the drop.
    return false;
}

Result<bool> indexExists(const Context& ctx, sqldb::Querier& db, const std::string& table, const std::string& name) {
    switch (db.dialect()) {
    case sqldb::Dialect::SQLite:
        return exists(ctx, db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
    case sqldb::Dialect::Postgres:
        return exists(ctx, db, "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                      {name});
    // The statistics view has one row per indexed column, so an index over two columns counts 2.
    // That is why exists tests for more than zero and not for exactly one.
    case sqldb::Dialect::MySQL:
        return exists(ctx, db,
                      "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                      "table_name = ? AND index_name = ?",
                      {table, name});
    }
    return false;
}

// MySQL's "Can't DROP ...; check that it exists" (1091). A killed run's DDL
// goes on in the server after its client is gone, so what was there when
// looked for may be dropped by it before our own drop runs.
bool goneMeanwhile(const Error& e) {
    const auto* d = As<sqldb::DBError>(e);
    return d && d->dialect == sqldb::Dialect::MySQL && d->mysqlErrno == 1091;
}

}  // namespace

Error dropExistingColumns(const Context& ctx, sqldb::Querier& db, const std::string& table,
                          const std::vector<std::string>& cols) {
    for (const auto& c : cols) {
        auto there = columnExists(ctx, db, table, c);
        if (!there) return there.error();
        if (!*there) continue;
        // One column per call matters: with the whole list, a forgiven error would have ended
        // dropColumns early and left the later columns in place.
        if (auto e = dropColumns(ctx, db, table, {c}); e && !goneMeanwhile(e)) return e;
    }
    return {};
}

Error dropExistingIndexes(const Context& ctx, sqldb::Querier& db, const std::string& table,
                          const std::vector<std::string>& names) {
    for (const auto& n : names) {
        auto there = indexExists(ctx, db, table, n);
        if (!there) return there.error();
        if (!*there) continue;
        if (auto e = dropIndexes(ctx, db, table, {n}); e && !goneMeanwhile(e)) return e;
    }
    return {};
}

// The texts are, in order, a time type, a long text column and a short text column. MySQL takes no
// plain literal default on LONGTEXT, so inserts there must give that column a value. VARCHAR(255)
// can carry a default and be indexed without a prefix length. DATETIME(6) keeps microseconds,
// where a bare DATETIME keeps whole seconds.
dialectTexts textsFor(sqldb::Dialect d) {
    switch (d) {
    case sqldb::Dialect::Postgres: return {"TIMESTAMPTZ", "TEXT NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"};
    case sqldb::Dialect::MySQL: return {"DATETIME(6)", "LONGTEXT NOT NULL", "VARCHAR(255) NOT NULL DEFAULT ''"};
    default: return {"TIMESTAMP", "TEXT NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"};
    }
}

}  // namespace orvo::store
