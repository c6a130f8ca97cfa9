#include "app/app.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "httpclient/client.h"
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
    f.Listen = "127.0.0.1:0";  // never serve's default port, which a running orvo holds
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
        {"relative key inside, cleaned",
         [&](config::Flags& f) {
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
        {"negative poll interval", [](config::Flags& f) { f.PollInterval = -kSecond; },
         "--poll-interval must not be negative, got -1s", false},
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
        {"defaults",
         [](config::Flags& f) {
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
        {"kept values",
         [](config::Flags& f) {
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
        {"explicit dsn for another driver",
         [](config::Flags& f) {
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

TEST_F(SettingsTest, TheExternalStoresCredentialsFromPrivateFiles) {
    const std::string d = dir_ + "/data", hot = dir_ + "/hot.creds", lng = dir_ + "/long.creds";
    std::ofstream(hot) << "orvo:s3cret\n";
    std::ofstream(lng) << "Bearer t0ken\n";
    ASSERT_EQ(chmod(hot.c_str(), 0600), 0);
    ASSERT_EQ(chmod(lng.c_str(), 0640), 0);
    config::Flags f = flagsFor(d);
    f.VMHotURL = "http://vmauth:8427";
    f.VMLongURL = "http://vmauth:8427/long";
    f.VMHotCredentialsFile = hot;
    f.VMLongCredentialsFile = lng;
    auto open = resolveSettings(f);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(),
              "--vm-long-credentials-file: " + lng + " has mode 0640; must not be group- or world-accessible");
    EXPECT_FALSE(fs::exists(d));

    ASSERT_EQ(chmod(lng.c_str(), 0600), 0);
    auto ok = resolveSettings(f);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->hotCredentials.User, "orvo");
    EXPECT_EQ(ok->hotCredentials.Password, "s3cret");
    EXPECT_EQ(ok->longCredentials.Token, "t0ken");

    // orvo's own stores make credentials of their own.
    f.VMHotURL.clear();
    auto managed = resolveSettings(f);
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error().message(),
              "--vm-hot-credentials-file is for a store given by --vm-hot-url; orvo's own hot store makes "
              "credentials of its own");
    f.VMHotCredentialsFile = dir_ + "/none";
    f.VMHotURL = "http://vmauth:8427";
    auto missing = resolveSettings(f);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("--vm-hot-credentials-file: open " + dir_ + "/none: ", 0), 0u)
        << missing.error().message();
    // Nor in the URL, which goes into the log; an "@" past the host is
    // no user.
    f.VMHotCredentialsFile.clear();
    for (const std::string url : {"http://orvo:s3cret@vmauth:8427", "https://orvo@vmauth/select?x=1"}) {
        f.VMLongURL = url;
        auto inURL = resolveSettings(f);
        ASSERT_FALSE(inURL) << url;
        EXPECT_EQ(inURL.error().message(),
                  "--vm-long-url must not carry credentials; give them in --vm-long-credentials-file");
    }
    f.VMLongURL = "http://vmauth:8427/a@b?u=x@y#@z";
    EXPECT_TRUE(resolveSettings(f)) << f.VMLongURL;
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

const std::string kMissingKey =
    " is missing but the inventory exists; restore the key file (a new key cannot decrypt the stored SNMP "
    "credentials)";

// The names in dir, "." and ".." left out.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

TEST_F(KeyTest, AMissingKeyStaysPendingAndAPresentOneIsLoaded) {
    settings s;
    s.keyFile = dir_ + "/etc/secret.key";

    auto km = loadKeyring(s);
    ASSERT_TRUE(km) << km.error().message();
    ASSERT_TRUE(km->pending);
    ASSERT_TRUE(km->keyring);
    EXPECT_EQ(km->keyring->CurrentVersion(), 1);
    EXPECT_FALSE(fs::exists(s.keyFile)) << "nothing at the path before the inventory was looked at";
    EXPECT_TRUE(namesIn(dir_ + "/etc").empty());
    km->pending.reset();
    EXPECT_TRUE(namesIn(dir_ + "/etc").empty()) << "a dropped key leaves nothing";

    ASSERT_FALSE(secrets::GenerateKeyFile(s.keyFile));
    const auto before = ReadFile(s.keyFile);
    auto loaded = loadKeyring(s);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->pending);
    EXPECT_EQ(*ReadFile(s.keyFile), *before);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string want;
    } cases[] = {
        {"malformed",
         [&] {
             std::ofstream(s.keyFile, std::ios::trunc) << "v1 nonsense\n";
             chmod(s.keyFile.c_str(), 0600);
         },
         "secret key: secrets: " + s.keyFile + ":1: key must be 32 bytes of base64"},
        // A FIFO would hold the start in open(), deaf to SIGTERM.
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(s.keyFile.c_str(), 0600), 0); },
         "secret key: open " + s.keyFile + ": not a regular file"},
        {"a directory", [&] { fs::create_directory(s.keyFile); },
         "secret key: open " + s.keyFile + ": not a regular file"},
    };
    for (const auto& c : cases) {
        fs::remove_all(s.keyFile);
        c.arrange();
        auto bad = loadKeyring(s);
        ASSERT_FALSE(bad) << c.name;
        EXPECT_EQ(bad.error().message(), c.want) << c.name;
    }

    // A failure other than a missing file is returned as it is.
    std::ofstream(dir_ + "/plain") << "x";
    s.keyFile = dir_ + "/plain/secret.key";
    auto odd = loadKeyring(s);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "stat " + dir_ + "/plain/secret.key: not a directory");
}

