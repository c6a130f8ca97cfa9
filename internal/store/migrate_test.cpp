#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "store/fixture_test.h"
#include "store/migrate_steps.h"

extern char** environ;

namespace orvo::store {
namespace {

class MigrateTest : public StoreTest {
protected:
    void exec(const std::string& query, const sqldb::Args& args = {}) {
        auto r = sql().root().Exec(bg(), query, args);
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
            query =
                "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
                "table_name = ? AND column_name = ?";
            break;
        case Dialect::MySQL:
            query =
                "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                "table_name = ? AND column_name = ?";
            break;
        }
        return !strings(query, {table, col}).empty();
    }

    bool hasIndex(const std::string& name) {
        auto all = indexes();
        return std::find(all.begin(), all.end(), name) != all.end();
    }

    // "table.column" or an index name.
    bool has(const std::string& object) {
        auto dot = object.find('.');
        return dot == std::string::npos ? hasIndex(object) : hasColumn(object.substr(0, dot), object.substr(dot + 1));
    }

    struct ChildRun {
        int status = -1;                   // the exit status, or -1 when killed
        std::chrono::microseconds ran{0};  // from its start of work to its end
    };

    // Runs `migrate` (op "up") or `migrate down` in a child process on this
    // database, killing it killAfterUs microseconds after it began its work
    // (never when negative).
    ChildRun runChild(const std::string& op, int64_t killAfterUs) {
        ChildRun out;
        int p[2];
        if (pipe(p) != 0) {
            ADD_FAILURE() << "pipe";
            return out;
        }
        // Above the descriptors the child is given, and closed in it.
        int rd = fcntl(p[0], F_DUPFD_CLOEXEC, 10), wr = fcntl(p[1], F_DUPFD_CLOEXEC, 10);
        close(p[0]);
        close(p[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, wr, 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ORVO_MIGRATE_CHILD=" + op);
        env.push_back("ORVO_MIGRATE_CHILD_DRIVER=" + fresh_->driver());
        env.push_back("ORVO_MIGRATE_CHILD_DSN=" + fresh_->dsn());
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe", filter = "--gtest_filter=MigrateChild.Run";
        argv = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(wr);
        if (rc != 0) {
            close(rd);
            ADD_FAILURE() << "spawn: " << rc;
            return out;
        }
        pollfd pfd{rd, POLLIN, 0};
        char c = 0;
        bool began = poll(&pfd, 1, 30000) == 1 && read(rd, &c, 1) == 1;
        auto start = std::chrono::steady_clock::now();
        if (began && killAfterUs >= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs));
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        out.ran = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        close(rd);
        EXPECT_TRUE(began) << "the child never began";
        if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
        return out;
    }
};

// A step that fails part-way leaves nothing half done: on SQLite and
// PostgreSQL the step and its ledger row go back together, leaving the
// schema as it was; on MySQL the row stays, marked unfinished, and rolling
// it back skips what the step never made. Either way the migration then
// applies cleanly.
TEST_P(MigrateTest, FailedUpStepLeavesNothingHalfDone) {
    struct Case {
        size_t migration;  // 1-based
        // Makes the real up step fail part-way; empty: the step is
        // replaced by one that fails before making anything.
        std::string obstacle;
        std::string madeFirst;  // made by the step before it failed
        std::string leftOut;    // never made by the failed step
    } cases[] = {
        {2, "", "", "devices.snmp_port"},
        {4, "ALTER TABLE alert_deliveries ADD COLUMN next_attempt_at INTEGER NULL", "alert_deliveries.incident_id",
         "alert_deliveries.expires_at"},
        {5, "CREATE INDEX idx_alerts_pending ON alerts (state)", "alerts.series_key", "idx_alerts_series"},
        // The fold's step, cut short after its first column.
        {7, "ALTER TABLE interfaces ADD COLUMN ifalias_fold INTEGER NULL", "interfaces.ifname_fold", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("migration " + std::to_string(c.migration));
        // A fresh database for each case.
        TearDown();
        SetUp();
        migrateFirst(c.migration - 1);
        Error e;
        if (!c.obstacle.empty()) {
            exec(c.obstacle);
            e = store_->Migrate(bg());
        } else {
            std::vector<sqldb::Migration> some(migrations().begin(),
                                               migrations().begin() + static_cast<long>(c.migration));
            some.back().up = [](const Context&, sqldb::Querier&) { return New("interrupted"); };
            sqldb::Migrator m(sql().rootDB(), some);
            e = m.Migrate(bg());
        }
        ASSERT_TRUE(e);
        const std::string name = migrations()[c.migration - 1].name;
        EXPECT_EQ(e.message().rfind(name + ": up: ", 0), 0u) << e.message();
        if (!c.leftOut.empty()) {
            EXPECT_FALSE(has(c.leftOut));
        }
        auto l = ledger();
        if (d() != Dialect::MySQL) {
            EXPECT_EQ(l.size(), c.migration - 1);
            if (!c.madeFirst.empty()) {
                EXPECT_FALSE(has(c.madeFirst)) << "the step's work was kept";
            }
            if (c.migration == 4) exec("ALTER TABLE alert_deliveries DROP COLUMN next_attempt_at");
            if (c.migration == 5) exec("DROP INDEX idx_alerts_pending");
            if (c.migration == 7) exec("ALTER TABLE interfaces DROP COLUMN ifalias_fold");
        } else {
            ASSERT_EQ(l.size(), c.migration);
            EXPECT_FALSE(l.back().complete);
            if (!c.madeFirst.empty()) {
                EXPECT_TRUE(has(c.madeFirst));
            }
            ASSERT_OK(store_->Rollback(bg()));
            EXPECT_EQ(ledger().size(), c.migration - 1);
        }
        ASSERT_OK(store_->Migrate(bg()));
        EXPECT_EQ(ledger().size(), migrations().size());
        EXPECT_TRUE(allComplete());
        for (auto* obj : {"devices.snmp_port", "alert_deliveries.expires_at", "idx_alert_deliveries_incident",
                          "idx_alerts_series", "interfaces.ifname_fold", "interfaces.ifalias_fold"})
            EXPECT_TRUE(has(obj)) << obj;
        // The rebuilt migrations roll back strictly and whole.
        ASSERT_OK(store_->Rollback(bg()));
        EXPECT_EQ(ledger().size(), c.migration - 1);
    }
}

// The search index's step failing after it changed the devices table (on
// MariaDB the column types and three of the list's indexes stay, the
// migration unfinished): down takes back what is there, and the next up
// builds the same schema a clean run does.
TEST_P(MigrateTest, SearchIndexStepFailingHalfWayIsTakenBack) {
    migrate();
    const auto clean = catalogue();
    rollbackAll();
    migrateFirst(kBuildBeforeSearchIndex);
    exec("CREATE INDEX idx_devices_kind_order ON devices (kind)");
    Error e = store_->Migrate(bg());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("20261022000006: up: ", 0), 0u) << e.message();
    auto l = ledger();
    if (d() == Dialect::MySQL) {
        ASSERT_EQ(l.size(), kBuildBeforeSearchIndex + 1);
        EXPECT_FALSE(l.back().complete);
        EXPECT_TRUE(has("idx_devices_order"));
        EXPECT_EQ(column("devices", "name").first, "varchar(255)");
        EXPECT_NE(store_->Migrate(bg()).message().find("did not finish"), std::string::npos);
        // A program that does not know the migration (the older build, as
        // this one before a newer build's) says so too, and names the way
        // back, whichever way it is asked to go.
        sqldb::Migrator older(sql().rootDB(), migrationsOfBuild(kBuildBeforeSearchIndex));
        EXPECT_EQ(older.Migrate(bg()).message(),
                  "migrate: the inventory holds migration 20261022000006 (did not finish; revert it with orvo "
                  "migrate down of the newer orvo), which this program does not know: a newer orvo has migrated "
                  "it; run that version instead");
        EXPECT_EQ(older.Rollback(bg()).message(),
                  "migrate: migration 20261022000006 (did not finish; revert it with orvo migrate down of the newer "
                  "orvo) is not known to this program: a newer orvo has migrated the inventory; roll it back with "
                  "that version");
        ASSERT_OK(store_->Rollback(bg()));
        EXPECT_EQ(column("devices", "name").first, "text");
    } else {
        EXPECT_EQ(l.size(), kBuildBeforeSearchIndex);
        EXPECT_FALSE(has("idx_devices_order"));
        exec("DROP INDEX idx_devices_kind_order");
    }
    EXPECT_FALSE(has("idx_devices_order"));
    EXPECT_FALSE(has("idx_devices_kind_order"));
    ASSERT_OK(store_->Migrate(bg()));
    EXPECT_TRUE(allComplete());
    rollbackAll();
    migrate();
    EXPECT_EQ(catalogue(), clean);
}

// A down step that fails: on SQLite and PostgreSQL the migration stays
// applied and whole; on MySQL it stays in the ledger, now unfinished, so
// that the next rollback can end the job and nothing migrates over the
// half-dropped schema meanwhile.
TEST_P(MigrateTest, FailedDownStepKeepsItsLedgerRow) {
    migrate();
    exec(d() == Dialect::MySQL ? "DROP INDEX idx_alerts_series ON alerts" : "DROP INDEX idx_alerts_series");
    Error e = store_->Rollback(bg());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("20261022000005: down: ", 0), 0u) << e.message();
    auto l = ledger();
    ASSERT_EQ(l.size(), 5u);                      // the later ones went down before the fifth failed
    EXPECT_TRUE(hasIndex("idx_alerts_pending"));  // nothing after the failure ran
    if (d() != Dialect::MySQL) {
        EXPECT_TRUE(allComplete());
        EXPECT_OK(store_->Migrate(bg()));
        exec("CREATE INDEX idx_alerts_series ON alerts (series_key)");
        rollbackAll();
        return;
    }
    EXPECT_FALSE(l.back().complete);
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

// While a step runs, its migration does not read as complete to anyone who
// could see the half-built schema: on MySQL the row is marked unfinished
// first, in its name too, which a program that does not know the migration
// prints as it stands; elsewhere it is not there outside the step's
// transaction.
TEST_P(MigrateTest, StepsRunWithTheirRowsUnfinished) {
    const std::string name = migrations().back().name, marked = name + std::string(sqldb::kUnfinishedMark);
    for (const std::string op : {"down", "up"}) {
        SCOPED_TRACE(op);
        migrateFirst(migrations().size() - (op == "up" ? 1 : 0));
        auto some = migrations();
        std::string seen;
        auto look = [&](const Context& ctx, sqldb::Querier& q) -> Error {
            auto row = q.QueryRow(ctx, "SELECT name, complete FROM orvo_migrations WHERE name LIKE ?", {name + "%"});
            if (!row) {
                seen = Is(row.error(), sqldb::ErrNoRows) ? "absent" : row.error().message();
            } else {
                seen = *row->Get<std::string>(0) + (*row->Get<bool>(1) ? " complete" : " unfinished");
            }
            return New("killed");
        };
        (op == "up" ? some.back().up : some.back().down) = look;
        sqldb::Migrator m(sql().rootDB(), some);
        EXPECT_TRUE(op == "up" ? m.Migrate(bg()) : m.Rollback(bg()));
        // Outside the step (on SQLite and PostgreSQL, an older program
        // reading it meanwhile), the row stays as the step found it.
        std::string after = "absent";
        for (const auto& a : ledger())
            if (a.name == name) after = a.complete ? "complete" : "unfinished";
        if (d() == Dialect::MySQL) {
            EXPECT_EQ(seen, marked + " unfinished");
            EXPECT_EQ(after, "unfinished");
            EXPECT_EQ(strings("SELECT name FROM orvo_migrations WHERE name LIKE ?", {name + "%"}),
                      std::vector<std::string>{marked});
        } else {
            EXPECT_EQ(seen, op == "up" ? name + " complete" : "absent");
            EXPECT_EQ(after, op == "up" ? "absent" : "complete");
        }
        TearDown();
        SetUp();
    }
}

// An inventory upgraded once (the later migrations in a group of their
// own) goes down and up again and again, each time to the same schema: on
// MariaDB a column dropped in place stays counted in the table's row until
// the table is rebuilt, and the alert columns outgrew the row at the fifth
// cycle.
TEST_P(MigrateTest, SplitGroupsGoDownAndUpAgainAndAgain) {
    migrateFirst(2);
    ASSERT_OK(store_->Migrate(bg()));
    const auto clean = catalogue();
    const size_t all = migrations().size();
    for (int cycle = 1; cycle <= 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_OK(store_->Rollback(bg()));
        ASSERT_EQ(ledger().size(), 2u);
        EXPECT_FALSE(has("alerts.series_key"));
        ASSERT_OK(store_->Migrate(bg()));
        ASSERT_EQ(ledger().size(), all);
        EXPECT_TRUE(allComplete());
        EXPECT_EQ(catalogue(), clean);
    }
}

// An inventory that an earlier program jammed (its alert columns dropped in
// place until the fifth migration no longer fit, neither direction then
// passing) recovers by the way its refusal names: down, then up.
TEST_P(MigrateTest, AnInventoryJammedByHiddenColumnsRecovers) {
    if (d() != Dialect::MySQL) GTEST_SKIP() << "only MariaDB hides dropped columns";
    migrateFirst(4);
    const auto before = catalogue();
    auto jamming = migrations();
    jamming[4].down = [](const Context& ctx, sqldb::Querier& q) -> Error {
        for (auto* sql : {"DROP INDEX idx_alerts_series ON alerts", "DROP INDEX idx_alerts_pending ON alerts"})
            if (auto r = q.Exec(ctx, sql); !r) return r.error();
        for (auto* c : {"series_key", "device_slug", "iface", "component", "severity", "summary", "description",
                        "value", "threshold", "base_state", "prior_state", "notified_state", "notify_pending",
                        "pending_since", "last_eval_at", "flapping_until", "nodata_count", "flap_changes"})
            if (auto r = q.Exec(ctx, std::string("ALTER TABLE alerts DROP COLUMN ") + c); !r) return r.error();
        return {};
    };
    sqldb::Migrator m(sql().rootDB(), jamming);
    Error jam;
    for (int i = 0; i < 10 && !jam; ++i) {
        ASSERT_OK(m.Migrate(bg()));
        ASSERT_OK(m.Rollback(bg()));
        jam = m.Migrate(bg());
    }
    ASSERT_TRUE(jam) << "the fixture never jammed";
    ASSERT_NE(jam.message().find("Row size too large"), std::string::npos) << jam.message();

    Error e = store_->Migrate(bg());
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("did not finish"), std::string::npos) << e.message();
    ASSERT_OK(store_->Rollback(bg()));
    EXPECT_EQ(catalogue(), before);
    for (int i = 0; i < 6; ++i) {
        ASSERT_OK(store_->Migrate(bg()));
        ASSERT_OK(store_->Rollback(bg()));
    }
    ASSERT_OK(store_->Migrate(bg()));
    EXPECT_TRUE(allComplete());
}

TEST_P(MigrateTest, LedgerOfANewerProgramIsRefused) {
    migrate();
    ASSERT_TRUE(sql()
                    .root()
                    .Exec(bg(),
                          "INSERT INTO orvo_migrations (name, group_id, migrated_at, complete) VALUES (?, 2, ?, ?)",
                          {"20991231000001", clk_->Now(), true})
                    .ok());
    auto before = catalogue();
    Error e = store_->Migrate(bg());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "migrate: the inventory holds migration 20991231000001, which this program does not know: a newer orvo "
              "has migrated it; run that version instead");
    e = store_->Rollback(bg());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "migrate: migration 20991231000001 is not known to this program: a newer orvo has migrated the "
              "inventory; roll it back with that version");
    EXPECT_EQ(catalogue(), before);
    EXPECT_EQ(ledger().size(), migrations().size() + 1);
}

