#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/descriptors_test.h"
#include "base/eventually_test.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "httpserver/router.h"

namespace orvo::httpserver {
namespace {

using orvo::testing::Eventually;
using orvo::testing::SetOnExit;
using orvo::testing::ThreadsNamed;

// A raw TCP client for what libcurl will not send.
class rawConn {
public:
    // Port 0: a socket not yet connected.
    explicit rawConn(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (port) Connect(port);
    }
    void Connect(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    int fd() const { return fd_; }
    ~rawConn() { Close(); }
    void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Everything until the server closes the connection; closed says
    // whether it did (rather than the wait running out).
    std::string ReadAll(bool* closed = nullptr) {
        std::string out;
        char b[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
            if (n <= 0) return out;
            out.append(b, size_t(n));
        }
    }
    // Whether the connection is open with nothing to read.
    bool Open() {
        char b;
        ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The status of a raw answer, 0 when there is none.
int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

// The value of a header field of the first raw answer, "" when absent.
std::string fieldOf(const std::string& answer, const std::string& name) {
    std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// How many answers the bytes hold.
int answersIn(const std::string& bytes) {
    int n = 0;
    for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) n++;
    return n;
}

// n clients that each ask for url once and expect the body want.
std::vector<Thread> getting(int n, const std::string& url, const std::string& want) {
    std::vector<Thread> ths;
    for (int i = 0; i < n; i++)
        ths.emplace_back("client", [url, want] {
            httpclient::Client hc;
            auto g = hc.Get(Context::Background(), url);
            EXPECT_TRUE(g && g->Body == want) << url << ": " << (g ? g->Body : g.error().message());
        });
    return ths;
}

struct fixture {
    explicit fixture(Handler h, Options o = {}, std::string listen = "127.0.0.1:0") : srv(std::move(h), std::move(o)) {
        EXPECT_FALSE(srv.Listen(listen));
        srv.Start();
        base = "http://" + srv.Addr();
    }
    // One request on a connection of its own; the whole answer.
    std::string raw(std::string_view req) {
        rawConn c(srv.Port());
        c.Send(req);
        return c.ReadAll();
    }
    Server srv;
    std::string base;
    httpclient::Client hc;
};

TEST(Server, ServesRoutesWithKeepAliveAndHead) {
    Router r;
    r.Handle("GET /hello/{name}", [](Request& q, Response& w) {
        w.Header.Set("Content-Type", "text/plain");
        w.Body = "hello " + q.PathValue("name") + " from " + q.RemoteAddr.substr(0, q.RemoteAddr.find(':')) +
                 " q=" + q.RawQuery;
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

    // A HEAD answer carries no body, or the client would read the body as
    // the next answer on its connection.
    {
        std::string got = f.raw(
            "HEAD /hello/x HTTP/1.1\r\nHost: localhost\r\n\r\nGET /hello/y HTTP/1.1\r\nHost: localhost\r\n"
            "Connection: close\r\n\r\n");
        EXPECT_EQ(answersIn(got), 2) << got;
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4, 9), "HTTP/1.1 ") << got;
        EXPECT_NE(got.find("hello y from"), std::string::npos) << got;
    }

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
    fixture f(
        [&](Request& q, Response& w) {
            calls++;
            w.Body = std::to_string(q.Body.size());
        },
        o);
    auto ctx = Context::Background();

    struct tc {
        std::string path;
        size_t size;
        int status;
    };
    for (const auto& c :
         std::vector<tc>{{"/small", 1000, 200}, {"/small", 1001, 413}, {"/big", 5000, 200}, {"/big", 5001, 413}}) {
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
        c.Send("POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk = "3e8\r\n" + std::string(1000, 'c') + "\r\n";
        c.Send(chunk);
        c.Send(chunk);
        c.Send("0\r\n\r\n");
        std::string got = c.ReadAll();
        EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    }
    // A client that sends its whole oversized body before it reads gets
    // the refusal, not a reset in the middle of its send: more than the
    // socket buffers hold, so that the server must read it.
    {
        rawConn c(f.srv.Port());
        const std::string body(16 << 20, 'b');
        c.Send("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
        std::string got = c.ReadAll();
        EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 80);
    }
    struct raw {
        std::string send;
        std::string want;
    };
    for (const auto& c : std::vector<raw>{
             {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
             {"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", "HTTP/1.1 431"},
             {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400"},
         }) {
        rawConn rc(f.srv.Port());
        rc.Send(c.send);
        std::string got = rc.ReadAll();
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got.substr(0, 80);
    }
    EXPECT_EQ(calls.load(), 2);
}

// Framing that a proxy in front could read another way than the server is
// refused and the connection closed, so that no byte after the header is
// ever served as a request of its own (request smuggling). Each request
// carries, where a body would be, a request for /smuggled.
TEST(Server, FramingThatCouldBeReadTwoWaysIsRefusedAndClosed) {
    std::atomic<int> smuggled{0};
    Router r;
    r.Handle("POST /p", [](Request& q, Response& w) { w.Body = "got " + std::to_string(q.Body.size()); });
    r.Handle("GET /smuggled", [&](Request&, Response& w) {
        smuggled++;
        w.Body = "smuggled";
    });
    r.Handle("POST /headers", [](Request& q, Response& w) { w.Body = q.Header.Get("X-Trailer") + "|" + q.Body; });
    fixture f(r.AsHandler());

    const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string chunkedInner = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
    auto post = [](std::string fields) { return "POST /p HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n"; };
    struct tc {
        std::string name, send;
        int status;
    };
    const std::vector<tc> cases = {
        {"unknown coding", post("Transfer-Encoding: xchunked\r\n") + inner, 400},
        {"identity", post("Transfer-Encoding: identity\r\n") + inner, 400},
        {"gzip alone", post("Transfer-Encoding: gzip\r\n") + inner, 400},
        {"empty coding", post("Transfer-Encoding: \r\n") + inner, 400},
        {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n") + chunkedInner, 400},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + chunkedInner, 400},
        {"chunked then a field of gzip", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + inner, 400},
        {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n") + chunkedInner, 501},
        {"a field of gzip, then chunked",
         post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunkedInner, 501},
        {"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n") + chunkedInner, 400},
        {"chunked and Content-Length",
         post("Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunkedInner.size()) + "\r\n") +
             chunkedInner,
         400},
        {"Content-Length and chunked",
         post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "abc" + chunkedInner, 400},
        {"gzip and Content-Length", post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n") + "abc" + inner, 400},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /p HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunkedInner,
         400},
        {"differing lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd" + inner, 400},
        {"differing lengths in one field", post("Content-Length: 3, 4\r\n") + "abcd" + inner, 400},
        {"signed length", post("Content-Length: +3\r\n") + "abc" + inner, 400},
        {"chunk size past 64 bits", post("Transfer-Encoding: chunked\r\n") + "10000000000000000\r\n" + inner, 400},
        {"negative chunk size", post("Transfer-Encoding: chunked\r\n") + "-2c\r\n" + inner, 400},
        {"missing chunk size", post("Transfer-Encoding: chunked\r\n") + "\r\n" + inner, 400},
        {"chunk size not hex", post("Transfer-Encoding: chunked\r\n") + "zz\r\n" + inner, 400},
        {"chunk data longer than its size", post("Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n0\r\n\r\n" + inner,
         400},
        {"endless chunk extension", post("Transfer-Encoding: chunked\r\n") + "1;x=" + std::string(100 << 10, 'e'), 400},
        {"HTTP/1.1 without Host", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + inner, 400},
        {"folded field", post("Content-Length: 0\r\nX-A: a\r\n b\r\n") + inner, 400},
        {"folded by a tab", post("Content-Length: 0\r\nX-A: a\r\n\tContent-Length: 99\r\n") + inner, 400},
        {"blank before the first field", "POST /p HTTP/1.1\r\n Host: localhost\r\nContent-Length: 0\r\n\r\n" + inner,
         400},
    };
    for (const auto& c : cases) {
        rawConn conn(f.srv.Port());
        conn.Send(c.send);
        std::string got = conn.ReadAll();  // until the server closes
        EXPECT_EQ(statusOf(got), c.status) << c.name << ": " << got.substr(0, 200);
        EXPECT_EQ(answersIn(got), 1) << c.name << ": " << got;
        EXPECT_EQ(fieldOf(got, "Connection"), "close") << c.name;
    }
    EXPECT_EQ(smuggled.load(), 0);

    // What is well framed is served, and a keep-alive connection goes on.
    {
        rawConn conn(f.srv.Port());
        conn.Send(post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" + inner);
        conn.Send("POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\nxy");
        std::string got = conn.ReadAll();
        EXPECT_EQ(answersIn(got), 3) << got;
        EXPECT_NE(got.find("got 3"), std::string::npos) << got;
        EXPECT_NE(got.find("got 2"), std::string::npos) << got;
    }
    EXPECT_EQ(smuggled.load(), 1);
    // A trailer field never joins the header.
    {
        std::string got = f.raw(
            "POST /headers HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "2\r\nhi\r\n0\r\nX-Trailer: late\r\n\r\n");
        EXPECT_EQ(statusOf(got), 200) << got;
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "|hi");
    }
}

// What a POST /p of length bytes begins with.
std::string postHead(size_t length, std::string_view fields = "") {
    return "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(fields) + "\r\n";
}

// A POST /p on a connection of its own, sent whole; the whole answer.
std::string postWhole(uint16_t port, size_t length) {
    rawConn c(port);
    c.Send(postHead(length, "Connection: close\r\n") + std::string(length, 'b'));
    return c.ReadAll();
}

// A server whose handler holds each request whose body begins with 'h'
// until released, and answers the size of every body; served counts the
// bodies, waited is what the last one waited from its arrival.
struct holdingServer {
    explicit holdingServer(Options o, RouteOptions ro = {})
        : f([this](Request& q, Response& w) { serve(q, w); }, withRoute(std::move(o), ro)), port(f.srv.Port()) {}
    ~holdingServer() { release.Set(); }

    // A request of n bytes, in its handler until release.
    std::unique_ptr<rawConn> Held(size_t n) {
        auto c = std::make_unique<rawConn>(port);
        c->Send(postHead(n, "Connection: close\r\n") + "h" + std::string(n - 1, 'h'));
        held.Wait();
        return c;
    }

    Latch held, release;
    std::atomic<int> served{0};
    std::atomic<int64_t> waited{-1};
    fixture f;
    const uint16_t port;

private:
    static Options withRoute(Options o, RouteOptions ro) {
        o.Route = [ro](std::string_view, std::string_view) { return ro; };
        return o;
    }
    void serve(Request& q, Response& w) {
        waited = MonoNow() - q.Arrival;
        if (!q.Body.empty() && q.Body.front() == 'h') {
            held.Set();
            release.Wait();
        }
        if (q.Method == "POST") served++;
        w.Body = "got " + std::to_string(q.Body.size());
    }
};

// Request bodies share one budget of the bytes held: a body that finds no
// room for what it sends waits, unread, and is refused when none comes in
// time; a body that does not arrive in time is answered 408. Neither holds
// its room afterwards.
TEST(Server, BodiesShareOneBudgetAndADeadline) {
    holdingServer h({.BodyTimeout = 2 * kSecond, .BodyBudget = 10000, .BodyShare = 100, .BodyWait = 200 * kMillisecond});
    auto& f = h.f;
    const uint16_t port = h.port;

    // A request in its handler holds its body: 8,000 of the 10,000.
    auto holder = h.Held(8100);
    // A body that does not fit beside it waits, and is refused in time.
    {
        std::string got = postWhole(port, 5000);
        EXPECT_EQ(statusOf(got), 503) << got.substr(0, 200);
        EXPECT_EQ(fieldOf(got, "Retry-After"), "5");
        EXPECT_EQ(answersIn(got), 1);
    }
    // A body within its share, and a request without one, need no room.
    EXPECT_NE(postWhole(port, 100).find("got 100"), std::string::npos);
    EXPECT_EQ(statusOf(f.raw("GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")), 200);
    h.release.Set();
    EXPECT_NE(holder->ReadAll().find("got 8100"), std::string::npos);

    // A body that stalls is answered at its deadline and its connection
    // closed; its 100 Continue came at once, before any room was taken.
    {
        rawConn stalled(port);
        stalled.Send(postHead(8000, "Expect: 100-continue\r\n"));
        const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::string cont(kContinue.size(), '\0');
        ASSERT_EQ(::recv(stalled.fd(), cont.data(), cont.size(), MSG_WAITALL), ssize_t(cont.size()));
        ASSERT_EQ(cont, kContinue);
        stalled.Send(std::string(7999, 's'));
        std::string got = stalled.ReadAll();
        EXPECT_EQ(statusOf(got), 408) << got.substr(0, 200);
        EXPECT_NE(got.find("request body not received within 2s"), std::string::npos) << got;
        EXPECT_EQ(answersIn(got), 1);
    }
    EXPECT_EQ(h.served.load(), 2);

    // The room is back: the whole budget in one body, and a body larger than
    // the budget, which is let in alone; a chunked one.
    for (size_t n : {size_t(10000), size_t(20000)}) {
        rawConn c(port);
        c.Send(postHead(n) + std::string(n, 'b'));
        c.Send("GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        std::string both = c.ReadAll();
        EXPECT_NE(both.find("got " + std::to_string(n)), std::string::npos) << both.substr(0, 200);
        EXPECT_EQ(answersIn(both), 2);
    }
    {
        rawConn c(port);
        c.Send(
            "POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n");
        EXPECT_NE(c.ReadAll().find("got 5"), std::string::npos);
    }
    // Connections that went away mid-body, waiting or reading, gave their
    // room back too.
    for (int i = 0; i < 3; i++) {
        rawConn a(port), b(port);
        a.Send(postHead(6000) + std::string(5000, 'x'));
        b.Send(postHead(6000) + std::string(5000, 'y'));
    }
    EXPECT_TRUE(Eventually([&] { return postWhole(port, 9000).find("got 9000") != std::string::npos; }));
    EXPECT_EQ(h.served.load(), 6);
}

// Room is held for the bytes of a body that have arrived, not for what it
// declares, and the first bytes of every body are its own: bodies that
// declare much and send little leave room for bodies larger than a share,
// and bodies that send much and stall, or many that stall within their
// shares, leave every small body room.
TEST(Server, NoClientsSlowBodiesDenyTheOthers) {
    holdingServer h({.BodyBudget = 20000, .BodyShare = 1000, .BodyWait = 300 * kMillisecond});
    const uint16_t port = h.port;

    struct tc {
        std::string name;
        int conns;
        size_t declared, sent;
        std::vector<size_t> honest;  // the bodies that must be served beside them
    };
    const std::vector<tc> cases = {
        {"declared long, ten bytes sent", 20, 100000, 10, {500, 5000}},
        {"trickled, a byte each", 40, 1000000, 1, {500, 5000}},
        // 8,000 each beyond its share: the budget full of bytes held.
        {"sent much, then stalled", 3, 50000, 9000, {500, 500}},
        // 36,000 bytes held in all, none of them beyond a share.
        {"stalled within their shares", 40, 1000000, 900, {500, 5000}},
    };
    int want = 0;
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<rawConn>> slow;
        for (int i = 0; i < c.conns; i++) {
            slow.push_back(std::make_unique<rawConn>(port));
            slow.back()->Send(postHead(c.declared) + std::string(c.sent, 's'));
        }
        for (size_t n : c.honest) {
            std::string got = postWhole(port, n);
            EXPECT_NE(got.find("got " + std::to_string(n)), std::string::npos)
                << c.name << ", " << n << " bytes: " << got.substr(0, 200);
            want++;
        }
    }
    EXPECT_EQ(h.served.load(), want);
}

// Headers held open take room as bodies do, beyond each one's share: a
// client sending headers of almost 1 MiB on many connections held that
// much each (800 of them took serve from 35 to 832 MB). A header that finds
// no room waits, unread, and is refused in time; the requests of everyone
// else, small or beside a header within the room left, are served; a
// header that waits is read once another gives its room back.
TEST(Server, HeadersHeldOpenShareTheBudget) {
    holdingServer h({.BodyBudget = 20000, .BodyShare = 1000, .BodyWait = kSecond});
    const uint16_t port = h.port;
    // All but the end of a GET whose header is about n bytes.
    auto header = [](size_t n) {
        std::string s = "GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        for (int i = 0; s.size() < n; i++) s += fmt::format("X-Pad-{}: {}\r\n", i, std::string(90, 'p'));
        return s;
    };
    // Three of 9,000 bytes: 8,000 each beyond its share, room for two.
    std::vector<std::unique_ptr<rawConn>> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(std::make_unique<rawConn>(port));
        held.back()->Send(header(9000));
    }
    auto answered = [&] { return std::count_if(held.begin(), held.end(), [](auto& c) { return !c->Open(); }); };
    ASSERT_TRUE(Eventually([&] { return answered() >= 1; }, 5 * kSecond));
    (void)Context::Background().SleepFor(200 * kMillisecond);
    ASSERT_EQ(answered(), 1);
    for (auto& c : held) {
        if (c->Open()) continue;
        std::string got = c->ReadAll();
        EXPECT_EQ(statusOf(got), 503) << got.substr(0, 200);
        EXPECT_NE(got.find("too many request headers in flight"), std::string::npos) << got;
        c.reset();
    }
    std::erase(held, nullptr);
    // Everyone else meanwhile: a small request, a header of 3,000 bytes in
    // the room left, a body.
    EXPECT_EQ(statusOf(h.f.raw("GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")), 200);
    EXPECT_EQ(statusOf(h.f.raw(header(3000) + "\r\n")), 200);
    EXPECT_NE(postWhole(port, 3000).find("got 3000"), std::string::npos);
    // One of the two goes: a header waiting for room is read then.
    rawConn waiting(port);
    waiting.Send(header(9000));
    (void)Context::Background().SleepFor(200 * kMillisecond);
    held.front().reset();
    waiting.Send("\r\n");
    std::string got = waiting.ReadAll();
    EXPECT_EQ(statusOf(got), 200) << got.substr(0, 200);

    // A header that waits for room past its own deadline is refused then,
    // long before its wait for room would end; beside two bodies that hold
    // the room, which have deadlines of their own.
    holdingServer late(
        {.ReadHeaderTimeout = 500 * kMillisecond, .BodyBudget = 20000, .BodyShare = 1000, .BodyWait = 30 * kSecond});
    std::vector<std::unique_ptr<rawConn>> bodies;
    for (int i = 0; i < 2; i++) {
        bodies.push_back(std::make_unique<rawConn>(late.port));
        bodies.back()->Send(postHead(9001) + std::string(9000, 'b'));
    }
    (void)Context::Background().SleepFor(200 * kMillisecond);
    rawConn past(late.port);
    past.Send(header(9000));
    got = past.ReadAll();
    EXPECT_EQ(statusOf(got), 503) << got.substr(0, 200);
    EXPECT_NE(got.find("too many request headers in flight"), std::string::npos) << got;
}

// The wait for a handler begins when the request is whole: neither the
// time its body takes to arrive nor a wait for room counts against it.
TEST(Server, TheHandlerWaitBeginsWhenTheRequestIsWhole) {
    holdingServer h({.BodyBudget = 10000, .BodyShare = 100}, {.QueueLimit = 300 * kMillisecond});
    const uint16_t port = h.port;

    // A body trickled over 800 ms.
    {
        rawConn c(port);
        c.Send(postHead(20, "Connection: close\r\n"));
        for (int i = 0; i < 20; i++) {
            (void)Context::Background().SleepFor(40 * kMillisecond);
            c.Send("t");
        }
        std::string got = c.ReadAll();
        EXPECT_NE(got.find("got 20"), std::string::npos) << got.substr(0, 200);
        EXPECT_GE(h.waited.load(), 0);
        EXPECT_LT(h.waited.load(), (300 * kMillisecond).count());
    }
    // A body that waits 600 ms for room.
    {
        auto holder = h.Held(9100);
        rawConn c(port);
        c.Send(postHead(5000, "Connection: close\r\n") + std::string(5000, 'w'));
        (void)Context::Background().SleepFor(600 * kMillisecond);
        h.release.Set();
        EXPECT_NE(holder->ReadAll().find("got 9100"), std::string::npos);
        std::string got = c.ReadAll();
        EXPECT_NE(got.find("got 5000"), std::string::npos) << got.substr(0, 200);
    }
}

// A body's deadline counts from the end of its own header: not from its
// connection's start, not from its last byte, not from when it found room.
TEST(Server, TheBodyDeadlineCountsFromItsHeader) {
    holdingServer h({.BodyTimeout = kSecond, .BodyBudget = 10000, .BodyShare = 100, .BodyWait = 30 * kSecond});
    const uint16_t port = h.port;
    auto trickle = [](rawConn& c, int bytes, Duration gap) {
        for (int i = 0; i < bytes; i++) {
            (void)Context::Background().SleepFor(gap);
            c.Send("t");
        }
    };

    // The second request of a connection that has been open 1.3 s.
    {
        rawConn c(port);
        c.Send(postHead(1) + "a");
        char b[256];
        ASSERT_GT(::recv(c.fd(), b, sizeof b, 0), 0);
        (void)Context::Background().SleepFor(700 * kMillisecond);
        c.Send(postHead(10, "Connection: close\r\n"));
        trickle(c, 10, 60 * kMillisecond);
        std::string got = c.ReadAll();
        EXPECT_NE(got.find("got 10"), std::string::npos) << got.substr(0, 200);
    }
    // A header that took 800 ms to come, then a body over 400 ms.
    {
        rawConn c(port);
        const std::string head = postHead(10, "Connection: close\r\n");
        c.Send(head.substr(0, 10));
        (void)Context::Background().SleepFor(400 * kMillisecond);
        c.Send(head.substr(10, 20));
        (void)Context::Background().SleepFor(400 * kMillisecond);
        c.Send(head.substr(30));
        trickle(c, 10, 40 * kMillisecond);
        std::string got = c.ReadAll();
        EXPECT_NE(got.find("got 10"), std::string::npos) << got.substr(0, 200);
    }
    // A body that keeps coming, a byte each 50 ms, is cut at its deadline.
    {
        rawConn c(port);
        c.Send(postHead(100));
        std::atomic<int> sent{0};
        Thread sender("trickle", [&] {
            for (; sent < 100; sent++) {
                (void)Context::Background().SleepFor(50 * kMillisecond);
                if (::send(c.fd(), "t", 1, MSG_NOSIGNAL) != 1) return;
            }
        });
        std::string got = c.ReadAll();
        int when = sent.load();
        sender.Join();
        EXPECT_EQ(statusOf(got), 408) << got.substr(0, 200);
        EXPECT_LT(when, 60) << "answered only once the body was nearly whole";
    }
    // A body that waits for room past its deadline is refused then, long
    // before its wait for room would end.
    {
        auto holder = h.Held(9100);
        rawConn c(port);
        c.Send(postHead(5000) + std::string(5000, 'w'));
        std::string got = c.ReadAll();
        EXPECT_EQ(statusOf(got), 503) << got.substr(0, 200);
        h.release.Set();
        EXPECT_NE(holder->ReadAll().find("got 9100"), std::string::npos);
    }
    // A body that found room after 1 s of its 2 s, and whose rest then
    // takes 1.5 s, is cut at 2 s from its header: a wait for room earns
    // no time of its own.
    {
        holdingServer late(
            {.BodyTimeout = 2 * kSecond, .BodyBudget = 10000, .BodyShare = 100, .BodyWait = 30 * kSecond});
        auto holder = late.Held(9100);
        rawConn c(late.port);
        c.Send(postHead(5030) + std::string(5000, 'w'));
        (void)Context::Background().SleepFor(kSecond);
        late.release.Set();
        EXPECT_NE(holder->ReadAll().find("got 9100"), std::string::npos);
        // Sent whatever comes back: the answer may come first.
        for (int i = 0; i < 30; i++) {
            (void)Context::Background().SleepFor(50 * kMillisecond);
            (void)::send(c.fd(), "t", 1, MSG_NOSIGNAL);
        }
        std::string got = c.ReadAll();
        EXPECT_EQ(statusOf(got), 408) << got.substr(0, 200);
    }
}

// A body that waits for room is read once room comes: the room of a body
// is held until its request has been answered.
TEST(Server, ABodyWaitingForRoomIsReadWhenRoomComes) {
    Latch firstIn, release;
    Mutex mu;
    std::vector<std::string> order;
    Router r;
    r.Handle("POST /p", [&](Request& q, Response& w) {
        if (q.Body.front() == 'a') {
            firstIn.Set();
            release.Wait();
        }
        MutexLock l(&mu);
        order.push_back(q.Body.substr(0, 1));
        w.Body = "got " + std::to_string(q.Body.size());
    });
    Options o;
    o.BodyBudget = 10000;
    o.BodyShare = 100;
    o.BodyWait = 60 * kSecond;
    fixture f(r.AsHandler(), o);
    auto post = [](size_t length, char fill) {
        return "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n" + std::string(length, fill);
    };
    rawConn a(f.srv.Port());
    a.Send(post(8000, 'a'));
    firstIn.Wait();
    rawConn b(f.srv.Port());
    b.Send(post(5000, 'b'));
    release.Set();
    EXPECT_NE(a.ReadAll().find("got 8000"), std::string::npos);
    EXPECT_NE(b.ReadAll().find("got 5000"), std::string::npos);
    MutexLock l(&mu);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

// A request that waits for a handler thread past its limit is answered
// 503 at once and never served: on the main threads its route's limit, on
// the separate threads theirs where the route sets none. The two kinds of
// route do not wait behind each other's handlers at all.
TEST(Server, RequestsPastTheirQueueLimitAre503AndSeparateRoutesRunApart) {
    struct tc {
        std::string name;
        Options o;
        RouteOptions held, other;
        int threads;
    };
    const std::vector<tc> cases = {
        {"main", {.MaxHandlers = 2}, {.QueueLimit = 300 * kMillisecond}, {.Separate = true}, 2},
        {"separate", {.SeparateHandlers = 1, .SeparateQueueLimit = 300 * kMillisecond}, {.Separate = true}, {}, 1},
    };
    for (const auto& c : cases) {
        Latch release;
        SetOnExit releaseAtEnd(release);
        std::atomic<int> running{0};
        Router r;
        r.Handle(
            "GET /held",
            [&](Request&, Response& w) {
                running++;
                release.Wait();
                w.Body = "late";
            },
            c.held);
        r.Handle(
            "GET /other", [](Request&, Response& w) { w.Body = "other"; }, c.other);
        Options o = c.o;
        o.Route = [&r](std::string_view m, std::string_view p) { return r.Route(m, p); };
        fixture f(r.AsHandler(), o);

        std::vector<Thread> held = getting(c.threads, f.base + "/held", "late");
        ASSERT_TRUE(Eventually([&] { return running.load() == c.threads; })) << c.name;
        rawConn conn(f.srv.Port());
        conn.Send("GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n");
        char b[4096];
        ssize_t n = ::recv(conn.fd(), b, sizeof b, 0);
        std::string got(b, size_t(std::max<ssize_t>(n, 0)));
        EXPECT_EQ(statusOf(got), 503) << c.name << ": " << got;
        EXPECT_EQ(fieldOf(got, "Retry-After"), "5") << c.name;
        EXPECT_NE(got.find("no handler free within 300ms"), std::string::npos) << c.name << ": " << got;
        // The connection goes on, and the other threads answer while these
        // are held.
        conn.Send("GET /other HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_NE(conn.ReadAll().find("\r\n\r\nother"), std::string::npos) << c.name;
        release.Set();
        for (auto& t : held) t.Join();
        EXPECT_EQ(running.load(), c.threads) << c.name << ": the refused request was never served";
    }
}

TEST(Server, RefusesOversizedFieldsAndTargetsBeforeStoringThem) {
    Router r;
    r.Handle("GET /ok", [](Request& q, Response& w) { w.Body = "ok " + std::to_string(q.Target.size()); });
    auto logs = std::make_shared<CaptureHandler>();
    fixture f(r.AsHandler(), {.Log = Logger(logs)});

    const std::string head = "GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    std::string many;
    for (size_t i = 0; i < kMaxFields; i++) many += "X-" + std::to_string(i) + ": v\r\n";
    struct tc {
        std::string name, req;
        int status;
    };
    const std::vector<tc> cases = {
        // 65,534 bytes and more do not fit the HTTP library's 16-bit sizes.
        {"name of 64 KiB", head + std::string(65534, 'n') + ": v\r\n\r\n", 431},
        {"value of 64 KiB", head + "X-Big: " + std::string(65534, 'v') + "\r\n\r\n", 431},
        {"field at the limit", head + "X-Big: " + std::string(kMaxFieldBytes - 5, 'v') + "\r\n\r\n", 200},
        {"field past the limit", head + "X-Big: " + std::string(kMaxFieldBytes - 4, 'v') + "\r\n\r\n", 431},
        {"too many fields", head + many + "\r\n", 431},
        // Cleaned by a redirect, this path would not fit its Location.
        {"redirected path", "GET /metrics/" + std::string(70000, 'a') + "/./ HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
        {"target past the limit",
         "GET /ok?" + std::string(kMaxTargetBytes - 3, 'q') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
        {"target at the limit",
         "GET /ok?" + std::string(kMaxTargetBytes - 4, 'q') +
             " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         200},
    };
    for (const auto& c : cases) {
        std::string got = f.raw(c.req);
        EXPECT_EQ(statusOf(got), c.status) << c.name << ": " << got.substr(0, 200);
    }
    auto g = f.hc.Get(Context::Background(), f.base + "/ok");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->Body, "ok 3");
    EXPECT_TRUE(logs->Records().empty());
}

TEST(Server, ExceptionsBecomeA500AndTheServerStaysUp) {
    Router r;
    r.Handle("GET /ok", [](Request&, Response& w) { w.Body = "ok"; });
    r.Handle("GET /throws", [](Request&, Response&) { throw std::length_error("field value too large"); });
    r.Handle("GET /throws-inline", [](Request&, Response&) { throw std::runtime_error("inline"); }, {.Inline = true});
    r.Handle("GET /throws-other", [](Request&, Response&) { throw 42; }, {.Reserved = true});
    r.Handle("GET /huge-header", [](Request&, Response& w) { w.Header.Set("X-Huge", std::string(70000, 'h')); });
    auto logs = std::make_shared<CaptureHandler>();
    Options o{.Log = Logger(logs)};
    o.Route = [&r](std::string_view m, std::string_view p) { return r.Route(m, p); };
    fixture f(r.AsHandler(), o);
    auto ctx = Context::Background();

    const std::vector<std::string> paths = {"/throws", "/throws-inline", "/throws-other", "/huge-header"};
    for (const auto& p : paths) {
        auto g = f.hc.Get(ctx, f.base + p);
        ASSERT_TRUE(g) << p << ": " << g.error().message();
        EXPECT_EQ(g->Status, 500) << p;
        EXPECT_EQ(g->Get("X-Huge"), "") << p;
        auto ok = f.hc.Get(ctx, f.base + "/ok");
        ASSERT_TRUE(ok) << "after " << p << ": " << ok.error().message();
        EXPECT_EQ(ok->Body, "ok");
    }
    auto recs = logs->Records();
    ASSERT_EQ(recs.size(), paths.size());
    EXPECT_EQ(recs[0].msg.rfind("http: panic serving 127.0.0.1:", 0), 0u) << recs[0].msg;
    EXPECT_NE(recs[0].msg.find(": field value too large"), std::string::npos) << recs[0].msg;
    EXPECT_NE(recs[2].msg.find(": unknown exception"), std::string::npos) << recs[2].msg;
}

TEST(Server, AnswersOnlyForItsOwnTargetsAndLoopbackHosts) {
    fixture f([](Request& q, Response& w) { w.Body = q.Path + " " + q.RawQuery + " " + q.Header.Get("Host"); });
    auto req = [](std::string line, std::string host) {
        return line + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "Connection: close\r\n\r\n";
    };
    struct tc {
        std::string send;
        int status;
        std::string body;  // checked when not empty
    };
    const std::vector<tc> cases = {
        {req("GET /p?q=1", "localhost"), 200, "/p q=1 localhost"},
        // The absolute form is routed by its path; its host is the request's.
        {req("GET http://localhost:8443/api/v1/meta?x=1", "ignored"), 200, "/api/v1/meta x=1 localhost:8443"},
        {req("GET HTTPS://127.0.0.1", "localhost"), 200, "/  127.0.0.1"},
        {req("GET http://127.0.0.1?a", "localhost"), 200, "/ a 127.0.0.1"},
        {req("GET http://evil.example/api/v1/meta", "localhost"), 421, ""},
        {req("GET http:///x", "localhost"), 400, ""},
        {req("GET *", "localhost"), 400, ""},
        {req("OPTIONS *", "localhost"), 400, ""},
        {req("CONNECT localhost:80", "localhost"), 400, ""},
        {req("GET /", "evil.example"), 421, ""},
        {req("GET /", "evil.example:8443"), 421, ""},
        {req("GET /", "127.0.0.1.evil.example"), 421, ""},
        {req("GET /", "localhost.evil.example"), 421, ""},
        {req("GET /", "0.0.0.0"), 421, ""},
        {req("GET /", "10.0.0.1:8443"), 421, ""},
        {req("GET /", "[::2]:80"), 421, ""},
        {req("GET /", "[::1"), 421, ""},
        {req("GET /", "LocalHost."), 200, ""},
        {req("GET /", "ui.localhost:5173"), 200, ""},
        {req("GET /", "127.0.0.1:8443"), 200, ""},
        {req("GET /", "127.8.9.10"), 200, ""},
        {req("GET /", "[::1]:8443"), 200, ""},
        {req("GET /", "[::ffff:127.0.0.1]"), 200, ""},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400, ""},
        {"GET / HTTP/1.0\r\n\r\n", 200, ""},
    };
    for (const auto& c : cases) {
        std::string got = f.raw(c.send);
        EXPECT_EQ(statusOf(got), c.status) << c.send << got.substr(0, 200);
        if (!c.body.empty()) {
            EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body) << c.send;
        }
    }

    // Bound to every address, the server is meant to be reached by any name.
    fixture all([](Request&, Response& w) { w.Body = "ok"; }, {}, ":0");
    EXPECT_EQ(statusOf(all.raw(req("GET /", "monitor.example"))), 200);
}

TEST(Server, HandlerThreadsHaveACeilingAndEndWhenIdle) {
    Latch release;
    std::atomic<int> running{0};
    Options o;
    o.MinHandlers = 1;
    o.MaxHandlers = 3;
    o.HandlerIdle = 20 * kMillisecond;
    fixture f(
        [&](Request&, Response& w) {
            running++;
            release.Wait();
            w.Body = "done";
        },
        o);
    ASSERT_TRUE(Eventually([] { return ThreadsNamed("http-handler") == 1; }));

    constexpr int kRequests = 8;
    std::atomic<int> done{0};
    std::vector<Thread> clients;
    for (int i = 0; i < kRequests; i++)
        clients.emplace_back("client", [&] {
            httpclient::Client hc;
            auto g = hc.Get(Context::Background(), f.base + "/");
            if (g && g->Body == "done") done++;
        });
    ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
    EXPECT_EQ(ThreadsNamed("http-handler"), 3);
    release.Set();
    for (auto& c : clients) c.Join();
    EXPECT_EQ(done.load(), kRequests);
    EXPECT_TRUE(Eventually([] { return ThreadsNamed("http-handler") == 1; })) << ThreadsNamed("http-handler");
}

TEST(Server, ReservedRoutesAnswerWhileEveryHandlerWaits) {
    Latch release;
    std::atomic<int> running{0};
    Router r;
    r.Handle("GET /inventory", [&](Request&, Response& w) {
        running++;
        release.Wait();
        w.Body = "late";
    });
    r.Handle("GET /openapi.json", [](Request&, Response& w) { w.Body = "{}"; }, {.Reserved = true});
    Options o;
    o.MaxHandlers = 2;
    o.Route = [&r](std::string_view m, std::string_view p) { return r.Route(m, p); };
    fixture f(r.AsHandler(), o);

    std::vector<Thread> waiting = getting(6, f.base + "/inventory", "late");
    ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
    httpclient::Client hc({.Timeout = 30 * kSecond});
    for (int i = 0; i < 3; i++) {
        auto doc = hc.Get(Context::Background(), f.base + "/openapi.json");
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->Body, "{}");
        // What no route serves is the router's own answer, from memory too.
        auto nf = hc.Get(Context::Background(), f.base + "/nothing");
        ASSERT_TRUE(nf) << nf.error().message();
        EXPECT_EQ(nf->Status, 404);
    }
    release.Set();
    for (auto& t : waiting) t.Join();
}

TEST(Server, ConnectionsBeyondTheLimitCloseTheIdlestOrAreRefused) {
    Latch release;
    std::atomic<int> running{0};
    Router r;
    r.Handle("GET /ok", [](Request&, Response& w) { w.Body = "ok"; });
    r.Handle("GET /wait", [&](Request&, Response& w) {
        running++;
        release.Wait();
        w.Body = "waited";
    });
    Options o;
    o.MaxConns = 3;
    fixture f(r.AsHandler(), o);

    // Three idle connections, the first the idlest; a fourth closes it.
    std::vector<std::unique_ptr<rawConn>> idle;
    for (int i = 0; i < 3; i++) {
        idle.push_back(std::make_unique<rawConn>(f.srv.Port()));
        idle.back()->Send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
        char b[256];
        ASSERT_GT(::recv(idle.back()->fd(), b, sizeof b, 0), 0);
    }
    EXPECT_EQ(statusOf(f.raw("GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")), 200);
    EXPECT_EQ(idle[0]->ReadAll(), "");  // closed by the server
    idle.clear();

    // A refused request's connection, still open while the server drops
    // what it sends, makes room for a new one as an idle one does.
    {
        Options one = o;
        one.MaxConns = 1;
        fixture lone(r.AsHandler(), one);
        rawConn refused(lone.srv.Port());
        refused.Send("GARBAGE\r\n\r\n");
        EXPECT_EQ(statusOf(refused.ReadAll()), 400);  // up to the half-close
        EXPECT_EQ(statusOf(lone.raw("GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")), 200);
    }

    // With every connection busy, one more is refused at once. On a server
    // of its own: the connections closed above may still count here for a
    // moment, and a busy one not yet read would be closed as the idlest.
    fixture g(r.AsHandler(), o);
    std::vector<Thread> busy = getting(3, g.base + "/wait", "waited");
    SetOnExit releaseAtEnd(release);
    ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
    std::string refused = g.raw("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(statusOf(refused), 503) << refused;
    release.Set();
    for (auto& t : busy) t.Join();
    // Room again once the answered connections wait idle or have gone.
    EXPECT_TRUE(Eventually(
        [&] { return statusOf(g.raw("GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) == 200; }));
}

// At the limit, a new connection ends the one that holds its place for
// the least: an idle keep-alive one first, then the one that has been
// sending its header longest (a new one that has sent nothing yet counts
// from its opening), then the one that has been sending its body longest
// (answered 503). Each case on a server of its own.
TEST(Server, AtTheLimitANewConnectionEndsTheSlowestSender) {
    enum kind { idle, silent, header, body };
    struct tc {
        std::string name;
        std::vector<kind> open;  // in this order
        size_t ended;            // the one the newcomer ends
    };
    const std::vector<tc> cases = {
        {"the oldest header", {header, header, header}, 0},
        {"an idle one before a header", {header, idle, header}, 1},
        {"a silent one counts from its opening", {header, silent, header}, 0},
        {"an idle one before a silent one", {silent, idle, silent}, 1},
        {"a header before a body", {body, header, body}, 1},
        {"the oldest body", {body, body, body}, 0},
    };
    for (const auto& c : cases) {
        std::atomic<int> routed{0};
        Router r;
        r.Handle("GET /ok", [](Request&, Response& w) { w.Body = "ok"; });
        r.Handle("POST /p", [](Request&, Response& w) { w.Body = "p"; });
        Options o;
        o.MaxConns = 3;
        o.IOThreads = 1;
        o.Route = [&](std::string_view m, std::string_view p) {
            routed++;
            return r.Route(m, p);
        };
        fixture f(r.AsHandler(), o);
        std::vector<std::unique_ptr<rawConn>> conns;
        for (kind k : c.open) {
            conns.push_back(std::make_unique<rawConn>(f.srv.Port()));
            rawConn& cn = *conns.back();
            if (k == idle) {
                cn.Send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
                char b[256];
                ASSERT_GT(::recv(cn.fd(), b, sizeof b, 0), 0);
            } else if (k == silent) {  // sends nothing
            } else if (k == header) {
                cn.Send("GET /ok HTTP/1.1\r\nHost: localhost\r\n");
            } else {
                int before = routed.load();
                cn.Send(postHead(100) + "abc");
                ASSERT_TRUE(Eventually([&] { return routed.load() > before; }));
            }
            // For the server to take them in this order.
            (void)Context::Background().SleepFor(30 * kMillisecond);
        }
        std::string got = f.raw("GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(got), 200) << c.name << ": " << got;
        bool closed = false;
        std::string last = conns[c.ended]->ReadAll(&closed);
        EXPECT_TRUE(closed) << c.name;
        if (c.open[c.ended] == body) {
            EXPECT_EQ(statusOf(last), 503) << c.name << ": " << last;
            EXPECT_NE(last.find("too many connections"), std::string::npos) << c.name << ": " << last;
        } else {
            EXPECT_EQ(last, "") << c.name;
        }
        for (size_t i = 0; i < conns.size(); i++) {
            if (i != c.ended) {
                EXPECT_TRUE(conns[i]->Open()) << c.name << ": connection " << i;
            }
        }
    }
}


// A server made while the process has no descriptor to spare (its I/O
// context needs two) says so when it is to listen, as the host's shortage,
// instead of ending the process; it stops as any other.
TEST(Server, MadeOutOfDescriptorsItSaysSoOnListen) {
    std::unique_ptr<Server> srv;
    {
        orvo::testing::SpendDescriptors spent;
        srv = std::make_unique<Server>([](Request&, Response& w) { w.Body = "ok"; });
    }
    Error e = srv->Listen("127.0.0.1:0");
    EXPECT_EQ(e.message(), "listen 127.0.0.1:0: http server: too many open files");
    EXPECT_TRUE(IsHostShortage(e));
    srv->Start();
    EXPECT_EQ(srv->Port(), 0);
    EXPECT_FALSE(srv->Shutdown(Context::Background()));
}

// Out of descriptors, the accept loop backs off and logs it once, then
// counts its retries; the count is written when the server ends.
TEST(Server, AcceptBacksOffWhileOutOfDescriptors) {
    auto logs = std::make_shared<CaptureHandler>();
    auto accepts = [&] {
        std::vector<CaptureHandler::Record> out;
        for (const auto& rec : logs->Records())
            if (rec.msg.rfind("http: Accept error: ", 0) == 0) out.push_back(rec);
        return out;
    };
    auto fx = std::make_unique<fixture>([](Request&, Response& w) { w.Body = "ok"; }, Options{.Log = Logger(logs)});
    fixture& f = *fx;
    // Client sockets made first: connecting takes no descriptor of ours, but
    // accepting takes one the server cannot have.
    std::vector<std::unique_ptr<rawConn>> clients;
    for (int i = 0; i < 3; i++) clients.push_back(std::make_unique<rawConn>(0));
    orvo::testing::SpendDescriptors spent;
    for (auto& c : clients) c->Connect(f.srv.Port());
    bool backedOff = Eventually([&] { return !accepts().empty(); });
    // Its retries on its own timer, 5, 10, 20, 40 and 80 ms apart.
    if (backedOff) (void)Context::Background().SleepFor(250 * kMillisecond);
    spent.Release();
    ASSERT_TRUE(backedOff);
    EXPECT_NE(logs->Records()[0].msg.find("; retrying in 5ms"), std::string::npos) << logs->Records()[0].msg;
    EXPECT_EQ(accepts().size(), 1u);
    // Once descriptors are back, the queued connections are served.
    for (auto& c : clients) {
        c->Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(c->ReadAll()), 200);
    }
    fx.reset();
    auto lines = accepts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_GE(std::stoi(lines[1].Attr("repeated")), 3) << lines[1].msg;
}

TEST(Server, DropsSlowHeadersAndIdleConnections) {
    Options o;
    o.ReadHeaderTimeout = 100 * kMillisecond;
    o.IdleTimeout = 100 * kMillisecond;
    fixture f([](Request&, Response& w) { w.Body = "ok"; }, o);
    {
        rawConn c(f.srv.Port());
        c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n");  // never finished
        EXPECT_EQ(c.ReadAll(), "");                       // closed by the server
    }
    {
        rawConn c(f.srv.Port());
        c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
    std::vector<Thread> slow = getting(kSlow, f.base + "/slow", "slow");
    while (blocked.load() < kSlow) (void)Context::Background().SleepFor(kMillisecond);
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

// Every body that waits for room is answered, read or refused, however
// its wait and the room given back meet: many small bodies wait behind one
// that holds the whole budget, which is let go just as their waits end, so
// that the room comes to many of them as their waits run out.
TEST(Server, EveryBodyWaitingForRoomIsAnswered) {
    constexpr int kWaiting = 300;
    constexpr Duration kWait = 300 * kMillisecond;
    for (int round = 0; round < 5; round++) {
        holdingServer h({.BodyBudget = 100000, .BodyShare = 100, .BodyWait = kWait});
        auto holder = h.Held(100100);
        std::vector<std::unique_ptr<rawConn>> waiting;
        const int64_t t0 = MonoNow();
        for (int i = 0; i < kWaiting; i++) {
            waiting.push_back(std::make_unique<rawConn>(h.port));
            waiting.back()->Send(postHead(600, "Connection: close\r\n") + std::string(600, 'w'));
        }
        // Their waits end from t0 + kWait until the last was sent plus kWait.
        (void)Context::Background().SleepFor(kWait + Duration(MonoNow() - t0) / 2);
        h.release.Set();
        EXPECT_NE(holder->ReadAll().find("got 100100"), std::string::npos);
        std::map<int, int> statuses;
        for (auto& c : waiting) statuses[statusOf(c->ReadAll())]++;
        EXPECT_EQ(statuses[200] + statuses[503], kWaiting)
            << "answers: 200 x" << statuses[200] << ", 503 x" << statuses[503] << ", none x" << statuses[0];
    }
}

// Bodies and headers, short and past their share, ended every way at once
// (deadlines, no room, the connection limit, clients that go, a stop) leave
// no room held and nothing behind: after a storm of them the whole budget
// is free, and a stop in the middle of more ends at once.
TEST(Server, RequestsEndedEveryWayLeaveNothingBehind) {
    Options o;
    o.BodyBudget = 20000;
    o.BodyShare = 500;
    o.BodyWait = 50 * kMillisecond;
    o.BodyTimeout = 300 * kMillisecond;
    o.ReadHeaderTimeout = 300 * kMillisecond;
    o.MaxConns = 24;
    o.IOThreads = 2;
    std::atomic<int> served{0};
    auto f = std::make_unique<fixture>(
        [&](Request& q, Response& w) {
            if (q.Body.size() % 3 == 0) (void)Context::Background().SleepFor(10 * kMillisecond);
            served++;
            w.Body = "got " + std::to_string(q.Body.size());
        },
        o);
    const uint16_t port = f->srv.Port();
    // All but the end of a header of about n bytes.
    auto longHeader = [](size_t n) {
        std::string s = "GET /p HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        for (int i = 0; s.size() < n; i++) s += fmt::format("X-Pad-{}: {}\r\n", i, std::string(40, 'p'));
        return s;
    };
    // One request on a connection of its own, ended the way kind says.
    auto once = [&](int kind, size_t n) {
        rawConn c(port);
        switch (kind) {
        case 0:  // part of a body, then gone
            c.Send(postHead(n) + std::string(n / 2, 'x'));
            break;
        case 1:  // part of a body, until the deadline
            c.Send(postHead(n) + std::string(n / 2, 'x'));
            (void)c.ReadAll();
            break;
        case 2:  // part of a header, then gone
            c.Send("POST /p HTTP/1.1\r\nHost: loc");
            break;
        case 3:  // part of a header, until the deadline
            c.Send("POST /p HTTP/1.1\r\nHost: loc");
            (void)c.ReadAll();
            break;
        case 4:  // a whole body, which may find no room
            c.Send(postHead(n, "Connection: close\r\n") + std::string(n, 'b'));
            (void)c.ReadAll();
            break;
        case 5:  // 100 Continue asked for, then gone
            c.Send(postHead(n, "Expect: 100-continue\r\n"));
            c.Send(std::string(n, 'b'));
            break;
        case 6:  // chunked, cut in a chunk
            c.Send("POST /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                   std::string(n % 4096, 'c'));
            if (n % 2) (void)c.ReadAll();
            break;
        case 7:  // a header past its share, then gone or until the deadline
            c.Send(longHeader(n));
            if (n % 2) (void)c.ReadAll();
            break;
        default:  // a header past its share, whole, which may find no room
            c.Send(longHeader(n) + "\r\n");
            (void)c.ReadAll();
        }
    };
    std::vector<Thread> storm;
    for (int t = 0; t < 8; t++)
        storm.emplace_back("storm", [&, t] {
            uint32_t x = 2463534242u + uint32_t(t);
            for (int i = 0; i < 40; i++) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                once(int(x % 9), 100 + x % 15000);
            }
        });
    for (auto& t : storm) t.Join();
    EXPECT_TRUE(Eventually([&] { return postWhole(port, 20000).find("got 20000") != std::string::npos; }));
    EXPECT_GT(served.load(), 0);

    // A stop while bodies and long headers are in every stage.
    std::vector<std::unique_ptr<rawConn>> open;
    for (int i = 0; i < 20; i++) {
        open.push_back(std::make_unique<rawConn>(port));
        open.back()->Send(postHead(9000) + std::string(size_t(i) * 450, 'x'));
        open.push_back(std::make_unique<rawConn>(port));
        open.back()->Send(longHeader(size_t(i) * 450));
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200 * kMillisecond);
    (void)f->srv.Shutdown(ctx);
    cancel();
    f.reset();
}

TEST(Server, ClientGoneEndsTheRequestContext) {
    Latch started, ended;
    fixture f([&](Request& q, Response&) {
        started.Set();
        q.Ctx.Done().Wait();
        ended.Set();
    });
    rawConn c(f.srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
        (void)Context::Background().SleepFor(50 * kMillisecond);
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

// A shutdown that begins as the last connection closes ends at once: the
// I/O threads stay until the shutdown stops them, so the close still runs.
// Many servers at once, for the close to fall inside the shutdown.
TEST(Server, ShutdownAsTheLastConnectionClosesEndsAtOnce) {
    std::atomic<int> failed{0};
    std::vector<Thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back("shutdowns", [&] {
            for (int round = 0; round < 40 && failed.load() == 0; round++) {
                Server srv([](Request&, Response& w) { w.Body = "ok"; });
                if (srv.Listen("127.0.0.1:0")) {
                    failed++;
                    return;
                }
                srv.Start();
                {
                    rawConn c(srv.Port());
                    c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
                    char b[256];
                    if (::recv(c.fd(), b, sizeof b, 0) <= 0) {
                        failed++;
                        return;
                    }
                }  // closed as the shutdown begins
                auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond);
                Error e = srv.Shutdown(ctx);
                cancel();
                EXPECT_FALSE(e) << e.message();
                if (e) failed++;
            }
        });
    for (auto& t : ts) t.Join();
    EXPECT_EQ(failed.load(), 0);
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
