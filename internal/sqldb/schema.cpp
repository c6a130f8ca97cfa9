#include "sqldb/schema.h"

#include <algorithm>

namespace orvo::sqldb {

const Column* Table::column(std::string_view n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

std::string Table::SelectList(Dialect d) const {
    std::string s;
    for (const auto& c : columns) {
        if (c.derived) continue;
        if (!s.empty()) s += ", ";
        s += alias + "." + QuoteIdent(d, c.name);
    }
    return s;
}

std::string QuoteIdent(Dialect d, std::string_view name) {
    char q = d == Dialect::MySQL ? '`' : '"';
    std::string s(1, q);
    for (char c : name) {
        if (c == q) s += q;  // doubled, though our names never hold one
        s += c;
    }
    s += q;
    return s;
}

namespace {

bool keyed(const Table& t, const std::string& col) {
    auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), col) != v.end(); };
    if (in(t.primaryKey) || in(t.unique)) return true;
    for (const auto& fk : t.foreignKeys)
        if (fk.column == col) return true;
    for (const auto& idx : t.indexes)
        if (in(idx)) return true;
    return false;
}

// SQLite makes a lone INTEGER PRIMARY KEY the rowid; AUTOINCREMENT keeps
// ids of deleted rows from coming back.
bool sqliteInlineKey(Dialect d, const Table& t) {
    if (d != Dialect::SQLite || t.primaryKey.size() != 1) return false;
    const Column* c = t.column(t.primaryKey[0]);
    return c && c->type == Type::Serial;
}

}  // namespace

std::string ColumnType(Dialect d, const Table& t, const Column& c) {
    switch (c.type) {
    case Type::Integer: return d == Dialect::SQLite ? "INTEGER" : "BIGINT";
    case Type::Serial:
        switch (d) {
        case Dialect::SQLite: return "INTEGER";
        case Dialect::Postgres: return "BIGSERIAL";
        case Dialect::MySQL: return "BIGINT AUTO_INCREMENT";
        }
        break;
    case Type::Text:
        // MySQL cannot key or index TEXT without a prefix length.
        if (d == Dialect::MySQL) return c.keyedLater || keyed(t, c.name) ? "VARCHAR(255)" : "TEXT";
        return "TEXT";
    case Type::LongText: return d == Dialect::MySQL ? "LONGTEXT" : "TEXT";
    case Type::Bytes:
        switch (d) {
        case Dialect::SQLite: return "BLOB";
        case Dialect::Postgres: return "BYTEA";
        case Dialect::MySQL: return "LONGBLOB";
        }
        break;
    case Type::Bool: return "BOOLEAN";
    case Type::Timestamp:
        switch (d) {
        case Dialect::SQLite: return "TIMESTAMP";
        case Dialect::Postgres: return "TIMESTAMPTZ";
        case Dialect::MySQL: return "DATETIME(6)";
        }
        break;
    }
    return "TEXT";
}

std::string CreateTableSQL(Dialect d, const Table& t, bool ifNotExists) {
    std::string s = "CREATE TABLE ";
    if (ifNotExists) s += "IF NOT EXISTS ";
    s += QuoteIdent(d, t.name) + " (";
    bool inlineKey = sqliteInlineKey(d, t);
    bool first = true;
    auto sep = [&] {
        if (!first) s += ", ";
        first = false;
    };
    for (const auto& c : t.columns) {
        sep();
        s += QuoteIdent(d, c.name) + " " + ColumnType(d, t, c);
        if (inlineKey && c.name == t.primaryKey[0]) {
            s += " PRIMARY KEY AUTOINCREMENT";
            continue;
        }
        if (c.notNull) s += " NOT NULL";
    }
    auto list = [&](const std::vector<std::string>& cols) {
        std::string l = "(";
        for (size_t i = 0; i < cols.size(); ++i) l += (i ? ", " : "") + QuoteIdent(d, cols[i]);
        return l + ")";
    };
    if (!t.primaryKey.empty() && !inlineKey) {
        sep();
        s += "PRIMARY KEY " + list(t.primaryKey);
    }
    for (const auto& u : t.unique) {
        sep();
        s += "UNIQUE (" + QuoteIdent(d, u) + ")";
    }
    for (const auto& fk : t.foreignKeys) {
        sep();
        s += "FOREIGN KEY (" + QuoteIdent(d, fk.column) + ") REFERENCES " + QuoteIdent(d, fk.refTable) + " (" +
             QuoteIdent(d, "id") + ")";
    }
    s += ")";
    // A server's default character set may be latin1; texts are UTF-8 and
    // compare byte-wise as they do on the other dialects.
    if (d == Dialect::MySQL) s += " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
    return s;
}