// A rollback that would drop tables holding rows refuses, naming them with
// their counts, and changes nothing; asked for, it drops them. A group
// whose down steps drop only what they rebuild (the search index and its
// fold, whose columns are copies of others) needs no asking.
TEST_P(MigrateTest, RollbackThatDropsRowsIsRefusedUnlessAskedFor) {
    migrate();
    auto id = insertDevice(sql().root(), "core-abcd", clk_->Now(), "[]");
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_OK(store_->SetAddresses(bg(), *id, {"192.0.2.1", "2001:db8::1"}));
    ASSERT_OK(store_->AppendAudit(bg(), "anonymous", "device.add", "core-abcd", std::nullopt, "{}"));
    const auto before = catalogue();
    const auto all = migrationsAfterBuild(0);
    bool told = false;
    sqldb::RunOptions watch{.begin = [&](const std::vector<std::string>&, size_t) { told = true; }};
    Error e = store_->Rollback(bg(), watch);
    ASSERT_TRUE(Is(e, sqldb::ErrDropsRows)) << e.message();
    EXPECT_EQ(e.message(), "migrate: reverting the latest migration group (20261022000001_init to " + all.back() +
                               ") would drop tables that hold rows: audit_log (1 row), device_addresses (2 rows), "
                               "devices (1 row); nothing was reverted");
    EXPECT_FALSE(told);
    EXPECT_EQ(catalogue(), before);
    EXPECT_EQ(ledger().size(), migrations().size());
    EXPECT_EQ(count("devices"), 1);

    std::vector<std::string> reverted;
    ASSERT_OK(store_->Rollback(bg(), {.dropData = true,
                                      .done = [&](const std::string& name, Duration) { reverted.push_back(name); }}));
    EXPECT_EQ(reverted, std::vector<std::string>(all.rbegin(), all.rend()));
    EXPECT_EQ(tables(), (std::vector<std::string>{std::string(sqldb::kLockTable), std::string(sqldb::kLedgerTable)}));

    // What an upgrade adds in a later run, over a device and its interface
    // that an older build stored.
    for (size_t build : {kBuildBeforeSearchIndex, kBuildBeforeFold}) {
        SCOPED_TRACE("the build of " + std::to_string(build) + " migrations");
        TearDown();
        SetUp();
        migrateFirst(build);
        id = insertDevice(sql().root(), "edge-abcd", clk_->Now(), "[]");
        ASSERT_TRUE(id.ok());
        exec(
            "INSERT INTO interfaces (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, "
            "ifhighspeed, iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, "
            "counter_discontinuity, retired_at, first_seen, last_discovered) VALUES ('01j00000000000000000000001', ?, "
            "1, 'Gi0/1', '', 'uplink', '', 0, 0, 6, 1, 1, ?, ?, ?, 0, NULL, ?, ?)",
            {*id, true, false, false, clk_->Now(), clk_->Now()});
        const auto older = catalogue();
        migrate();
        reverted.clear();
        ASSERT_OK(
            store_->Rollback(bg(), {.done = [&](const std::string& name, Duration) { reverted.push_back(name); }}));
        const auto added = migrationsAfterBuild(build);
        EXPECT_EQ(reverted, std::vector<std::string>(added.rbegin(), added.rend()));
        EXPECT_EQ(ledger().size(), build);
        EXPECT_EQ(catalogue(), older);
        EXPECT_EQ(count("devices"), 1);
        EXPECT_EQ(count("interfaces"), 1);
    }
}

