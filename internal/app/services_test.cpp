/*
 * Checks the paging of discoverable devices, the log lines for a trap receiver that is down, the
 * raising of the open file limit, and how the HTTP server answers when its inventory stalls or a
 * request is refused. The HTTP tests go through serveAPI, which opens and migrates an inventory,
 * builds the API on it and starts a server; TearDown undoes this in reverse. The discovery and
 * trap tests build an App and call the method under test directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "app/app.h"
#include "base/eventually_test.h"
#include "base/oserror.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "selfmon/registry.h"
#include "store/store.h"

namespace orvo::app {
namespace {

class ServicesTest : public ::testing::Test {
protected:
    std::string path() const { return tmp_.path(); }

    // The HTTP server of serve over the API of a migrated SQLite inventory
    // at dsn, listening on loopback; d gets the inventory, a registry of
    // its own and a silent logger.
    void serveAPI(const std::string& dsn, api::Deps d = {}) {
        // A failed ASSERT leaves only this helper and not the test that called it, so callers
        // check srv_ afterwards.
        auto st = store::Open(Context::Background(), "sqlite", dsn, nullptr, nullptr);
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_FALSE((*st)->Migrate(Context::Background()));
        inventory_ = *st;
        d.Store = inventory_;
        d.Registry = &reg_;
        d.Logger = Logger();
        auto srv = newHTTPServer(api::New(d), Logger());
        ASSERT_TRUE(srv) << srv.error().message();
        // Port 0 lets the kernel choose a free port; tests read it back through Addr() or Port().
        ASSERT_FALSE((*srv)->Listen("127.0.0.1:0"));
        (*srv)->Start();
        srv_ = std::move(*srv);
    }
    // Shuts the server down before closing the inventory that its handlers use. Both tests for
    // null are needed, as some tests do not call serveAPI and it can also fail halfway.
    void TearDown() override {
        if (srv_) EXPECT_FALSE(srv_->Shutdown(Context::Background()));
        if (inventory_) EXPECT_FALSE(inventory_->Close());
    }

    // Declared first and so destroyed last, after everything that keeps files in the folder. The
    // registry likewise outlives the server, whose API holds a plain pointer to it.
    orvo::testing::TempDir tmp_{"orvo-services-"};
    selfmon::Registry reg_;
    std::shared_ptr<store::Store> inventory_;
    std::unique_ptr<httpserver::Server> srv_;
};

TEST_F(ServicesTest, DiscoverableDevicesArePagedAndFiltered) {
    settings s;
    s.driver = "sqlite";
    s.dsn = path() + "/inv.db";
    keyMaterial km;
    km.keyring = std::make_shared<secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{1, secrets::Key{}}});
    App a(Logger(), s, std::move(km));
    auto ctx = Context::Background();
    // Runs the inventory step alone; discoverable needs no other service.
    ASSERT_FALSE(a.startSteps(ctx, {[](App& app, const Context& c) { return app.startInventory(c); }}));
    auto& inv = *a.inventory();
    store::SNMPCredential cred{.Name = "lab", .Version = "v2c", .Community = "public"};
    ASSERT_FALSE(inv.CreateCredential(ctx, cred));

    std::vector<int64_t> want;
    auto add = [&](std::string name, std::string kind, bool enabled, bool credential) -> int64_t {
        store::Device d;
        d.Name = name;
        d.Kind = kind;
        d.Enabled = enabled;
        d.MgmtIP = "192.0.2.1";
        if (credential) d.SNMPCredentialID = cred.ID;
        Error err = inv.CreateDevice(ctx, d);
        EXPECT_FALSE(err) << name << ": " << err.message();
        return d.ID;
    };
    // The 2050 wanted devices and the two unwanted network ones make 2052 rows, enough for pages
    // of 1000, 1000 and 52. Each unwanted device breaks one condition only, so a filter that is
    // dropped shows up as one extra id.
    for (int i = 0; i < 2050; i++) {
        if (i == 5) add("disabled", "network", false, true);
        if (i == 6) add("no-credential", "network", true, false);
        if (i == 7) add("a-vm", "vm", true, true);
        want.push_back(add("dev-" + std::to_string(i), "network", true, true));
    }
    auto ids = a.discoverable(ctx);
    ASSERT_TRUE(ids) << ids.error().message();
    // Both sides are sorted because the order of the listing is not what is tested.
    std::sort(want.begin(), want.end());
    std::vector<int64_t> got = *ids;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_FALSE(a.Stop(ctx));
}

// Calls the logging method directly, so no port is bound and the result does not depend on the
// privileges of the test run. The first error wraps ErrPermission and must be recognised through
// the wrapping; the second is plain text and takes the general branch.
TEST_F(ServicesTest, TrapReceiverDownIsLoggedAndSurvived) {
    auto cap = std::make_shared<CaptureHandler>();
    App a(Logger(cap), settings{}, {});
    a.logTrapsDown("[::]:162", Errorf("listen udp [::]:162: bind: {}", ErrPermission));
    a.logTrapsDown("127.0.0.1:10162", New("listen udp 127.0.0.1:10162: address already in use"));
    auto recs = cap->Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, Level::Warn);
    EXPECT_EQ(recs[0].msg,
              "trap receiver not started: permission denied binding [::]:162; grant CAP_NET_BIND_SERVICE (setcap "
              "'cap_net_bind_service=+ep' on the orvo binary, or AmbientCapabilities in the unit) or pass "
              "--trap-listen with a port above 1023; polling and discovery are unaffected");
    EXPECT_EQ(recs[1].msg, "trap receiver not started; polling and discovery are unaffected");
    // Relies on addr being logged ahead of err.
    EXPECT_EQ(recs[1].attrs[0].first, "addr");
    EXPECT_EQ(recs[1].attrs[0].second, "127.0.0.1:10162");
}

TEST(FileLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The soft limit is about to drop to 128, so the hard one must lie clearly above it for a
    // raise to be visible.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 256) GTEST_SKIP() << "hard limit " << saved.rlim_max;
    rlimit low = saved;
    // Only the soft limit is lowered: an unprivileged process can raise that again, but not a
    // lowered hard limit.
    low.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    raiseOpenFileLimit(Logger());
    rlimit got{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &got), 0);
    // Restored before the expectations, so a failed one does not leave the test process with a
    // changed limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // With an unlimited hard limit the exact result is left open and only a raise above 128 is
    // required.
    if (saved.rlim_max != RLIM_INFINITY) EXPECT_EQ(got.rlim_cur, saved.rlim_max);
    EXPECT_GT(got.rlim_cur, 128u);
}

// A metric store that answers at once.
class answeringQuerier : public api::Querier {
public:
    Result<std::string> Query(const Context&, std::string_view, std::string_view, Time) override { return answer(); }
    Result<std::string> QueryRange(const Context&, std::string_view, std::string_view, Time, Time, Duration) override {
        return answer();
    }

private:
    // A successful but empty result, which is enough because the test looks only at the status
    // code.
    static std::string answer() { return R"({"status":"success","data":{"resultType":"vector","result":[]}})"; }
};

// One transaction holds the only connection while more device listings arrive than there are
// handler threads. Every path requested after that must still return 200, so it can wait neither
// for the inventory nor for a free handler thread.
TEST_F(ServicesTest, StalledInventoryLeavesTheDocumentsUIAndMetricsAnswering) {
    auto ctx = Context::Background();
    api::Deps d;
    d.Querier = std::make_shared<answeringQuerier>();
    // Longer than the clients below wait: nothing here answers by the
    // inventory's deadline.
    d.InventoryTimeout = 300 * kSecond;
    // Without WAL every inventory call goes through the one connection,
    // which the transaction below holds until released.
    serveAPI("file:" + path() + "/inv.db?_pragma=busy_timeout(5000)", d);
    ASSERT_TRUE(srv_);
    auto& st = inventory_;
    const std::string base = "http://" + srv_->Addr();

    Latch holding, release;
    Thread tx("tx", [&] {
        (void)st->WithTx(ctx, [&](store::Store&) {
            // Set from inside the transaction, so the test goes on only once the connection is
            // really taken.
            holding.Set();
            release.Wait();
            return Error();
        });
    });
    holding.Wait();
    // More requests waiting on the inventory than there are handler threads.
    const int handlers = httpserver::Options{}.MaxHandlers;
    std::vector<Thread> stalled;
    // Declared after tx and stalled and so destroyed before them: when an ASSERT returns early,
    // the transaction is released before the destructors of the waiting threads run.
    orvo::testing::SetOnExit releaseAtEnd(release);
    for (int i = 0; i < handlers + 20; i++)
        stalled.emplace_back("stalled", [&] {
            httpclient::Client hc;
            (void)hc.Get(ctx, base + "/api/v1/devices");
        });
    // Waits until the server has started its full number of handler threads; asking sooner could
    // find the pool still growing and prove nothing.
    ASSERT_TRUE(orvo::testing::Eventually([&] { return orvo::testing::ThreadsNamed("http-handler") == handlers; }));

    httpclient::Client hc({.Timeout = 60 * kSecond});
    for (std::string p :
         {"/openapi.json", "/openapi-3.0.yaml", "/schemas/Meta", "/docs", "/docs/assets/swagger-ui.css", "/",
          "/devices/core-1", "/metrics", "/api/v1/meta", "/api/v1/query?q=up", "/api/v1/query_range?q=up&step=60"}) {
        auto g = hc.Get(ctx, base + p);
        ASSERT_TRUE(g) << p << ": " << g.error().message();
        EXPECT_EQ(g->Status, 200) << p << ": " << g->Body.substr(0, 200);
    }
    release.Set();
    tx.Join();
    // With the transaction gone the listings can finish; their results are not checked.
    for (auto& t : stalled) t.Join();
}

// What the server refuses before any handler, and what the API refuses of
// a hostile body, is a problem document with its status text as title, and
// small however large the request.
TEST_F(ServicesTest, RefusalsAreShortProblems) {
    serveAPI(path() + "/inv.db");
    ASSERT_TRUE(srv_);

    // With the 49 bytes of JSON around it, the name of 1048476 bytes gives a body of 1048525, just
    // under 1 MiB. The expected 422 thus concerns the content and not the size.
    const std::string huge((1 << 20) - 100, 'n');
    const std::string body = R"({"name":")" + huge + R"(","kind":"vm","addresses":["192.0.2.1"]})";
    // Each header in fields must bring its own line end, because only the blank line is added
    // here.
    auto post = [&](std::string fields, std::string b) {
        return "POST /api/v1/devices HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               "Connection: close\r\n" +
               fields + "\r\n" + b;
    };
    struct tc {
        std::string name, send;
        int status;
        std::string title;
    };
    const std::vector<tc> cases = {
        {"a name of a megabyte", post("Content-Length: " + std::to_string(body.size()) + "\r\n", body), 422,
         "Unprocessable Entity"},
        {"a target too long",
         "GET /api/v1/devices?q=" + std::string(40000, 'q') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414,
         "Request URI Too Long"},
        {"another host", "GET /api/v1/meta HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421, "Misdirected Request"},
        {"an unknown coding", post("Transfer-Encoding: xchunked\r\n", body), 400, "Bad Request"},
        {"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501, "Not Implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain socket sends the bytes exactly as written, malformed headers included.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(srv_->Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // MSG_NOSIGNAL turns a connection closed early by the server into a failed ASSERT instead
        // of a SIGPIPE that ends the test program.
        ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), ssize_t(c.send.size()));
        std::string got;
        char b[4096];
        // Reads until the server closes. The GET cases do not ask for that, so they also depend on
        // the server closing after a refusal.
        for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) got.append(b, size_t(n));
        ::close(fd);
        // rfind at position 0 tests for a prefix; the space after the number makes sure the whole
        // status code is compared.
        ASSERT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << got.substr(0, 300);
        EXPECT_NE(got.find("Content-Type: application/problem+json"), std::string::npos) << got.substr(0, 300);
        // An answer that echoed the huge name or the 40000 character target would break this
        // bound.
        EXPECT_LT(got.size(), 4096u) << got.substr(0, 300);
        // The 4 skips the blank line itself. Parsing the rest as it stands also requires a body
        // that is not chunked.
        auto problem = nlohmann::json::parse(got.substr(got.find("\r\n\r\n") + 4));
        EXPECT_EQ(problem["title"], c.title);
        EXPECT_EQ(problem["status"], c.status);
    }
}

}  // namespace
}  // namespace orvo::app
