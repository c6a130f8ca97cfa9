#include "vmsup/query.h"

#include <gtest/gtest.h>

#include <atomic>

#include "httpclient/fakeserver_test.h"
#include "vmsup/queue.h"

namespace orvo::vmsup {
namespace {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;

struct oneStore : Target {
    std::string name = "hot";
    std::string url;
    std::atomic<bool> healthy{true};
    std::string auth;
    bool Healthy(std::string_view n) const override { return n == name && healthy; }
    std::string URL(std::string_view n) const override { return n == name ? url : ""; }
    std::string Authorization(std::string_view n) const override { return n == name ? auth : ""; }
};

struct rig {
    std::mutex mu;
    FakeResponse answer;
    FakeServer store{[this](const FakeRequest&) {
        std::lock_guard<std::mutex> l(mu);
        return answer;
    }};
    std::shared_ptr<oneStore> target = std::make_shared<oneStore>();
    std::shared_ptr<Querier> q;
    rig() {
        target->url = store.URL();
        q = NewQuerier(target);
        answer.Body = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
    }
    void respond(int status, std::string reason, std::string body) {
        std::lock_guard<std::mutex> l(mu);
        answer = FakeResponse{status, std::move(reason), {}, std::move(body)};
    }
};

const Time kAt = Time::FromUnix(1767225600, 250000000);

TEST(Querier, FormValues) {
    rig r;
    r.target->auth = "Basic b3J2bzpzM2NyZXQ=";
    auto got = r.q->Query(Context::Background(), "hot", "rate(x[5m])", Time());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, R"({"status":"success","data":{"resultType":"vector","result":[]}})");
    ASSERT_TRUE(r.q->Query(Context::Background(), "hot", "up", kAt));
    struct {
        Duration step;
        const char* text;
    } steps[] = {{60s, "60"}, {90s, "90"}, {2500ms, "2.5"}, {250ms, "0.25"}};
    for (const auto& s : steps) ASSERT_TRUE(r.q->QueryRange(Context::Background(), "hot", "up", kAt, kAt.Add(1h), s.step));

    auto reqs = r.store.Requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.Method, "POST");
        EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(req.Header("Authorization"), "Basic b3J2bzpzM2NyZXQ=");
    }
    EXPECT_EQ(reqs[0].Path, "/api/v1/query");
    EXPECT_EQ(reqs[0].Body, "query=rate%28x%5B5m%5D%29");
    EXPECT_EQ(reqs[1].Body, "query=up&time=1767225600.250");
    EXPECT_EQ(reqs[2].Path, "/api/v1/query_range");
    EXPECT_EQ(reqs[2].Body, "end=1767229200.250&query=up&start=1767225600.250&step=60");
    EXPECT_TRUE(reqs[3].Body.ends_with("&step=90"));
    EXPECT_TRUE(reqs[4].Body.ends_with("&step=2.5"));
    EXPECT_TRUE(reqs[5].Body.ends_with("&step=0.25"));
}

TEST(Querier, UnixSeconds) {
    EXPECT_EQ(unixSeconds(Time::FromUnix(1767225600)), "1767225600.000");
    EXPECT_EQ(unixSeconds(Time::FromUnix(1767225600, 999999)), "1767225600.000");
    EXPECT_EQ(unixSeconds(Time::FromUnix(1767225600, 1900000)), "1767225600.001");
    EXPECT_EQ(unixSeconds(Time::FromUnix(5, 50000000)), "5.050");
}

TEST(Querier, Failures) {
    rig r;
    struct {
        Duration step;
        const char* text;
    } bad[] = {{0s, "vmsup: query step must be positive, got 0s"}, {-90s, "vmsup: query step must be positive, got -1m30s"}};
    for (const auto& b : bad) EXPECT_EQ(r.q->QueryRange(Context::Background(), "hot", "up", kAt, kAt, b.step).error().message(), b.text);

    // A store that is down, or unknown, is refused before any connection.
    r.target->healthy = false;
    auto down = r.q->Query(Context::Background(), "hot", "up", Time());
    ASSERT_FALSE(down);
    EXPECT_TRUE(Is(down.error(), ErrStoreDown));
    EXPECT_EQ(down.error().message(), "vmsup: store is down: hot");
    r.target->healthy = true;
    EXPECT_EQ(r.q->Query(Context::Background(), "long", "up", Time()).error().message(), "vmsup: store is down: long");
    EXPECT_EQ(r.store.Count(), 0u);

    r.respond(400, "Bad Request", "\n  {\"status\":\"error\",\"error\":\"" + std::string(600, 'x') + "\"}");
    auto rejected = r.q->Query(Context::Background(), "hot", "up(", Time());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(),
              "vmsup: hot store: 400 Bad Request: {\"status\":\"error\",\"error\":\"" + std::string(512 - 3 - 27, 'x'));
    r.respond(422, "Unprocessable Entity", "bad query ");
    EXPECT_EQ(r.q->Query(Context::Background(), "hot", "x", Time()).error().message(),
              "vmsup: hot store: 422 Unprocessable Entity: bad query");

    // The cap: exactly 64 MiB is an answer, one byte more is refused.
    r.respond(200, "OK", std::string(Querier::kMaxAnswer, 'a'));
    auto full = r.q->Query(Context::Background(), "hot", "x", Time());
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->size(), Querier::kMaxAnswer);
    r.respond(200, "OK", std::string(Querier::kMaxAnswer + 1, 'a'));
    EXPECT_EQ(r.q->Query(Context::Background(), "hot", "x", Time()).error().message(),
              "vmsup: hot store response exceeds 67108864 bytes");
    r.respond(500, "Internal Server Error", std::string(Querier::kMaxAnswer + 10, 'a'));
    EXPECT_EQ(r.q->Query(Context::Background(), "hot", "x", Time()).error().message(),
              "vmsup: hot store response exceeds 67108864 bytes");

    // A body cut short, and a store that is gone.
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.answer.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial";
    }
    auto cut = r.q->Query(Context::Background(), "hot", "x", Time());
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("vmsup: read hot store response: ")) << cut.error().message();
    r.store.Stop();
    auto gone = r.q->Query(Context::Background(), "hot", "x", Time());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message().starts_with("vmsup: query hot store: Post \"" + r.target->url + "/api/v1/query\": "))
        << gone.error().message();

    // An ended context is the cause, recognisably.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto canceled = r.q->Query(ctx, "hot", "x", Time());
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
}

}  // namespace
}  // namespace orvo::vmsup
