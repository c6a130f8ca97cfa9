// Alert deliveries become a queue: retries, expiry and parent deliveries.
#include "store/migrate_steps.h"

namespace orvo::store {

namespace {

// In the order the down step drops them.
const std::vector<std::string> kIndexes = {"idx_alert_deliveries_due", "idx_alert_deliveries_parent",
                                           "idx_alert_deliveries_incident"};
// The names the up step adds, repeated here for both ways down: a column added there must be named
// here too, or a rollback leaves it behind.
const std::vector<std::string> kColumns = {"incident_id", "payload", "next_attempt_at", "expires_at", "parent_id"};

}  // namespace

sqldb::Migration migration20261022000004DeliveryQueue() {
    return {"20261022000004", "delivery_queue",
            [](const Context& ctx, sqldb::Querier& db) -> Error {
                auto t = textsFor(db.dialect());
                // The times and parent_id are nullable, so deliveries already in the table need no
                // made-up value.
                if (auto e = addColumns(ctx, db, "alert_deliveries",
                                        {"incident_id " + t.shortText, "payload " + t.longText,
                                         "next_attempt_at " + t.timestamp + " NULL",
                                         "expires_at " + t.timestamp + " NULL", "parent_id BIGINT NULL"}))
                    return e;
                // Only after the columns exist, since each index names at least one of them.
                return createIndexes(ctx, db, "alert_deliveries",
                                     {{"idx_alert_deliveries_due", {"status", "next_attempt_at"}},
                                      {"idx_alert_deliveries_parent", {"parent_id"}},
                                      {"idx_alert_deliveries_incident", {"incident_id"}}});
            },
            [](const Context& ctx, sqldb::Querier& db) -> Error {
                // Indexes go first: SQLite refuses to drop a column that an index still uses.
                if (auto e = dropIndexes(ctx, db, "alert_deliveries", kIndexes)) return e;
                return dropColumns(ctx, db, "alert_deliveries", kColumns);
            },
            [](const Context& ctx, sqldb::Querier& db) -> Error {
                // The same order, but skipping what is not there, since an up step that stopped
                // partway may have added the columns and not yet every index.
                if (auto e = dropExistingIndexes(ctx, db, "alert_deliveries", kIndexes)) return e;
                return dropExistingColumns(ctx, db, "alert_deliveries", kColumns);
            }};
}

}  // namespace orvo::store