// A migration's check that refuses the rows stops the run before the
// migration enters the ledger, where a program that does not know it would
// see it and refuse the inventory; its up step never runs.
TEST_P(MigrateTest, ACheckThatRefusesWritesNothing) {
    auto some = migrations();
    bool ran = false;
    some[2].check = [](const Context&, sqldb::Querier&) { return New("rows that do not fit"); };
    some[2].up = [&](const Context&, sqldb::Querier&) { return ran = true, Error(); };
    std::vector<std::string> done;
    sqldb::Migrator m(sql().rootDB(), some);
    ASSERT_OK(m.Init(bg()));
    Error e = m.Migrate(bg(), {.done = [&](const std::string& name, Duration) { done.push_back(name); }});
    EXPECT_EQ(e.message(), "20261022000003: up: rows that do not fit");
    EXPECT_FALSE(ran);
    EXPECT_EQ(done, (std::vector<std::string>{"20261022000001_init", "20261022000002_snmp_port"}));
    EXPECT_EQ(ledger().size(), 2u);
    EXPECT_TRUE(allComplete());
}

// An older program's inventory whose rows the search index's step could not
// take is refused before anything changes, naming the devices, and the
// older program still opens it: on MySQL a device name past the 255
// characters its VARCHAR holds, on PostgreSQL a role past what a row of the
// list's index holds. A long role is no obstacle on MySQL (indexed by its
// first characters) or SQLite, nor one of 300 characters anywhere.
TEST_P(MigrateTest, SearchIndexMigratesWhatOlderProgramsStoredOrNamesWhatItCannot) {
    migrateFirst(kBuildBeforeSearchIndex);
    const auto before = catalogue();
    const std::string longText(300, 'r'), longName = std::string(299, 'n') + "\xc3\xa9";  // 300 characters
    // 4000 characters that do not compress into the 2704 bytes of a
    // PostgreSQL index row.
    std::string hugeRole;
    for (uint32_t x = 1; hugeRole.size() < 4000;) {
        x = x * 1103515245 + 12345;
        hugeRole += "abcdefghijklmnopqrstuvwxyz0123456789"[(x >> 16) % 36];
    }
    for (const char* slug : {"core-abcd", "edge-abcd", "huge-abcd", "long-abcd"})
        ASSERT_TRUE(insertDevice(sql().root(), slug, clk_->Now(), "[]").ok());
    exec("UPDATE devices SET role = ? WHERE slug = 'edge-abcd'", {longText});
    exec("UPDATE devices SET role = ? WHERE slug = 'huge-abcd'", {hugeRole});
    exec("UPDATE devices SET name = ? WHERE slug = 'long-abcd'", {longName});
    auto roleOf = [&](const std::string& slug) { return strings("SELECT role FROM devices WHERE slug = ?", {slug}); };
    auto refused = [&](const std::string& what, const std::string& rows) {
        Error e = store_->Migrate(bg());
        EXPECT_EQ(e.message(), "20261022000006: up: devices whose " + what +
                                   " is longer than the 255 characters the device list's index holds: " + rows +
                                   "; nothing was changed: shorten them with the orvo that serves this inventory "
                                   "now, then migrate again");
        EXPECT_EQ(catalogue(), before);
        EXPECT_EQ(ledger().size(), kBuildBeforeSearchIndex);
        // The program that wrote it has nothing pending.
        EXPECT_OK(sqldb::Migrator(sql().rootDB(), migrationsOfBuild(kBuildBeforeSearchIndex)).Migrate(bg()));
    };
    if (d() == Dialect::MySQL) {
        refused("name or kind", "long-abcd (name of 300 characters)");
        exec("UPDATE devices SET name = 'long' WHERE slug = 'long-abcd'");
    }
    if (d() == Dialect::Postgres) {
        refused("role", "edge-abcd (role of 300 characters), huge-abcd (role of 4000 characters)");
        hugeRole.resize(255);
        exec("UPDATE devices SET role = ? WHERE slug = 'huge-abcd'", {hugeRole});
    }
    migrate();
    EXPECT_TRUE(allComplete());
    EXPECT_EQ(roleOf("edge-abcd"), std::vector<std::string>{longText});
    EXPECT_EQ(roleOf("huge-abcd"), std::vector<std::string>{hugeRole});
    for (const auto& [role, slug] : {std::pair{longText, "edge-abcd"}, {hugeRole, "huge-abcd"}}) {
        auto page = store_->ListDevices(bg(), DeviceFilter{.Role = role}, {});
        ASSERT_TRUE(page.ok()) << page.error().message();
        ASSERT_EQ(page->Items.size(), 1u);
        EXPECT_EQ(page->Items[0].Slug, slug);
    }
    ASSERT_OK(store_->Rollback(bg()));
    EXPECT_EQ(catalogue(), before);
    EXPECT_EQ(roleOf("edge-abcd"), std::vector<std::string>{longText});
}

