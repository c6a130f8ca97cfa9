/*
 * Runs Client against a FakeServer in the same process, so requests cross real loopback sockets. A
 * typical test gives the server a handler that shapes the answer, sends through Get, Post or Do,
 * then checks both sides: the Response or error the caller gets, and what the server recorded. The
 * slow cases park the handler on a latch, so that only a cancellation or a time-out can end the
 * request. The escaping functions are checked last, without a server.
 */
#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/descriptors_test.h"
#include "base/oserror.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/fakeserver_test.h"

namespace orvo::httpclient {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// The server keeps the query as it came over the wire, so the escaping is checked byte for byte:
// "[]" arrives as %5B%5D, the space as "+", and the "&" inside a value as %26, which keeps it from
// splitting the pair.
TEST(Client, GetWithQueryAndReuseOfTheConnection) {
    FakeServer srv([](const FakeRequest& r) {
        FakeResponse resp;
        resp.Headers.push_back({"Content-Type", "application/json"});
        resp.Body = "{\"path\":\"" + r.Path + "\"}";
        return resp;
    });
    ASSERT_TRUE(srv.ok());
    Client c;
    auto r = c.Get(Context::Background(), srv.URL() + "/api/v1/series", {{"match[]", "up{a=\"b c\"}"}, {"x", "1&2"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->StatusText, "200 OK");
    EXPECT_EQ(r->Body, "{\"path\":\"/api/v1/series\"}");
    EXPECT_EQ(r->Get("content-type"), "application/json");
    EXPECT_FALSE(r->Truncated);
    auto seen = srv.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, "GET");
    EXPECT_EQ(seen[0].Query, "match%5B%5D=up%7Ba%3D%22b+c%22%7D&x=1%262");
    EXPECT_EQ(seen[0].Header("Expect"), "");

    // Accepted counts connections, not requests: these three and the one above must all travel
    // over a single connection.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(c.Get(Context::Background(), srv.URL() + "/again"));
    EXPECT_EQ(srv.Accepted(), 1u);
}

TEST(Client, PostStatusesAndBodyCap) {
    FakeServer srv([](const FakeRequest& r) {
        FakeResponse resp;
        if (r.Path == "/204") {
            resp.Status = 204;
            resp.Reason = "No Content";
        } else if (r.Path == "/400") {
            resp.Status = 400;
            resp.Reason = "Bad Request";
            resp.Body = "  cannot parse  \n";
        } else if (r.Path == "/noreason") {
            resp.Status = 503;
            resp.Reason = "";
        } else {
            resp.Body = std::string(100, 'x');
        }
        return resp;
    });
    ASSERT_TRUE(srv.ok());
    // A request whose MaxBody is 0 falls back to this cap, so the first "/full" row keeps all 100
    // bytes and is not truncated, while the rows with caps 99 and 1 set their own.
    Client c({.MaxBody = 100});
    const std::string big(3 << 20, 'y');  // large enough for curl to want 100-continue

    // The 17 bytes of "/400" are two spaces, 12 letters and blank, two spaces and the newline: the
    // body must come back untrimmed. "/noreason" sends an empty reason, and the text is expected
    // to be filled in from the code.
    struct {
        std::string path;
        size_t cap;
        int status;
        std::string text;
        size_t bodyLen;
        bool truncated;
    } cases[] = {
        {"/204", 0, 204, "204 No Content", 0, false},
        {"/400", 0, 400, "400 Bad Request", 17, false},
        {"/noreason", 0, 503, "503 Service Unavailable", 0, false},
        {"/full", 0, 200, "200 OK", 100, false},  // exactly the cap
        {"/full", 99, 200, "200 OK", 99, true},
        {"/full", 1, 200, "200 OK", 1, true},
    };
    for (const auto& k : cases) {
        Request r;
        r.Method = "POST";
        r.URL = srv.URL() + k.path;
        r.Headers.push_back({"Content-Type", "text/plain"});
        r.Body = big;
        r.MaxBody = k.cap;
        auto resp = c.Do(Context::Background(), r);
        ASSERT_TRUE(resp) << k.path << ": " << resp.error().message();
        EXPECT_EQ(resp->Status, k.status) << k.path;
        EXPECT_EQ(resp->StatusText, k.text) << k.path;
        EXPECT_EQ(resp->Body.size(), k.bodyLen) << k.path << " cap " << k.cap;
        EXPECT_EQ(resp->Truncated, k.truncated) << k.path << " cap " << k.cap;
        EXPECT_FALSE(resp->BodyErr);
    }
    // The upload must arrive whole in each case, even where only one byte of the answer is kept.
    // FakeServer never sends an interim 100 reply, so with an Expect header curl would hold the
    // body back for a while before sending it.
    for (const auto& r : srv.Requests()) {
        EXPECT_EQ(r.Method, "POST");
        EXPECT_EQ(r.Header("Content-Type"), "text/plain");
        EXPECT_EQ(r.Body.size(), big.size());
        EXPECT_EQ(r.Header("Expect"), "");
    }
}

// Bodies of any length, announced or sent in chunks, come back whole and in
// order (a long one passes through pieces of its own before it is joined),
// and the cap holds wherever it falls.
TEST(Client, LongBodiesWholeAndCapped) {
    // The i / 4093 term shifts the letters now and then, so the text is not a plain 26-byte cycle
    // in which a misplaced piece could go unnoticed. At i = 4093 the sum is 28651 + 1, a multiple
    // of 26, giving 'a' where the plain cycle would give 'z'.
    auto pattern = [](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        return s;
    };
    FakeServer srv([&](const FakeRequest& q) {
        // The path carries the wanted length: "/65536" asks for 65536 bytes, the slash being
        // skipped.
        const size_t n = std::strtoull(q.Path.c_str() + 1, nullptr, 10);
        const std::string body = pattern(n);
        FakeResponse resp;
        if (q.Query != "chunked") {
            resp.Body = body;
            return resp;
        }
        std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Chunk sizes are written in hex, so a full piece of 10007 bytes is announced as "2717".
        // For n = 0 the loop does not run and the closing zero chunk stands alone.
        for (size_t at = 0; at < n; at += 10007) {
            const std::string piece = body.substr(at, 10007);
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
            raw += len + piece + "\r\n";
        }
        resp.Raw = raw + "0\r\n\r\n";
        return resp;
    });
    ASSERT_TRUE(srv.ok());
    // Above the longest body asked for, 3 * kBlock + 7 = 3145735 bytes, so that nothing in the
    // first inner loop is truncated.
    Client c({.MaxBody = size_t(8) << 20});
    const size_t kHead = 64 << 10, kBlock = 1 << 20;
    for (bool chunked : {false, true}) {
        // The lengths sit just below, at and just above 64 KiB, then at 1 MiB and beyond, where an
        // error of one byte in joining pieces would show.
        for (size_t n : {size_t(0), kHead - 1, kHead, kHead + 1, kBlock, kBlock + kHead + 3, 3 * kBlock + 7}) {
            auto r = c.Get(Context::Background(), srv.URL() + "/" + std::to_string(n) + (chunked ? "?chunked" : ""));
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_FALSE(r->Truncated) << n;
            // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not megabytes of
            // text.
            EXPECT_TRUE(r->Body == pattern(n))
                << n << (chunked ? " chunked" : "") << ": " << r->Body.size() << " bytes";
        }
        // Both caps, 65541 and 2097153, are below the 3145728 bytes sent and fall a few bytes past
        // a round size, so the cut lands inside a piece.
        for (size_t cap : {kHead + 5, 2 * kBlock + 1}) {
            Request q;
            q.URL = srv.URL() + "/" + std::to_string(3 * kBlock) + (chunked ? "?chunked" : "");
            q.MaxBody = cap;
            auto r = c.Do(Context::Background(), q);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(r->Truncated) << cap;
            EXPECT_TRUE(r->Body == pattern(3 * kBlock).substr(0, cap)) << cap << ": " << r->Body.size() << " bytes";
        }
    }
}

// The headers promise 100 bytes, ten follow, and the server closes the connection after a Raw
// answer. The result must still be a Response, with the ten bytes in Body and the failure in
// BodyErr.
TEST(Client, BodyCutShortAfterTheHeaders) {
    FakeServer srv([](const FakeRequest&) {
        FakeResponse resp;
        resp.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b";
        return resp;
    });
    ASSERT_TRUE(srv.ok());
    Client c;
    auto r = c.Get(Context::Background(), srv.URL() + "/x");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "only ten b");
    ASSERT_TRUE(r->BodyErr);
    // rfind with position 0 tests for a prefix; the cause after it is left open.
    EXPECT_EQ(r->BodyErr.message().rfind("Get \"" + srv.URL() + "/x\": ", 0), 0u) << r->BodyErr.message();
}

// A handler that holds the answer until the test lets it go.
struct Held {
    // arrived tells the test that the request has reached the handler; release lets the handler
    // answer. release must be set before the FakeServer goes away, because its Stop joins the
    // thread that waits here, and shutting the socket does not wake it.
    Latch arrived, release;
    FakeResponse operator()(const FakeRequest&) {
        arrived.Set();
        release.Wait();
        return FakeResponse{};
    }
};

TEST(Client, EndsWhenTheContextEnds) {
    // Shared, so that the handler stored in the server and the test use the same two latches.
    auto held = std::make_shared<Held>();
    FakeServer srv([held](const FakeRequest& r) { return (*held)(r); });
    ASSERT_TRUE(srv.ok());
    Client c;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels only once the handler has the request, so the transfer is certainly under way and
    // waiting for an answer.
    Thread canceller("cancel", [&, cancel = cancel] {
        held->arrived.Wait();
        cancel();
    });
    auto r = c.Post(ctx, srv.URL() + "/slow", "text/plain", "a 1 2\n");
    canceller.Join();
    // Set ahead of the assertions: a failed ASSERT returns early, and the destructor of srv would
    // then wait for the handler.
    held->release.Set();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
    EXPECT_EQ(r.error().message(), "Post \"" + srv.URL() + "/slow\": context canceled");

    // An ended context sends nothing.
    size_t before = srv.Count();
    // Count covers requests the server has read in full, so an unchanged count shows that this one
    // did not get there.
    EXPECT_TRUE(Is(c.Get(ctx, srv.URL() + "/x").error(), ErrCanceled));
    EXPECT_EQ(srv.Count(), before);
}

// The same slow handler is met with two limits, first a deadline on the context, then the client's
// own Timeout. Both must yield ErrDeadlineExceeded, and the second message must also name the
// client's limit.
TEST(Client, DeadlinesOfTheContextAndTheClient) {
    auto held = std::make_shared<Held>();
    FakeServer srv([held](const FakeRequest& r) { return (*held)(r); });
    ASSERT_TRUE(srv.ok());
    {
        Client c;
        auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
        CancelOnExit guard(cancel);
        auto r = c.Get(ctx, srv.URL() + "/slow");
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
    }
    {
        Client c({.Timeout = 50ms});
        auto r = c.Get(Context::Background(), srv.URL() + "/slow");
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
        EXPECT_NE(r.error().message().find("client time-out 50ms"), std::string::npos) << r.error().message();
    }
    // The handlers may still be waiting, and srv joins their threads when it is destroyed.
    held->release.Set();
}

TEST(Client, RefusedAndProxyFree) {
    FakeServer srv([](const FakeRequest&) { return FakeResponse{}; });
    ASSERT_TRUE(srv.ok());
    std::string url = srv.URL() + "/health";
    // A proxy in the environment is not used.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    // Built while the variables are set, so a proxy picked up at construction or at the request
    // would show as a failure.
    Client c;
    auto r = c.Get(Context::Background(), url);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);

