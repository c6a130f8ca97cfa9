// Table descriptions and the per-dialect SQL built from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sqldb/sqldb.h"

namespace orvo::sqldb {

enum class Type {
    Integer,   // signed 64-bit
    Serial,    // signed 64-bit key assigned by the database
    Text,      // a string; on MySQL VARCHAR(255) where keyed or indexed
    LongText,  // a string declared with the SQL type text (LONGTEXT on MySQL)
    Bytes,
    Bool,
    Timestamp,  // UTC: TEXT on SQLite, TIMESTAMPTZ, DATETIME(6)
};

struct Column {
    std::string name;
    Type type = Type::Text;
    bool notNull = false;
    // Indexed by a later change although the table has no index on it yet:
    // MySQL must then give a text column a keyable type now.
    bool keyedLater = false;
    // Written beside a record but never read back into it (a folded copy
    // for a search): SelectList leaves it out.
    bool derived = false;
};

struct ForeignKey {
    std::string column;
    std::string refTable;  // always references refTable(id)
};

struct Table {
    std::string name;
    std::string alias;  // the column prefix of the store's queries
    std::vector<Column> columns;
    std::vector<std::string> primaryKey;
    std::vector<std::string> unique;  // single-column UNIQUE constraints
    std::vector<ForeignKey> foreignKeys;
    std::vector<std::vector<std::string>> indexes;

    const Column* column(std::string_view name) const;
    // "a.id, a.name, ...": every column but the derived ones with the
    // alias as prefix, names quoted for the dialect.
    std::string SelectList(Dialect d) const;
};

// `name` on MySQL, "name" elsewhere. Only for names of our own.
std::string QuoteIdent(Dialect d, std::string_view name);

// The SQL type of a column of t (t decides whether a MySQL text column is
// keyed or indexed).
std::string ColumnType(Dialect d, const Table& t, const Column& c);

// CREATE TABLE with the columns, the primary key, the UNIQUE constraints and
// the foreign keys (IF NOT EXISTS only when asked).
std::string CreateTableSQL(Dialect d, const Table& t, bool ifNotExists = false);
// "idx_" + table + "_" + columns joined by "_".
std::string IndexName(std::string_view table, const std::vector<std::string>& columns);
std::string CreateIndexSQL(Dialect d, std::string_view table, std::string_view index,
                           const std::vector<std::string>& columns);
std::string DropTableSQL(Dialect d, std::string_view table, bool ifExists);

// Creates the table, then its indexes, one statement each; stops at the
// first error and returns it unchanged.
Error CreateTable(const Context& ctx, Querier& q, const Table& t);

// The most parameters one statement may carry on the dialect.
int MaxParams(Dialect d);

// Inserts rows (each with one value per column) in multi-row INSERT
// statements of at most maxRows rows and never more parameters than the
// dialect allows; skipDuplicates leaves out a row whose key is there
// already instead of failing. Returns the rows inserted. Stops at the first
// error.
Result<int64_t> BulkInsert(const Context& ctx, Querier& q, std::string_view table,
                           const std::vector<std::string>& columns, const std::vector<Args>& rows, int maxRows = 500,
                           bool skipDuplicates = false);

}  // namespace orvo::sqldb
