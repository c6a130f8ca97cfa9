// The inventory failing under a request: a stalled or unreachable database,
// one that is busy or out of disk, and a client that goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/fixture_test.h"
#include "base/eventually_test.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "httpserver/server.h"
#include "sqldb/require_test.h"
#include "sqldb/sqldb.h"

namespace orvo::api {
namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using testing::fixture;

Context bg() { return Context::Background(); }

bool logged(const CaptureHandler& logs, Level level) {
    for (const auto& r : logs.Records())
        if (r.level == level) return true;
    return false;
}

const std::string kVM = R"({"name":"vm 1","kind":"vm","addresses":["192.0.2.9"]})";

// A migrated inventory of driver at dsn (null after a failed expectation).
std::shared_ptr<store::Store> migrated(const std::string& driver, const std::string& dsn) {
    auto st = store::Open(bg(), driver, dsn, nullptr, nullptr);
    EXPECT_TRUE(st.ok()) << st.error().message();
    if (!st.ok()) return nullptr;
    EXPECT_FALSE((*st)->Migrate(bg()));
    return *st;
}

// A request of target (with its query) and a JSON body, that waited for a
// handler this long since its arrival.
httpserver::Request requestOf(const std::string& method, const std::string& target, const std::string& body = "",
                              Duration waited = Duration(0)) {
    httpserver::Request r;
    r.Method = method;
    r.Target = target;
    r.Path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.RawQuery = target.substr(target.find('?') + 1);
    r.RemoteAddr = "192.0.2.7:5000";
    if (!body.empty()) r.Header.Set("Content-Type", "application/json");
    r.Body = body;
    r.Arrival = MonoNow() - waited.count();
    return r;
}

// A request served on a thread of its own, while the test moves the clock.
struct served {
    served(const fixture& f, httpserver::Request& r)
        : th("req", [&f, &r, this] {
              f.h->Serve(r, resp);
              done.Set();
          }) {}
    // Whether it was answered within limit (real time).
    bool answered(Duration limit = 30 * kSecond) { return done.WaitUntil(MonoAfter(limit)); }
    httpserver::Response resp;
    Latch done;
    Thread th;  // last: it starts once the others are there
};

// PostgreSQL stopped by SIGSTOP: a request that reads the inventory is
// answered 503 at its call's deadline, and what needs no inventory answers
// throughout.
TEST(InventoryStalls, RequestsAnswer503AtTheDeadlineAndTheRestServes) {
    STOPPABLE_PG(pg);
    auto st = migrated("postgres", (*pg)->dsn());
    ASSERT_TRUE(st);
    fixture f(Deps{.Store = st, .InventoryTimeout = 10s});
    auto created = f.call("POST", "/api/v1/devices", "192.0.2.7:5000", "application/json", bg(), kVM);
    ASSERT_EQ(created.Status, 201) << created.Body;
    const std::string slug = njson::parse(created.Body)["slug"];

    (*pg)->Stop();
    for (std::string target : {"/api/v1/devices/" + slug, std::string("/api/v1/devices")}) {
        SCOPED_TRACE(target);
        const size_t timers = f.clk->Waiters();
        httpserver::Response resp;
        Thread req("req", [&] { resp = f.call("GET", target); });
        ASSERT_TRUE(f.clk->BlockUntil(timers + 1)) << "no inventory call waits on a deadline";
        for (const char* free : {"/api/v1/meta", "/openapi.json", "/metrics"})
            EXPECT_EQ(f.call("GET", free).Status, 200) << free;
        f.clk->Advance(10s);
        req.Join();
        EXPECT_EQ(resp.Status, 503) << resp.Body;
        EXPECT_EQ(resp.Header.Get("Retry-After"), "5");
        EXPECT_EQ(resp.Header.Get("Content-Type"), "application/problem+json");
        auto body = njson::parse(resp.Body);
        EXPECT_EQ(body["title"], "Service Unavailable");
        EXPECT_EQ(body["detail"], "inventory unavailable: no answer within 10s");
    }
    EXPECT_FALSE(logged(*f.logs, Level::Error));
    (*pg)->Resume();
    EXPECT_EQ(f.call("GET", "/api/v1/devices/" + slug).Status, 200);
}

// The inventory deadline of a request counts from its arrival: what it
// waited for a handler thread is not given again to its inventory calls.
TEST(InventoryStalls, TheDeadlineCountsFromTheRequestsArrival) {
    orvo::testing::TempDir dir("orvo-api-arrival-");
    // Without WAL every call goes through the one connection, which the
    // transaction below holds.
    auto st = migrated("sqlite", "file:" + (dir / "inv.db") + "?_pragma=busy_timeout(5000)");
    ASSERT_TRUE(st);
    fixture f(Deps{.Store = st, .InventoryTimeout = 10s});
    Latch held, release;
    Thread holder("holder", [&] {
        (void)st->WithTx(bg(), [&](store::Store&) {
            held.Set();
            release.Wait();
            return Error();
        });
    });
    held.Wait();
    orvo::testing::SetOnExit releaseAtEnd(release);

    struct tc {
        std::string name;
        Duration waited, advance;
    };
    for (const auto& c : std::vector<tc>{{"waited 4s for a handler", 4s, 6s}, {"waited past the deadline", 11s, 0s}}) {
        SCOPED_TRACE(c.name);
        httpserver::Request r = requestOf("GET", "/api/v1/devices", "", c.waited);
        const size_t timers = f.clk->Waiters();
        served req(f, r);
        if (c.advance > Duration(0)) {
            ASSERT_TRUE(f.clk->BlockUntil(timers + 1)) << "no inventory call waits on a deadline";
            f.clk->Advance(c.advance);
        }
        bool answered = req.answered();
        if (!answered) f.clk->Advance(10s);
        req.th.Join();
        ASSERT_TRUE(answered) << "not answered by the deadline from its arrival";
        EXPECT_EQ(req.resp.Status, 503) << req.resp.Body;
        EXPECT_EQ(njson::parse(req.resp.Body)["detail"], "inventory unavailable: no answer within 10s");
    }
    release.Set();
    holder.Join();
}

// Every device up, from nothing but its slug: no store, no timer.
class allUp : public ReachabilitySource {
public:
    std::map<std::string, std::string> Reachability(const Context&,
                                                    const std::vector<store::Device>& devices) override {
        std::map<std::string, std::string> out;
        for (const auto& d : devices) out[d.Slug] = "up";
        return out;
    }
    Result<DevicesInState> InState(const Context&, store::Store&, const store::DeviceFilter&, const std::string&,
                                   const store::Page&) override {
        return orvo::New("not asked");
    }
};

// The threads a request's work is shared out to count their inventory
// calls from the request's arrival too: the tallies of a page's later
// parts, read on threads of their own, got the whole limit again, so that
// the request could take about twice it.
TEST(InventoryStalls, HelperThreadsCountFromTheRequestsArrival) {
    REQUIRE_DIALECT(sqldb::Dialect::Postgres);
    auto inv = testing::inventory::open(sqldb::Dialect::Postgres);
    ASSERT_TRUE(inv.ok()) << inv.error().message();
    // Two parts: the second one's tallies are read on a thread of its own.
    for (int i = 0; i <= 200; i++) ASSERT_TRUE((*inv)->device("d" + std::to_string(i)).ok());
    fixture f(Deps{.Store = (*inv)->st, .Reachability = std::make_shared<allUp>(), .InventoryTimeout = 10s});
    // Another session holds the interfaces: the page is read, its tallies wait.
    auto other = sqldb::DB::Open(sqldb::Dialect::Postgres, (*inv)->fresh->dsn());
    ASSERT_TRUE(other.ok()) << other.error().message();
    auto lock = (*other)->Begin(bg());
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE((*lock)->Exec(bg(), "LOCK TABLE interfaces IN ACCESS EXCLUSIVE MODE").ok());

    httpserver::Request r = requestOf("GET", "/api/v1/devices?per_page=1000", "", 4s);  // it waited 4 s for a handler
    const size_t timers = f.clk->Waiters();
    served req(f, r);
    EXPECT_TRUE(f.clk->BlockUntil(timers + 2)) << "the two parts' tallies do not wait on deadlines";
    f.clk->Advance(6s);
    const bool answered = req.answered();
    if (!answered) f.clk->Advance(4s);
    req.th.Join();
    ASSERT_FALSE((*lock)->Rollback());
    EXPECT_TRUE(answered) << "a part's tallies waited past the deadline from the request's arrival";
    EXPECT_EQ(req.resp.Status, 503) << req.resp.Body;
    EXPECT_EQ(njson::parse(req.resp.Body)["detail"], "inventory unavailable: no answer within 10s");
}

// A database that refuses connections is unavailable, not a fault; the
// answer never shows the DSN or its password.
TEST(InventoryStalls, UnreachableDatabaseAnswers503WithoutTheDSN) {
    STOPPABLE_PG(pg);
    // The server's address with a password the trust setup ignores.
    std::string dsn = (*pg)->dsn();
    dsn.replace(dsn.find("postgres@"), 9, "postgres:s3cret@");
    auto st = migrated("postgres", dsn);
    ASSERT_TRUE(st);
    fixture f(Deps{.Store = st});
    pg->reset();  // the server is gone, and its connections with it
    auto resp = f.call("GET", "/api/v1/devices");
    EXPECT_EQ(resp.Status, 503) << resp.Body;
    EXPECT_EQ(resp.Header.Get("Retry-After"), "5");
    auto detail = njson::parse(resp.Body)["detail"].get<std::string>();
    EXPECT_EQ(detail.rfind("inventory unavailable: database unreachable: ", 0), 0u) << detail;
    EXPECT_EQ(detail.find("s3cret"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("postgres://"), std::string::npos) << detail;
    EXPECT_FALSE(logged(*f.logs, Level::Error));
}

// Runs fn when the poller is asked to reload, which a write does once it
// has committed.
struct onRefresh : Refresher {
    std::function<void()> fn;
    void Refresh() override {
        if (fn) fn();
    }
};

// A write that the database saved is answered from what its transaction
// wrote: the answer was read afresh after the commit, so that a database
// that went away in between (a PostgreSQL fast stop) turned a saved edit
// into "inventory unavailable", and a client that tried again added the
// device twice.
TEST(InventoryStalls, AWriteThatWasSavedIsAnsweredFromItsTransaction) {
    STOPPABLE_PG(pg);
    auto st = migrated("postgres", (*pg)->dsn());
    ASSERT_TRUE(st);
    auto stopper = std::make_shared<onRefresh>();
    fixture f(Deps{.Store = st, .Poller = stopper, .InventoryTimeout = 10s});
    // The database stops once the write has committed; its answer comes
    // without it, or (were it read again) at the inventory's deadline.
    auto write = [&](const std::string& method, const std::string& target, const std::string& body) {
        stopper->fn = [&] { (*pg)->Stop(); };
        httpserver::Request r = requestOf(method, target, body);
        served req(f, r);
        const bool answered = req.answered(15 * kSecond);
        if (!answered) f.clk->Advance(10s);
        req.th.Join();
        stopper->fn = nullptr;
        (*pg)->Resume();
        EXPECT_TRUE(answered) << method << " " << target << ": not answered while the database was stopped";
        return req.resp;
    };
    auto added = write("POST", "/api/v1/devices",
                       R"({"name":"vm 1","kind":"vm","site":"ams","addresses":["192.0.2.9","2001:db8::9"]})");
    ASSERT_EQ(added.Status, 201) << added.Body;
    const njson a = njson::parse(added.Body);
    EXPECT_EQ(a["name"], "vm 1");
    EXPECT_EQ(a["site"], "ams");
    EXPECT_EQ(a["addresses"], njson({"2001:db8::9", "192.0.2.9"}));
    const std::string slug = a["slug"];

    auto edited = write("PUT", "/api/v1/devices/" + slug, R"({"name":"vm one","role":"db","enabled":false})");
    ASSERT_EQ(edited.Status, 200) << edited.Body;
    const njson e = njson::parse(edited.Body);
    EXPECT_EQ(e["slug"], slug);
    EXPECT_EQ(e["name"], "vm one");
    EXPECT_EQ(e["role"], "db");
    EXPECT_EQ(e["enabled"], false);
    EXPECT_EQ(e["site"], "ams");
    // What was answered is what was saved: get-device shows the same.
    auto got = f.call("GET", "/api/v1/devices/" + slug);
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(njson::parse(got.Body), e);
    EXPECT_EQ(njson::parse(f.call("GET", "/api/v1/devices").Body)["total"], 1);
}

// A SQLite inventory with a short busy time-out, so that another process's
// lock shows quickly.
struct sqliteInventory {
    orvo::testing::TempDir dir{"orvo-api-unavailable-"};
    std::string path = dir / "inventory.db";
    std::string dsn(const std::string& more = "") const {
        return "file:" + path + "?_pragma=busy_timeout(50)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)" + more;
    }
    std::shared_ptr<store::Store> open(const std::string& more = "") {
        auto st = store::Open(bg(), "sqlite", dsn(more), nullptr, nullptr);
        EXPECT_TRUE(st.ok()) << st.error().message();
        if (!st.ok()) return nullptr;
        EXPECT_FALSE((*st)->Migrate(bg()));
        return *st;
    }
};

// Busy and out of disk are 503 naming what is unavailable; a real fault
// stays 500 and is logged.
TEST(InventoryFailures, BusyAndFullAre503AndFaultsStay500) {
    sqliteInventory inv;
    {
        fixture f(Deps{.Store = inv.open()});
        // Another process holds the write lock.
        auto other = sqldb::DB::Open(sqldb::Dialect::SQLite, inv.path);
        ASSERT_TRUE(other.ok());
        auto tx = (*other)->Begin(bg());
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE((*tx)->Exec(bg(), "DELETE FROM devices").ok());
        auto resp = f.call("POST", "/api/v1/devices", "192.0.2.7:5000", "application/json", bg(), kVM);
        EXPECT_EQ(resp.Status, 503) << resp.Body;
        EXPECT_EQ(resp.Header.Get("Retry-After"), "5");
        EXPECT_EQ(njson::parse(resp.Body)["detail"], "inventory unavailable: database is busy: database is locked");
        ASSERT_FALSE((*tx)->Rollback());
        EXPECT_EQ(f.call("POST", "/api/v1/devices", "192.0.2.7:5000", "application/json", bg(), kVM).Status, 201);
        EXPECT_FALSE(logged(*f.logs, Level::Error));
    }
    {
        // No page beyond those the file has: the next that is needed is
        // refused as a full disk refuses it.
        auto pages = sqldb::DB::Open(sqldb::Dialect::SQLite, inv.path);
        ASSERT_TRUE(pages.ok());
        auto n = (*pages)->QueryRow(bg(), "PRAGMA page_count");
        ASSERT_TRUE(n.ok());
        fixture f(Deps{.Store = inv.open("&_pragma=max_page_count(" + std::to_string(*n->Get<int64_t>(0)) + ")")});
        httpserver::Response resp;
        for (int i = 0; i < 200; ++i) {
            resp = f.call("POST", "/api/v1/devices", "192.0.2.7:5000", "application/json", bg(),
                          R"({"name":"vm )" + std::to_string(i) + std::string(200, 'x') +
                              R"(","kind":"vm","addresses":["192.0.2.9"]})");
            if (resp.Status != 201) break;
        }
        EXPECT_EQ(resp.Status, 503) << resp.Body;
        EXPECT_EQ(njson::parse(resp.Body)["detail"],
                  "inventory unavailable: database disk is full: database or disk is full");
        EXPECT_FALSE(logged(*f.logs, Level::Error));
    }
    {
        auto st = inv.open();
        auto raw = sqldb::DB::Open(sqldb::Dialect::SQLite, inv.path);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE((*raw)->Exec(bg(), "DROP TABLE audit_log").ok());
        fixture f(Deps{.Store = st});
        auto resp = f.call("POST", "/api/v1/devices", "192.0.2.7:5000", "application/json", bg(), kVM);
        EXPECT_EQ(resp.Status, 500) << resp.Body;
        EXPECT_EQ(njson::parse(resp.Body)["detail"], "internal error");
        EXPECT_TRUE(logged(*f.logs, Level::Error));
    }
}

