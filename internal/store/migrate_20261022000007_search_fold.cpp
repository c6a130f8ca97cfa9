// The interface search compares names and aliases folded by one rule of our
// own (FoldCase) on every database: each interface keeps its folded name
// and alias (ifname_fold, ifalias_fold, written by the store with the
// interface), and each database's substring index is built from them
// instead of from its own lower() (ASCII only on SQLite, the server's
// locale elsewhere). Down builds the indexes from lower() again.
#include "base/fold.h"
#include "store/migrate_steps.h"
#include "store/sql_store.h"

namespace orvo::store {

namespace {

const std::vector<std::string> kFoldColumns = {"ifname_fold", "ifalias_fold"};

// Every interface's folded texts, a keyset page at a time.
Error backfill(const Context& ctx, sqldb::Querier& db) {
    std::string after;
    for (;;) {
        auto rows = db.Query(ctx,
                             "SELECT i.id, i.ifname, i.ifalias FROM interfaces i WHERE i.id > ? ORDER BY i.id LIMIT ?",
                             {after, static_cast<int64_t>(kListChunk)});
        if (!rows) return rows.error();
        if (rows->empty()) return {};
        for (const auto& row : *rows) {
            std::string id, name, alias;
            if (auto e = row.Scan(&id, &name, &alias)) return e;
            if (auto r = db.Exec(ctx, "UPDATE interfaces SET ifname_fold = ?, ifalias_fold = ? WHERE id = ?",
                                 {FoldCase(name), FoldCase(alias), id});
                !r)
                return r.error();
            after = std::move(id);
        }
    }
}

// The texts an index holds: the folded columns, or lower() of the texts.
struct texts {
    std::string name, alias;           // of the interface i (or NEW)
    std::vector<std::string> columns;  // that change them
};
texts folded(const std::string& r) { return {r + ".ifname_fold", r + ".ifalias_fold", kFoldColumns}; }
texts lowered(const std::string& r) {
    return {"lower(" + r + ".ifname)", "lower(" + r + ".ifalias)", {"ifname", "ifalias"}};
}

// ---- SQLite: the FTS5 table's content and its triggers.

const std::vector<std::string> kSQLiteTriggers = {"interface_search_insert", "interface_search_update",
                                                  "interface_search_delete", "interface_search_device",
                                                  "interface_search_device_delete"};

std::string sqliteLive(const std::string& r) {
    return r + ".retired_at IS NULL AND EXISTS (SELECT 1 FROM devices d WHERE d.id = " + r +
           ".device_id AND d.retired_at IS NULL AND d.purged_at IS NULL)";
}

const char* const kForgetInterface =
    "DELETE FROM interface_search WHERE rowid IN (SELECT k.id FROM interface_search_keys k WHERE k.interface_id = "
    "OLD.id); DELETE FROM interface_search_keys WHERE interface_id = OLD.id;";
const char* const kForgetDevice =
    "DELETE FROM interface_search WHERE rowid IN (SELECT k.id FROM interface_search_keys k JOIN interfaces i ON i.id "
    "= k.interface_id WHERE i.device_id = OLD.id); DELETE FROM interface_search_keys WHERE interface_id IN (SELECT "
    "i.id FROM interfaces i WHERE i.device_id = OLD.id);";

// The table filled again from t, and the triggers that keep it so.
std::vector<std::string> sqliteIndex(texts (*of)(const std::string&)) {
    const texts n = of("NEW"), i = of("i");
    const std::string indexInterface = "INSERT INTO interface_search_keys (interface_id) SELECT NEW.id WHERE " +
                                       sqliteLive("NEW") +
                                       "; INSERT INTO interface_search (rowid, ifname, ifalias) SELECT k.id, " +
                                       n.name + ", " + n.alias +
                                       " FROM interface_search_keys k WHERE k.interface_id = NEW.id;";
    const std::string indexDevice =
        "INSERT INTO interface_search_keys (interface_id) SELECT i.id FROM interfaces i WHERE i.device_id = NEW.id "
        "AND i.retired_at IS NULL AND NEW.retired_at IS NULL AND NEW.purged_at IS NULL ORDER BY i.id; INSERT INTO "
        "interface_search (rowid, ifname, ifalias) SELECT k.id, " +
        i.name + ", " + i.alias +
        " FROM interface_search_keys k JOIN interfaces i ON i.id = k.interface_id WHERE i.device_id = NEW.id;";
    // In the order the first of these triggers named them.
    std::string cols = "id, device_id", changed = "OLD.id IS NOT NEW.id OR OLD.device_id IS NOT NEW.device_id";
    for (const auto& c : n.columns) {
        cols += ", " + c;
        changed += " OR OLD." + c + " IS NOT NEW." + c;
    }
    cols += ", retired_at";
    changed += " OR OLD.retired_at IS NOT NEW.retired_at";
    std::vector<std::string> sqls;
    for (const auto& t : kSQLiteTriggers) sqls.push_back("DROP TRIGGER " + t);
    sqls.push_back("DELETE FROM interface_search");
    sqls.push_back("INSERT INTO interface_search (rowid, ifname, ifalias) SELECT k.id, " + i.name + ", " + i.alias +
                   " FROM interface_search_keys k JOIN interfaces i ON i.id = k.interface_id");
    sqls.push_back("CREATE TRIGGER interface_search_insert AFTER INSERT ON interfaces BEGIN " + indexInterface + " END");
    sqls.push_back("CREATE TRIGGER interface_search_update AFTER UPDATE OF " + cols + " ON interfaces WHEN " + changed +
                   " BEGIN " + kForgetInterface + " " + indexInterface + " END");
    sqls.push_back("CREATE TRIGGER interface_search_delete AFTER DELETE ON interfaces BEGIN " +
                   std::string(kForgetInterface) + " END");
    sqls.push_back(
        "CREATE TRIGGER interface_search_device AFTER UPDATE OF id, retired_at, purged_at ON devices WHEN OLD.id IS "
        "NOT NEW.id OR OLD.retired_at IS NOT NEW.retired_at OR OLD.purged_at IS NOT NEW.purged_at BEGIN " +
        std::string(kForgetDevice) + " " + indexDevice + " END");
    sqls.push_back("CREATE TRIGGER interface_search_device_delete AFTER DELETE ON devices BEGIN " +
                   std::string(kForgetDevice) + " END");
    sqls.push_back("INSERT INTO interface_search (interface_search) VALUES ('optimize')");
    return sqls;
}

// ---- PostgreSQL: the trigram indexes, when there are (pg_trgm could be
// had), made on t; the comment that says whether the extension came with
// them goes along.

const std::vector<std::string> kTrigramIndexes = {"idx_interfaces_ifname_trgm", "idx_interfaces_ifalias_trgm"};

Error pgIndexes(const Context& ctx, sqldb::Querier& db, texts (*of)(const std::string&)) {
    auto row = db.QueryRow(ctx,
                           "SELECT COALESCE(obj_description(to_regclass(?), 'pg_class'), ''), to_regclass(?) IS NOT "
                           "NULL, COALESCE((SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = "
                           "e.extnamespace WHERE e.extname = 'pg_trgm'), '')",
                           {kTrigramIndexes[0], kTrigramIndexes[0]});
    if (!row) return row.error();
    std::string comment, schema;
    bool there = false;
    if (auto e = row->Scan(&comment, &there, &schema)) return e;
    if (!there || schema.empty()) return {};
    const texts t = of("x");
    const std::string opclass = sqldb::QuoteIdent(sqldb::Dialect::Postgres, schema) + ".gin_trgm_ops";
    // Unqualified: an index expression names the row's own columns.
    auto bare = [](std::string e) {
        for (size_t at; (at = e.find("x.")) != std::string::npos;) e.erase(at, 2);
        return e;
    };
    std::vector<std::string> sqls;
    for (const auto& index : kTrigramIndexes) sqls.push_back("DROP INDEX " + index);
    sqls.push_back("CREATE INDEX " + kTrigramIndexes[0] + " ON interfaces USING gin ((" + bare(t.name) + ") " +
                   opclass + ") WHERE retired_at IS NULL");
    sqls.push_back("CREATE INDEX " + kTrigramIndexes[1] + " ON interfaces USING gin ((" + bare(t.alias) + ") " +
                   opclass + ") WHERE retired_at IS NULL");
    if (!comment.empty()) {
        std::string quoted = "'";
        for (char c : comment) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        sqls.push_back("COMMENT ON INDEX " + kTrigramIndexes[0] + " IS " + quoted + "'");
    }
    return execAll(ctx, db, sqls);
}

// ---- MySQL: the trigram rows, made again from t.

Error mysqlGrams(const Context& ctx, sqldb::Querier& db, texts (*of)(const std::string&)) {
    if (auto e = execAll(ctx, db, {"DELETE FROM interface_grams"})) return e;
    const texts t = of("i");
    std::string after;
    for (;;) {
        auto rows = db.Query(ctx,
                             "SELECT i.id, " + t.name + ", " + t.alias +
                                 " FROM interfaces i WHERE i.id > ? ORDER BY i.id LIMIT ?",
                             {after, static_cast<int64_t>(kListChunk)});
        if (!rows) return rows.error();
        if (rows->empty()) return {};
        std::vector<sqldb::Args> grams;
        for (const auto& row : *rows) {
            std::string id, name, alias;
            if (auto e = row.Scan(&id, &name, &alias)) return e;
            std::vector<std::string> mine;
            for (const std::string* text : {&name, &alias})
                for (auto& g : searchGrams(*text))
                    if (std::find(mine.begin(), mine.end(), g) == mine.end()) mine.push_back(g);
            for (auto& g : mine) grams.push_back({id, sqldb::Bytes{std::move(g)}});
            after = std::move(id);
        }
        auto ins = sqldb::BulkInsert(ctx, db, "interface_grams", {"interface_id", "gram"}, grams, 5000, true);
        if (!ins) return ins.error();
    }
}

Error reindex(const Context& ctx, sqldb::Querier& db, texts (*of)(const std::string&)) {
    switch (db.dialect()) {
    case sqldb::Dialect::SQLite: return execAll(ctx, db, sqliteIndex(of));
    case sqldb::Dialect::Postgres: return pgIndexes(ctx, db, of);
    case sqldb::Dialect::MySQL: return mysqlGrams(ctx, db, of);
    }
    return {};
}

Error up(const Context& ctx, sqldb::Querier& db) {
    // On MySQL a TEXT holds 65,535 bytes, which an alias may fill, and a few
    // capitals (Ⱥ, Ⱦ) fold to letters a byte longer in UTF-8: the folded
    // copies take the next size up, so that every stored text folds. MySQL 8
    // takes a default for a text column only as an expression.
    const bool my = db.dialect() == sqldb::Dialect::MySQL;
    const std::string type = my ? "MEDIUMTEXT NOT NULL DEFAULT ('')" : "TEXT NOT NULL DEFAULT ''";
    if (auto e = addColumns(ctx, db, "interfaces", {"ifname_fold " + type, "ifalias_fold " + type})) return e;
    if (auto e = backfill(ctx, db)) return e;
    return reindex(ctx, db, folded);
}

Error down(const Context& ctx, sqldb::Querier& db, bool lenient) {
    if (!lenient || db.dialect() != sqldb::Dialect::MySQL) {
        if (auto e = reindex(ctx, db, lowered)) return e;
        return dropColumns(ctx, db, "interfaces", kFoldColumns);
    }
    if (auto e = dropExistingColumns(ctx, db, "interfaces", kFoldColumns)) return e;
    return reindex(ctx, db, lowered);
}

}  // namespace

// Down drops only copies made from other columns, never a table's rows: it
// lists no tables for a rollback to ask about.
sqldb::Migration migration20261022000007SearchFold() {
    return {"20261022000007", "search_fold", up,
            [](const Context& ctx, sqldb::Querier& db) { return down(ctx, db, false); },
            [](const Context& ctx, sqldb::Querier& db) { return down(ctx, db, true); }};
}

}  // namespace orvo::store
