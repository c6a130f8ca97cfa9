/*
 * Runs the migrate command as a user would and checks its exit status, its exact output and what
 * it leaves on disk. The first tests cover help and refusals that must happen before a database
 * exists. Later ones go up and down on SQLite, and a suite repeated for each database dialect
 * checks that tables holding rows are dropped only on confirmation. The rest covers a locked data
 * folder, the choice of database and passwords in a DSN. Expected lists of migrations are written
 * out in order, so a new migration must be added to them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "store/older_builds_test.h"
#include "store/sql_store.h"
#include "run_helper_test.h"
#include "sqldb/dsn.h"
#include "sqldb/require_test.h"

namespace orvo::cmd {
namespace {

using exectest::orvo;
using exectest::Outcome;
using exectest::TempDir;
namespace fs = std::filesystem;

// Compared whole, both when help is asked for and within the error for a bad flag, so a change to
// any flag's description must be repeated here.
const char kMigrateUsage[] =
    "usage: orvo migrate [up|down] --data-dir DIR [flags]\n"
    "\n"
    "flags:\n"
    "  --data-dir\n"
    "        data folder: inventory.db, vm-hot/, vm-long/, bin/, profiles/, config.yaml (required)\n"
    "  --db-driver\n"
    "        inventory database: sqlite, postgres or mysql (default sqlite)\n"
    "  --db-dsn\n"
    "        database DSN; default <data-dir>/inventory.db for sqlite\n"
    "  --drop-data\n"
    "        migrate down: revert also a group that drops tables holding rows (devices, interfaces, credentials, "
    "the audit log); back up the inventory first\n";

TEST(Migrate, HelpListsTheStoreFlagsAndDropDataAndExits0) {
    for (const char* h : {"-h", "--help", "-help"}) {
        // Help must read the same with and without an action before it.
        for (std::vector<std::string> args : {std::vector<std::string>{"migrate", h}, {"migrate", "down", h}}) {
            Outcome r = orvo(args);
            EXPECT_EQ(r.status, 0) << h;
            EXPECT_EQ(r.err, kMigrateUsage) << h;
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(Migrate, RefusesBeforeTouchingAnyDatabase) {
    TempDir tmp;
    std::string d = tmp / "data";
    // A regular file where a folder would be needed: creating anything beneath it must fail.
    std::string blocker = tmp / "file";
    std::ofstream(blocker) << "x";
    // dataDirMade records how far the command got. Bad actions and flags are refused before the
    // folder is created; a driver that lacks its DSN is refused just after, so in those cases the
    // folder exists but holds no database.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // whole standard error
        bool dataDirMade;
    } cases[] = {
        {{"migrate", "help"}, "orvo migrate: unknown action \"help\": want up or down\n", false},
        {{"migrate", "sideways", "--bogus"}, "orvo migrate: unknown action \"sideways\": want up or down\n", false},
        {{"migrate", "", "--data-dir", d}, "orvo migrate: unknown action \"\": want up or down\n", false},
        {{"migrate"}, "orvo migrate: --data-dir is required\n", false},
        {{"migrate", "down", "--db-driver", "sqlite"}, "orvo migrate: --data-dir is required\n", false},
        {{"migrate", "--data-dir", d, "--bogus"},
         std::string("flag provided but not defined: -bogus\n") + kMigrateUsage +
             "orvo migrate: flag provided but not defined: -bogus\n",
         false},
        {{"migrate", "--data-dir"},
         std::string("flag needs an argument: -data-dir\n") + kMigrateUsage +
             "orvo migrate: flag needs an argument: -data-dir\n",
         false},
        {{"migrate", "--data-dir", d, "--db-driver", "mysql"},
         "orvo migrate: --db-dsn is required for --db-driver mysql\n",
         true},
        {{"migrate", "up", "--data-dir", d, "--db-driver="},
         "orvo migrate: --db-dsn is required for --db-driver \n",
         true},
        {{"migrate", "--data-dir", d, "--db-driver", "SQLite"},
         "orvo migrate: --db-dsn is required for --db-driver SQLite\n",
         true},
        {{"migrate", "--data-dir", blocker + "/sub"}, "orvo migrate: mkdir " + blocker + ": not a directory\n", false},
        {{"migrate", "--drop-data", "--data-dir", d}, "orvo migrate: --drop-data applies to migrate down only\n", false},
    };
    for (const auto& c : cases) {
        // Removes what an earlier case created, so that the check of the folder speaks of this
        // case alone.
        fs::remove_all(d);
        Outcome r = orvo(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(fs::is_directory(d), c.dataDirMade) << c.err;
        // Whatever the reason for the refusal, no SQLite file may have been created.
        EXPECT_FALSE(fs::exists(d + "/inventory.db")) << c.err;
    }
}

// Every migration of the program, as migrate names what it applied.
const char kApplied[] =
    "applied 20261022000001_init\n"
    "applied 20261022000002_snmp_port\n"
    "applied 20261022000003_components\n"
    "applied 20261022000004_delivery_queue\n"
    "applied 20261022000005_alert_state\n"
    "applied 20261022000006_search_indexes\n"
    "applied 20261022000007_search_fold\n";

// And what down names when it reverts them all.
const char kRevertedAll[] =
    "reverted 20261022000007_search_fold\n"
    "reverted 20261022000006_search_indexes\n"
    "reverted 20261022000005_alert_state\n"
    "reverted 20261022000004_delivery_queue\n"
    "reverted 20261022000003_components\n"
    "reverted 20261022000002_snmp_port\n"
    "reverted 20261022000001_init\n"
    "reverted the latest migration group\n";

TEST(Migrate, UpDownAndUpAgainOnSQLite) {
    TempDir tmp;
    // Neither "new" nor "data" exists yet, so the command has to create both levels.
    std::string d = tmp / "new/data";

    Outcome up = orvo({"migrate", "--data-dir", d});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, std::string(kApplied) + "migrations up to date\n");
    EXPECT_EQ(up.err, "");
    ASSERT_TRUE(fs::is_regular_file(d + "/inventory.db"));
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The folder is asked for with 0755 and the umask takes bits away: 022 leaves 0755, 077 leaves
    // 0700.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms(0755 & ~mask));

    // Flag parsing stops at "extra", the first argument that is not a flag, so "--bogus" after it
    // is not refused as an unknown flag. This run must also find nothing left to apply.
    Outcome again = orvo({"migrate", "up", "--data-dir", d, "extra", "--bogus"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to apply\nmigrations up to date\n");

    // The tables hold no rows that matter to the check, so down needs no --drop-data here. All
    // migrations came from one run and go back as one group, newest first.
    Outcome down = orvo({"migrate", "down", "--data-dir", d});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, kRevertedAll);

    // With nothing left to revert, down says so and fails, every time.
    for (int i = 0; i < 2; i++) {
        // Standard output must stay empty: the closing "reverted the latest migration group" may
        // not be printed when nothing was reverted.
        Outcome none = orvo({"migrate", "down", "--data-dir", d});
        EXPECT_EQ(none.status, 1);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, "orvo migrate: nothing to revert: the inventory has no migration applied\n");
    }

    // The reverted group is applied anew.
    Outcome reup = orvo({"migrate", "--db-driver", "sqlite", "--data-dir=" + d});
    EXPECT_EQ(reup.status, 0) << reup.err;
    EXPECT_EQ(reup.out, std::string(kApplied) + "migrations up to date\n");
}

// An inventory made by one run holds every migration in one group, so that
// down would drop every table: refused, naming the tables that hold rows,
// until --drop-data confirms it. A later group that drops no rows (the
// search index and its fold, over an older build's inventory) goes down
// unasked.
class MigrateDown : public sqldb::testdb::FreshTest {
protected:
    // The skip returns before the base class is set up, so no test database is prepared for a run
    // that has no executable.
    void SetUp() override {
        if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
        FreshTest::SetUp();
    }
    // The database options go at the end because the action must remain the first argument after
    // the command name.
    Outcome migrate(std::vector<std::string> args) {
        for (const auto& a :
             std::vector<std::string>{"--data-dir", data_, "--db-driver", fresh_->driver(), "--db-dsn", fresh_->dsn()})
            args.push_back(a);
        return orvo(args);
    }
    // On failure this records an error but lets the test go on with a null pointer, which callers
    // have to check.
    std::shared_ptr<store::Store> open() {
        auto st = store::Open(Context::Background(), fresh_->driver(), fresh_->dsn(), nullptr, nullptr);
        EXPECT_TRUE(st) << st.error().message();
        return st ? *st : nullptr;
    }
    // A device with two addresses and its audit entry.
    void addDevice(const std::string& name) {
        // The store is opened for this one step and closed again below, so the command under test
        // runs with no connection left open from here.
        auto st = open();
        ASSERT_TRUE(st);
        store::Device d{.Name = name, .Kind = "network", .Enabled = true};
        ASSERT_FALSE(st->CreateDevice(Context::Background(), d));
        // These rows account for the numbers in the refusal below: one device, two addresses and
        // one audit entry.
        ASSERT_FALSE(st->SetAddresses(Context::Background(), d.ID, {"192.0.2.1", "2001:db8::1"}));
        ASSERT_FALSE(st->AppendAudit(Context::Background(), "anonymous", "device.add", d.Slug, std::nullopt, "{}"));
        ASSERT_FALSE(st->Close());
    }
    // Returns -1 when the store cannot be opened or the devices cannot be listed, which sets a
    // missing table apart from an empty one, for which the total is 0.
    int64_t devices() {
        auto st = open();
        if (!st) return -1;
        auto page = st->ListDevices(Context::Background(), {}, {});
        EXPECT_FALSE(st->Close());
        return page ? page->Total : -1;
    }
    TempDir tmp_;
    const std::string data_ = tmp_ / "data";
};

// Two rounds on one database: first an inventory whose single group would drop filled tables, then
// one whose latest group drops no rows and can go down unconfirmed.
TEST_P(MigrateDown, RefusesToDropTablesThatHoldRowsUntilConfirmed) {
    ASSERT_EQ(migrate({"migrate"}).status, 0);
    addDevice("core-sw1");
    // The second pass shows that a refusal changes nothing: the message, the row counts in it and
    // the device must all be the same again.
    for (int i = 0; i < 2; i++) {
        Outcome r = migrate({"migrate", "down"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // After the warning that the MariaDB test server's DSN holds a
        // password.
        EXPECT_TRUE(
            r.err.ends_with("orvo migrate: migrate: reverting the latest migration group (20261022000001_init to " +
                            store::migrationsAfterBuild(0).back() +
                            ") would drop tables that hold rows: audit_log (1 row), device_addresses (2 "
                            "rows), devices (1 row); nothing was reverted; back up the inventory, then "
                            "confirm with --drop-data\n"))
            << r.err;
        EXPECT_EQ(devices(), 1);
    }
    // The confirmation reverts the very group that was refused, and the database is then empty for
    // the second round.
    Outcome r = migrate({"migrate", "down", "--drop-data"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRevertedAll);
    EXPECT_EQ(devices(), -1) << "the devices table is gone";

    // The build before the search index, a device, then this one's search
    // index and fold in a group of their own.
    {
        // The older schema is applied directly through the migrator, because the command would
        // apply every migration in one group.
        auto db = sqldb::DB::Open(GetParam(), fresh_->dsn());
        ASSERT_TRUE(db) << db.error().message();
        sqldb::Migrator m(*db, store::migrationsOfBuild(store::kBuildBeforeSearchIndex));
        ASSERT_FALSE(m.Migrate(Context::Background()));
        ASSERT_FALSE((*db)->Close());
    }
    // The device is added before the newer migrations, so the table already holds a row when they
    // are applied and reverted.
    addDevice("edge-rtr");
    std::string applied, reverted;
    // Appending to one text and prepending to the other gives opposite orders: for A then B,
    // "applied A, applied B" but "reverted B, reverted A".
    for (const auto& name : store::migrationsAfterBuild(store::kBuildBeforeSearchIndex)) {
        applied += "applied " + name + "\n";
        reverted = "reverted " + name + "\n" + reverted;
    }
    // Only the migrations the older build lacked are applied, and they form a second group.
    r = migrate({"migrate"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, applied + "migrations up to date\n");
    // Without --drop-data this succeeds, as only the second group is reverted; the device counted
    // below must survive it.
    r = migrate({"migrate", "down"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, reverted + "reverted the latest migration group\n");
    EXPECT_EQ(devices(), 1);
}

// Each dialect's name becomes part of the test name, so a failure shows which database it
// concerns.
INSTANTIATE_TEST_SUITE_P(AllDialects, MigrateDown,
                         ::testing::Values(sqldb::Dialect::SQLite, sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

// A data folder that a running serve holds is left alone, up or down.
TEST(Migrate, RefusesAFolderInUse) {
    TempDir tmp;
    std::string d = tmp / "data";
    // A first run creates the folder and its database, so the later runs can be stopped only by
    // the lock.
    ASSERT_EQ(orvo({"migrate", "--data-dir", d}).status, 0);
    // The test process takes the lock itself, which is why the message below must name this
    // process's own pid.
    auto held = app::dataDirLock::Take(d);
    ASSERT_TRUE(held) << held.error().message();
    for (const char* action : {"up", "down"}) {
        Outcome r = orvo({"migrate", action, "--data-dir", d});
        EXPECT_EQ(r.status, 1) << action;
        EXPECT_EQ(r.out, "") << action;
        EXPECT_EQ(r.err, "orvo migrate: data folder " + d + " is in use by another orvo process (pid " +
                             std::to_string(::getpid()) + "); stop it before migrating\n")
            << action;
    }
    // Letting go of the lock is the only change before the last run, so its success shows that the
    // lock alone stood in the way.
    held->reset();
    Outcome free = orvo({"migrate", "down", "--data-dir", d});
    EXPECT_EQ(free.status, 0) << free.err;
}

TEST(Migrate, DSNDefaultsToTheDataDirAsTypedOrTheGivenOne) {
    TempDir tmp;
    // The second argument is the directory the command runs in, so the relative folder must appear
    // beneath it.
    Outcome rel = orvo({"migrate", "--data-dir", "rel/d"}, tmp.path());
    EXPECT_EQ(rel.status, 0) << rel.err;
    EXPECT_TRUE(fs::is_regular_file(tmp / "rel/d/inventory.db"));

    // With a DSN of its own the database lies outside the data folder. The folder is still
    // created, but no inventory.db may appear in it.
    std::string other = tmp / "elsewhere.db";
    Outcome dsn = orvo({"migrate", "--data-dir", tmp / "d2", "--db-dsn", other});
    EXPECT_EQ(dsn.status, 0) << dsn.err;
    EXPECT_TRUE(fs::is_regular_file(other));
    EXPECT_TRUE(fs::is_directory(tmp / "d2"));
    EXPECT_FALSE(fs::exists(tmp / "d2/inventory.db"));
}

// A DSN on the command line shows its password in the process list: the
// drivers take one from their environment instead, and one in the DSN is
// warned about (without repeating it).
TEST(Migrate, PasswordFromTheEnvironmentOrWarnedAbout) {
    // The cases below need both servers, so the test requires both dialects before it creates any
    // database.
    REQUIRE_DIALECT(sqldb::Dialect::MySQL);
    REQUIRE_DIALECT(sqldb::Dialect::Postgres);
    auto my = sqldb::testdb::New(sqldb::Dialect::MySQL);
    ASSERT_TRUE(my) << my.error().message();
    auto pg = sqldb::testdb::New(sqldb::Dialect::Postgres);
    ASSERT_TRUE(pg) << pg.error().message();
    auto cfg = sqldb::ParseMySQLDSN((*my)->dsn());
    ASSERT_TRUE(cfg);
    // An empty password would make the cases with and without one the same and prove nothing.
    ASSERT_FALSE(cfg->password.empty());
    const std::string password = cfg->password;
    cfg->password.clear();
    const std::string bare = cfg->FormatDSN();
    // The PostgreSQL test server trusts every local login: the password is
    // only there to be noticed.
    std::string pgWithPassword = (*pg)->dsn();
    ASSERT_EQ(pgWithPassword.rfind("postgres://postgres@", 0), 0u) << pgWithPassword;
    pgWithPassword.replace(0, 20, "postgres://postgres:pg-s3cret@");
    const std::string warn =
        "level=WARN msg=\"--db-dsn holds a password, which every local account can read in the "
        "process list; give it in PGPASSWORD or MYSQL_PWD or a pass file instead\"";
    // The second case must fail: it shows that the first succeeds because of the variable and not
    // because the server asks for no password. The warning is expected only where the DSN itself
    // holds one.
    struct Case {
        std::string name, driver, dsn, env;
        int status;
        bool warned;
    } cases[] = {
        {"mysql, MYSQL_PWD", "mysql", bare, "MYSQL_PWD=" + password, 0, false},
        {"mysql, no password anywhere", "mysql", bare, "MYSQL_PWD=", 1, false},
        {"mysql, password in the DSN", "mysql", (*my)->dsn(), "MYSQL_PWD=", 0, true},
        {"postgres, password in the DSN", "postgres", pgWithPassword, "PGPASSWORD=", 0, true},
        {"postgres, PGPASSWORD", "postgres", (*pg)->dsn(), "PGPASSWORD=pg-s3cret", 0, false},
    };
    for (const auto& c : cases) {
        // Each case has a fresh data folder, but cases of one driver share a database. The first
        // successful one applies the migrations and later ones find nothing to apply, which also
        // ends with status 0.
        TempDir tmp;
        Outcome r = orvo({"migrate", "--data-dir", tmp / "d", "--db-driver", c.driver, "--db-dsn", c.dsn}, "", {c.env});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Compares two booleans, so a warning that appears when none is due fails as surely as a
        // missing one.
        EXPECT_EQ(r.err.find(warn) != std::string::npos, c.warned) << c.name << ": " << r.err;
        // Checked in every case: neither the warning nor any other error output may repeat the
        // PostgreSQL password, whether it came in the DSN or in the environment.
        EXPECT_EQ(r.err.find("pg-s3cret"), std::string::npos) << c.name << ": " << r.err;
    }
}

}  // namespace
}  // namespace orvo::cmd
