#include <gtest/gtest.h>

#include <functional>

#include "store/fixture_test.h"

namespace orvo::store {
namespace {

class MigrateTest : public StoreTest {
protected:
    void exec(const std::string& query) {
        auto r = sql().root().Exec(bg(), query);
        ASSERT_TRUE(r.ok()) << query << ": " << r.error().message();
    }

    bool allComplete() {
        auto l = ledger();
        return std::all_of(l.begin(), l.end(), [](auto& a) { return a.complete; });
    }

    bool hasColumn(const std::string& table, const std::string& col) {
        std::string query;
        switch (d()) {
        case Dialect::SQLite: query = "SELECT name FROM pragma_table_info(?) WHERE name = ?"; break;
        case Dialect::Postgres:
            query = "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
                    "table_name = ? AND column_name = ?";
            break;
        case Dialect::MySQL:
            query = "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                    "table_name = ? AND column_name = ?";
            break;
        }
        return !strings(query, {table, col}).empty();
    }

    bool hasIndex(const std::string& name) {
        auto all = indexes();
        return std::find(all.begin(), all.end(), name) != all.end();
    }
};

// An up step that stops half-way leaves a ledger row marked unfinished;
// rolling it back skips what the step never made, after which the
// migration applies cleanly.
TEST_P(MigrateTest, UnfinishedUpStepRollsBackAndAppliesAgain) {
    struct Case {
        size_t migration;  // 1-based
        // Makes the real up step fail part-way; empty: the step is
        // replaced by one that fails before making anything.
        std::function<std::string(Dialect)> obstacle;
        std::string leftOut;  // an object the failed step never made
    } cases[] = {
        {2, {}, "devices.snmp_port"},
        {4, [](Dialect) { return "ALTER TABLE alert_deliveries ADD COLUMN next_attempt_at INTEGER NULL"; },
         "alert_deliveries.expires_at"},
        {5, [](Dialect) { return "CREATE INDEX idx_alerts_pending ON alerts (state)"; }, "idx_alerts_series"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("migration " + std::to_string(c.migration));
        // A fresh database for each case.
        TearDown();
        SetUp();
        migrateFirst(c.migration - 1);
        Error e;
        if (c.obstacle) {
            exec(c.obstacle(d()));
            e = store_->Migrate(bg());
        } else {
            std::vector<sqldb::Migration> some(migrations().begin(),
                                               migrations().begin() + static_cast<long>(c.migration));
            some.back().up = [](const Context&, sqldb::DB&) { return New("interrupted"); };
            sqldb::Migrator m(sql().rootDB(), some);
            e = m.Migrate(bg());
        }
        ASSERT_TRUE(e);
        const std::string name = migrations()[c.migration - 1].name;
        EXPECT_EQ(e.message().rfind(name + ": up: ", 0), 0u) << e.message();
        auto l = ledger();
        ASSERT_EQ(l.size(), c.migration);
        EXPECT_FALSE(l.back().complete);
        if (auto dot = c.leftOut.find('.'); dot != std::string::npos)
            EXPECT_FALSE(hasColumn(c.leftOut.substr(0, dot), c.leftOut.substr(dot + 1)));
        else
            EXPECT_FALSE(hasIndex(c.leftOut));

        ASSERT_OK(store_->Rollback(bg()));
        EXPECT_EQ(ledger().size(), c.migration - 1);
        ASSERT_OK(store_->Migrate(bg()));
        EXPECT_EQ(ledger().size(), 5u);
        EXPECT_TRUE(allComplete());
        EXPECT_TRUE(hasColumn("devices", "snmp_port"));
        EXPECT_TRUE(hasColumn("alert_deliveries", "expires_at"));
        EXPECT_TRUE(hasIndex("idx_alert_deliveries_incident"));
        EXPECT_TRUE(hasIndex("idx_alerts_series"));
        // The rebuilt migrations roll back strictly and whole.
        ASSERT_OK(store_->Rollback(bg()));
        EXPECT_EQ(ledger().size(), c.migration - 1);
    }
}

// A finished migration is reverted strictly; when its down step fails it
// stays in the ledger, now unfinished, so that the next rollback can end
// the job and nothing migrates over the half-dropped schema meanwhile.
TEST_P(MigrateTest, FailedDownStepKeepsItsLedgerRow) {
    migrate();
    exec(d() == Dialect::MySQL ? "DROP INDEX idx_alerts_series ON alerts" : "DROP INDEX idx_alerts_series");
    Error e = store_->Rollback(bg());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("20261022000005: down: ", 0), 0u) << e.message();
    auto l = ledger();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_FALSE(l.back().complete);
    EXPECT_TRUE(hasIndex("idx_alerts_pending"));  // nothing after the failure ran

    e = store_->Migrate(bg());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "migrate: migration 20261022000005_alert_state did not finish and the schema may be half-built; run "
              "\"orvo migrate down\" to roll it back before migrating again");

    ASSERT_OK(store_->Rollback(bg()));
    EXPECT_TRUE(ledger().empty());
    EXPECT_EQ(tables(), (std::vector<std::string>{std::string(sqldb::kLockTable), std::string(sqldb::kLedgerTable)}));
    ASSERT_OK(store_->Migrate(bg()));
    EXPECT_TRUE(allComplete());
}

ORVO_STORE_ALL_DIALECTS(MigrateTest);

}  // namespace
}  // namespace orvo::store
