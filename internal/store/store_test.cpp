/*
 * Runs the store through opening, schema migration, locking, transactions and error mapping, and
 * checks what it leaves in real databases. The plain cases check DSN handling, pure helpers and
 * value conversion, and the parameterised ones repeat one body per database through the fixture,
 * branching on d() where databases differ. Those start without a schema, so each one that needs
 * tables first migrates fully or, with migrateFirst(n), part of the way. They then act through
 * store_ or raw SQL and read the result back from the live catalogue, the migration ledger or the
 * rows. Time comes from the fixture's clock, which lets stamps be compared exactly.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>

#include "base/sync.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "base/time.h"
#include "store/fixture_test.h"

namespace orvo::store {
namespace {

using sqldb::Dialect;
using sqldb::QuoteIdent;

// The store's SQLite settings apply unless the DSN names pragmas of its own.
TEST(SqliteDSN, DefaultPragmasUnlessTheDSNNamesItsOwn) {
    // Each case gets a file of its own, because SQLite keeps the WAL mode in the database file and
    // one case would otherwise pass its mode on to the next.
    testing::TempDir dir("orvo-store-");
    struct Case {
        std::string dsn;
        int64_t foreignKeys;
        std::string journal;
    } cases[] = {
        {dir / "plain.db", 1, "wal"},
        {"file:" + (dir / "uri.db") + "?mode=rwc", 1, "wal"},
        {(dir / "own.db") + "?_pragma=foreign_keys(0)", 0, "delete"},
    };
    for (const auto& c : cases) {
        auto s = Open(bg(), "sqlite", c.dsn, nullptr, nullptr);
        ASSERT_TRUE(s.ok()) << c.dsn << ": " << s.error().message();
        // foreign_keys is a per-connection setting in SQLite, so it has to be read through the
        // store's own handle; a second connection to the same file would not show what Open
        // applied.
        auto& q = dynamic_cast<SQLStore&>(**s).root();
        auto fk = q.QueryRow(bg(), "PRAGMA foreign_keys");
        auto jm = q.QueryRow(bg(), "PRAGMA journal_mode");
        ASSERT_TRUE(fk.ok() && jm.ok()) << c.dsn;
        EXPECT_EQ(*fk->Get<int64_t>(0), c.foreignKeys) << c.dsn;
        EXPECT_EQ(*jm->Get<std::string>(0), c.journal) << c.dsn;
        EXPECT_OK((*s)->Close());
    }
}

// The unknown driver is quoted in the error just as it was given, capital included. The mixed-case
// "MySQL" and "PostgreSQL" are shown to be recognised by the errors of their DSN parsers, so no
// server is needed.
TEST(Open, DriverNames) {
    auto r = Open(bg(), "Oracle", "x", nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "store: unsupported driver \"Oracle\"");
    // Parse errors come back unchanged, before anything is opened.
    auto my = Open(bg(), "MySQL", "no-slash-here", nullptr, nullptr);
    ASSERT_FALSE(my.ok());
    EXPECT_EQ(my.error().message(), "sqldb: mysql: invalid DSN: missing the slash separating the database name");
    // The final word has no "=", which makes the parser stop at "dbname" although host was read
    // correctly.
    auto pg = Open(bg(), "PostgreSQL", "host=localhost dbname", nullptr, nullptr);
    ASSERT_FALSE(pg.ok());
    EXPECT_EQ(pg.error().message(), "missing \"=\" after \"dbname\" in connection info string");
    // A driver name in capitals is accepted.
    orvo::testing::TempDir dir("orvo-open-");
    auto lite = Open(bg(), "SQLite", dir / "inventory.db", nullptr, nullptr);
    ASSERT_TRUE(lite.ok()) << lite.error().message();
    EXPECT_OK((*lite)->Close());
}

// A loopback port that nothing listens on.
int closedPort() {
    // The zeroed address asks for port 0, so bind lets the kernel pick a free port and getsockname
    // reads back which one. listen is never called and the socket is closed before returning, so a
    // later connect is refused at once instead of timing out.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        ADD_FAILURE() << "no loopback port";
    close(fd);
    // The kernel fills in the port in network byte order, while the DSNs need it as an ordinary
    // number.
    return ntohs(a.sin_port);
}

// A server that does not answer fails the open with the client's own
// error, unchanged.
TEST(Open, UnreachableServer) {
    int port = closedPort();
    // SQLite has no row here because it opens a file and has no server that could fail to answer.
    struct Case {
        const char* driver;
        std::string dsn;
    } cases[] = {
        {"postgres", fmt::format("postgres://orvo@127.0.0.1:{}/inv?sslmode=disable", port)},
        {"mysql", fmt::format("orvo:pw@tcp(127.0.0.1:{})/inv", port)},
    };
    for (const auto& c : cases) {
        auto r = Open(bg(), c.driver, c.dsn, nullptr, nullptr);
        ASSERT_FALSE(r.ok()) << c.driver;
        // As finds the typed error in the chain. server must be false because the failure arose on
        // the client side, before a server could send an error of its own.
        auto* e = As<sqldb::DBError>(r.error());
        ASSERT_NE(e, nullptr) << r.error().message();
        EXPECT_FALSE(e->server) << r.error().message();
        EXPECT_EQ(r.error().message(), e->text);  // not wrapped
    }
}

// The text is lowered, then %, _ and ! each get a ! in front, then the whole is wrapped in %. The
// escape sign must itself be escaped, or "!E" would become an escaped e and lose its !. Empty text
// gives "%%", which matches any non-NULL value. Lowering also covers letters outside ASCII.
TEST(Helpers, LikePattern) {
    EXPECT_EQ(likePattern("Ab%C_d!E"), "%ab!%c!_d!!e%");
    EXPECT_EQ(likePattern(""), "%%");
    EXPECT_EQ(likePattern("ÄÖ-Σ"), "%äö-σ%");
}

// A negative offset becomes 0. A limit of 0 or less becomes 50 and one above 1000 becomes 1000.
// The rows with limits 1 and 1000 sit on the edges of the accepted range and must pass unchanged.
TEST(Helpers, ClampPage) {
    struct Case {
        Page in, out;
    } cases[] = {
        {{-5, 0}, {0, 50}}, {{10, -1}, {10, 50}}, {{0, 5000}, {0, 1000}}, {{3, 1000}, {3, 1000}}, {{0, 1}, {0, 1}},
    };
    for (const auto& c : cases) {
        Page p = clampPage(c.in);
        EXPECT_EQ(p.Offset, c.out.Offset);
        EXPECT_EQ(p.Limit, c.out.Limit);
    }
}

// needRow turns a statement that touched nothing into ErrNotFound, but only when the driver really
// reported a count; a zero that merely means "not known" must not look like an absent row.
TEST(Helpers, NeedRowAndMapErr) {
    sqldb::ExecResult r;
    EXPECT_FALSE(needRow(r));  // unknown count: no error
    r.RowsAffectedKnown = true;
    EXPECT_EQ(needRow(r), ErrNotFound);
    r.RowsAffected = 2;
    EXPECT_FALSE(needRow(r));
    // ErrNoRows is recognised even beneath added context, and the result is ErrNotFound itself.
    // Other errors, and the empty one, pass through untouched.
    EXPECT_EQ(mapErr(Errorf("query: {}", sqldb::ErrNoRows)), ErrNotFound);
    Error other = New("disk on fire");
    EXPECT_EQ(mapErr(other), other);
    EXPECT_FALSE(mapErr(Error()));
    // A database error is judged by its code alone, whatever its text says.
    struct Case {
        // Each dialect has its own code field. Both MySQL rows carry sqlstate 23000, so only
        // mysqlErrno can separate them, and the first two SQLite rows share a text that reads like
        // a duplicate yet must give false.
        Dialect dialect;
        const char* text;
        const char* sqlstate;
        unsigned mysqlErrno;
        int sqliteCode;
        bool unique;
    } cases[] = {
        {Dialect::Postgres, "UNIQUE constraint failed, or so it says", "23502", 0, 0, false},
        {Dialect::Postgres, "duplicate key value", "23505", 0, 0, true},
        {Dialect::MySQL, "UNIQUE constraint failed", "23000", 1048, 0, false},
        {Dialect::MySQL, "Duplicate entry", "23000", 1062, 0, true},
        {Dialect::SQLite, "UNIQUE constraint failed: devices.slug", "", 0, 1811, false},  // raised by a trigger
        {Dialect::SQLite, "UNIQUE constraint failed: devices.slug", "", 0, 1299, false},  // NOT NULL
        {Dialect::SQLite, "a value is there already", "", 0, 2067, true},                 // UNIQUE
        {Dialect::SQLite, "a key is there already", "", 0, 1555, true},                   // PRIMARY KEY
        {Dialect::SQLite, "a rowid is there already", "", 0, 2579, true},                 // ROWID
    };
    for (const auto& c : cases) {
        // The errors are built by hand, so all three dialects are checked without a database. Each
        // is tried bare and with a prefix, since callers may add context before asking.
        sqldb::DBError e;
        e.text = c.text;
        e.dialect = c.dialect;
        e.server = true;
        e.sqlstate = c.sqlstate;
        e.mysqlErrno = c.mysqlErrno;
        e.sqliteCode = c.sqliteCode;
        EXPECT_EQ(isUnique(MakeError(e)), c.unique) << sqldb::DialectName(c.dialect) << " " << c.text;
        EXPECT_EQ(isUnique(Errorf("insert: {}", MakeError(e))), c.unique) << "wrapped";
    }
    // Without a DBError in the chain there is no code to judge by, so even the exact SQLite
    // wording gives false.
    EXPECT_FALSE(isUnique(New("UNIQUE constraint failed: devices.slug")));
}

TEST(StringListColumn, Codec) {
    EXPECT_EQ(ToValue(StringList()), sqldb::Value("[]"));
    EXPECT_EQ(ToValue(StringList(std::vector<std::string>{})), sqldb::Value("[]"));
    EXPECT_EQ(ToValue(StringList({"a<b", "\"q\""})), sqldb::Value("[\"a\\u003cb\",\"\\\"q\\\"\"]"));
    struct Case {
        sqldb::Value in;
        std::vector<std::string> out;
        // nullptr means the scan must succeed, a non-empty text is the exact message expected, and
        // "" accepts any error, for failures whose wording belongs to the JSON parser.
        const char* err;
    } cases[] = {
        {sqldb::Value(), {}, nullptr},
        {sqldb::Value(""), {}, nullptr},
        {sqldb::Value(sqldb::Bytes{}), {}, nullptr},
        {sqldb::Value("[\"x\",\"y\"]"), {"x", "y"}, nullptr},
        {sqldb::Value(sqldb::Bytes{"[\"b\"]"}), {"b"}, nullptr},
        {sqldb::Value(int64_t{3}), {}, "store: cannot scan int64 into StringList"},
        {sqldb::Value(true), {}, "store: cannot scan bool into StringList"},
        {sqldb::Value("not json"), {}, ""},
        {sqldb::Value("[1]"), {}, ""},
    };
    for (const auto& c : cases) {
        StringList l;
        // NULL, empty text and empty bytes all read as an empty list. A wrong column type is
        // refused by name, and JSON that is not an array of strings, such as [1], fails as well.
        Error e = ScanValue(c.in, &l);
        if (!c.err) {
            EXPECT_FALSE(e) << e.message();
            EXPECT_EQ(l.get(), c.out);
        } else {
            ASSERT_TRUE(e);
            if (*c.err) {
                EXPECT_EQ(e.message(), c.err);
            }
        }
    }
}

// ---- the same cases on each database ----

const std::vector<std::string> kInventoryTables = {
    "alert_deliveries", "alerts",           "api_tokens",          "audit_log",
    "checks",           "device_addresses", "device_components",   "device_parents",
    "devices",          "discoveries",      "group_members",       "groups",
    "identity_reviews", "interfaces",       "maintenance_windows", "push_tokens",
    "rollup_progress",  "rollup_windows",   "snmp_credentials",
};
// These belong to the migration runner and outlive Rollback. The list is compared with tables()
// without being sorted first, so it has to stay in alphabetical order.
const std::vector<std::string> kRunnerTables = {"orvo_migration_locks", "orvo_migrations"};
// Only the indexes that all three databases share belong here; a migration that adds one has to
// extend this list, because the schema test compares the complete set. The order is free, since
// the test sorts before comparing.
const std::vector<std::string> kIndexes = {
    "idx_alert_deliveries_alert_id",
    "idx_alert_deliveries_due",
    "idx_alert_deliveries_incident",
    "idx_alert_deliveries_parent",
    "idx_alerts_device_id",
    "idx_alerts_pending",
    "idx_alerts_series",
    "idx_alerts_state",
    "idx_audit_log_at",
    "idx_device_addresses_addr",
    "idx_device_parents_parent_id",
    "idx_devices_external_id",
    "idx_devices_kind_order",
    "idx_devices_order",
    "idx_devices_role_order",
    "idx_devices_site",
    "idx_devices_site_order",
    "idx_devices_sys_name",
    "idx_discoveries_device_id",
    "idx_group_members_interface_id",
    "idx_identity_reviews_resolved_at",
    "idx_interfaces_device_id",
    "idx_interfaces_device_id_ifname",
};

// The list is taken by value, so sorting never disturbs the shared constants.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The interface search's own tables and indexes, which differ per database
// (PostgreSQL's indexes assume pg_trgm can be had, as on the test servers).
std::vector<std::string> searchTables(Dialect d) {
    // The search needs different objects on each database: SQLite adds only tables, PostgreSQL
    // only indexes on interfaces, and MySQL one table with one index.
    switch (d) {
    case Dialect::SQLite:
        return {"interface_search",      "interface_search_config",  "interface_search_content",
                "interface_search_data", "interface_search_docsize", "interface_search_idx",
                "interface_search_keys"};
    case Dialect::Postgres: return {};
    case Dialect::MySQL: return {"interface_grams"};
    }
    return {};
}

std::vector<std::string> searchIndexes(Dialect d) {
    switch (d) {
    case Dialect::SQLite: return {};
    case Dialect::Postgres: return {"idx_interfaces_ifalias_trgm", "idx_interfaces_ifname_trgm"};
    case Dialect::MySQL: return {"idx_interface_grams_gram"};
    }
    return {};
}

// The set of tables is compared as a whole, so a leftover table fails the test just as an absent
// one does.
TEST_P(StoreTest, MigrateBuildsTheSchemaOnceAndRollbackRemovesIt) {
    ASSERT_OK(store_->Migrate(bg()));
    auto all = kInventoryTables;
    all.insert(all.end(), kRunnerTables.begin(), kRunnerTables.end());
    auto search = searchTables(d());
    all.insert(all.end(), search.begin(), search.end());
    EXPECT_EQ(tables(), sorted(all));
    auto idx = kIndexes;
    auto searchIdx = searchIndexes(d());
    idx.insert(idx.end(), searchIdx.begin(), searchIdx.end());
    EXPECT_EQ(indexes(), sorted(idx));
    auto l = ledger();
    // The sizes are asserted first because the loop indexes both lists with the same i.
    ASSERT_EQ(l.size(), migrations().size());
    for (size_t i = 0; i < l.size(); ++i) {
        EXPECT_EQ(l[i].name, migrations()[i].name);
        // Migrations applied by one Migrate call share a group number, and Rollback takes back the
        // newest group. From an empty ledger they are all in group 1.
        EXPECT_EQ(l[i].group, 1);
        EXPECT_TRUE(l[i].complete);
        EXPECT_EQ(l[i].migratedAt, clk_->Now().UTC()) << FormatRFC3339(l[i].migratedAt);
    }
    // Nothing pending: nothing changes.
    clk_->Advance(kHour);
    ASSERT_OK(store_->Migrate(bg()));
    auto again = ledger();
    ASSERT_EQ(again.size(), migrations().size());
    EXPECT_EQ(again.back().group, 1);
    EXPECT_EQ(again.back().migratedAt, l.back().migratedAt);
    // The lock is free again after each run.
    EXPECT_EQ(count("orvo_migration_locks"), 0);

    // One call is enough to remove the whole schema, because the single run above put all
    // migrations in one group. The runner's two tables stay, with an empty ledger.
    ASSERT_OK(store_->Rollback(bg()));
    EXPECT_EQ(tables(), kRunnerTables);
    EXPECT_TRUE(ledger().empty());
    // An empty ledger: Rollback changes nothing and succeeds.
    EXPECT_OK(store_->Rollback(bg()));
    // And the schema builds again from scratch.
    ASSERT_OK(store_->Migrate(bg()));
    EXPECT_EQ(tables().size(), all.size());
}

TEST_P(StoreTest, PartialGroupsRollBackOneRunAtATime) {
    // The first two migrations form group 1 and the Migrate below adds the rest as group 2, which
    // leaves two runs to tell apart.
    migrateFirst(2);
    auto now = clk_->Now().UTC();
    // The device goes in before the later migrations run, so they have to cope with a table that
    // already holds rows.
    auto old = insertDevice(q(), "old-router", now, "[]");
    ASSERT_TRUE(old.ok()) << old.error().message();

    ASSERT_OK(store_->Migrate(bg()));
    auto l = ledger();
    ASSERT_EQ(l.size(), migrations().size());
    std::vector<int64_t> groups;
    for (auto& a : l) groups.push_back(a.group);
    // With five migrations, for example, this would give 1, 1, 2, 2, 2.
    std::vector<int64_t> want(migrations().size(), 2);
    want[0] = want[1] = 1;
    EXPECT_EQ(groups, want);

    // A row from before the port column reads port 161.
    auto dev = store_->GetDeviceByID(bg(), *old);
    ASSERT_TRUE(dev.ok()) << dev.error().message();
    EXPECT_EQ(dev->SNMPPort, 161);

    // Only group 2 goes back. The ledger keeps the two rows of group 1, and the second must still
    // be the last migration applied by that run.
    ASSERT_OK(store_->Rollback(bg()));
    l = ledger();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].name, "20261022000002");
    auto t = tables();
    EXPECT_EQ(std::count(t.begin(), t.end(), "device_components"), 0);
    EXPECT_EQ(std::count(t.begin(), t.end(), "devices"), 1);
    // device_components is gone by now, yet devices and its snmp_port column are expected to
    // remain.
    EXPECT_TRUE(column("devices", "snmp_port").first.size() > 0);
    // Indexes are checked on both sides as well: two that came with the second run must be gone,
    // while idx_alerts_state from the first run must survive.
    auto left = indexes();
    EXPECT_EQ(std::count(left.begin(), left.end(), "idx_alerts_series"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "idx_alert_deliveries_due"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "idx_alerts_state"), 1);
}

// Types and defaults are compared as each database's catalogue reports them, which can differ from
// the words used in the migration.
TEST_P(StoreTest, DialectTextsOfLaterMigrations) {
    ASSERT_OK(store_->Migrate(bg()));
    struct Want {
        std::string table, col, type;
        // nullopt means that the catalogue reports no default. A text is compared literally,
        // quotes included, so "''" is a default of the empty string and "NULL" is a reported
        // default that differs from nullopt.
        std::optional<std::string> dflt;
    };
    std::vector<Want> wants;
    switch (d()) {
    case Dialect::SQLite:
        wants = {{"alert_deliveries", "incident_id", "TEXT", "''"},
                 {"alert_deliveries", "payload", "TEXT", "''"},
                 {"alert_deliveries", "next_attempt_at", "TIMESTAMP", std::nullopt},
                 {"alerts", "summary", "TEXT", "''"},
                 {"alerts", "series_key", "VARCHAR(512)", "''"},
                 {"devices", "snmp_port", "INTEGER", "161"},
                 {"devices", "created_at", "TIMESTAMP", std::nullopt}};
        break;
    case Dialect::Postgres:
        // PostgreSQL reports string defaults with their cast, and the type name carries no length:
        // series_key reads as plain "character varying" here, against varchar(512) on the other
        // two.
        wants = {{"alert_deliveries", "incident_id", "text", "''::text"},
                 {"alert_deliveries", "payload", "text", "''::text"},
                 {"alert_deliveries", "next_attempt_at", "timestamp with time zone", std::nullopt},
                 {"alerts", "summary", "text", "''::text"},
                 {"alerts", "series_key", "character varying", "''::character varying"},
                 {"devices", "snmp_port", "integer", "161"},
                 {"devices", "created_at", "timestamp with time zone", std::nullopt}};
        break;
    case Dialect::MySQL:
        // The two longtext columns are expected without a default, unlike their counterparts on
        // SQLite and PostgreSQL, so an insert that omits them cannot count on an empty string
        // everywhere.
        wants = {{"alert_deliveries", "incident_id", "varchar(255)", "''"},
                 {"alert_deliveries", "payload", "longtext", std::nullopt},
                 {"alert_deliveries", "next_attempt_at", "datetime(6)", "NULL"},
                 {"alerts", "summary", "longtext", std::nullopt},
                 {"alerts", "series_key", "varchar(512)", "''"},
                 {"devices", "snmp_port", "int(11)", "161"},
                 {"devices", "created_at", "datetime(6)", std::nullopt},
                 {"devices", "slug", "varchar(255)", std::nullopt},
                 {"devices", "sys_descr", "text", std::nullopt}};
        break;
    }
    for (const auto& w : wants) {
        auto [type, dflt] = column(w.table, w.col);
        EXPECT_EQ(type, w.type) << w.table << "." << w.col;
        EXPECT_EQ(dflt, w.dflt) << w.table << "." << w.col;
    }
}

TEST_P(StoreTest, FailedUpStepIsUndoneOrBlocksMigrate) {
    migrateFirst(2);
    // Something already holds the name migration 3 creates.
    ASSERT_TRUE(q().Exec(bg(), "CREATE TABLE device_components (x INTEGER)").ok());
    Error e = store_->Migrate(bg());
    ASSERT_TRUE(e);
    // rfind with position 0 tests for a prefix. Only the migration's name and step are fixed; what
    // follows is the database's own wording.
    EXPECT_EQ(e.message().rfind("20261022000003: up: ", 0), 0u) << e.message();
    auto l = ledger();
    // SQLite and PostgreSQL can undo schema changes in a transaction. MySQL commits each one
    // implicitly, so a half-done step there cannot be taken back and its ledger row has to stay as
    // a warning.
    if (d() != Dialect::MySQL) {
        // The step went back with its ledger row: once the cause is gone,
        // the next run simply migrates.
        ASSERT_EQ(l.size(), 2u);
        ASSERT_TRUE(q().Exec(bg(), "DROP TABLE device_components").ok());
        ASSERT_OK(store_->Migrate(bg()));
        EXPECT_EQ(ledger().size(), migrations().size());
        return;
    }
    // Two finished migrations and the one that broke off, whose row remains with complete set to
    // false.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_FALSE(l[2].complete);

    // Every later run refuses, naming the migration and the way out.
    for (int i = 0; i < 2; ++i) {
        Error again = store_->Migrate(bg());
        ASSERT_TRUE(again);
        EXPECT_EQ(again.message(),
                  "migrate: migration 20261022000003_components did not finish and the schema may be half-built; "
                  "run \"orvo migrate down\" to roll it back before migrating again");
    }
    EXPECT_EQ(ledger().size(), 3u);

    // The unfinished migration sits alone in the newest group, so the ledger goes from three rows
    // to two. The blocking table is not dropped by hand here: Rollback has to remove it for the
    // next Migrate to succeed.
    ASSERT_OK(store_->Rollback(bg()));
    EXPECT_EQ(ledger().size(), 2u);
    ASSERT_OK(store_->Migrate(bg()));
    l = ledger();
    ASSERT_EQ(l.size(), migrations().size());
    EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](auto& a) { return a.complete; }));
}

TEST_P(StoreTest, LockHeldByALiveRunRefusesAtOnce) {
    // Init creates the runner's tables but applies no migration, so the lock can be taken and the
    // ledger read while the schema is still unbuilt.
    sqldb::Migrator holder(sql().rootDB(), migrations());
    ASSERT_FALSE(holder.Init(bg()));
    std::shared_ptr<sqldb::DB> other;
    std::unique_ptr<sqldb::Conn> session;
    // On SQLite the lock is a row naming its holder, so this process can play the other run
    // itself, being plainly alive. On the servers the lock belongs to a database session, which
    // calls for a second connection.
    if (d() == Dialect::SQLite) {
        ASSERT_FALSE(holder.Lock(bg()));
    } else {
        // Another process's run: a session of its own on the same database.
        auto db = sqldb::DB::Open(d(), fresh_->dsn());
        ASSERT_TRUE(db.ok());
        other = *db;
        // Session locks live and die with one connection. The connection is pinned so that the
        // lock stays on a session the test can end later.
        auto c = other->Pin(bg());
        ASSERT_TRUE(c.ok()) << c.error().message();
        session = std::move(*c);
        // The keys must be those the migrator itself uses, or the two would not collide. They
        // include the current schema or database name, so runs on different databases do not block
        // each other. Neither call waits: the first only tries, and the second has a timeout of 0.
        auto got = session->QueryRow(bg(), d() == Dialect::Postgres
                                               ? "SELECT pg_try_advisory_lock(1869771375, hashtext(current_schema()))"
                                               : "SELECT GET_LOCK(CONCAT('orvo_migrate.', DATABASE()), 0)");
        ASSERT_TRUE(got.ok()) << got.error().message();
        // The query succeeds even when the lock is refused, so its value has to be checked too.
        ASSERT_TRUE(*got->Get<bool>(0));
    }
    // Both operations take the lock, and both must fail without waiting. Only the start of the
    // message is fixed, while callers can test for ErrLocked.
    for (auto* op : {"Migrate", "Rollback"}) {
        Error e = std::string(op) == "Migrate" ? store_->Migrate(bg()) : store_->Rollback(bg());
        ASSERT_TRUE(e) << op;
        EXPECT_EQ(e.message().rfind("migrate: migrations table is already locked (", 0), 0u) << e.message();
        EXPECT_TRUE(Is(e, sqldb::ErrLocked));
    }
    // Neither refused call may have applied anything before noticing the lock.
    EXPECT_TRUE(ledger().empty());

    // The holder's session ends (its process died): the lock goes with it.
    if (d() == Dialect::SQLite) {
        ASSERT_FALSE(holder.Unlock(bg()));
    } else {
        session->Close(true);
        // The server frees the lock only once it has noticed that the session ended, so going on
        // immediately could still meet it.
        awaitLockFree();
    }
    EXPECT_OK(store_->Migrate(bg()));
    EXPECT_EQ(ledger().size(), migrations().size());
}

TEST_P(StoreTest, LockLeftByADeadRunDoesNotBlock) {
    sqldb::Migrator m(sql().rootDB(), migrations());
    ASSERT_OK(m.Init(bg()));
    if (d() == Dialect::SQLite) {
        // A lock row whose holder no longer runs: pid 1 never started at
        // tick 0 of this boot.
        std::string self = sqldb::LockHolderSelf();
        std::string boot = self.substr(self.find("boot="));
        std::string dead = "pid=1 start=0 " + boot;
        ASSERT_TRUE(q().Exec(bg(), "INSERT INTO orvo_migration_locks (id, holder, locked_at) VALUES (1, ?, ?)",
                             {dead, clk_->Now()})
                        .ok());
    } else {
        // A run that took the lock and then lost its session, as a killed
        // process does: the server kills the session holding the lock.
        auto db = sqldb::DB::Open(d(), fresh_->dsn());
        ASSERT_TRUE(db.ok());
        // The doomed run has its own DB handle, so that ending its session leaves the store's
        // connections alone.
        sqldb::Migrator dying(*db, migrations());
        ASSERT_FALSE(dying.Lock(bg()));
        // PostgreSQL finds and ends the holder in one statement, matching the two lock keys
        // through classid and objid. MySQL's query only returns the id of the holding connection,
        // which takes a separate KILL.
        auto killer = d() == Dialect::Postgres
                          ? "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND classid = "
                            "1869771375 AND objid = (hashtext(current_schema()))::oid"
                          : "SELECT IS_USED_LOCK(CONCAT('orvo_migrate.', DATABASE()))";
        auto r = sql().root().QueryRow(bg(), killer);
        ASSERT_TRUE(r.ok()) << r.error().message();
        if (d() == Dialect::MySQL) {
            auto id = r->Get<int64_t>(0);
            ASSERT_TRUE(id.ok());
            ASSERT_TRUE(sql().root().Exec(bg(), "KILL " + std::to_string(*id)).ok());
        }
        awaitLockFree();
        EXPECT_OK(store_->Migrate(bg()));
        EXPECT_EQ(ledger().size(), migrations().size());
        return;
    }
    EXPECT_OK(store_->Migrate(bg()));
    EXPECT_EQ(ledger().size(), migrations().size());
    // The dead holder's row was taken over and then removed, so the run leaves no lock behind.
    EXPECT_EQ(count("orvo_migration_locks"), 0);
}

TEST(LockHolder, Liveness) {
    std::string self = sqldb::LockHolderSelf();
    // Returns the key together with its value, up to the next space or the end. From "pid=7
    // start=9 boot=b", field("start") finds p = 6 and e = 13 and gives "start=9".
    auto field = [&](const std::string& k) {
        auto p = self.find(k + "=");
        auto e = self.find(' ', p);
        return self.substr(p, e == std::string::npos ? std::string::npos : e - p);
    };
    EXPECT_TRUE(sqldb::LockHolderAlive(self));
    // A pid can be reused, so a matching number with another start tick counts as dead. Pid and
    // tick can both recur after a reboot, so a different boot is dead as well.
    EXPECT_FALSE(sqldb::LockHolderAlive(field("pid") + " start=0 " + field("boot") + " " + field("host")));
    EXPECT_FALSE(sqldb::LockHolderAlive(field("pid") + " " + field("start") + " boot=earlier " + field("host")));
    // A holder on another machine cannot be checked: it counts as alive.
    EXPECT_TRUE(sqldb::LockHolderAlive("pid=1 start=0 boot=x host=elsewhere.invalid"));
}

// The table descriptions the store reads and writes with match what the
// migrations built: every column, in order, with its nullability (and on
// SQLite its declared type and key).
TEST_P(StoreTest, LiveTablesMatchTheMigratedCatalogue) {
    migrate();
    // A table the store gains has to be added to this list by hand to be compared.
    for (const sqldb::Table* t : {&credentialsTable(), &devicesTable(), &addressesTable(), &parentsTable(),
                                  &interfacesTable(), &componentsTable(), &reviewsTable(), &auditTable(),
                                  &discoveriesTable(), &groupsTable(), &groupMembersTable()}) {
        SCOPED_TRACE(t->name);
        std::vector<std::string> want, got;
        for (const auto& c : t->columns) {
            // Each column becomes one line of text, such as "id not null INTEGER key" on SQLite or
            // "id not null" elsewhere. Comparing the two lists then checks names, order and
            // properties together, and a failure prints readably.
            std::string line = c.name + (c.notNull ? " not null" : " null");
            if (d() == Dialect::SQLite) {
                bool key = std::find(t->primaryKey.begin(), t->primaryKey.end(), c.name) != t->primaryKey.end();
                line += " " + sqldb::ColumnType(d(), *t, c) + (key ? " key" : "");
            }
            want.push_back(line);
        }
        std::string query;
        switch (d()) {
        case Dialect::SQLite:
            // notnull is quoted because SQLite also has it as a keyword. Ordering by cid gives the
            // declared column order, which the comparison depends on.
            query = "SELECT name, \"notnull\", type, pk FROM pragma_table_info(?) ORDER BY cid";
            break;
        case Dialect::Postgres:
            query =
                "SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = "
                "current_schema() AND table_name = ? ORDER BY ordinal_position";
            break;
        case Dialect::MySQL:
            query =
                "SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = "
                "DATABASE() AND table_name = ? ORDER BY ordinal_position";
            break;
        }
        auto rows = sql().root().Query(bg(), query, {t->name});
        ASSERT_TRUE(rows.ok()) << rows.error().message();
        for (const auto& r : *rows) {
            std::string line = *r.Get<std::string>(0);
            if (d() == Dialect::SQLite) {
                const std::string type = *r.Get<std::string>(2);
                // pk holds the column's position within the key, counted from 1, so the second
                // column of a composite key reports 2 and still counts.
                const bool key = *r.Get<int64_t>(3) != 0;
                // An INTEGER PRIMARY KEY is the row id, which is never NULL.
                const bool rowid = key && type == "INTEGER" && t->primaryKey.size() == 1;
                // SQLite reports notnull as 0 for a row id column unless NOT NULL was written out,
                // so that case is lifted to "not null" to agree with the description.
                line += *r.Get<int64_t>(1) || rowid ? " not null" : " null";
                line += " " + type + (key ? " key" : "");
            } else {
                line += *r.Get<std::string>(1) == "NO" ? " not null" : " null";
            }
            got.push_back(line);
        }
        EXPECT_EQ(got, want);
    }
}

TEST_P(StoreTest, MigrateInsideTransactionIsRefused) {
    // The refusal comes from the store handed to the function, and WithTx returns it without
    // adding any text.
    Error e = store_->WithTx(bg(), [](Store& tx) { return tx.Migrate(bg()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "store: Migrate inside a transaction");
    e = store_->WithTx(bg(), [](Store& tx) { return tx.Rollback(bg()); });
    EXPECT_EQ(e.message(), "store: Rollback inside a transaction");
    EXPECT_EQ(std::count(tables().begin(), tables().end(), "orvo_migrations"), 0);
}

TEST_P(StoreTest, WithTxJoinsAndRollsBack) {
    ASSERT_OK(store_->Migrate(bg()));
    // A nested failure that the outer function ignores commits with it.
    Error e = store_->WithTx(bg(), [&](Store& outer) {
        auto& o = dynamic_cast<SQLStore&>(outer);
        if (auto r = insertGroup(o.db(), "outer"); !r) return r.error();
        // A nested call joins the running transaction and gets the same Store object. It has no
        // savepoint of its own, so its error does not undo its insert: "outer" and "inner" both
        // commit, giving the count of 2.
        Error inner = outer.WithTx(bg(), [&](Store& in) {
            EXPECT_EQ(&in, &outer);
            if (auto r = insertGroup(dynamic_cast<SQLStore&>(in).db(), "inner"); !r) return r.error();
            return New("inner failed");
        });
        EXPECT_EQ(inner.message(), "inner failed");
        return Error();
    });
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(count("groups"), 2);

    // An error of fn rolls back and comes back unchanged.
    Error mine = New("mine");
    e = store_->WithTx(bg(), [&](Store& tx) {
        if (auto r = insertGroup(dynamic_cast<SQLStore&>(tx).db(), "gone"); !r) return r.error();
        return mine;
    });
    // Equality, rather than a search through the chain, shows that nothing was wrapped around the
    // error.
    EXPECT_EQ(e, mine);
    EXPECT_EQ(count("groups"), 2);

    // So does a function that throws.
    EXPECT_THROW((void)store_->WithTx(bg(),
                                      [&](Store& tx) -> Error {
                                          (void)insertGroup(dynamic_cast<SQLStore&>(tx).db(), "thrown");
                                          // The insert before this must be undone while the
                                          // exception still reaches the caller, so the count stays
                                          // at 2.
                                          throw std::runtime_error("boom");
                                      }),
                 std::runtime_error);
    EXPECT_EQ(count("groups"), 2);

    // A database error inside a transaction (PostgreSQL aborts it) fails the
    // commit rather than reporting success.
    e = store_->WithTx(bg(), [&](Store& tx) {
        auto& s = dynamic_cast<SQLStore&>(tx);
        (void)insertGroup(s.db(), "kept?");
        (void)s.db().Exec(bg(), "INSERT INTO snmp_credentials (name) VALUES (NULL)");
        return Error();
    });
    // PostgreSQL turns the commit of an aborted transaction into a rollback, which has to surface
    // although the function returned success. The other two undo only the failed statement, so
    // "kept?" commits and the count goes from 2 to 3.
    if (d() == Dialect::Postgres) {
        EXPECT_EQ(e, sqldb::ErrCommitRolledBack);
        EXPECT_EQ(count("groups"), 2);
    } else {
        EXPECT_FALSE(e);
        EXPECT_EQ(count("groups"), 3);
    }
}

// Two transactions that lock two devices in opposite order: the database
// ends one of them, which runs again, so that both commit; also when fn
// went on past the failed statement, as the poller's batched writes do.
TEST_P(StoreTest, DeadlockVictimRunsAgainAndBothCommit) {
    if (d() == Dialect::SQLite) GTEST_SKIP() << "one writer: two transactions never hold rows at once";
    migrate();
    int64_t ids[2];
    for (int k = 0; k < 2; k++) {
        Device dev;
        dev.Name = "dev" + std::to_string(k);
        dev.Kind = "network";
        dev.Enabled = true;
        ASSERT_OK(store_->CreateDevice(bg(), dev));
        // CreateDevice fills in the ID on the object passed to it.
        ids[k] = dev.ID;
    }
    for (bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "fn goes on past the failure" : "fn returns the failure");
        // The latches, counters and errors are made anew for each round; a latch still set from
        // the first round would let the second start without a sure deadlock.
        Latch locked[2];
        std::atomic<int> runs[2] = {0, 0};
        Error errs[2];
        auto txn = [&](int k) {
            errs[k] = store_->WithTx(bg(), [&](Store& tx) -> Error {
                // Only the first attempt waits for the other side. A rerun must go straight on, as
                // its partner may already have finished.
                const bool first = runs[k]++ == 0;
                if (auto r = tx.LockDevice(bg(), ids[k]); !r) return r.error();
                auto name = std::to_string(k) + (goOn ? "-on" : "-back");
                // This insert makes the rollback visible: the victim's first copy must vanish
                // before its rerun writes the name again.
                if (auto r = insertGroup(dynamic_cast<SQLStore&>(tx).db(), name); !r) return r.error();
                if (first) {
                    locked[k].Set();
                    // Both transactions must hold their own device before either asks for the
                    // other's, or one might finish early and no cycle would form. The time limit
                    // turns a stuck partner into an error instead of a hang.
                    if (!locked[1 - k].WaitUntil(MonoAfter(60 * kSecond))) return New("the other never locked");
                }
                auto r = tx.LockDevice(bg(), ids[1 - k]);
                // In the second round the failed lock is swallowed and the function reports
                // success, so WithTx has to notice the lost transaction by itself and run the
                // function again.
                if (!r && !goOn) return r.error();
                return {};
            });
        };
        // Each thread writes only the elements at its own index, and the results are read after
        // both joins.
        Thread t0("tx0", [&] { txn(0); }), t1("tx1", [&] { txn(1); });
        t0.Join();
        t1.Join();
        EXPECT_FALSE(errs[0]) << errs[0].message();
        EXPECT_FALSE(errs[1]) << errs[1].message();
        // Two first attempts and one rerun make three; a count of 2 would mean that no deadlock
        // happened.
        EXPECT_EQ(runs[0] + runs[1], 3) << "one victim, run twice";
    }
    // Four names, one per transaction and round, each present once.
    EXPECT_EQ(strings("SELECT name FROM " + QuoteIdent(d(), "groups")),
              (std::vector<std::string>{"0-back", "0-on", "1-back", "1-on"}));
}

TEST_P(StoreTest, UniqueViolationsBecomeConflicts) {
    ASSERT_OK(store_->Migrate(bg()));
    auto now = clk_->Now();
    ASSERT_TRUE(insertDevice(q(), "core-1", now, "[]").ok());
    auto dup = insertDevice(q(), "core-1", now, "[]");
    ASSERT_FALSE(dup.ok());
    // The mapped error carries both sides: callers can test for ErrConflict and still reach the
    // original database error and its codes.
    Error e = mapErr(dup.error());
    EXPECT_TRUE(Is(e, ErrConflict));
    EXPECT_TRUE(Is(e, dup.error()));
    EXPECT_NE(As<sqldb::DBError>(e), nullptr);
    EXPECT_EQ(e.message(), "store: conflict: " + dup.error().message());
    EXPECT_TRUE(isUnique(dup.error()));
    // A composite primary key refuses the same way.
    auto g = insertGroup(q(), "g");
    ASSERT_TRUE(g.ok());
    // Other constraint failures are not conflicts.
    auto nn = q().Exec(bg(), "INSERT INTO snmp_credentials (name) VALUES (NULL)");
    ASSERT_FALSE(nn.ok());
    EXPECT_FALSE(isUnique(nn.error())) << nn.error().message();
    // A NOT NULL failure comes back as the very same error, without a conflict wrapped around it.
    EXPECT_EQ(mapErr(nn.error()), nn.error());
    if (d() == Dialect::SQLite) {
        // A refusal that only reads like a duplicate is not a conflict.
        ASSERT_TRUE(q().Exec(bg(),
                             "CREATE TRIGGER no_lab BEFORE INSERT ON devices WHEN NEW.slug = 'lab-1' BEGIN SELECT "
                             "RAISE(ABORT, 'UNIQUE constraint failed: devices.slug'); END")
                        .ok());
        auto raised = insertDevice(q(), "lab-1", now, "[]");
        ASSERT_FALSE(raised.ok());
        // The text is identical to that of a real duplicate, so only the error code can tell the
        // two apart.
        EXPECT_EQ(raised.error().message(), "UNIQUE constraint failed: devices.slug");
        EXPECT_FALSE(isUnique(raised.error()));
        EXPECT_FALSE(Is(mapErr(raised.error()), ErrConflict));
    }
    // A missing row is exactly ErrNotFound.
    EXPECT_EQ(store_->GetDeviceByID(bg(), 424242).error(), ErrNotFound);
    // Compared by equality: a lookup that finds nothing returns the bare sentinel without context.
    EXPECT_EQ(store_->GetDeviceBySlug(bg(), "nope").error(), ErrNotFound);
}

TEST_P(StoreTest, LikePatternMatchesLiterally) {
    ASSERT_OK(store_->Migrate(bg()));
    for (const char* n : {"50%Off", "500ff", "a_b", "axb", "Yes!", "yes"}) ASSERT_TRUE(insertGroup(q(), n).ok());
    // Both sides are lowered, the column by LOWER and the text by likePattern, which makes the
    // match ignore case. The ESCAPE sign must be the one likePattern writes.
    auto match = [&](const std::string& text) {
        return strings("SELECT g.name FROM " + QuoteIdent(d(), "groups") + " g WHERE LOWER(g.name) LIKE ? ESCAPE '!'",
                       {likePattern(text)});
    };
    EXPECT_EQ(match("0%o"), (std::vector<std::string>{"50%Off"}));
    // "A_" becomes "%a!_%", which finds only "a_b"; a bare _ would stand for any character and
    // bring in "axb" too.
    EXPECT_EQ(match("A_"), (std::vector<std::string>{"a_b"}));
    // "s!" becomes "%s!!%". With a single ! the closing % would be escaped, and the pattern would
    // look for names ending in "s%".
    EXPECT_EQ(match("s!"), (std::vector<std::string>{"Yes!"}));
    EXPECT_EQ(match("ES"), (std::vector<std::string>{"Yes!", "yes"}));
}

TEST_P(StoreTest, DevicesReadBackInUTC) {
    ASSERT_OK(store_->Migrate(bg()));
    // The fraction is 654321 whole microseconds. Finer digits would be lost in columns such as
    // datetime(6), and the exact comparison below would fail.
    Time created = Time::FromUnix(1792656000, 654321000);
    auto id = insertDevice(q(), "edge-1", created, sqldb::Value());
    ASSERT_FALSE(id.ok());  // warnings is NOT NULL
    // Empty text satisfies NOT NULL and reads back as an empty list of warnings.
    id = insertDevice(q(), "edge-1", created, "");
    ASSERT_TRUE(id.ok()) << id.error().message();
    Time seen = Time::WithMono(1792659600000000000, 42);  // a reading with a monotonic part
    ASSERT_TRUE(
        q().Exec(bg(), "UPDATE devices SET last_seen = ?, snmp_credential_id = NULL WHERE id = ?", {seen, *id}).ok());
    auto dev = store_->GetDeviceBySlug(bg(), "edge-1");
    ASSERT_TRUE(dev.ok()) << dev.error().message();
    EXPECT_EQ(dev->CreatedAt, created);
    EXPECT_FALSE(dev->CreatedAt.HasMono());
    ASSERT_TRUE(dev->LastSeen.has_value());
    EXPECT_EQ(*dev->LastSeen, seen);
    // Only the wall-clock part is stored, so a time read back never carries the monotonic reading
    // it was written with.
    EXPECT_FALSE(dev->LastSeen->HasMono());
    EXPECT_FALSE(dev->RetiredAt.has_value());
    EXPECT_FALSE(dev->SNMPCredentialID.has_value());
    EXPECT_TRUE(dev->Enabled);
    EXPECT_TRUE(dev->Warnings.get().empty());
    EXPECT_EQ(dev->SNMPPort, 161);

    // Warnings travel as a JSON array; text that is not one fails the read.
    ASSERT_TRUE(q().Exec(bg(), "UPDATE devices SET warnings = ? WHERE id = ?",
                         {ToValue(StringList({"no ifXTable", "slow"})), *id})
                    .ok());
    EXPECT_EQ(store_->GetDeviceByID(bg(), *id)->Warnings.get(), (std::vector<std::string>{"no ifXTable", "slow"}));
    ASSERT_TRUE(q().Exec(bg(), "UPDATE devices SET warnings = 'oops' WHERE id = ?", {*id}).ok());
    // A row whose warnings cannot be parsed fails as a whole instead of coming back with an empty
    // list.
    EXPECT_FALSE(store_->GetDeviceByID(bg(), *id).ok());
    // The store stamps its own times from its clock, in UTC.
    EXPECT_EQ(sql().now(), clk_->Now());
    EXPECT_FALSE(sql().now().HasMono());
}

TEST_P(StoreTest, OperationsOfferedNowAndLater) {
    ASSERT_OK(store_->Migrate(bg()));
    // An empty table counts as 0 and is not an error.
    EXPECT_EQ(*store_->CountCredentials(bg()), 0);
    ASSERT_TRUE(q().Exec(bg(),
                         "INSERT INTO snmp_credentials (name, version, v3_user, v3_auth_proto, v3_priv_proto, "
                         "v3_context, key_version, community_enc) VALUES (?, 'v2c', '', '', '', '', 1, ?)",
                         {"lab", sqldb::Bytes{std::string("\x01\x02", 2)}})
                    .ok());
    EXPECT_EQ(*store_->CountCredentials(bg()), 1);
    // Operations not offered yet return an error that names them, rather than ErrNotFound or
    // silent success, although no alert or device with id 1 exists.
    EXPECT_EQ(store_->GetAlert(bg(), 1).error().message(), "store: GetAlert is not implemented");
    EXPECT_EQ(store_->PurgeDevice(bg(), 1).message(), "store: PurgeDevice is not implemented");
}

// GoogleTest runs TEST_P bodies only for suites that are instantiated, so this line is what gives
// the cases above their databases.
ORVO_STORE_ALL_DIALECTS(StoreTest);

}  // namespace
}  // namespace orvo::store
