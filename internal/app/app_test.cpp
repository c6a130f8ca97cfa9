#include "app/app.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "secrets/secrets.h"
#include "store/store.h"

namespace orvo::app {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    testing::TempDir tmp_{"orvo-app-"};
    // Resolved, so that expectations compare with resolve()'s answers.
    const std::string dir_ = tmp_.path();
};

using InsideTest = TempDir;

TEST_F(InsideTest, ResolvesLinksOfTheExistingPart) {
    const std::string d = dir_ + "/data";
    fs::create_directories(d + "/sub");
    fs::create_directories(dir_ + "/etc");
    fs::create_directory_symlink(d, dir_ + "/link-to-data");
    fs::create_directory_symlink(d + "/sub", dir_ + "/etc/inner");
    fs::create_directory_symlink(dir_ + "/etc", d + "/link-out");

    struct Case {
        const char* name;
        std::string dir, path;
        bool want;
    } cases[] = {
        {"file inside", d, d + "/secret.key", true},
        {"the directory itself", d, d, true},
        {"sibling with a common prefix", d, d + "-other/secret.key", false},
        {"outside", d, dir_ + "/etc/secret.key", false},
        {"parent", d, dir_, false},
        {"through a link into the dir", d, dir_ + "/link-to-data/secret.key", true},
        {"link into a subdirectory", d, dir_ + "/etc/inner/secret.key", true},
        {"missing dirs under a link into the dir", d, dir_ + "/link-to-data/new/deeper/secret.key", true},
        {"a link inside the dir pointing out", d, d + "/link-out/secret.key", false},
        {"dir given through a link", dir_ + "/link-to-data", d + "/secret.key", true},
        {"neither exists yet", dir_ + "/fresh", dir_ + "/fresh/k/secret.key", true},
        {"neither exists, apart", dir_ + "/fresh", dir_ + "/other/secret.key", false},
    };
    for (const auto& c : cases) EXPECT_EQ(inside(c.dir, c.path), c.want) << c.name;

    EXPECT_EQ(resolve(dir_ + "/link-to-data/new/x"), d + "/new/x");
    EXPECT_EQ(resolve(dir_ + "/link-to-data"), d);
    EXPECT_EQ(resolve("/"), "/");
}

config::Flags flagsFor(const std::string& dataDir) {
    config::Flags f;
    f.DataDir = dataDir;
    f.InsecureHTTP = true;
    f.DBDriver = "sqlite";
    f.SecretKeyFile = "/etc/orvo/secret.key";
    return f;
}

using SettingsTest = TempDir;

TEST_F(SettingsTest, ChecksInOrder) {
    const std::string d = dir_ + "/data";
    fs::create_directory(dir_ + "/real");
    fs::create_directory_symlink(d, dir_ + "/link");  // dangling until D exists

    struct Case {
        const char* name;
        std::function<void(config::Flags&)> edit;
        std::string want;
        bool dirMade;
    } cases[] = {
        {"no insecure-http", [](config::Flags& f) { f.InsecureHTTP = false; },
         "TLS and authentication arrive in M6; until then pass --insecure-http to run without them (development "
         "only)",
         false},
        {"no data dir", [](config::Flags& f) { f.DataDir.clear(); }, "--data-dir is required", false},
        {"key in the data dir", [&](config::Flags& f) { f.SecretKeyFile = d + "/secret.key"; },
         "--secret-key-file " + d + "/secret.key is inside --data-dir " + d +
             "; a backup of the data dir must not contain the key",
         false},
        {"key is the data dir", [&](config::Flags& f) { f.SecretKeyFile = d + "/"; },
         "--secret-key-file " + d + " is inside --data-dir " + d + "; a backup of the data dir must not contain the key",
         false},
        {"relative key inside, cleaned", [&](config::Flags& f) {
             f.DataDir = d + "//";
             f.SecretKeyFile = d + "/./x/../secret.key";
         },
         "--secret-key-file " + d + "/secret.key is inside --data-dir " + d +
             "; a backup of the data dir must not contain the key",
         false},
        {"other driver without dsn", [](config::Flags& f) { f.DBDriver = "postgres"; },
         "--db-dsn is required for --db-driver postgres", true},
        {"mysql without dsn", [](config::Flags& f) { f.DBDriver = "mysql"; },
         "--db-dsn is required for --db-driver mysql", true},
        {"upper-case sqlite needs a dsn", [](config::Flags& f) { f.DBDriver = "SQLite"; },
         "--db-dsn is required for --db-driver SQLite", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(d);
        config::Flags f = flagsFor(d);
        c.edit(f);
        auto s = resolveSettings(f);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), c.want) << c.name;
        EXPECT_EQ(fs::exists(d), c.dirMade) << c.name;
    }

    // A link into D that only resolves once D exists still counts.
    fs::create_directory(d);
    config::Flags f = flagsFor(d);
    f.SecretKeyFile = dir_ + "/link/keys/secret.key";
    auto s = resolveSettings(f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind("--secret-key-file " + dir_ + "/link/keys/secret.key is inside", 0), 0u)
        << s.error().message();
}

