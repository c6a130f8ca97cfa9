// The step operations the migrations are written with. Each runs one
// statement per item and returns the first error unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sqldb/migrate.h"
#include "sqldb/schema.h"
#include "sqldb/sqldb.h"

namespace orvo::store {

// One table of the first migration, frozen as it was created.
struct tableDef {
    sqldb::Table model;
    // Creates the table, then its indexes.
    Error create(const Context& ctx, sqldb::Querier& db) const { return sqldb::CreateTable(ctx, db, model); }
};

std::string indexName(const sqldb::Table& model, sqldb::Querier& db, const std::vector<std::string>& columns);
// Runs each statement in order.
Error execAll(const Context& ctx, sqldb::Querier& db, const std::vector<std::string>& sqls);
Error addColumns(const Context& ctx, sqldb::Querier& db, const std::string& table,
                 const std::vector<std::string>& defs);
Error dropColumns(const Context& ctx, sqldb::Querier& db, const std::string& table,
                  const std::vector<std::string>& cols);
Error createIndexes(const Context& ctx, sqldb::Querier& db, const std::string& table,
                    const std::map<std::string, std::vector<std::string>>& indexes);
Error dropIndexes(const Context& ctx, sqldb::Querier& db, const std::string& table,
                  const std::vector<std::string>& names);
// The same, skipping the columns and indexes that are not there: for
// reverting an up step that did not finish.
Error dropExistingColumns(const Context& ctx, sqldb::Querier& db, const std::string& table,
                          const std::vector<std::string>& cols);
Error dropExistingIndexes(const Context& ctx, sqldb::Querier& db, const std::string& table,
                          const std::vector<std::string>& names);

// The type texts that differ per dialect in migrations 4 and 5.
struct dialectTexts {
    std::string timestamp;  // TIMESTAMPTZ, DATETIME(6), TIMESTAMP
    std::string longText;   // a long text column's definition after its name
    std::string shortText;  // a short text column's definition after its name
};
dialectTexts textsFor(sqldb::Dialect d);

sqldb::Migration migration20261022000001Init();
sqldb::Migration migration20261022000002SnmpPort();
sqldb::Migration migration20261022000003Components();
sqldb::Migration migration20261022000004DeliveryQueue();
sqldb::Migration migration20261022000005AlertState();
sqldb::Migration migration20261022000006SearchIndexes();
sqldb::Migration migration20261022000007SearchFold();

}  // namespace orvo::store