// A client that goes away, or half-closes its side, while its request
// waits on the inventory: no 500, no ERROR record.
TEST(InventoryFailures, AClientThatGoesAwayIsNoStoreError) {
    sqliteInventory inv;
    auto st = inv.open();
    fixture f(Deps{.Store = st});
    {
        auto [ctx, cancel] = WithCancel(bg());
        cancel();
        auto resp = f.call("POST", "/api/v1/devices", "192.0.2.7:5000", "application/json", ctx, kVM);
        EXPECT_EQ(resp.Status, 499) << resp.Body;
    }

    // Through the real server: the request's write waits for a lock that a
    // transaction holds while the client half-closes.
    httpserver::Server srv([h = f.h](httpserver::Request& q, httpserver::Response& w) { h->Serve(q, w); });
    ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
    srv.Start();
    Latch held, release;
    Thread holder("holder", [&] {
        (void)st->WithTx(bg(), [&](store::Store& tx) {
            Error e = tx.AppendAudit(bg(), "test", "hold", "x", std::nullopt, std::nullopt);
            held.Set();
            release.Wait();
            return e;
        });
    });
    held.Wait();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req =
        "POST /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(kVM.size()) + "\r\n\r\n" + kVM;
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    close(fd);
    release.Set();
    holder.Join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 499 ", 0), 0u) << answer;
    EXPECT_FALSE(logged(*f.logs, Level::Error));
    EXPECT_FALSE(logged(*f.logs, Level::Warn));
    (void)srv.Shutdown(bg());
}

}  // namespace
}  // namespace orvo::api
