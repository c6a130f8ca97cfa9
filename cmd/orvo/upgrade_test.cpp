// An inventory that the build before the search index wrote, taken through
// this build and back with the real commands on each database: serve
// migrates it (saying so), warns on what it keeps but would refuse today,
// serves it (its interfaces found by their folded names), refuses a key file
// that opens none of its sealed credentials, and `migrate down` gives back
// the older schema with every row as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "api_e2e_fixture_test.h"
#include "run_helper_test.h"
#include "secrets/secrets.h"
#include "sqldb/require_test.h"
#include "store/older_builds_test.h"
#include "store/sql_store.h"

namespace orvo::cmd {
namespace {

namespace fs = std::filesystem;
using apie2e::njson;
using exectest::Outcome;
using exectest::Proc;

Context bg() { return Context::Background(); }

// A value as text, the same for the same value read twice.
std::string text(const sqldb::Value& v) {
    switch (v.kind()) {
    case sqldb::Value::Kind::Null: return "NULL";
    case sqldb::Value::Kind::Int: return std::to_string(v.AsInt());
    case sqldb::Value::Kind::Real: return fmt::format("{}", v.AsReal());
    case sqldb::Value::Kind::Text: return v.AsText();
    case sqldb::Value::Kind::Bytes: {
        std::string hex;
        for (unsigned char c : v.AsBytes().data) hex += fmt::format("{:02x}", c);
        return hex;
    }
    case sqldb::Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case sqldb::Value::Kind::Time: return FormatRFC3339(v.AsTime());
    }
    return "?";
}

// The name of the second interface of edge-rtr: only a fold of the
// capital's own finds it by "überlingen" (SQLite's lower() folds ASCII
// alone, PostgreSQL's follows the server's locale).
const char kFoldedName[] = "Gi0/2-ÜBERLINGEN";

// The rows that the older build wrote, each a line of its values.
struct Fixture {
    std::vector<std::string> slugs;  // of the devices, in the order written
    std::string longRole;
};

class UpgradeTest : public sqldb::testdb::FreshTest {
protected:
    void SetUp() override {
        if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
        FreshTest::SetUp();
        if (!fresh_) return;
        auto db = sqldb::DB::Open(GetParam(), fresh_->dsn());
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        fs::create_directories(keys_);
        for (const auto& k : {key_, strayKey_, wrongKey_}) ASSERT_FALSE(secrets::GenerateKeyFile(k));
    }
    void TearDown() override {
        if (db_) (void)db_->Close();  // teardown
    }

    std::vector<std::string> storeArgs() {
        return {"--data-dir", data_, "--db-driver", fresh_->driver(), "--db-dsn", fresh_->dsn()};
    }
    std::vector<std::string> serveArgs(const std::string& key) {
        std::vector<std::string> a = {"serve",
                                      "--insecure-http",
                                      "--secret-key-file",
                                      key,
                                      "--listen",
                                      "127.0.0.1:0",
                                      "--trap-listen",
                                      "",
                                      "--snmp-port",
                                      std::to_string(apie2e::FreeUDPPort())};
        for (auto& s : storeArgs()) a.push_back(s);
        return a;
    }