// Opens and migrates the SQLite inventory at dsn.
std::shared_ptr<store::Store> openInventory(const std::string& dsn, std::shared_ptr<const secrets::Keyring> kr) {
    auto st = store::Open(Context::Background(), "sqlite", dsn, std::move(kr), nullptr);
    if (!st) {
        ADD_FAILURE() << st.error().message();
        return nullptr;
    }
    if (Error e = (*st)->Migrate(Context::Background())) ADD_FAILURE() << e.message();
    return *st;
}

TEST_F(KeyTest, APendingKeyIsCommittedOnlyOverAnInventoryWithoutCredentials) {
    const std::string key = dir_ + "/keys/secret.key";
    auto km = loadKeyring(settings{.keyFile = key});
    ASSERT_TRUE(km && km->pending);
    auto cap = std::make_shared<CaptureHandler>();

    // Credentials sealed under a key that is gone: the new one must not
    // become the key file.
    auto lost = secrets::NewKeyFile::Create(dir_ + "/lost.key");
    ASSERT_TRUE(lost);
    auto withCreds = openInventory(dir_ + "/creds.db", (*lost)->keyring());
    ASSERT_TRUE(withCreds);
    store::SNMPCredential c{.Name = "core", .Version = "v2c", .Community = "s3cret"};
    ASSERT_FALSE(withCreds->CreateCredential(Context::Background(), c));
    Error refused = commitKey(Context::Background(), Logger(cap), *km->pending, *withCreds);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.message(), "secret key file " + key + kMissingKey);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_TRUE(cap->Records().empty());

    auto empty = openInventory(dir_ + "/empty.db", km->keyring);
    ASSERT_TRUE(empty);
    ASSERT_FALSE(commitKey(Context::Background(), Logger(cap), *km->pending, *empty));
    auto recs = cap->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, Level::Error);
    EXPECT_EQ(recs[0].msg,
              "GENERATED A NEW SECRET KEY: back it up now; without it the SNMP credentials in the inventory cannot be "
              "recovered");
    EXPECT_EQ(recs[0].Attr("path"), key);
    km->pending.reset();

    // The file holds the very key the start has been using.
    auto sealed = km->keyring->Encrypt("community", "ad");
    ASSERT_TRUE(sealed);
    auto reread = secrets::LoadKeyring(key);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ((*reread)->Decrypt(sealed->first, sealed->second, "ad").value_or(""), "community");
    EXPECT_EQ(namesIn(dir_ + "/keys"), std::vector<std::string>{"secret.key"});
}

