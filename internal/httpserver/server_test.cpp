#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "httpserver/router.h"

namespace orvo::httpserver {
namespace {

// A raw TCP client for what libcurl will not send.
class rawConn {
public:
    explicit rawConn(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~rawConn() { Close(); }
    void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Everything until the server closes the connection.
    std::string ReadAll() {
        std::string out;
        char b[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return out;
            out.append(b, size_t(n));
        }
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct fixture {
    explicit fixture(Handler h, Options o = {}) : srv(std::move(h), std::move(o)) {
        EXPECT_FALSE(srv.Listen("127.0.0.1:0"));
        srv.Start();
        base = "http://" + srv.Addr();
    }
    Server srv;
    std::string base;
    httpclient::Client hc;
};

TEST(Server, ServesRoutesWithKeepAliveAndHead) {
    Router r;
    r.Handle("GET /hello/{name}", [](Request& q, Response& w) {
        w.Header.Set("Content-Type", "text/plain");
        w.Body = "hello " + q.PathValue("name") + " from " + q.RemoteAddr.substr(0, q.RemoteAddr.find(':')) + " q=" + q.RawQuery;
    });
    r.Handle("POST /echo", [](Request& q, Response& w) {
        w.Status = 201;
        w.Body = q.Body;
    });
    fixture f(r.AsHandler());
    auto ctx = Context::Background();

    for (int i = 0; i < 3; i++) {
        auto g = f.hc.Get(ctx, f.base + "/hello/a%2Fb", {{"x", "1"}});
        ASSERT_TRUE(g) << g.error().message();
        EXPECT_EQ(g->Status, 200);
        EXPECT_EQ(g->Body, "hello a/b from 127.0.0.1 q=x=1");
    }

    auto h = f.hc.Do(ctx, {.Method = "HEAD", .URL = f.base + "/hello/x"});
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->Status, 200);
    EXPECT_EQ(h->Get("Content-Length"), std::to_string(std::string("hello x from 127.0.0.1 q=").size()));
    EXPECT_EQ(h->Body, "");

    // Large enough for curl to ask for 100-continue first.
    std::string big(200000, 'x');
    auto p = f.hc.Post(ctx, f.base + "/echo", "application/json", big);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Status, 201);
    EXPECT_EQ(p->Body.size(), big.size());

    auto nf = f.hc.Get(ctx, f.base + "/nothing");
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->Status, 404);
    auto na = f.hc.Do(ctx, {.Method = "DELETE", .URL = f.base + "/hello/x"});
    ASSERT_TRUE(na);
    EXPECT_EQ(na->Status, 405);
    EXPECT_EQ(na->Get("Allow"), "GET, HEAD");
}

TEST(Server, RefusesOversizedAndMalformedRequests) {
    Options o;
    o.DefaultBodyLimit = 1000;
    o.Route = [](std::string_view, std::string_view path) {
        return httpserver::RouteOptions{.BodyLimit = path == "/big" ? size_t(5000) : size_t(0)};
    };
    o.MaxHeaderBytes = 4096;
    o.OnError = [](const Request& q, int status, std::string_view detail, Response& w) {
        w.Status = status;
        w.Body = q.Method + " " + q.Path + ": " + std::string(detail);
    };
    std::atomic<int> calls{0};
    fixture f([&](Request& q, Response& w) {
        calls++;
        w.Body = std::to_string(q.Body.size());
    }, o);
    auto ctx = Context::Background();

    struct tc {
        std::string path;
        size_t size;
        int status;
    };
    for (const auto& c : std::vector<tc>{{"/small", 1000, 200}, {"/small", 1001, 413}, {"/big", 5000, 200}, {"/big", 5001, 413}}) {
        std::string body(c.size, 'b');
        auto p = f.hc.Post(ctx, f.base + c.path, "application/json", body);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->Status, c.status) << c.path << " " << c.size;
        if (c.status == 413) {
            EXPECT_EQ(p->Body.rfind("POST " + c.path + ": request body", 0), 0u) << p->Body;
        }
    }
    EXPECT_EQ(calls.load(), 2);