    // Stop also shuts the connection that the first request may have left open for reuse, so the
    // next request has to connect anew and finds no listener.
    srv.Stop();
    auto refused = c.Get(Context::Background(), url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << refused.error().message();

    // libcurl itself can read file URLs; the client must return an error, not the contents of a
    // local file.
    auto bad = c.Get(Context::Background(), "file:///etc/passwd");
    EXPECT_FALSE(bad);
    // A server that refuses is the server's failure, not the host's.
    EXPECT_FALSE(IsHostShortage(refused.error())) << refused.error().message();
}

// Out of descriptors, the request fails as the host's shortage, which the
// callers tell from a server that is down; with them back it goes through.
TEST(Client, ASocketTheHostCannotOpenIsTheHostsShortage) {
    FakeServer srv([](const FakeRequest&) { return FakeResponse{}; });
    ASSERT_TRUE(srv.ok());
    // A fresh client has no open connection to reuse, so its first request needs a new socket.
    Client c;
    {
        orvo::testing::SpendDescriptors spent;
        auto r = c.Get(Context::Background(), srv.URL() + "/health");
        ASSERT_FALSE(r);
        EXPECT_TRUE(IsHostShortage(r.error())) << r.error().message();
        EXPECT_NE(r.error().message().find("socket: too many open files"), std::string::npos) << r.error().message();
    }
    auto r = c.Get(Context::Background(), srv.URL() + "/health");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
}

TEST(Encode, FormAndQuery) {
    // The "é" is two bytes in UTF-8 and becomes two escapes, %C3%A9.
    EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
    EXPECT_EQ(EncodeValues({{"b", "2"}, {"a", "1"}}), "b=2&a=1");
    // The two "a" pairs move to the front but stay as 2, then 1: the sort must be stable and look
    // at the key alone.
    EXPECT_EQ(EncodeForm({{"time", "1.250"}, {"query", "up{x=\"1\"}"}, {"a", "2"}, {"a", "1"}}),
              "a=2&a=1&query=up%7Bx%3D%221%22%7D&time=1.250");
    EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace orvo::httpclient
