/*
 * Gives tests databases that clean up after themselves. New makes a Fresh one: a file in a
 * temporary folder for SQLite, or a schema or database created through an admin connection to the
 * server an environment variable names. The object keeps what is needed to undo that, and its
 * destructor does so. StoppablePG instead initialises and starts a whole server, waits until it
 * answers a ping, and stalls or resumes it by signalling the postmaster and its children, found
 * through /proc.
 */
#include "sqldb/testdb.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>

#include "base/fs.h"
#include "base/port_test.h"
#include "sqldb/dsn.h"

namespace orvo::sqldb::testdb {

namespace {

const char* envName(Dialect d) {
    switch (d) {
    case Dialect::Postgres: return "ORVO_TEST_PG_DSN";
    case Dialect::MySQL: return "ORVO_TEST_MYSQL_DSN";
    default: return "";
    }
}

// The process id keeps concurrent test programs apart, the counter the calls within one, and the
// random part helps where programs on different hosts share an id. A result looks like
// orvo_t4242_0_57310: lower-case letters, digits and underscores, so it goes into SQL and DSNs
// unquoted.
std::string uniqueName() {
    static std::atomic<int> seq{0};
    std::random_device rd;
    return "orvo_t" + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" + std::to_string(rd() % 100000);
}

}  // namespace

// A variable that is set but empty counts as unset. SQLite needs no server, so the environment is
// not consulted for it.
std::string Unavailable(Dialect d) {
    if (d == Dialect::SQLite) return {};
    const char* v = std::getenv(envName(d));
    if (v && *v) return {};
    return std::string(envName(d)) + " is not set: " + std::string(DialectName(d)) + " tests skipped";
}

// The Fresh is made first and filled in step by step, so an early return on an error runs its
// destructor, which undoes what the fields already record.
Result<std::unique_ptr<Fresh>> New(Dialect d) {
    std::unique_ptr<Fresh> f(new Fresh);
    f->dialect_ = d;
    Context ctx = Context::Background();
    if (d == Dialect::SQLite) {
        auto dir = MakeTempDir("orvo-sqltest-");
        if (!dir) return Wrap(dir.error(), "testdb");
        f->dir_ = *dir;
        f->dsn_ = *dir + "/inventory.db";
        return f;
    }
    if (auto why = Unavailable(d); !why.empty()) return orvo::New(why);
    // Not null: Unavailable has just checked the variable.
    std::string base = std::getenv(envName(d));
    auto admin = DB::Open(d, base);
    if (!admin) return admin.error();
    f->admin_ = *admin;
    f->name_ = uniqueName();
    if (d == Dialect::Postgres) {
        if (auto r = f->admin_->Exec(ctx, "CREATE SCHEMA " + f->name_); !r) return r.error();
        // The schema travels in the DSN as a search_path option, so unqualified table names
        // resolve to the test's own schema. A URL takes it as a query parameter, with = written
        // %3D, and joined by & when a ? is there already; the keyword form takes a quoted options
        // setting.
        if (base.find("://") != std::string::npos)
            f->dsn_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + f->name_;
        else
            f->dsn_ = base + " options='-csearch_path=" + f->name_ + "'";
    } else {
        if (auto r = f->admin_->Exec(ctx, "CREATE DATABASE " + f->name_ + " CHARACTER SET utf8mb4"); !r)
            return r.error();
        auto cfg = ParseMySQLDSN(base);
        if (!cfg) return cfg.error();
        cfg->dbname = f->name_;
        f->dsn_ = cfg->FormatDSN();
    }
    return f;
}

Fresh::~Fresh() {
    Context ctx = Context::Background();
    if (dialect_ == Dialect::SQLite) {
        if (!dir_.empty()) (void)RemoveAll(dir_);
        return;
    }
    // Null when New failed before it had a connection, so nothing was created. After that the
    // CREATE itself may have failed, hence the IF EXISTS below.
    if (!admin_) return;
    if (dialect_ == Dialect::Postgres)
        (void)admin_->Exec(ctx, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
    else
        (void)admin_->Exec(ctx, "DROP DATABASE IF EXISTS " + name_);
    (void)admin_->Close();  // cleanup after the test; nothing left to check
}

}  // namespace orvo::sqldb::testdb

namespace orvo::sqldb::testdb {

namespace {

// The newest installed PostgreSQL's programs folder, or "".
std::string pgBin() {
    // Counts down so that the highest version wins. Both programs must be executable: a folder
    // with postgres but no initdb is passed over for an older one.
    for (int v = 20; v >= 12; --v) {
        std::string d = "/usr/lib/postgresql/" + std::to_string(v) + "/bin";
        if (access((d + "/postgres").c_str(), X_OK) == 0 && access((d + "/initdb").c_str(), X_OK) == 0) return d;
    }
    return {};
}


}  // namespace

Result<std::unique_ptr<StoppablePG>> StoppablePG::Start() {
    const std::string bin = pgBin();
    if (bin.empty()) return orvo::New("no PostgreSQL server programs under /usr/lib/postgresql");
    std::unique_ptr<StoppablePG> pg(new StoppablePG);
    auto dir = MakeTempDir("orvo-stoppable-pg-");
    if (!dir) return dir.error();
    pg->dir_ = *dir;
    const bool root = getuid() == 0;
    // PostgreSQL refuses to run as root. The postgres user must own the folder, because initdb
    // creates the data directory in it and the server its socket.
    if (root) {
        passwd* pw = getpwnam("postgres");
        if (!pw) return orvo::New("no postgres user to run the server as");
        if (::chown(pg->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            return orvo::New("chown of the server folder failed");
    }
    auto run = [&](std::string prog, std::vector<std::string> args, bool group) {
        SubprocessOptions o;
        // setpriv replaces itself with the program, so the process id is the postmaster's own,
        // which Stop and Resume need to find its children. The -- ends setpriv's own options.
        if (root) {
            o.Path = "/usr/bin/setpriv";
            o.Args = {"--reuid=postgres", "--regid=postgres", "--init-groups", "--", bin + "/" + prog};
        } else {
            o.Path = bin + "/" + prog;
        }
        o.Args.insert(o.Args.end(), args.begin(), args.end());
        o.Env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
        o.Stdout = Redirect::File(pg->dir_ + "/" + prog + ".log");
        o.Stderr = Redirect::ToStdout();
        o.NewGroup = group;
        o.Name = prog;
        return Subprocess::Start(o);
    };
    const std::string data = pg->dir_ + "/data";
    auto init = run("initdb", {"-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--no-sync"}, false);
    if (!init) return init.error();
    // Waits for initdb to end: the server cannot start on a half-made data directory.
    if (int st = (*init)->Reap(); st != 0) return orvo::New("initdb: " + WaitStatusText(st));
    auto port = orvo::testing::FreeTCPPort();
    if (!port) return port.error();
    auto srv = run("postgres",
                   {"-D", data, "-p", std::to_string(*port), "-k", pg->dir_, "-c", "listen_addresses=127.0.0.1", "-c",
                    "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
                   true);
    if (!srv) return srv.error();
    // Handed over before the wait below, so that a failed start also shuts the server down and
    // removes its folder through the destructor.
    pg->server_ = std::move(*srv);
    pg->dsn_ = "postgres://postgres@127.0.0.1:" + std::to_string(*port) + "/postgres?sslmode=disable&connect_timeout=5";
    // Up once it answers; a server that ended early will not.
    auto db = DB::Open(Dialect::Postgres, pg->dsn_);
    if (!db) return db.error();
    Error last;
    // Up to 600 tries with 50 ms between them, so about 30 seconds of sleep plus the time the
    // pings take.
    for (int i = 0; i < 600 && !pg->server_->Ended().IsSet(); ++i) {
        last = (*db)->Ping(Context::Background());
        if (!last) return pg;
        usleep(50'000);
    }
    return Errorf("postgres did not start: {}", last);
}

StoppablePG::~StoppablePG() {
    if (server_) {
        // A stopped process does not act on SIGINT until it is continued, so a test may end while
        // the server is still stalled.
        Resume();
        // A fast shutdown leaves no shared memory behind; the group is
        // killed when that does not come.
        server_->Signal(SIGINT);
        (void)server_->Ended().WaitUntil(MonoAfter(std::chrono::seconds(20)));
        server_.reset();
    }
    if (!dir_.empty()) (void)RemoveAll(dir_);
}

namespace {

// The processes whose parent is pid: each server session runs in one, in a
// session of its own (so that signalling the postmaster's group misses it).
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long id = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not process ids: "self" has no leading number, and a name with
        // anything after its digits leaves *end set.
        if (id <= 0 || *end) continue;
        FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "re");
        if (!f) continue;
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        const char* close = std::strrchr(buf, ')');
        int ppid = 0;
        char state = 0;
        // For "57 (a) b) S 42 ..." the last parenthesis leaves " S 42 ...", which gives state S
        // and parent 42. Searching for the first one would leave " b) S 42 ..." and fail to parse.
        if (close && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            out.push_back(static_cast<pid_t>(id));
    }
    closedir(d);
    return out;
}

}  // namespace

void StoppablePG::Stop() {
    // The postmaster first, so that it starts no session meanwhile.
    server_->Signal(SIGSTOP);
    for (pid_t c : childrenOf(server_->Pid())) ::kill(c, SIGSTOP);
}

// The children go first, while a stopped postmaster can neither start nor reap any. SIGCONT does
// nothing to a running process, so this may be called without a Stop before it.
void StoppablePG::Resume() {
    for (pid_t c : childrenOf(server_->Pid())) ::kill(c, SIGCONT);
    server_->Signal(SIGCONT);
}

}  // namespace orvo::sqldb::testdb