// Runs that start together on a fresh database: one migrates, the others
// are told that the lock is taken, never a raw catalogue error.
TEST_P(MigrateTest, ConcurrentFirstRunsAreToldTheLockIsTaken) {
    constexpr int kRuns = 4;
    std::vector<std::shared_ptr<Store>> stores;
    for (int i = 0; i < kRuns; ++i) {
        auto s = Open(bg(), fresh_->driver(), fresh_->dsn(), nullptr, clk_);
        ASSERT_TRUE(s.ok()) << s.error().message();
        stores.push_back(*s);
    }
    std::atomic<int> ready{0};
    std::vector<Error> errs(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kRuns) std::this_thread::yield();
            errs[i] = stores[i]->Migrate(bg());
        });
    }
    for (auto& t : runs) t.join();
    int done = 0;
    for (const auto& e : errs) {
        if (!e) {
            ++done;
            continue;
        }
        EXPECT_TRUE(Is(e, sqldb::ErrLocked)) << e.message();
    }
    EXPECT_GE(done, 1);
    for (auto& s : stores) EXPECT_FALSE(s->Close());
    if (d() != Dialect::SQLite) awaitLockFree();
    ASSERT_OK(store_->Migrate(bg()));
    EXPECT_EQ(ledger().size(), migrations().size());
    EXPECT_TRUE(allComplete());
}