    void exec(const std::string& q, const sqldb::Args& args = {}) {
        auto r = db_->Exec(bg(), q, args);
        ASSERT_TRUE(r) << q << ": " << r.error().message();
    }
    int64_t insert(const std::string& q, const sqldb::Args& args) {
        auto id = db_->InsertID(bg(), q, args, "id");
        EXPECT_TRUE(id) << q << ": " << id.error().message();
        return id ? *id : 0;
    }
    // Every row of the table, ordered, each as a line of the columns.
    std::vector<std::string> rows(const std::string& table, const std::string& columns, const std::string& order) {
        auto rs = db_->Query(bg(), "SELECT " + columns + " FROM " + table + " ORDER BY " + order);
        EXPECT_TRUE(rs) << table << ": " << rs.error().message();
        std::vector<std::string> out;
        if (!rs) return out;
        for (const auto& r : *rs) {
            std::string line;
            for (size_t i = 0; i < r.size(); i++) line += (i ? " | " : "") + text(r[i]);
            out.push_back(line);
        }
        return out;
    }
    // What a round must give back: every stored row, but the device columns
    // that polling rewrites.
    std::map<std::string, std::vector<std::string>> everything() {
        return {
            {"devices", rows("devices",
                             "id, slug, name, kind, mgmt_ip, snmp_credential_id, profile, site, role, enabled, "
                             "retired_at, external_id, sys_name, sys_object_id, sys_descr, hw_serial, created_at, "
                             "purged_at, snmp_port",
                             "id")},
            {"interfaces", rows("interfaces", "*", "id")},
            {"device_addresses", rows("device_addresses", "*", "device_id, addr")},
            {"device_parents", rows("device_parents", "*", "device_id, parent_id")},
            {"device_components", rows("device_components", "*", "device_id, table_name, idx")},
            {"snmp_credentials", rows("snmp_credentials", "*", "id")},
            {"audit_log", rows("audit_log", "*", "id")},
            {"identity_reviews", rows("identity_reviews", "*", "id")},
            {"discoveries", rows("discoveries", "*", "id")},
        };
    }
    std::vector<std::string> ledger() {
        return rows(std::string(sqldb::kLedgerTable), "name, group_id, complete", "name");
    }