// A crash of a first start at any point before the inventory was checked
// leaves no key behind, of any size: the next start finds the key missing
// and checks again.
TEST_F(KeyTest, AKillBeforeTheCheckLeavesNoKey) {
    const std::string key = dir_ + "/keys/secret.key";
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto km = loadKeyring(settings{.keyFile = key});
        if (!km || !km->pending) _exit(2);
        raise(SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_TRUE(namesIn(dir_ + "/keys").empty());
}

// A first start that fails after the inventory was made (stopped during
// the migration, a full disk, a failing open) leaves the inventory free of
// credentials; the next start makes the key.
TEST_F(KeyTest, AFailedFirstStartDoesNotLockTheInventoryOut) {
    const std::string d = dir_ + "/data";
    config::Flags f = flagsFor(d);
    f.SecretKeyFile = dir_ + "/keys/secret.key";
    const std::string inv = config::InventoryDB(d);
    struct Case {
        const char* name;
        std::function<void()> arrange;  // before the failing start
        std::function<Context()> ctx;   // of the failing start
        std::function<void()> mend;     // before the next start
    } cases[] = {
        // An earlier start made the file and was stopped before it
        // migrated; this one is stopped at once.
        {"stopped",
         [&] {
             fs::create_directories(d);
             std::ofstream(inv) << "";
         },
         [] {
             auto [c, cancel] = WithCancel(Context::Background());
             cancel();
             return c;
         },
         [] {}},
        {"an inventory that does not open",
         [&] {
             fs::create_directories(d);
             std::ofstream(inv) << std::string(4096, 'x');
         },
         [] { return Context::Background(); }, [&] { fs::resize_file(inv, 0); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(d);
        fs::remove_all(dir_ + "/keys");
        c.arrange();
        auto failed = App::Start(c.ctx(), f);
        ASSERT_FALSE(failed) << c.name;
        ASSERT_TRUE(fs::exists(inv)) << c.name << ": " << failed.error().message();
        EXPECT_FALSE(fs::exists(f.SecretKeyFile)) << c.name;

        c.mend();
        auto next = App::Start(Context::Background(), f);
        ASSERT_TRUE(next) << c.name << ": " << next.error().message();
        EXPECT_TRUE(fs::exists(f.SecretKeyFile)) << c.name;
        const auto key = ReadFile(f.SecretKeyFile);
        EXPECT_FALSE((*next)->stopWithLimit()) << c.name;
        next->reset();

        // A key in place stays in place, whatever the start does.
        auto [stopped, cancel] = WithCancel(Context::Background());
        cancel();
        EXPECT_FALSE(App::Start(stopped, f)) << c.name;
        EXPECT_EQ(ReadFile(f.SecretKeyFile).value_or(""), key.value_or("?")) << c.name;
    }
}

TEST_F(KeyTest, OneServicePerDataFolder) {
    config::Flags f = flagsFor(dir_ + "/data");
    f.SecretKeyFile = dir_ + "/keys/secret.key";
    auto first = App::Start(Context::Background(), f);
    ASSERT_TRUE(first) << first.error().message();
    // Every rival is told who holds it: a refused one leaves the holder's
    // pid in the lock file.
    for (int rival = 0; rival < 2; rival++) {
        auto second = App::Start(Context::Background(), f);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "data folder " + dir_ + "/data is in use by another orvo process (pid " +
                                                std::to_string(getpid()) + ")")
            << "rival " << rival;
    }
    EXPECT_FALSE((*first)->stopWithLimit());
    first->reset();
    auto third = App::Start(Context::Background(), f);
    ASSERT_TRUE(third) << "the folder is free once the first has gone: " << third.error().message();
    EXPECT_FALSE((*third)->stopWithLimit());
}

// Starts over an inventory whose devices' credentials are sealed under
// other keys than the key file's, each given as its key (nullopt: the key
// file's own).
class KeyMatchTest : public TempDir {
protected:
    void SetUp() override {
        f_ = flagsFor(dir_ + "/data");
        f_.SecretKeyFile = dir_ + "/keys/secret.key";
        fs::create_directories(f_.DataDir);
        ASSERT_FALSE(secrets::GenerateKeyFile(f_.SecretKeyFile));
        auto kr = secrets::LoadKeyring(f_.SecretKeyFile);
        ASSERT_TRUE(kr) << kr.error().message();
        own_ = *kr;
    }
    // What a device's credential is sealed with: a key of that version
    // filled with that byte, or the key file's own (none); or nothing at all
    // (SNMPv3 without pass phrases).
    struct sealedWith {
        std::optional<std::pair<int, uint8_t>> key;
        bool nothing = false;
        sealedWith(std::nullopt_t) {}
        sealedWith(std::pair<int, int> k) : key(std::pair<int, uint8_t>(k.first, uint8_t(k.second))) {}
        static sealedWith Nothing() {
            sealedWith s(std::nullopt);
            s.nothing = true;
            return s;
        }
    };
    // One enabled network device per key, named dev-<i>.
    void devices(const std::vector<sealedWith>& keys) {
        int i = 0;
        for (const auto& [k, nothing] : keys) {
            std::shared_ptr<const secrets::Keyring> kr = own_;
            if (k) {
                secrets::Key raw{};
                raw.fill(k->second);
                kr = std::make_shared<const secrets::Keyring>(
                    std::vector<std::pair<int, secrets::Key>>{{k->first, raw}});
            }
            auto st = openInventory(config::InventoryDB(f_.DataDir), kr);
            ASSERT_TRUE(st);
            store::SNMPCredential c{.Name = "cred-" + std::to_string(i), .Version = "v2c", .Community = "s3cret"};
            if (nothing) c = {.Name = c.Name, .Version = "v3", .V3User = "watcher"};
            ASSERT_FALSE(st->CreateCredential(Context::Background(), c));
            store::Device d;
            d.Name = "dev-" + std::to_string(i++);
            d.Kind = "network";
            d.MgmtIP = "127.0.0.1";
            d.Enabled = true;
            d.SNMPCredentialID = c.ID;
            ASSERT_FALSE(st->CreateDevice(Context::Background(), d));
            ASSERT_FALSE(st->Close());
        }
    }
    config::Flags f_;
    std::shared_ptr<const secrets::Keyring> own_;
};

// A key file that opens none of the devices' sealed credentials (another
// key of the same version, or only versions they were not sealed with)
// refuses the start, naming the file, as a missing one does; a credential
// with nothing sealed opens under any key and does not count. Nothing
// stays running.
TEST_F(KeyMatchTest, AKeyFileThatDecryptsNoCredentialRefusesTheStart) {
    struct Case {
        const char* name;
        std::vector<sealedWith> keys;
        int64_t count;
    } cases[] = {
        {"another key of the same version", {std::pair{1, 0x11}, std::pair{1, 0x22}}, 2},
        {"a version the file lacks", {std::pair{7, 0x11}}, 1},
        {"beside a credential with nothing sealed",
         {sealedWith::Nothing(), std::pair{1, 0x11}, sealedWith::Nothing()},
         1},
    };
    for (const auto& c : cases) {
        fs::remove_all(f_.DataDir);
        fs::create_directories(f_.DataDir);
        devices(c.keys);
        auto a = App::Start(Context::Background(), f_);
        if (a) EXPECT_FALSE((*a)->stopWithLimit());
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error().message(), "secret key file " + f_.SecretKeyFile +
                                           " does not match the inventory; restore the key file the inventory was "
                                           "written with (this key decrypts none of the " +
                                           std::to_string(c.count) + " stored SNMP credentials)")
            << c.name;
        // The folder is free again: nothing of the start is left running.
        auto lock = dataDirLock::Take(f_.DataDir);
        EXPECT_TRUE(lock) << c.name << ": " << lock.error().message();
    }
}

// A key file that opens some of them starts; poller health lists each
// device it cannot poll as failed, with the reason, among the degraded.
TEST_F(KeyMatchTest, DevicesWhoseCredentialsDoNotDecryptAreListedAsFailed) {
    devices({std::nullopt, std::pair{1, 0x11}, std::nullopt});
    auto a = App::Start(Context::Background(), f_);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE((*a)->pollerStarted().WaitUntil(MonoAfter(30 * kSecond)));
    httpclient::Client hc({.Timeout = 30 * kSecond});
    auto r = hc.Get(Context::Background(), "http://" + (*a)->Addr() + "/api/v1/poller/health");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Status, 200) << r->Body;
    auto h = nlohmann::json::parse(r->Body);
    ASSERT_EQ(h["devices"].size(), 3u) << r->Body;
    std::map<std::string, nlohmann::json> byName;
    for (const auto& d : h["devices"]) byName[d["name"]] = d;
    EXPECT_EQ(byName["dev-1"]["state"], "failed") << r->Body;
    EXPECT_NE(byName["dev-1"]["last_error"].get<std::string>().find("secrets: decrypt failed"), std::string::npos)
        << r->Body;
    // The others are polled (no agent answers them: a cycle that ran by
    // now has failed, and may have slowed them to a backoff).
    int64_t notOK = 0;
    for (const auto& [name, d] : byName) {
        if (name != "dev-1") EXPECT_NE(d["state"], "failed") << name;
        if (d["state"] != "ok") notOK++;
    }
    EXPECT_EQ(h["totals"]["devices_degraded"], notOK);
    EXPECT_FALSE((*a)->stopWithLimit());
}