TEST_F(SettingsTest, DefaultsAbsolutePathsAndTheDSN) {
    const auto cwd = fs::current_path();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    struct Back {
        fs::path p;
        ~Back() { fs::current_path(p); }
    } back{cwd};
    struct Case {
        const char* name;
        std::function<void(config::Flags&)> edit;
        std::function<void(const settings&)> check;
    } cases[] = {
        {"defaults", [](config::Flags& f) {
             f.Listen = "";
             f.SecretKeyFile = "";
             f.MaxInflight = 0;
             f.DBDriver = "";
         },
         [&](const settings& s) {
             EXPECT_EQ(s.flags.Listen, "[::]:8443");
             EXPECT_EQ(s.flags.SecretKeyFile, "/etc/orvo/secret.key");
             EXPECT_EQ(s.keyFile, "/etc/orvo/secret.key");
             EXPECT_EQ(s.flags.MaxInflight, 512);
             EXPECT_EQ(s.driver, "sqlite");
             EXPECT_EQ(s.dsn, dir_ + "/rel/data/inventory.db");
             EXPECT_EQ(s.flags.DataDir, dir_ + "/rel/data");
             EXPECT_EQ(s.profilesDir(), dir_ + "/rel/data/profiles");
             EXPECT_EQ(s.cfg.Timezone, "UTC");
         }},
        {"negative max-inflight", [](config::Flags& f) { f.MaxInflight = -3; },
         [](const settings& s) { EXPECT_EQ(s.flags.MaxInflight, 512); }},
        {"kept values", [](config::Flags& f) {
             f.MaxInflight = 7;
             f.Listen = "127.0.0.1:0";
             f.SecretKeyFile = "keys/../secret.key";
         },
         [&](const settings& s) {
             EXPECT_EQ(s.flags.MaxInflight, 7);
             EXPECT_EQ(s.flags.Listen, "127.0.0.1:0");
             EXPECT_EQ(s.flags.SecretKeyFile, "keys/../secret.key") << "kept as typed";
             EXPECT_EQ(s.keyFile, dir_ + "/secret.key");
         }},
        {"explicit dsn for another driver", [](config::Flags& f) {
             f.DBDriver = "postgres";
             f.DBDSN = "postgres://x@127.0.0.1/db";
         },
         [](const settings& s) {
             EXPECT_EQ(s.driver, "postgres");
             EXPECT_EQ(s.dsn, "postgres://x@127.0.0.1/db");
         }},
    };
    for (const auto& c : cases) {
        config::Flags f = flagsFor("rel/./data/");
        c.edit(f);
        auto s = resolveSettings(f);
        ASSERT_TRUE(s) << c.name << ": " << s.error().message();
        c.check(*s);
    }
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/rel/data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SettingsTest, ConfigYamlIsReadAfterTheDirectoryIsMade) {
    const std::string d = dir_ + "/data";
    fs::create_directory(d);
    std::ofstream(d + "/config.yaml") << "retention:\n  hot: 12h\n";
    auto s = resolveSettings(flagsFor(d));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "retention.hot must be at least 1d");

    std::ofstream(d + "/config.yaml", std::ios::trunc) << "retention:\n  hot: 2d\ntimezone: Europe/Berlin\n";
    auto ok = resolveSettings(flagsFor(d));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->cfg.Retention.Hot.D(), std::chrono::hours(48));
    EXPECT_EQ(ok->cfg.Timezone, "Europe/Berlin");
}

using KeyTest = TempDir;

