// Devices get the UDP port of their SNMP agent; existing rows read 161.
#include "store/migrate_steps.h"

namespace orvo::store {

sqldb::Migration migration20261022000002SnmpPort() {
    return {"20261022000002", "snmp_port",
            [](const Context& ctx, sqldb::Querier& db) {
                return addColumns(ctx, db, "devices", {"snmp_port INTEGER NOT NULL DEFAULT 161"});
            },
            [](const Context& ctx, sqldb::Querier& db) { return dropColumns(ctx, db, "devices", {"snmp_port"}); },
            [](const Context& ctx, sqldb::Querier& db) {
                return dropExistingColumns(ctx, db, "devices", {"snmp_port"});
            }};
}

}  // namespace orvo::store
