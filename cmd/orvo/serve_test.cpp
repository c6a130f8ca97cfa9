// serve through the real executable: exit statuses, standard error, the log
// lines on standard output, and files left in the data directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/time.h"
#include "run_helper_test.h"
#include "secrets/secrets.h"
#include "store/sql_store.h"

namespace orvo::cmd {
namespace {

namespace fs = std::filesystem;

using exectest::Proc;

// "time=" and a local RFC 3339 time with milliseconds and the zone offset.
bool localMillis(const std::string& s) {
    // In the shape each 'd' stands for a digit and every other character for itself, which works
    // because none of the literal parts contains a 'd'. Only the form is checked, not the range:
    // month 99 would pass.
    const std::string shape = "time=dddd-dd-ddTdd:dd:dd.ddd";
    // The shape has 28 characters, and the one more leaves at least one for the zone.
    if (s.size() < shape.size() + 1) return false;
    for (size_t i = 0; i < shape.size(); i++) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    // All that remains must be the zone, so trailing text fails: Z and +02:00 pass, +0200 does
    // not. The size is tested first, which keeps the indexing below in bounds.
    std::string zone = s.substr(shape.size());
    if (zone == "Z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
           std::isdigit(static_cast<unsigned char>(zone[1])) && std::isdigit(static_cast<unsigned char>(zone[2])) &&
           zone[3] == ':' && std::isdigit(static_cast<unsigned char>(zone[4])) &&
           std::isdigit(static_cast<unsigned char>(zone[5]));
}

using exectest::Outcome;

// Returns once the process has ended, so it suits starts that are expected to fail or to print
// help. A serve that comes up would go on running; startAndStop is for those.
Outcome run(const std::vector<std::string>& args) { return exectest::orvo(args); }

// Gives each test a temporary folder of its own. data_ and key_ are only paths at first: serve, or
// the test itself, creates what lies there, so a test can check whether a start made them. The key
// sits beside the data folder because serve refuses one inside it.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    }

    // serve with the test's data dir and key, plain HTTP, nothing bound on
    // well-known ports.
    std::vector<std::string> serveArgs(std::vector<std::string> extra = {}) {
        // extra goes last so that a test can repeat a flag with its own value, or end with
        // positional arguments, after which no flag would be read.
        std::vector<std::string> a = {"serve", "--data-dir", data_,         "--insecure-http", "--secret-key-file",
                                      key_,    "--listen",   "127.0.0.1:0", "--trap-listen",   ""};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Starts serve, waits until every part runs, stops it with SIGTERM.
    Outcome startAndStop(const std::vector<std::string>& args) {
        // Uses EXPECT because it returns a value; a start that never gets ready is still
        // signalled, waited for and reported with its output. Waiting for the line matters, since
        // an earlier signal would interrupt the start instead of stopping a running service. The
        // output is read after Wait so that it includes what serve writes while stopping.
        Proc p(args);
        EXPECT_TRUE(p.WaitLine("msg=\"serving plain HTTP without authentication")) << p.Out() << p.Err();
        p.Signal(SIGTERM);
        int st = p.Wait();
        return {st, p.Out(), p.Err()};
    }

    // The order of these members counts: root_ is initialised from tmp_, and data_ and key_ from
    // root_.
    exectest::TempDir tmp_{"orvo-serve-"};
    const std::string root_ = tmp_.path(), data_ = root_ + "/data", key_ = root_ + "/keys/secret.key";
};

// Follows the key's path in the message, hence the leading space.
const std::string kMissingKey =
    " is missing but the inventory exists; restore the key file (a new key cannot decrypt the stored SNMP "
    "credentials)\n";

// Each case is a start that must fail, and its two flags tell how far it got. A missing --data-dir
// is refused before the logger exists, so nothing is logged; a missing DSN is noticed only after
// the data folder has been made, so both flags are true.
TEST_F(ServeTest, RefusalsBeforeAnythingStarts) {
    fs::create_directory(root_ + "/bad");
    // 12h is below the one-day minimum for the hot store, so the file parses but its value is
    // refused.
    std::ofstream(root_ + "/bad/config.yaml") << "retention:\n  hot: 12h\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
        bool logged;       // "orvo starting" written
        bool dataDirMade;  // data_ exists afterwards
    } cases[] = {
        {"no data dir", {"serve"}, "orvo serve: --data-dir is required\n", false, false},
        {"no data dir, insecure", {"serve", "--insecure-http"}, "orvo serve: --data-dir is required\n", false, false},
        {"no insecure-http",
         {"serve", "--data-dir", data_},
         "orvo serve: TLS and authentication arrive in M6; until then pass --insecure-http to run without them "
         "(development only)\n",
         true,
         false},
        {"key inside the data dir",
         {"serve", "--data-dir", data_, "--insecure-http", "--secret-key-file", data_ + "/secret.key"},
         "orvo serve: --secret-key-file " + data_ + "/secret.key is inside --data-dir " + data_ +
             "; a backup of the data dir must not contain the key\n",
         true,
         false},
        {"bad config.yaml",
         {"serve", "--data-dir", root_ + "/bad", "--insecure-http", "--secret-key-file", key_},
         "orvo serve: retention.hot must be at least 1d\n",
         true,
         false},
        {"postgres without dsn",
         {"serve", "--data-dir", data_, "--insecure-http", "--secret-key-file", key_, "--db-driver", "postgres"},
         "orvo serve: --db-dsn is required for --db-driver postgres\n",
         true,
         true},
        {"bad flag", {"serve", "--bogus"}, "flag provided but not defined: -bogus\n", false, false},
    };
    for (const auto& c : cases) {
        // Clears what an earlier case made, so dataDirMade speaks for this case alone, whatever
        // the order of the table.
        fs::remove_all(data_);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        // Here standard error has the message twice, first bare and then after "orvo serve: ". The
        // text around them is not compared, so the help can change without touching this case.
        if (std::string(c.name) == "bad flag") {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            EXPECT_NE(r.err.find("orvo serve: flag provided but not defined: -bogus\n"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err) << c.name;
        }
        EXPECT_EQ(r.out.find("msg=\"orvo starting\"") != std::string::npos, c.logged) << c.name << "\n" << r.out;
        EXPECT_EQ(fs::exists(data_), c.dataDirMade) << c.name;
        EXPECT_FALSE(fs::exists(key_)) << c.name << ": no key before the settings pass";
    }

    // The first record names the data dir and listen address as typed.
    Outcome r = run({"serve", "--data-dir", "rel dir", "--listen", ":9000"});
    // Without --insecure-http this start is refused before it makes the relative folder or
    // listens, so nothing is left in the working directory.
    ASSERT_EQ(r.status, 1);
    const std::string rest = " level=INFO msg=\"orvo starting\" data_dir=\"rel dir\" listen=:9000\n";
    // Guards the subtractions below, which are unsigned and would wrap around if the output were
    // shorter than rest.
    ASSERT_GT(r.out.size(), rest.size());
    EXPECT_EQ(r.out.substr(r.out.size() - rest.size()), rest) << r.out;
    // What precedes rest must be the time and nothing else, which also proves that this was the
    // only record.
    EXPECT_TRUE(localMillis(r.out.substr(0, r.out.size() - rest.size()))) << r.out;
}

// Compares the whole help text, so a change to a flag's name, default or description in serve
// needs one here too. The flags come sorted by name, not in the order of their declaration, and
// the two whose description begins with "dev:" are left out. Help goes to standard error, yet the
// status is 0.
TEST_F(ServeTest, HelpListsTheFlagsInOrder) {
    Outcome r = run({"serve", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "usage: orvo serve --data-dir DIR --insecure-http [flags]\n"
              "\n"
              "flags:\n"
              "  --data-dir\n"
              "        data folder: inventory.db, vm-hot/, vm-long/, bin/, profiles/, config.yaml (required)\n"
              "  --db-driver\n"
              "        inventory database: sqlite, postgres or mysql (default sqlite)\n"
              "  --db-dsn\n"
              "        database DSN; default <data-dir>/inventory.db for sqlite\n"
              "  --insecure-http\n"
              "        serve plain HTTP with no authentication (required until TLS and auth arrive in M6)\n"
              "  --listen\n"
              "        address for the API (default [::]:8443)\n"
              "  --max-inflight\n"
              "        most SNMP polls in flight at once (default 512)\n"
              "  --secret-key-file\n"
              "        SNMP credential key file; created on first run; must be outside --data-dir (default "
              "/etc/orvo/secret.key)\n"
              "  --trap-listen\n"
              "        UDP address for SNMP traps; empty disables the receiver (port 162 needs "
              "CAP_NET_BIND_SERVICE; without it traps are off and polling continues) (default [::]:162)\n"
              "  --vm-hot-credentials-file\n"
              "        file of what the store at --vm-hot-url asks for: one line, user:password or \"Bearer "
              "<token>\"; must grant group and others nothing\n"
              "  --vm-hot-url\n"
              "        use this VictoriaMetrics instance as the hot store instead of the embedded one\n"
              "  --vm-long-credentials-file\n"
              "        file of what the store at --vm-long-url asks for, as --vm-hot-credentials-file\n"
              "  --vm-long-url\n"
              "        use this VictoriaMetrics instance as the long store instead of the embedded one\n");
}

TEST_F(ServeTest, FirstStartMakesTheKeyAndSIGTERMStopsCleanly) {
    // The developer flags are accepted although the listing hides them.
    Outcome first = startAndStop(serveArgs({"--poll-interval", "5s", "--snmp-port", "1161", "extra", "args"}));
    // Three starts share one data folder and key: the first creates both, the second must find
    // them and the third ends by the other signal.
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");

    struct stat st;
    ASSERT_EQ(stat(key_.c_str(), &st), 0);
    // The mask keeps every permission bit except the owner's read and write. Mode 0600 gives 0 and
    // passes; 0640 leaves 040 and fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
    EXPECT_TRUE(fs::exists(data_ + "/inventory.db"));

    std::vector<std::string> lines;
    {
        std::istringstream in(first.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    // An ASSERT, because the fixed indexes below would otherwise read past the end of a short log.
    ASSERT_GE(lines.size(), 4u) << first.out;
    EXPECT_NE(lines[0].find(" level=INFO msg=\"orvo starting\" data_dir=" + data_ + " listen=127.0.0.1:0"),
              std::string::npos)
        << lines[0];
    // The new inventory's migrations first, each with its time; then the
    // key, made once the inventory is known to hold no credentials.
    EXPECT_NE(lines[1].find(" level=INFO msg=\"creating the inventory\" migrations=\"20261022000001_init "),
              std::string::npos)
        << lines[1];
    size_t at = 2;
    while (at < lines.size() && lines[at].find(" msg=\"migration applied\" migration=") != std::string::npos) at++;
    EXPECT_EQ(at, 2 + store::migrations().size()) << first.out;
    ASSERT_LT(at, lines.size());
    EXPECT_NE(lines[at].find(" level=ERROR msg=\"GENERATED A NEW SECRET KEY: back it up now; without it the SNMP "
                             "credentials in the inventory cannot be recovered\" path=" +
                             key_),
              std::string::npos)
        << lines[at];
    EXPECT_NE(lines.back().find(" level=INFO msg=stopped"), std::string::npos) << first.out;

    // The next start says nothing about the key.
    Outcome second = startAndStop(serveArgs());
    EXPECT_EQ(second.status, 0) << second.err;
    // A shorter text than the first start's message, so any record that mentions the secret key in
    // capitals fails the check.
    EXPECT_EQ(second.out.find("SECRET KEY"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("msg=stopped\n"), std::string::npos);

    // SIGINT stops the same way.
    Proc p(serveArgs());
    ASSERT_TRUE(p.WaitLine("msg=\"serving plain HTTP without authentication"));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
}

// Stores one credential, sealed under the key file at key, in the migrated
// SQLite inventory at dsn.
void addCredential(const std::string& dsn, const std::string& key) {
    // The key file and the migrated inventory must both exist, so callers let serve start and stop
    // once before this. The credential is sealed with the real key, so the row matches that key
    // file. A failed ASSERT leaves only this function; the calling test goes on.
    auto kr = secrets::LoadKeyring(key);
    ASSERT_TRUE(kr) << kr.error().message();
    auto sealed = (*kr)->Encrypt("s3cret", "community");
    ASSERT_TRUE(sealed);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dsn.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO snmp_credentials (name, version, community_enc, v3_user, v3_auth_proto, "
                                 "v3_priv_proto, v3_context, key_version) VALUES ('core', 'v2c', ?, '', '', '', '', ?)",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it copy the bytes, so the statement
    // does not depend on the life of sealed. The second value is the key version that Encrypt
    // returned with them.
    sqlite3_bind_blob(st, 1, sealed->first.data(), static_cast<int>(sealed->first.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, sealed->second);
    // An INSERT yields no rows, so success is SQLITE_DONE, not SQLITE_OK.
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    // Comes before the close, since sqlite3_close refuses with SQLITE_BUSY while a statement is
    // still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(ServeTest, MissingKeyWithTheDefaultInventoryIsRefusedOnceCredentialsAreStored) {
    // This start makes the key and the inventory that addCredential needs. It has ended by the
    // time the row is written, so nothing else has the database open.
    ASSERT_EQ(startAndStop(serveArgs()).status, 0);
    addCredential(data_ + "/inventory.db", key_);
    fs::remove(key_);
    Outcome r = run(serveArgs());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo serve: secret key file " + key_ + kMissingKey);
    // The refusal must not create a replacement, or the next start would find a key file and go on
    // with the wrong one.
    EXPECT_FALSE(fs::exists(key_));
    EXPECT_EQ(r.out.find("SECRET KEY"), std::string::npos) << r.out;
}

TEST_F(ServeTest, NewKeyIsNotMadeForAnInventoryWithCredentials) {
    const std::string dsn = root_ + "/elsewhere/inv.db";

    // A start that never got to look into the inventory keeps no new key:
    // the next start would take it for the real one.
    Outcome unopened = run(serveArgs({"--db-dsn", dsn}));
    // The folder elsewhere does not exist yet, and SQLite creates a database file but not its
    // folder, so the open fails. The folder is made only after these checks.
    EXPECT_EQ(unopened.status, 1);
    EXPECT_EQ(unopened.out.find("GENERATED A NEW SECRET KEY"), std::string::npos) << unopened.out;
    EXPECT_EQ(unopened.err.rfind("orvo serve: ", 0), 0u);
    // Only the start and this middle part are compared, as the rest is the database's own wording.
    EXPECT_NE(unopened.err.find(" inventory: "), std::string::npos) << unopened.err;
    EXPECT_FALSE(fs::exists(key_));
    fs::create_directories(root_ + "/elsewhere");

    // Without credentials the inventory at another DSN gets its new key.
    Outcome first = startAndStop(serveArgs({"--db-dsn", dsn}));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("GENERATED A NEW SECRET KEY"), std::string::npos);
    // With --db-dsn given, the default inventory in the data folder is not created.
    EXPECT_FALSE(fs::exists(data_ + "/inventory.db"));

    addCredential(dsn, key_);
    // An unchanged write time after the next start shows that the key was used as it is and not
    // written again.
    const auto before = fs::last_write_time(key_);
    Outcome same = startAndStop(serveArgs({"--db-dsn", dsn}));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(fs::last_write_time(key_), before);

    // Once the key is gone, a fresh one would seal new credentials under a
    // second "v1" and never open the old ones: refused, and nothing kept.
    fs::remove(key_);
    Outcome r = run(serveArgs({"--db-dsn", dsn}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo serve: secret key file " + key_ + kMissingKey);
    EXPECT_FALSE(fs::exists(key_));
    // This refusal comes after the inventory was opened, since its credentials had to be looked
    // for, so the log shows an orderly stop although the status is 1.
    EXPECT_NE(r.out.find("msg=stopped\n"), std::string::npos) << "the opened inventory is closed again";
}

// A first start killed while it waits for its inventory (here a server
// that accepts and never answers) has not looked for credentials yet: it
// must leave no key, of any size, for the next start to trust.
TEST_F(ServeTest, AKilledFirstStartLeavesNoKey) {
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ln, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // From here on the kernel completes connections by itself, so serve's dial succeeds before
    // anything accepts it.
    ASSERT_EQ(listen(ln, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string dsn = "postgres://orvo@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/inv?sslmode=disable";

    Proc p(serveArgs({"--db-driver", "postgres", "--db-dsn", dsn}));
    pollfd pf{ln, POLLIN, 0};
    // poll returns 1 once a connection is waiting and 0 after 60000 ms, so a serve that never
    // dials fails the test instead of hanging it.
    ASSERT_EQ(poll(&pf, 1, 60000), 1) << "serve never dialled the inventory";
    int conn = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    // The connection is held open and nothing is sent on it, which keeps serve waiting for an
    // answer; closing it before the kill would let serve fail by itself.
    EXPECT_GE(conn, 0);
    // SIGKILL cannot be caught, so no cleanup of serve's runs and the disk shows just what it had
    // written by then.
    p.Signal(SIGKILL);
    // Wait reports death by a signal as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
    close(conn);
    close(ln);

    EXPECT_FALSE(fs::exists(key_));
    // The test did not make this folder, so serve did before it waited. is_empty needs it to
    // exist, and an empty folder rules out a temporary file left beside the key as well.
    ASSERT_TRUE(fs::is_directory(root_ + "/keys"));
    EXPECT_TRUE(fs::is_empty(root_ + "/keys")) << "nothing beside it either";
}

TEST_F(ServeTest, FilesThatAreNotFilesAreRefusedAtOnce) {
    // A FIFO with no writer would hold serve in open(), deaf to SIGTERM.
    fs::create_directories(data_);
    // Normally serve makes both folders; here mkfifo needs them beforehand.
    fs::create_directories(root_ + "/keys");
    struct Case {
        const char* name;
        std::string fifo;
        std::string err;
    } cases[] = {
        {"key file", key_, "orvo serve: secret key: open " + key_ + ": not a regular file\n"},
        {"config.yaml", data_ + "/config.yaml", "orvo serve: open " + data_ + "/config.yaml: not a regular file\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0) << c.name;
        // Returns only when serve has ended, so a serve that blocked in open() would show as a
        // hang here.
        Outcome r = run(serveArgs());
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // Each FIFO goes before the next case, so that config.yaml is refused for its own sake and
        // not because of the key.
        fs::remove(c.fifo);
    }
}

TEST_F(ServeTest, OneServicePerDataFolder) {
    Proc first(serveArgs());
    // The second start has to wait for this line, or it might reach the folder before the first
    // has taken it.
    ASSERT_TRUE(first.WaitLine("msg=\"serving plain HTTP without authentication")) << first.Out() << first.Err();

    // Another key and another inventory change nothing: the folder is taken.
    Outcome second = run(serveArgs({"--secret-key-file", root_ + "/other.key", "--db-dsn", root_ + "/other.db"}));
    EXPECT_EQ(second.status, 1);
    // The message must name the process that holds the folder, so its pid is compared with that of
    // first.
    EXPECT_EQ(second.err, "orvo serve: data folder " + data_ + " is in use by another orvo process (pid " +
                              std::to_string(first.Pid()) + ")\n");
    // Neither file may appear: the folder is claimed before a key or an inventory is created.
    EXPECT_FALSE(fs::exists(root_ + "/other.key"));
    EXPECT_FALSE(fs::exists(root_ + "/other.db"));

    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Err();
    EXPECT_EQ(startAndStop(serveArgs()).status, 0) << "free again once the first has stopped";
}

}  // namespace
}  // namespace orvo::cmd
