// Indexes for the views at fleet scale: the device list's order (name, then
// id, alone and within a site, role or kind) and a substring index for the
// interface search (see search.cpp).
#include "store/migrate_steps.h"
#include "store/sql_store.h"

namespace orvo::store {

namespace {

// Name and id lead; the liveness columns after them let the list's page be
// found in the index alone.
const std::vector<std::pair<std::string, std::vector<std::string>>>& listIndexes() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> v = {
        {"idx_devices_order", {"name", "id", "retired_at", "purged_at"}},
        {"idx_devices_site_order", {"site", "name", "id", "retired_at", "purged_at"}},
        {"idx_devices_role_order", {"role", "name", "id", "retired_at", "purged_at"}},
        {"idx_devices_kind_order", {"kind", "name", "id", "retired_at", "purged_at"}},
    };
    return v;
}

std::vector<std::string> listIndexNames() {
    std::vector<std::string> names;
    for (const auto& [name, cols] : listIndexes()) names.push_back(name);
    return names;
}

Error exec(const Context& ctx, sqldb::Querier& db, const std::string& sql) { return db.Exec(ctx, sql).error(); }

Error execAll(const Context& ctx, sqldb::Querier& db, const std::vector<std::string>& sqls) {
    for (const auto& sql : sqls)
        if (auto e = exec(ctx, db, sql)) return e;
    return {};
}

// ---- SQLite: an FTS5 trigram table of the live interfaces of live devices.
//
// Its rows are keyed by interface_search_keys, whose integer keys stay what
// they are through a VACUUM (the interfaces' own rowids may not). It holds
// the lower-cased texts as lower() makes them, matched case-sensitively, so
// that its phrase match is today's LIKE test. The triggers keep it in step
// with every write, whoever makes it: each takes out what it held of an
// interface and puts in what is live now.

// Whether the interface r (NEW or OLD) is live.
std::string sqliteLive(const std::string& r) {
    return r + ".retired_at IS NULL AND EXISTS (SELECT 1 FROM devices d WHERE d.id = " + r +
           ".device_id AND d.retired_at IS NULL AND d.purged_at IS NULL)";
}

const char* const kForgetInterface =
    "DELETE FROM interface_search WHERE rowid IN (SELECT k.id FROM interface_search_keys k WHERE k.interface_id = "
    "OLD.id); DELETE FROM interface_search_keys WHERE interface_id = OLD.id;";

std::string sqliteIndexInterface() {
    return "INSERT INTO interface_search_keys (interface_id) SELECT NEW.id WHERE " + sqliteLive("NEW") +
           "; INSERT INTO interface_search (rowid, ifname, ifalias) SELECT k.id, lower(NEW.ifname), "
           "lower(NEW.ifalias) FROM interface_search_keys k WHERE k.interface_id = NEW.id;";
}

// The interfaces of the device (OLD, then NEW): out of the index, and back
// in while live.
const char* const kForgetDevice =
    "DELETE FROM interface_search WHERE rowid IN (SELECT k.id FROM interface_search_keys k JOIN interfaces i ON i.id "
    "= k.interface_id WHERE i.device_id = OLD.id); DELETE FROM interface_search_keys WHERE interface_id IN (SELECT "
    "i.id FROM interfaces i WHERE i.device_id = OLD.id);";
const char* const kIndexDevice =
    "INSERT INTO interface_search_keys (interface_id) SELECT i.id FROM interfaces i WHERE i.device_id = NEW.id AND "
    "i.retired_at IS NULL AND NEW.retired_at IS NULL AND NEW.purged_at IS NULL ORDER BY i.id; INSERT INTO "
    "interface_search (rowid, ifname, ifalias) SELECT k.id, lower(i.ifname), lower(i.ifalias) FROM "
    "interface_search_keys k JOIN interfaces i ON i.id = k.interface_id WHERE i.device_id = NEW.id;";

const std::vector<std::string> kSQLiteTriggers = {"interface_search_insert", "interface_search_update",
                                                  "interface_search_delete", "interface_search_device",
                                                  "interface_search_device_delete"};

Error sqliteUp(const Context& ctx, sqldb::Querier& db) {
    return execAll(
        ctx, db,
        {
            "CREATE TABLE interface_search_keys (id INTEGER PRIMARY KEY, interface_id TEXT NOT NULL UNIQUE)",
            "CREATE VIRTUAL TABLE interface_search USING fts5(ifname, ifalias, tokenize = 'trigram case_sensitive 1')",
            "INSERT INTO interface_search_keys (interface_id) SELECT i.id FROM interfaces i JOIN devices d ON d.id = "
            "i.device_id WHERE i.retired_at IS NULL AND d.retired_at IS NULL AND d.purged_at IS NULL ORDER BY i.id",
            "INSERT INTO interface_search (rowid, ifname, ifalias) SELECT k.id, lower(i.ifname), lower(i.ifalias) "
            "FROM interface_search_keys k JOIN interfaces i ON i.id = k.interface_id",
            "CREATE TRIGGER interface_search_insert AFTER INSERT ON interfaces BEGIN " + sqliteIndexInterface() + " END",
            "CREATE TRIGGER interface_search_update AFTER UPDATE OF id, device_id, ifname, ifalias, retired_at ON "
            "interfaces WHEN OLD.id IS NOT NEW.id OR OLD.device_id IS NOT NEW.device_id OR OLD.ifname IS NOT "
            "NEW.ifname OR OLD.ifalias IS NOT NEW.ifalias OR OLD.retired_at IS NOT NEW.retired_at BEGIN " +
                std::string(kForgetInterface) + " " + sqliteIndexInterface() + " END",
            "CREATE TRIGGER interface_search_delete AFTER DELETE ON interfaces BEGIN " + std::string(kForgetInterface) +
                " END",
            "CREATE TRIGGER interface_search_device AFTER UPDATE OF id, retired_at, purged_at ON devices WHEN OLD.id "
            "IS NOT NEW.id OR OLD.retired_at IS NOT NEW.retired_at OR OLD.purged_at IS NOT NEW.purged_at BEGIN " +
                std::string(kForgetDevice) + " " + kIndexDevice + " END",
            "CREATE TRIGGER interface_search_device_delete AFTER DELETE ON devices BEGIN " +
                std::string(kForgetDevice) + " END",
            // One b-tree for what was there, rather than the pieces the
            // insert wrote it in.
            "INSERT INTO interface_search (interface_search) VALUES ('optimize')",
        });
}

Error sqliteDown(const Context& ctx, sqldb::Querier& db) {
    std::vector<std::string> sqls;
    for (const auto& t : kSQLiteTriggers) sqls.push_back("DROP TRIGGER " + t);
    sqls.push_back("DROP TABLE interface_search");
    sqls.push_back("DROP TABLE interface_search_keys");
    return execAll(ctx, db, sqls);
}

// ---- PostgreSQL: pg_trgm indexes on the lower-cased texts.
//
// pg_trgm is a trusted extension (PostgreSQL 13 on): a user who may create
// objects in the database may create it. Where it is missing and cannot be
// made, the search runs without an index, as before. The index records in
// its comment whether this migration made the extension, so that down
// takes out only what up put in.

const std::vector<std::string> kTrigramIndexes = {"idx_interfaces_ifname_trgm", "idx_interfaces_ifalias_trgm"};
constexpr std::string_view kMadeTrgm = "orvo: pg_trgm was created with this index";

// The schema pg_trgm is installed in; empty when it is not.
Result<std::string> trgmSchema(const Context& ctx, sqldb::Querier& db) {
    auto row = db.QueryRow(ctx,
                           "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE "
                           "e.extname = 'pg_trgm'");
    if (!row) return Is(row.error(), sqldb::ErrNoRows) ? Result<std::string>(std::string()) : row.error();
    auto s = row->Get<std::string>(0);
    if (!s) return s.error();
    return *s;
}

// The extension when it must be made, and the two indexes.
Error pgTrigrams(const Context& ctx, sqldb::Querier& db) {
    auto schema = trgmSchema(ctx, db);
    if (!schema) return schema.error();
    bool made = false;
    if (schema->empty()) {
        if (auto e = exec(ctx, db, "CREATE EXTENSION pg_trgm")) return e;
        made = true;
        schema = trgmSchema(ctx, db);
        if (!schema) return schema.error();
    }
    const std::string opclass = sqldb::QuoteIdent(sqldb::Dialect::Postgres, *schema) + ".gin_trgm_ops";
    for (const auto& [index, col] : {std::pair{kTrigramIndexes[0], "ifname"}, {kTrigramIndexes[1], "ifalias"}}) {
        if (auto e = exec(ctx, db,
                          "CREATE INDEX " + index + " ON interfaces USING gin (lower(" + col + ") " + opclass +
                              ") WHERE retired_at IS NULL"))
            return e;
    }
    if (made) return exec(ctx, db, "COMMENT ON INDEX " + kTrigramIndexes[0] + " IS '" + std::string(kMadeTrgm) + "'");
    return {};
}

Error pgUp(const Context& ctx, sqldb::Querier& db) {
    // A refusal (no privilege to make the extension or to use the schema
    // it is in, not installed on the server) spoils the transaction; the
    // savepoint takes back all of it, and the search goes without.
    if (auto e = exec(ctx, db, "SAVEPOINT orvo_trgm")) return e;
    if (pgTrigrams(ctx, db)) {
        if (auto e = exec(ctx, db, "ROLLBACK TO SAVEPOINT orvo_trgm")) return e;
    }
    return exec(ctx, db, "RELEASE SAVEPOINT orvo_trgm");
}

Error pgDown(const Context& ctx, sqldb::Querier& db) {
    auto row = db.QueryRow(ctx, "SELECT COALESCE(obj_description(to_regclass(?), 'pg_class'), '')",
                           {kTrigramIndexes[0]});
    if (!row) return row.error();
    auto comment = row->Get<std::string>(0);
    if (!comment) return comment.error();
    for (const auto& index : kTrigramIndexes)
        if (auto e = exec(ctx, db, "DROP INDEX IF EXISTS " + index)) return e;
    if (*comment != kMadeTrgm) return {};
    // Something of the operator's own may have come to use it meanwhile:
    // then it stays.
    if (auto e = exec(ctx, db, "SAVEPOINT orvo_trgm")) return e;
    if (exec(ctx, db, "DROP EXTENSION pg_trgm")) {
        if (auto e = exec(ctx, db, "ROLLBACK TO SAVEPOINT orvo_trgm")) return e;
    }
    return exec(ctx, db, "RELEASE SAVEPOINT orvo_trgm");
}

// ---- MySQL: a table of the trigrams of every interface, written by the
// store with the interface (a trigger would need the SUPER privilege on a
// server that keeps a binary log). Its keys compare bytes, as the LIKE
// test of utf8mb4_bin texts does. The device list's name and kind become
// VARCHAR, which MySQL can index whole. The role stays TEXT, indexed by its
// first characters: older programs stored roles of any length, and no
// VARCHAR that MySQL can index holds them all.

const std::vector<std::string> kVarcharColumns = {"name", "kind"};
constexpr int kVarcharLength = 255;

std::string mysqlModify(const std::vector<std::string>& cols, const std::string& type) {
    std::string sql = "ALTER TABLE devices";
    for (size_t i = 0; i < cols.size(); ++i)
        sql += (i ? ", " : " ") + std::string("MODIFY ") + cols[i] + " " + type + " NOT NULL";
    return sql;
}

// Refuses the devices whose texts in cols are longer than kVarcharLength
// characters, naming them (and the first such text of each); no error when
// there are none.
Error refuseLongTexts(const Context& ctx, sqldb::Querier& db, const std::vector<std::string>& cols) {
    constexpr int kShown = 20;
    std::string select = "SELECT slug", where;
    sqldb::Args args;
    for (const auto& c : cols) {
        select += ", CHAR_LENGTH(" + c + ")";
        where += (where.empty() ? " WHERE " : " OR ") + std::string("CHAR_LENGTH(") + c + ") > ?";
        args.push_back(int64_t(kVarcharLength));
    }
    args.push_back(int64_t(kShown + 1));
    auto rows = db.Query(ctx, select + " FROM devices" + where + " ORDER BY slug LIMIT ?", args);
    if (!rows) return rows.error();
    if (rows->empty()) return {};
    std::string list;
    int shown = 0;
    for (const auto& row : *rows) {
        if (shown++ == kShown) {
            list += " and more";
            break;
        }
        auto slug = row.Get<std::string>(0);
        if (!slug) return slug.error();
        for (size_t i = 0; i < cols.size(); ++i) {
            auto n = row.Get<int64_t>(int(i + 1));
            if (!n) return n.error();
            if (*n <= kVarcharLength) continue;
            list += (list.empty() ? "" : ", ") + *slug + fmt::format(" ({} of {} characters)", cols[i], *n);
            break;
        }
    }
    return Errorf(
        "devices whose {} is longer than the {} characters the device list's index holds: {}; nothing was changed: "
        "shorten them with the orvo that serves this inventory now, then migrate again",
        fmt::join(cols, " or "), kVarcharLength, list);
}

// The devices whose name or kind would not fit, counted in characters as
// VARCHAR counts them: checked before anything changes, since MySQL commits
// each ALTER at once.
Error mysqlCheck(const Context& ctx, sqldb::Querier& db) {
    if (db.dialect() != sqldb::Dialect::MySQL) return {};
    return refuseLongTexts(ctx, db, kVarcharColumns);
}

// A list index; on MySQL the role by its first characters.
std::string createListIndex(sqldb::Dialect d, const std::string& name, const std::vector<std::string>& cols) {
    std::string sql = sqldb::CreateIndexSQL(d, "devices", name, cols);
    if (d != sqldb::Dialect::MySQL || cols.front() != "role") return sql;
    const std::string role = sqldb::QuoteIdent(d, "role");
    return sql.replace(sql.find(role), role.size(), role + "(" + std::to_string(kVarcharLength) + ")");
}

// PostgreSQL's refusal of an index row past the third of a page that a
// b-tree holds: older programs stored roles (and sites, beside a name) of
// any length.
bool indexRowTooBig(const Error& e) {
    const auto* d = As<sqldb::DBError>(e);
    return d && d->dialect == sqldb::Dialect::Postgres && d->sqlstate == "54000";
}

// The list's indexes. On PostgreSQL an index row too big names the devices
// whose text in the index's first column is past what this program takes
// (a name of that length beside it still fits, so every row too big is
// among them); the step's transaction takes back the rest.
Error createListIndexes(const Context& ctx, sqldb::Querier& db) {
    const sqldb::Dialect d = db.dialect();
    const bool pg = d == sqldb::Dialect::Postgres;
    if (pg) {
        if (auto e = exec(ctx, db, "SAVEPOINT orvo_list")) return e;
    }
    for (const auto& [name, cols] : listIndexes()) {
        Error e = exec(ctx, db, createListIndex(d, name, cols));
        if (!e) continue;
        if (!pg || !indexRowTooBig(e)) return e;
        if (auto back = exec(ctx, db, "ROLLBACK TO SAVEPOINT orvo_list")) return back;
        if (auto named = refuseLongTexts(ctx, db, {cols.front()})) return named;
        return e;
    }
    return pg ? exec(ctx, db, "RELEASE SAVEPOINT orvo_list") : Error();
}

// Every interface's trigrams, a keyset page at a time.
Error mysqlBackfill(const Context& ctx, sqldb::Querier& db) {
    std::string after;
    for (;;) {
        auto rows = db.Query(ctx, "SELECT i.id FROM interfaces i WHERE i.id > ? ORDER BY i.id LIMIT ?",
                             {after, static_cast<int64_t>(kListChunk)});
        if (!rows) return rows.error();
        if (rows->empty()) return {};
        std::vector<std::string> ids;
        for (const auto& row : *rows) {
            std::string id;
            if (auto e = row.Scan(&id)) return e;
            ids.push_back(std::move(id));
        }
        if (auto e = indexInterfaceGrams(ctx, db, ids, false)) return e;
        after = ids.back();
    }
}

Error mysqlUp(const Context& ctx, sqldb::Querier& db) {
    if (auto e = exec(ctx, db,
                      "CREATE TABLE interface_grams (interface_id VARCHAR(255) NOT NULL, gram VARBINARY(12) NOT "
                      "NULL, PRIMARY KEY (interface_id, gram), KEY idx_interface_grams_gram (gram)) DEFAULT "
                      "CHARSET=utf8mb4 COLLATE=utf8mb4_bin"))
        return e;
    return mysqlBackfill(ctx, db);
}

Error up(const Context& ctx, sqldb::Querier& db) {
    const sqldb::Dialect d = db.dialect();
    if (d == sqldb::Dialect::MySQL) {
        if (auto e = exec(ctx, db, mysqlModify(kVarcharColumns, fmt::format("VARCHAR({})", kVarcharLength)))) return e;
    }
    if (auto e = createListIndexes(ctx, db)) return e;
    switch (d) {
    case sqldb::Dialect::SQLite: return sqliteUp(ctx, db);
    case sqldb::Dialect::Postgres: return pgUp(ctx, db);
    case sqldb::Dialect::MySQL: return mysqlUp(ctx, db);
    }
    return {};
}

// lenient: for a MySQL step that did not finish, skipping what is not
// there.
Error down(const Context& ctx, sqldb::Querier& db, bool lenient) {
    const sqldb::Dialect d = db.dialect();
    Error e;
    switch (d) {
    case sqldb::Dialect::SQLite: e = sqliteDown(ctx, db); break;
    case sqldb::Dialect::Postgres: e = pgDown(ctx, db); break;
    case sqldb::Dialect::MySQL: e = exec(ctx, db, sqldb::DropTableSQL(d, "interface_grams", lenient)); break;
    }
    if (e) return e;
    auto names = listIndexNames();
    if (auto e = lenient ? dropExistingIndexes(ctx, db, "devices", names) : dropIndexes(ctx, db, "devices", names))
        return e;
    // The role too: an earlier form of this step made it VARCHAR as well.
    if (d == sqldb::Dialect::MySQL) return exec(ctx, db, mysqlModify({"name", "role", "kind"}, "TEXT"));
    return {};
}

}  // namespace

sqldb::Migration migration20261022000006SearchIndexes() {
    sqldb::Migration m{"20261022000006", "search_indexes", up,
                       [](const Context& ctx, sqldb::Querier& db) { return down(ctx, db, false); },
                       [](const Context& ctx, sqldb::Querier& db) { return down(ctx, db, true); }};
    m.check = mysqlCheck;
    return m;
}

}  // namespace orvo::store