// A stop during a step lets the step finish and ends the run before the
// next one.
TEST_P(MigrateTest, StopDuringAStepLetsItFinish) {
    auto [ctx, cancel] = WithCancel(bg());
    auto some = migrations();
    auto up = some[2].up;
    some[2].up = [&, cancel = cancel, up](const Context& c, sqldb::Querier& q) {
        cancel();
        return up(c, q);
    };
    sqldb::Migrator m(sql().rootDB(), some);
    ASSERT_OK(m.Lock(bg()));
    Error e = m.Migrate(ctx);
    ASSERT_OK(m.Unlock(bg()));
    EXPECT_TRUE(Is(e, ErrCanceled)) << e.message();
    EXPECT_EQ(ledger().size(), 3u);
    EXPECT_TRUE(allComplete());
    EXPECT_TRUE(has("device_components.label"));
    EXPECT_FALSE(has("alert_deliveries.incident_id"));
    ASSERT_OK(store_->Migrate(bg()));
    EXPECT_EQ(ledger().size(), migrations().size());
}

// A run of `migrate` or `migrate down` in a child process, killed at a
// random point: the next run recovers (on MySQL after rolling back the
// step it names), and the schema ends as a clean run leaves it.
TEST_P(MigrateTest, KilledRunsRecover) {
    ASSERT_OK(store_->Migrate(bg()));
    const auto clean = catalogue();
    ASSERT_OK(store_->Rollback(bg()));
    const auto empty = catalogue();

    std::random_device rd;
    const unsigned seed = rd();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    auto recover = [&](const std::string& op) {
        if (d() != Dialect::SQLite) awaitLockFree();
        Error e = op == "up" ? store_->Migrate(bg()) : store_->Rollback(bg());
        if (e && d() == Dialect::MySQL && e.message().find("did not finish") != std::string::npos) {
            ASSERT_TRUE(e.message().find("migrate: migration 2026102200000") == 0) << e.message();
            ASSERT_OK(store_->Rollback(bg()));
            e = op == "up" ? store_->Migrate(bg()) : Error();
        }
        ASSERT_OK(e);
    };

    for (const std::string op : {"up", "down"}) {
        if (op == "down") ASSERT_OK(store_->Migrate(bg()));
        auto full = runChild(op, -1);
        ASSERT_EQ(full.status, 0) << op;
        const auto span = full.ran;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(op + " run " + std::to_string(i));
            rollbackAll();
            if (op == "down") ASSERT_OK(store_->Migrate(bg()));
            std::uniform_int_distribution<int64_t> at(0, span.count() + span.count() / 5);
            runChild(op, at(rng));
            recover(op);
            if (op == "down") {
                rollbackAll();
                EXPECT_EQ(catalogue(), empty);
                ASSERT_OK(store_->Migrate(bg()));
            }
            EXPECT_EQ(catalogue(), clean);
            EXPECT_TRUE(allComplete());
        }
    }
}

