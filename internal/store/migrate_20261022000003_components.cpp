// The rows of the component tables that device profiles name.
#include "store/migrate_steps.h"

namespace orvo::store {

namespace {

using T = sqldb::Type;

// Built on the first call and shared from then on. The key is device_id, table_name and idx
// together: a device can hold idx "1" under two table names, but not twice under the same one.
// Only retired_at may be null.
const tableDef& componentsDef() {
    static const tableDef def{{"device_components",
                               "dc",
                               {{"device_id", T::Integer, true},
                                {"table_name", T::Text, true},
                                {"idx", T::Text, true},
                                {"label", T::Text, true},
                                {"first_seen", T::Timestamp, true},
                                {"retired_at", T::Timestamp, false}},
                               {"device_id", "table_name", "idx"},
                               {},
                               {{"device_id", "devices"}}}};
    return def;
}

}  // namespace

sqldb::Migration migration20261022000003Components() {
    sqldb::Migration m{"20261022000003", "components",
                       [](const Context& ctx, sqldb::Querier& db) { return componentsDef().create(ctx, db); },
                       [](const Context& ctx, sqldb::Querier& db) -> Error {
                           // With true the drop passes over a table that is not there.
                           return db.Exec(ctx, sqldb::DropTableSQL(db.dialect(), "device_components", true)).error();
                       }};
    // Down loses the table's rows for good, so the table is listed for a rollback to ask about.
    m.dropsTables = {"device_components"};
    return m;
}

}  // namespace orvo::store