TEST_F(KeyTest, EnsureKeyGeneratesOnlyWhenAllowed) {
    auto cap = std::make_shared<CaptureHandler>();
    Logger log(cap);
    const std::string key = dir_ + "/etc/secret.key";

    bool generated = true;
    Error e = ensureKey(log, key, true, &generated);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "secret key file " + key +
                               " is missing but the inventory exists; restore the key file (a new key cannot "
                               "decrypt the stored SNMP credentials)");
    EXPECT_FALSE(generated);
    EXPECT_FALSE(fs::exists(key));

    ASSERT_FALSE(ensureKey(log, key, false, &generated));
    EXPECT_TRUE(generated);
    auto recs = cap->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, Level::Error);
    EXPECT_EQ(recs[0].msg,
              "GENERATED A NEW SECRET KEY: back it up now; without it the SNMP credentials in the inventory cannot be "
              "recovered");
    EXPECT_EQ(recs[0].Attr("path"), key);
    auto first = ReadFile(key);
    ASSERT_TRUE(first);

    // An existing file is never replaced, whatever the inventory.
    for (bool inv : {false, true}) {
        ASSERT_FALSE(ensureKey(log, key, inv, &generated));
        EXPECT_FALSE(generated);
    }
    EXPECT_EQ(*ReadFile(key), *first);
    EXPECT_EQ(cap->Records().size(), 1u);

    // A failure other than a missing file is returned as it is.
    std::ofstream(dir_ + "/plain") << "x";
    Error odd = ensureKey(log, dir_ + "/plain/secret.key", false, &generated);
    EXPECT_EQ(odd.message(), "stat " + dir_ + "/plain/secret.key: not a directory");
}

TEST_F(KeyTest, LoadKeyringLooksOnlyAtTheDefaultSQLiteFile) {
    Logger log(std::make_shared<CaptureHandler>());
    settings s;
    s.flags.DataDir = dir_ + "/data";
    s.keyFile = dir_ + "/keys/secret.key";
    fs::create_directory(s.flags.DataDir);
    std::ofstream(s.flags.DataDir + "/inventory.db") << "";

    struct Case {
        const char* driver;
        bool wantGenerated;
    } cases[] = {{"sqlite", false}, {"postgres", true}, {"mysql", true}};
    for (const auto& c : cases) {
        fs::remove_all(dir_ + "/keys");
        s.driver = c.driver;
        bool generated = false;
        auto kr = loadKeyring(log, s, &generated);
        EXPECT_EQ(kr.ok(), c.wantGenerated) << c.driver;
        EXPECT_EQ(generated, c.wantGenerated) << c.driver;
        if (kr) {
            EXPECT_EQ((*kr)->CurrentVersion(), 1);
        }
    }

    std::ofstream(s.keyFile, std::ios::trunc) << "v1 nonsense\n";
    chmod(s.keyFile.c_str(), 0600);
    auto bad = loadKeyring(log, s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "secret key: secrets: " + s.keyFile + ":1: key must be 32 bytes of base64");
}

using StoreStepTest = TempDir;