    // The schema of the build before the search index, and rows as that
    // build wrote them: devices of every credential kind (one sealed under
    // another key), one at 0.0.0.0, a retired one, 44 interfaces (one named
    // with a capital beyond ASCII), addresses, a parent link, components,
    // an open review, a discovery and the audit log.
    Fixture writeOlderInventory() {
        Fixture fx;
        sqldb::Migrator m(db_, store::migrationsOfBuild(store::kBuildBeforeSearchIndex));
        EXPECT_FALSE(m.Init(bg()));
        EXPECT_FALSE(m.Migrate(bg()));

        auto kr = secrets::LoadKeyring(key_), stray = secrets::LoadKeyring(strayKey_);
        EXPECT_TRUE(kr && stray);
        auto credential = [&](std::shared_ptr<const secrets::Keyring> k, store::SNMPCredential c) -> int64_t {
            auto st = store::Open(bg(), fresh_->driver(), fresh_->dsn(), k, nullptr);
            EXPECT_TRUE(st) << st.error().message();
            if (!st) return 0;
            EXPECT_FALSE((*st)->CreateCredential(bg(), c));
            EXPECT_FALSE((*st)->Close());
            return c.ID;
        };
        const int64_t v2c = credential(*kr, {.Name = "cred-v2c", .Version = "v2c", .Community = "kestor"});
        const int64_t authPriv = credential(*kr, {.Name = "cred-authpriv",
                                                  .Version = "v3",
                                                  .V3User = "ops",
                                                  .V3AuthProto = "SHA256",
                                                  .V3AuthPass = "auth-pass-1",
                                                  .V3PrivProto = "AES",
                                                  .V3PrivPass = "priv-pass-1"});
        const int64_t noAuth = credential(*kr, {.Name = "cred-noauth", .Version = "v3", .V3User = "watcher"});
        const int64_t sealedElsewhere = credential(*stray,
                                                   {.Name = "cred-stray", .Version = "v2c", .Community = "elsewhere"});
        const int64_t zeroCred = credential(*kr, {.Name = "cred-zero", .Version = "v2c", .Community = "public"});

        // 299 letters and one of two bytes: 300 characters, past what the
        // first search index's VARCHAR(255) held on MariaDB.
        fx.longRole = std::string(299, 'r') + "\xc3\xa9";
        const Time created = Time::FromUnix(1792000000);
        struct dev {
            std::string slug, name, mgmt;
            std::optional<int64_t> cred;
            std::string role;
            bool retired = false;
        } devs[] = {
            {"core-sw1-ab2c", "core-sw1", "127.0.0.1", v2c, "core"},
            {"edge-rtr-cd3e", "edge-rtr", "127.0.0.2", authPriv, fx.longRole},
            {"quiet-fw-ef4g", "quiet-fw", "127.0.0.3", noAuth, ""},
            {"stray-ups-gh5i", "stray-ups", "127.0.0.4", sealedElsewhere, "ups"},
            {"zero-sw-ij6k", "zero-sw", "0.0.0.0", zeroCred, "access"},
            {"old-sw-kl7m", "old-sw", "127.0.0.5", v2c, "access", true},
        };
        std::vector<int64_t> ids;
        for (const auto& d : devs) {
            std::optional<Time> retired;
            if (d.retired) retired = Time::FromUnix(1792100000);
            ids.push_back(insert(
                "INSERT INTO devices (slug, name, kind, mgmt_ip, snmp_credential_id, profile, site, role, enabled, "
                "retired_at, external_id, last_seen, sys_name, sys_object_id, sys_descr, hw_serial, poll_state, "
                "warnings, created_at, purged_at, snmp_port) VALUES (?, ?, 'network', ?, ?, 'generic', 'lab', ?, ?, "
                "?, '', NULL, ?, '1.3.6.1.4.1.8072.3.2.10', 'Linux', '', 'ok', '[]', ?, NULL, 161)",
                {d.slug, d.name, d.mgmt, d.cred, d.role, true, retired, d.name, created}));
            exec("INSERT INTO device_addresses (device_id, addr, family, preferred) VALUES (?, ?, 4, ?)",
                 {ids.back(), d.mgmt, true});
            fx.slugs.push_back(d.slug);
        }
        exec("INSERT INTO device_addresses (device_id, addr, family, preferred) VALUES (?, '2001:db8::2', 6, ?)",
             {ids[1], false});
        exec("INSERT INTO device_parents (device_id, parent_id, relation) VALUES (?, ?, 'network')", {ids[1], ids[0]});
        // 44 interfaces with their ids: eight on each live device, four on
        // the retired one, retired with it.
        int n = 0;
        for (size_t d = 0; d < ids.size(); d++) {
            for (int k = 1; k <= (devs[d].retired ? 4 : 8); k++, n++) {
                std::optional<Time> retired;
                if (devs[d].retired) retired = Time::FromUnix(1792100000);
                exec(
                    "INSERT INTO interfaces (id, device_id, ifindex, ifname, ifdescr, ifalias, ifphysaddr, ifspeed, "
                    "ifhighspeed, iftype, admin_status, oper_status, has_hc_counters, excluded, unreliable, "
                    "counter_discontinuity, retired_at, first_seen, last_discovered) VALUES (?, ?, ?, ?, ?, ?, ?, "
                    "?, ?, 6, 1, 1, ?, ?, ?, 0, ?, ?, ?)",
                    {fmt::format("01j9{:022d}", n), ids[d], int64_t(k),
                     d == 1 && k == 2 ? kFoldedName : fmt::format("Gi0/{}", k), fmt::format("GigabitEthernet0/{}", k),
                     k == 1 ? "uplink to core" : "", fmt::format("00:11:22:33:{:02x}:{:02x}", d, k),
                     int64_t(1000000000), int64_t(1000), true, k == 8, false, retired, created, created});
            }
        }
        EXPECT_EQ(n, 44);
        exec(
            "INSERT INTO device_components (device_id, table_name, idx, label, first_seen, retired_at) VALUES (?, "
            "'psu', '1', 'PSU 1', ?, NULL)",
            {ids[0], created});
        exec(
            "INSERT INTO identity_reviews (device_id, kind, candidates, evidence, created_at, resolved_by, "
            "resolved_at) VALUES (?, 'ambiguous_match', '[]', 'ifname: Gi0/1', ?, '', NULL)",
            {ids[0], created});
        exec(
            "INSERT INTO discoveries (device_id, started_at, finished_at, partial, tables_json) VALUES (?, ?, ?, ?, "
            "'{}')",
            {ids[0], created, created, false});
        for (const auto& slug : fx.slugs)
            exec("INSERT INTO audit_log (at, actor, action, object, " + sqldb::QuoteIdent(GetParam(), "before") + ", " +
                     sqldb::QuoteIdent(GetParam(), "after") +
                     ") VALUES (?, 'anonymous', 'device.add', ?, '', "
                     "'{}')",
                 {created, slug});
        return fx;
    }