std::string IndexName(std::string_view table, const std::vector<std::string>& columns) {
    std::string s = "idx_" + std::string(table);
    for (const auto& c : columns) s += "_" + c;
    return s;
}

std::string CreateIndexSQL(Dialect d, std::string_view table, std::string_view index,
                           const std::vector<std::string>& columns) {
    std::string s = "CREATE INDEX " + QuoteIdent(d, index) + " ON " + QuoteIdent(d, table) + " (";
    for (size_t i = 0; i < columns.size(); ++i) s += (i ? ", " : "") + QuoteIdent(d, columns[i]);
    return s + ")";
}

std::string DropTableSQL(Dialect d, std::string_view table, bool ifExists) {
    return std::string("DROP TABLE ") + (ifExists ? "IF EXISTS " : "") + QuoteIdent(d, table);
}

Error CreateTable(const Context& ctx, Querier& q, const Table& t) {
    if (auto r = q.Exec(ctx, CreateTableSQL(q.dialect(), t)); !r) return r.error();
    for (const auto& idx : t.indexes) {
        if (auto r = q.Exec(ctx, CreateIndexSQL(q.dialect(), t.name, IndexName(t.name, idx), idx)); !r)
            return r.error();
    }
    return {};
}

int MaxParams(Dialect d) {
    switch (d) {
    case Dialect::SQLite: return 32766;
    case Dialect::Postgres: return 65535;
    case Dialect::MySQL: return 65535;
    }
    return 999;
}

Result<int64_t> BulkInsert(const Context& ctx, Querier& q, std::string_view table,
                           const std::vector<std::string>& columns, const std::vector<Args>& rows, int maxRows,
                           bool skipDuplicates) {
    if (columns.empty()) return New("sqldb: bulk insert without columns");
    const size_t ncol = columns.size();
    size_t perChunk = static_cast<size_t>(MaxParams(q.dialect())) / ncol;
    if (maxRows > 0) perChunk = std::min(perChunk, static_cast<size_t>(maxRows));
    if (perChunk == 0) return New("sqldb: bulk insert has more columns than a statement can carry");
    const Dialect d = q.dialect();
    std::string verb = "INSERT INTO ", tail;
    if (skipDuplicates) {
        switch (d) {
        case Dialect::SQLite: verb = "INSERT OR IGNORE INTO "; break;
        case Dialect::Postgres: tail = " ON CONFLICT DO NOTHING"; break;
        case Dialect::MySQL: verb = "INSERT IGNORE INTO "; break;
        }
    }
    std::string head = verb + QuoteIdent(d, table) + " (";
    for (size_t i = 0; i < ncol; ++i) head += (i ? ", " : "") + QuoteIdent(d, columns[i]);
    head += ") VALUES ";
    std::string tuple = "(";
    for (size_t i = 0; i < ncol; ++i) tuple += i ? ", ?" : "?";
    tuple += ")";
    int64_t total = 0;
    for (size_t start = 0; start < rows.size(); start += perChunk) {
        size_t end = std::min(rows.size(), start + perChunk);
        std::string sql = head;
        Args args;
        args.reserve((end - start) * ncol);
        for (size_t r = start; r < end; ++r) {
            if (rows[r].size() != ncol)
                return New(
                    fmt::format("sqldb: bulk insert row {} has {} values for {} columns", r, rows[r].size(), ncol));
            if (r > start) sql += ", ";
            sql += tuple;
            args.insert(args.end(), rows[r].begin(), rows[r].end());
        }
        sql += tail;
        auto res = q.Exec(ctx, sql, args);
        if (!res) return res.error();
        total += res->RowsAffectedKnown ? res->RowsAffected : static_cast<int64_t>(end - start);
    }
    return total;
}

}  // namespace orvo::sqldb