TEST_F(StoreStepTest, OpensAndMigratesOrUndoesWhatItOpened) {
    struct Case {
        const char* name;
        std::string driver;
        std::string inTheWay;  // SQL run on the file first
        std::string wantPrefix;  // empty: the step succeeds
    } cases[] = {
        {"fresh file", "sqlite", "", ""},
        {"unknown driver", "bogus", "", "open inventory: store: unsupported driver \"bogus\""},
        {"a table in the way", "sqlite", "CREATE TABLE devices (x INTEGER)", "migrate inventory: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        settings s;
        s.driver = c.driver;
        s.dsn = dir_ + "/inv" + std::to_string(n++) + ".db";
        if (!c.inTheWay.empty()) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(s.dsn.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.inTheWay.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        auto cap = std::make_shared<CaptureHandler>();
        App a(Logger(cap), s, nullptr, false);
        Error e = a.startSteps(Context::Background(), {[](App& app, const Context& ctx) { return app.startStore(ctx); }});
        if (c.wantPrefix.empty()) {
            ASSERT_FALSE(e) << c.name << ": " << e.message();
            ASSERT_TRUE(a.st()) << c.name;
            EXPECT_TRUE(a.st()->Migrate(Context::Background()).ok()) << c.name << ": up to date";
            EXPECT_FALSE(a.Stop(Context::Background())) << c.name;
        } else {
            ASSERT_TRUE(e) << c.name;
            EXPECT_EQ(e.message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << e.message();
        }
        // A failed step undid itself; a good one stops when asked.
        EXPECT_EQ(cap->Messages().back(), "stopped") << c.name;
        EXPECT_FALSE(a.Stop(Context::Background())) << c.name << ": nothing left to stop";
    }
}

// The frame with fake parts: each start step registers a stop step that
// records its name and may fail.
class FrameTest : public ::testing::Test {
protected:
    std::unique_ptr<App> make(std::shared_ptr<clock::Clock> clk = nullptr) {
        return std::make_unique<App>(Logger(cap_), settings{}, nullptr, false, clk);
    }
    App::StartStep part(std::string name, Error stopErr = {}, Error startErr = {}) {
        return [this, name, stopErr, startErr](App& a, const Context&) -> Error {
            if (startErr) return startErr;
            a.onStop(name, [this, name, stopErr](const Context&) {
                std::lock_guard<std::mutex> l(mu_);
                stopped_.push_back(name);
                return stopErr;
            });
            return {};
        };
    }
    std::vector<std::string> stopped() {
        std::lock_guard<std::mutex> l(mu_);
        return stopped_;
    }

    std::shared_ptr<CaptureHandler> cap_ = std::make_shared<CaptureHandler>();
    std::mutex mu_;
    std::vector<std::string> stopped_;
};

TEST_F(FrameTest, StopsLastFirstJoinsFailuresAndRunsOnce) {
    auto a = make();
    ASSERT_FALSE(a->startSteps(Context::Background(),
                               {part("inventory", New("database is locked")), part("metric stores"),
                                part("poller"), part("http", New("listener gone"))}));
    EXPECT_TRUE(stopped().empty());

    Error e = a->stopWithLimit();
    EXPECT_EQ(stopped(), (std::vector<std::string>{"http", "poller", "metric stores", "inventory"}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "stop http: listener gone\nstop inventory: database is locked");
    EXPECT_EQ(cap_->Messages(), std::vector<std::string>{"stopped"});

    EXPECT_FALSE(a->Stop(Context::Background())) << "a second Stop runs nothing";
    EXPECT_EQ(stopped().size(), 4u);
}

TEST_F(FrameTest, FailedStartUndoesWhatWasRegistered) {
    auto a = make();
    const Error boom = New("load profiles: bad file");
    Error e = a->startSteps(Context::Background(), {part("inventory"), part("metric stores"), part("write queues"),
                                                    part("profiles", {}, boom), part("poller")});
    EXPECT_TRUE(Is(e, boom));
    EXPECT_EQ(stopped(), (std::vector<std::string>{"write queues", "metric stores", "inventory"}));
    EXPECT_EQ(cap_->Messages(), std::vector<std::string>{"stopped"});
}

TEST_F(FrameTest, StopLimitReachesStepsThatHonourIt) {
    auto clk = clock::FakeClock::New();
    auto a = make(clk);
    ASSERT_FALSE(a->startSteps(Context::Background(), {part("inventory")}));
    a->onStop("http", [](const Context& ctx) {
        Select({ctx.Done()});
        return ctx.Err();
    });

    Error e;
    Thread stopper("stop", [&] { e = a->stopWithLimit(); });
    ASSERT_TRUE(clk->BlockUntil(1));
    clk->Advance(kStopLimit - std::chrono::milliseconds(1));
    EXPECT_TRUE(stopped().empty()) << "http still within its limit";
    clk->Advance(std::chrono::milliseconds(1));
    stopper.Join();

    EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
    EXPECT_EQ(e.message(), "stop http: context deadline exceeded");
    EXPECT_EQ(stopped(), std::vector<std::string>{"inventory"}) << "the later steps still run";
}

TEST_F(FrameTest, WaitEndsOnCancelOrOnAServingError) {
    auto a = make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error got = New("unset");
    Thread waiter("wait", [&, ctx = ctx] { got = a->wait(ctx); });
    cancel();
    waiter.Join();
    EXPECT_FALSE(got) << "a signal is no error";

    const Error fatal = New("http: accept failed");
    EXPECT_TRUE(a->serveErr().TrySend(fatal));
    EXPECT_FALSE(a->serveErr().TrySend(New("second"))) << "room for one";
    Error served = a->wait(Context::Background());
    EXPECT_TRUE(Is(served, fatal));
}

}  // namespace
}  // namespace orvo::app