// A querier whose every DROP finds its object gone: the statement runs
// once before it is passed on, as when a killed run's DDL goes on in the
// server after the revert has looked.
struct dropsRaced : sqldb::Querier {
    explicit dropsRaced(sqldb::Querier& q) : in(q) {}
    sqldb::Dialect dialect() const override { return in.dialect(); }
    Result<sqldb::ExecResult> Exec(const Context& ctx, std::string_view sql, const sqldb::Args& args) override {
        if (sql.find("DROP ") != std::string_view::npos) {
            EXPECT_TRUE(in.Exec(ctx, sql, args).ok()) << sql;
        }
        return in.Exec(ctx, sql, args);
    }
    Result<sqldb::Rows> Query(const Context& ctx, std::string_view sql, const sqldb::Args& args) override {
        return in.Query(ctx, sql, args);
    }
    sqldb::Querier& in;
};

TEST_P(MigrateTest, ALenientRevertTakesWhatVanishedMeanwhileAsDropped) {
    if (d() != Dialect::MySQL) GTEST_SKIP() << "a killed run's DDL is rolled back here";
    ASSERT_OK(store_->Migrate(bg()));
    dropsRaced q(sql().root());
    ASSERT_OK(dropExistingIndexes(bg(), q, "alert_deliveries", {"idx_alert_deliveries_parent"}));
    ASSERT_OK(dropExistingColumns(bg(), q, "alert_deliveries", {"parent_id"}));
    EXPECT_FALSE(has("idx_alert_deliveries_parent"));
    EXPECT_FALSE(has("alert_deliveries.parent_id"));
}

// Run as a child process by KilledRunsRecover: migrates or rolls back the
// database its environment names, saying on descriptor 3 when it begins.
TEST(MigrateChild, Run) {
    const char* op = std::getenv("ORVO_MIGRATE_CHILD");
    if (!op) GTEST_SKIP() << "run by KilledRunsRecover";
    auto s = Open(bg(), std::getenv("ORVO_MIGRATE_CHILD_DRIVER"), std::getenv("ORVO_MIGRATE_CHILD_DSN"), nullptr,
                  clock::Real());
    if (!s) _exit(2);
    if (write(3, "r", 1) != 1) _exit(3);
    Error e = std::string(op) == "up" ? (*s)->Migrate(bg()) : (*s)->Rollback(bg());
    _exit(e ? 1 : 0);
}

ORVO_STORE_ALL_DIALECTS(MigrateTest);

}  // namespace
}  // namespace orvo::store