    // A chunked body that grows past the limit is cut off too.
    {
        rawConn c(f.srv.Port());
        c.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk = "3e8\r\n" + std::string(1000, 'c') + "\r\n";
        c.Send(chunk);
        c.Send(chunk);
        c.Send("0\r\n\r\n");
        std::string got = c.ReadAll();
        EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    }
    struct raw {
        std::string send;
        std::string want;
    };
    for (const auto& c : std::vector<raw>{
             {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
             {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", "HTTP/1.1 431"},
             {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400"},
         }) {
        rawConn rc(f.srv.Port());
        rc.Send(c.send);
        std::string got = rc.ReadAll();
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got.substr(0, 80);
    }
    EXPECT_EQ(calls.load(), 2);
}

TEST(Server, DropsSlowHeadersAndIdleConnections) {
    Options o;
    o.ReadHeaderTimeout = 100 * kMillisecond;
    o.IdleTimeout = 100 * kMillisecond;
    fixture f([](Request&, Response& w) { w.Body = "ok"; }, o);
    {
        rawConn c(f.srv.Port());
        c.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
        EXPECT_EQ(c.ReadAll(), "");                // closed by the server
    }
    {
        rawConn c(f.srv.Port());
        c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got = c.ReadAll();  // answered, then closed once idle
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
        EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos);
    }
}

TEST(Server, BlockedHandlersDoNotStarveOthers) {
    Latch release;
    std::atomic<int> blocked{0};
    Router r;
    r.Handle("GET /slow", [&](Request&, Response& w) {
        blocked++;
        release.Wait();
        w.Body = "slow";
    });
    r.Handle("GET /fast", [](Request&, Response& w) { w.Body = "fast"; });
    r.Handle("GET /inline", [](Request&, Response& w) { w.Body = "inline"; }, {.Inline = true});
    Options o;
    o.MinHandlers = 1;
    o.Route = [&r](std::string_view m, std::string_view p) { return r.Route(m, p); };
    fixture f(r.AsHandler(), o);
    auto ctx = Context::Background();

    constexpr int kSlow = 40;
    std::vector<Thread> slow;
    for (int i = 0; i < kSlow; i++)
        slow.emplace_back("slow", [&] {
            httpclient::Client hc;
            auto g = hc.Get(ctx, f.base + "/slow");
            EXPECT_TRUE(g && g->Body == "slow");
        });
    while (blocked.load() < kSlow) Context::Background().SleepFor(kMillisecond);
    for (int i = 0; i < 5; i++) {
        auto g = f.hc.Get(ctx, f.base + "/fast");
        ASSERT_TRUE(g);
        EXPECT_EQ(g->Body, "fast");
        auto in = f.hc.Get(ctx, f.base + "/inline");
        ASSERT_TRUE(in);
        EXPECT_EQ(in->Body, "inline");
    }
    release.Set();
    for (auto& t : slow) t.Join();
}

TEST(Server, ClientGoneEndsTheRequestContext) {
    Latch started, ended;
    fixture f([&](Request& q, Response&) {
        started.Set();
        q.Ctx.Done().Wait();
        ended.Set();
    });
    rawConn c(f.srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    started.Wait();
    c.Close();
    EXPECT_TRUE(ended.WaitUntil(MonoAfter(10 * kSecond)));
}

TEST(Server, ShutdownFinishesRequestsInFlight) {
    Latch started, release;
    fixture f([&](Request& q, Response& w) {
        started.Set();
        Select({release, q.Ctx.Done()});
        w.Body = q.Ctx.Err() ? "cancelled" : "done";
    });
    std::string got;
    Thread client("client", [&] {
        httpclient::Client hc;
        auto g = hc.Get(Context::Background(), f.base + "/");
        if (g) got = g->Body;
    });
    started.Wait();
    Thread releaser("release", [&] {
        Context::Background().SleepFor(50 * kMillisecond);
        release.Set();
    });
    EXPECT_FALSE(f.srv.Shutdown(Context::Background()));
    client.Join();
    releaser.Join();
    EXPECT_EQ(got, "done");

    // No new connections once stopped.
    auto g = f.hc.Get(Context::Background(), f.base + "/");
    EXPECT_FALSE(g);
}

TEST(Server, ShutdownPastItsDeadlineCancelsHandlers) {
    Latch started;
    fixture f([&](Request& q, Response&) {
        started.Set();
        q.Ctx.Done().Wait();
    });
    Thread client("client", [&] {
        httpclient::Client hc;
        (void)hc.Get(Context::Background(), f.base + "/");
    });
    started.Wait();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(Is(f.srv.Shutdown(ctx), ErrCanceled));
    client.Join();
}

TEST(Addresses, SplitHostPortAndListen) {
    struct tc {
        std::string in, host, port;
        bool ok;
    };
    for (const auto& c : std::vector<tc>{{"127.0.0.1:80", "127.0.0.1", "80", true},
                                         {"[::1]:8443", "::1", "8443", true},
                                         {":8080", "", "8080", true},
                                         {"::1:80", "", "", false},
                                         {"localhost", "", "", false},
                                         {"[::1]", "", "", false},
                                         {"[::1", "", "", false}}) {
        auto r = SplitHostPort(c.in);
        EXPECT_EQ(r.ok(), c.ok) << c.in;
        if (r && c.ok) {
            EXPECT_EQ(r->first, c.host);
            EXPECT_EQ(r->second, c.port);
        }
    }
    Server s([](Request&, Response&) {});
    EXPECT_TRUE(s.Listen("127.0.0.1:99999"));
    EXPECT_TRUE(s.Listen("127.0.0.1:http"));
    Server v6([](Request& q, Response& w) { w.Body = q.RemoteAddr; });
    if (!v6.Listen("[::1]:0")) {
        v6.Start();
        EXPECT_EQ(v6.Addr().rfind("[::1]:", 0), 0u);
        httpclient::Client hc;
        auto g = hc.Get(Context::Background(), "http://" + v6.Addr() + "/");
        ASSERT_TRUE(g);
        EXPECT_EQ(g->Body.rfind("[::1]:", 0), 0u) << g->Body;
    }
}

TEST(Query, ParseAndUnescape) {
    auto q = ParseQuery("a=1&b=x+y%2Bz&&c&a=2");
    ASSERT_TRUE(q);
    std::vector<std::pair<std::string, std::string>> want{{"a", "1"}, {"b", "x y+z"}, {"c", ""}, {"a", "2"}};
    EXPECT_EQ(*q, want);
    EXPECT_FALSE(ParseQuery("a=%zz"));
    EXPECT_FALSE(ParseQuery("a=%4"));
    EXPECT_FALSE(ParseQuery("a=1;b=2"));
    EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
}

}  // namespace
}  // namespace orvo::httpserver