    std::shared_ptr<sqldb::DB> db_;
    exectest::TempDir tmp_{"orvo-upgrade-"};
    const std::string data_ = tmp_.path() + "/data", keys_ = tmp_.path() + "/keys";
    const std::string key_ = keys_ + "/secret.key", strayKey_ = keys_ + "/stray.key", wrongKey_ = keys_ + "/wrong.key";
};

// The lines of a log that hold needle.
std::vector<std::string> linesWith(const std::string& log, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

TEST_P(UpgradeTest, AnOlderInventoryGoesUpServesAndComesBackWhole) {
    const Fixture fx = writeOlderInventory();
    if (HasFailure()) return;
    const auto written = everything();
    const auto olderLedger = ledger();
    ASSERT_EQ(olderLedger.size(), store::kBuildBeforeSearchIndex);
    const auto added = store::migrationsAfterBuild(store::kBuildBeforeSearchIndex);

    // serve migrates it, saying so, and serves every device.
    Proc serve(serveArgs(key_));
    ASSERT_TRUE(serve.WaitLine("msg=\"serving plain HTTP")) << serve.Out() << serve.Err();
    const std::string base = "http://" + exectest::LogValue(serve.Out(), "serving plain HTTP", "addr");
    auto get = [&](const std::string& path) {
        httpclient::Client hc({.Timeout = 30 * kSecond});
        auto r = hc.Get(bg(), base + path);
        EXPECT_TRUE(r) << path << ": " << r.error().message();
        if (!r) return njson();
        EXPECT_EQ(r->Status, 200) << path << ": " << r->Body;
        return njson::parse(r->Body, nullptr, false);
    };
    auto list = get("/api/v1/devices?per_page=100");
    EXPECT_EQ(list["total"], 5) << list;
    std::map<std::string, njson> bySlug;
    for (const auto& d : list["items"]) bySlug[d["slug"]] = d;
    EXPECT_EQ(bySlug["edge-rtr-cd3e"]["role"], fx.longRole);
    auto core = get("/api/v1/devices/core-sw1-ab2c");
    EXPECT_EQ(core["interfaces"].size(), 8u) << core;
    EXPECT_EQ(core["interfaces"][0]["id"], "01j90000000000000000000000") << core;
    auto zero = get("/api/v1/devices/zero-sw-ij6k");
    EXPECT_EQ(zero["warnings"], njson::array({"address_unusable:0.0.0.0"})) << zero;
    auto found = get("/api/v1/interfaces?q=%C3%BCberlingen");  // überlingen
    EXPECT_EQ(found["total"], 1) << found;
    if (found["items"].size() == 1) {
        EXPECT_EQ(found["items"][0]["ifname"], kFoldedName) << found;
        EXPECT_EQ(found["items"][0]["device"]["slug"], "edge-rtr-cd3e") << found;
    }
    // A role past 255 characters, as the older build stored one, is refused
    // on edit and add alike, naming the field and the limit, whatever the
    // database; the round below shows that the refusals changed nothing.
    auto refused = [&](const std::string& method, const std::string& path, const njson& body,
                       const std::string& field) {
        SCOPED_TRACE(method + " " + field);
        httpclient::Client hc({.Timeout = 30 * kSecond});
        const std::string text = body.dump();
        auto r = hc.Do(bg(), {.Method = method,
                              .URL = base + path,
                              .Headers = {{"Content-Type", "application/json"}},
                              .Body = text});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Status, 422) << r->Body;
        njson p = njson::parse(r->Body, nullptr, false);
        EXPECT_EQ(p["errors"][0]["location"], "body." + field) << r->Body;
        EXPECT_EQ(p["errors"][0]["message"], "expected length <= 255") << r->Body;
    };
    refused("PUT", "/api/v1/devices/edge-rtr-cd3e", {{"role", fx.longRole}}, "role");
    refused("PUT", "/api/v1/devices/core-sw1-ab2c", {{"site", fx.longRole}}, "site");
    refused("POST", "/api/v1/devices",
            {{"name", "new-sw"}, {"kind", "vm"}, {"addresses", {"127.0.0.9"}}, {"role", fx.longRole}}, "role");
    serve.Signal(SIGTERM);
    ASSERT_EQ(serve.Wait(), 0) << serve.Err();
    const std::string log = serve.Out();

    auto migrating = linesWith(log, fmt::format("level=WARN msg=\"migrating the inventory; orvo builds older than "
                                                "this one cannot open it afterwards (orvo migrate down of this build "
                                                "reverts it)\" migrations=\"{}\"",
                                                fmt::join(added, " ")));
    auto open = linesWith(log, "msg=\"inventory open\"");
    ASSERT_EQ(migrating.size(), 1u) << log;
    ASSERT_EQ(open.size(), 1u) << log;
    // Each in its turn, after the warning and before the inventory opens.
    size_t at = log.find(migrating[0]);
    for (const auto& name : added) {
        auto applied = linesWith(log, "level=INFO msg=\"migration applied\" migration=" + name + " took=");
        ASSERT_EQ(applied.size(), 1u) << name << "\n" << log;
        EXPECT_LT(at, log.find(applied[0])) << name;
        at = log.find(applied[0]);
    }
    EXPECT_LT(at, log.find(open[0]));
    EXPECT_EQ(linesWith(log,
                        "level=WARN msg=\"the secret key file opens only some stored SNMP credentials; these "
                        "devices cannot be polled\" key_file=" +
                            key_ + " count=1 devices=stray-ups-gh5i")
                  .size(),
              1u)
        << log;
    EXPECT_EQ(linesWith(log,
                        "level=WARN msg=\"device address unusable\" device=zero-sw-ij6k address=0.0.0.0 "
                        "reason=\"the unspecified address\"")
                  .size(),
              1u)
        << log;

    // Another key file, which opens none of the sealed credentials (the v3
    // one without secrets opens under any), is refused.
    Proc wrong(serveArgs(wrongKey_));
    if (wrong.WaitLine("msg=\"serving plain HTTP")) {
        wrong.Signal(SIGTERM);
        ADD_FAILURE() << "serve started with a key file that opens no sealed credential";
    }
    EXPECT_EQ(wrong.Wait(), 1);
    EXPECT_EQ(wrong.Err(), "orvo serve: secret key file " + wrongKey_ +
                               " does not match the inventory; restore the key file the inventory was written with "
                               "(this key decrypts none of the 4 stored SNMP credentials)\n");

    // Down again: the search index and its fold, which drop no rows, need
    // no confirming; the older schema holds every row as it was written.
    std::vector<std::string> down = {"migrate", "down"};
    for (auto& s : storeArgs()) down.push_back(s);
    Outcome r = exectest::orvo(down);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string reverted;
    for (const auto& name : added) reverted = "reverted " + name + "\n" + reverted;
    EXPECT_EQ(r.out, reverted + "reverted the latest migration group\n");
    EXPECT_EQ(ledger(), olderLedger);
    const auto after = everything();
    for (const auto& [table, want] : written) EXPECT_EQ(after.at(table), want) << table;
}

// Whether the process has no SIGTERM waiting: its signal thread has taken
// it.
bool signalTaken(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);)
        if (l.starts_with("ShdPnd:")) return (std::stoull(l.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) == 0;
    return true;
}

// A stop asked for while a migration step runs waits for the step, which
// commits, and then ends the start saying so, without beginning the next;
// the next start applies what is left. The search index's step is held by
// another session's lock on the table it changes, so that the stop comes
// while it runs with the fold's step still to come (on the servers: SQLite
// has no lock that holds one statement of another connection alone).
using StopDuringMigrationTest = UpgradeTest;

TEST_P(StopDuringMigrationTest, EndsTheStartOnceTheStepCommitted) {
    writeOlderInventory();
    if (HasFailure()) return;
    auto holder = sqldb::DB::Open(GetParam(), fresh_->dsn());
    ASSERT_TRUE(holder) << holder.error().message();
    auto tx = (*holder)->Begin(bg());
    ASSERT_TRUE(tx) << tx.error().message();
    const bool pg = GetParam() == sqldb::Dialect::Postgres;
    // Held until commit: the index build waits on it (PostgreSQL), the
    // column change on the table's metadata lock (MariaDB).
    ASSERT_TRUE((*tx)->Exec(bg(), pg ? "LOCK TABLE devices IN ROW EXCLUSIVE MODE" : "SELECT COUNT(*) FROM devices"));

    Proc serve(serveArgs(key_));
    ASSERT_TRUE(serve.WaitLine("msg=\"migrating the inventory")) << serve.Out() << serve.Err();
    auto waiting = [&] {
        auto row = db_->QueryRow(bg(), pg ? "SELECT COUNT(*) FROM pg_locks WHERE NOT granted AND relation = "
                                            "'devices'::regclass"
                                          : "SELECT COUNT(*) FROM information_schema.processlist WHERE db = "
                                            "DATABASE() AND state LIKE 'Waiting for table metadata lock%'");
        return row && *row->Get<int64_t>(0) > 0;
    };
    ASSERT_TRUE(apie2e::Eventually(waiting)) << "the step never reached the lock";
    serve.Signal(SIGTERM);
    ASSERT_TRUE(apie2e::Eventually([&] { return signalTaken(serve.Pid()); }));
    ASSERT_FALSE((*tx)->Commit());
    EXPECT_EQ(serve.Wait(), 1);
    EXPECT_EQ(serve.Err(),
              "orvo serve: stopped during start-up, after the inventory's migrations committed "
              "(20261022000006_search_indexes applied); the next start goes on from there\n");
    auto applied = linesWith(serve.Out(), "msg=\"migration applied\"");
    ASSERT_EQ(applied.size(), 1u) << serve.Out();
    EXPECT_NE(applied[0].find(" migration=20261022000006_search_indexes "), std::string::npos) << applied[0];
    EXPECT_EQ(linesWith(serve.Out(), "msg=stopped").size(), 1u) << serve.Out();
    auto l = ledger();
    ASSERT_EQ(l.size(), store::kBuildBeforeFold) << "a migration began after the stop";
    EXPECT_EQ(l.back().substr(0, 20), "20261022000006 | 2 |");
    auto finished = db_->QueryRow(bg(), "SELECT COUNT(*) FROM orvo_migrations WHERE complete = ?", {true});
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished->Get<int64_t>(0), static_cast<int64_t>(store::kBuildBeforeFold));
    (void)(*holder)->Close();

    // The next start goes on with the fold and what follows it.
    Proc again(serveArgs(key_));
    ASSERT_TRUE(again.WaitLine("msg=\"serving plain HTTP")) << again.Out() << again.Err();
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0) << again.Err();
    const auto rest = store::migrationsAfterBuild(store::kBuildBeforeFold);
    applied = linesWith(again.Out(), "msg=\"migration applied\"");
    ASSERT_EQ(applied.size(), rest.size()) << again.Out();
    for (size_t i = 0; i < rest.size(); i++)
        EXPECT_NE(applied[i].find(" migration=" + rest[i] + " "), std::string::npos) << applied[i];
    EXPECT_EQ(ledger().size(), store::migrations().size());
}

INSTANTIATE_TEST_SUITE_P(AllDialects, UpgradeTest,
                         ::testing::Values(sqldb::Dialect::SQLite, sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

INSTANTIATE_TEST_SUITE_P(Servers, StopDuringMigrationTest,
                         ::testing::Values(sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

}  // namespace
}  // namespace orvo::cmd