using StoreStepTest = TempDir;

TEST_F(StoreStepTest, OpensAndMigratesOrUndoesWhatItOpened) {
    struct Case {
        const char* name;
        std::string driver;
        std::string inTheWay;    // SQL run on the file first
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
        App a(Logger(cap), s, {});
        Error e = a.startSteps(Context::Background(),
                               {[](App& app, const Context& ctx) { return app.startInventory(ctx); }});
        if (c.wantPrefix.empty()) {
            ASSERT_FALSE(e) << c.name << ": " << e.message();
            ASSERT_TRUE(a.inventory()) << c.name;
            EXPECT_TRUE(a.inventory()->Migrate(Context::Background()).ok()) << c.name << ": up to date";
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

TEST_F(StoreStepTest, InventoryFilesAreTheOwnersAlone) {
    // The common umask, which lets every local account read what it does
    // not forbid.
    const mode_t umaskBefore = ::umask(022);
    struct restore {
        mode_t m;
        ~restore() { ::umask(m); }
    } restoreUmask{umaskBefore};
    auto lock = dataDirLock::Take(dir_);
    ASSERT_TRUE(lock) << lock.error().message();
    settings s;
    s.driver = "sqlite";
    s.dsn = dir_ + "/inventory.db";
    App a(Logger(std::make_shared<CaptureHandler>()), s, {});
    ASSERT_FALSE(
        a.startSteps(Context::Background(), {[](App& app, const Context& ctx) { return app.startInventory(ctx); }}));
    // Migrated and still open: the write-ahead log and its index are there.
    for (const std::string& f : {s.dsn, s.dsn + "-wal", s.dsn + "-shm", dir_ + "/serve.lock"}) {
        struct stat st;
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_FALSE(a.Stop(Context::Background()));
}

// The frame with fake parts: each start step registers a stop step that
// records its name and may fail.
class FrameTest : public ::testing::Test {
protected:
    std::unique_ptr<App> make(std::shared_ptr<clock::Clock> clk = nullptr) {
        return std::make_unique<App>(Logger(cap_), settings{}, keyMaterial{}, clk);
    }
    App::StartStep part(std::string name, Error stopErr = {}, Error startErr = {}) {
        return [this, name, stopErr, startErr](App& a, const Context&) -> Error {
            if (startErr) return startErr;
            a.onStop(name, [this, name, stopErr](const Context&) {
                MutexLock l(&mu_);
                stopped_.push_back(name);
                return stopErr;
            });
            return {};
        };
    }
    std::vector<std::string> stopped() {
        MutexLock l(&mu_);
        return stopped_;
    }

    std::shared_ptr<CaptureHandler> cap_ = std::make_shared<CaptureHandler>();
    Mutex mu_;
    std::vector<std::string> stopped_ GUARDED_BY(mu_);
};

TEST_F(FrameTest, StopsLastFirstJoinsFailuresAndRunsOnce) {
    auto a = make();
    ASSERT_FALSE(
        a->startSteps(Context::Background(), {part("inventory", New("database is locked")), part("metric stores"),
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
