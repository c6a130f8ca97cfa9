// Alerts keep their evaluation state.
#include "store/migrate_steps.h"

namespace orvo::store {

namespace {

// Must name the same columns as the definitions in the up step, which spell them out again with
// their types. A name missing here stays in the table after a rollback; one that up never adds
// makes the plain drop ask for a column that is not there.
const std::vector<std::string> kAlertStateColumns = {
    "series_key",     "device_slug",   "iface",        "component",      "severity",     "summary",
    "description",    "value",         "threshold",    "base_state",     "prior_state",  "notified_state",
    "notify_pending", "pending_since", "last_eval_at", "flapping_until", "nodata_count", "flap_changes",
};

const std::vector<std::string> kAlertStateIndexes = {"idx_alerts_series", "idx_alerts_pending"};

}  // namespace

sqldb::Migration migration20261022000005AlertState() {
    return {"20261022000005", "alert_state",
            [](const Context& ctx, sqldb::Querier& db) -> Error {
                auto t = textsFor(db.dialect());
                // Rows already in alerts must get a value for each NOT NULL column, hence the
                // defaults: an old alert reads '' for its states and 0 for its counts, while its
                // times stay NULL. series_key and notify_pending are VARCHAR because MySQL indexes
                // a text column only by a prefix; 512 characters of up to 4 bytes make 2048,
                // within InnoDB's 3072-byte key limit.
                std::vector<std::string> defs = {
                    "series_key VARCHAR(512) NOT NULL DEFAULT ''",
                    "device_slug VARCHAR(255) NOT NULL DEFAULT ''",
                    "iface VARCHAR(255) NOT NULL DEFAULT ''",
                    "component VARCHAR(255) NOT NULL DEFAULT ''",
                    "severity VARCHAR(32) NOT NULL DEFAULT ''",
                    "summary " + t.longText,
                    "description " + t.longText,
                    "value DOUBLE PRECISION NOT NULL DEFAULT 0",
                    "threshold DOUBLE PRECISION NOT NULL DEFAULT 0",
                    "base_state VARCHAR(32) NOT NULL DEFAULT ''",
                    "prior_state VARCHAR(32) NOT NULL DEFAULT ''",
                    "notified_state VARCHAR(32) NOT NULL DEFAULT ''",
                    "notify_pending VARCHAR(32) NOT NULL DEFAULT ''",
                    "pending_since " + t.timestamp + " NULL",
                    "last_eval_at " + t.timestamp + " NULL",
                    "flapping_until " + t.timestamp + " NULL",
                    "nodata_count BIGINT NOT NULL DEFAULT 0",
                    "flap_changes " + t.longText,
                };
                if (auto e = addColumns(ctx, db, "alerts", defs)) return e;
                return createIndexes(ctx, db, "alerts",
                                     {{"idx_alerts_series", {"series_key"}},
                                      {"idx_alerts_pending", {"notify_pending"}}});
            },
            [](const Context& ctx, sqldb::Querier& db) -> Error {
                // Before the columns, as SQLite will not drop series_key or notify_pending while
                // an index holds it.
                if (auto e = dropIndexes(ctx, db, "alerts", kAlertStateIndexes)) return e;
                return dropColumns(ctx, db, "alerts", kAlertStateColumns);
            },
            [](const Context& ctx, sqldb::Querier& db) -> Error {
                // For a step that ended early: whichever of the indexes and columns were made are
                // taken out, the others passed over.
                if (auto e = dropExistingIndexes(ctx, db, "alerts", kAlertStateIndexes)) return e;
                return dropExistingColumns(ctx, db, "alerts", kAlertStateColumns);
            }};
}

}  // namespace orvo::store
