#include "vmsup/query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <tuple>

#include "base/mutex.h"
#include "base/require_test.h"
#include "base/sync.h"
#include "base/thread.h"
#include "clock/clock.h"
#include "httpclient/fakeserver_test.h"
#include "vmsup/queue.h"
#include "vmsup/storerig_test.h"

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
    Mutex mu;
    FakeResponse answer GUARDED_BY(mu);
    FakeServer store{[this](const FakeRequest&) {
        MutexLock l(&mu);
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
        MutexLock l(&mu);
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
    for (const auto& s : steps)
        ASSERT_TRUE(r.q->QueryRange(Context::Background(), "hot", "up", kAt, kAt.Add(1h), s.step));

    auto reqs = r.store.Requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.Method, "POST");
        EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(req.Header("Authorization"), "Basic b3J2bzpzM2NyZXQ=");
    }
    // Without a deadline of its own a query has the client's 60 s.
    EXPECT_EQ(reqs[0].Path, "/api/v1/query");
    EXPECT_EQ(reqs[0].Body, "query=rate%28x%5B5m%5D%29&timeout=60");
    EXPECT_EQ(reqs[1].Body, "query=up&time=1767225600.250&timeout=60");
    EXPECT_EQ(reqs[2].Path, "/api/v1/query_range");
    EXPECT_EQ(reqs[2].Body, "end=1767229200.250&query=up&start=1767225600.250&step=60&timeout=60");
    EXPECT_TRUE(reqs[3].Body.ends_with("&step=90&timeout=60"));
    EXPECT_TRUE(reqs[4].Body.ends_with("&step=2.5&timeout=60"));
    EXPECT_TRUE(reqs[5].Body.ends_with("&step=0.25&timeout=60"));
}

// The store is told the caller's deadline: what is left of it in whole
// seconds, rounded up, and one more (a cluster's vmselect grants a second
// less than it is told, and in whole seconds), never more than the
// client's 60 s; the deadline itself is kept here.
TEST(Querier, TheDeadlineGoesWithTheQuery) {
    rig r;
    for (auto [d, want] :
         {std::pair{Duration(10s), "11"}, std::pair{Duration(1500ms), "3"}, std::pair{Duration(400ms), "2"},
          std::pair{Duration(59500ms), "60"}, std::pair{Duration(5min), "60"}}) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), d);
        ASSERT_TRUE(r.q->Query(ctx, "hot", "up", Time()));
        cancel();
        const std::string body = r.store.Requests().back().Body;
        const size_t at = body.find("&timeout=");
        ASSERT_NE(at, std::string::npos) << body;
        EXPECT_EQ(body.substr(at + 9), want) << FormatDuration(d);
    }
    // A deadline with less than a millisecond left sends nothing.
    size_t before = r.store.Count();
    auto [spent, cancel] = WithTimeout(Context::Background(), 500us);
    auto late = r.q->Query(spent, "hot", "up", Time());
    cancel();
    ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().message();
    EXPECT_EQ(r.store.Count(), before);
}

// The store does not notice a caller that hangs up: a query it was sent
// runs there until its answer or its deadline. So the client waits for it
// as long, and whatever the caller holds for it stays held meanwhile.
TEST(Querier, ASentQueryIsWaitedForUntilItsAnswerOrItsDeadline) {
    Latch arrived, release;
    FakeServer store([&](const FakeRequest&) {
        arrived.Set();
        release.WaitUntil(MonoAfter(60s));
        return FakeResponse{200, "OK", {}, "{}"};
    });
    auto target = std::make_shared<oneStore>();
    target->url = store.URL();
    auto q = NewQuerier(target);

    // Given up by its caller: answered all the same, as the caller's error.
    auto [ctx, cancel] = WithCancel(Context::Background());
    Latch returned;
    Result<std::string> got = orvo::New("unset");
    Thread t("query", [&, c = ctx] {
        got = q->Query(c, "hot", "up", Time());
        returned.Set();
    });
    ASSERT_TRUE(arrived.WaitUntil(MonoAfter(30s)));
    cancel();
    EXPECT_FALSE(returned.WaitUntil(MonoAfter(300ms))) << "left the store working";
    release.Set();
    t.Join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();

    // Its deadline, on any clock, ends the wait.
    auto clk = clock::FakeClock::New();
    Latch arrived2, release2;
    FakeServer slow([&](const FakeRequest&) {
        arrived2.Set();
        release2.WaitUntil(MonoAfter(60s));
        return FakeResponse{200, "OK", {}, "{}"};
    });
    target->url = slow.URL();
    auto [dctx, dcancel] = clk->WithTimeout(Context::Background(), 5s);
    Thread t2("query", [&, c = dctx] { got = q->Query(c, "hot", "up", Time()); });
    ASSERT_TRUE(arrived2.WaitUntil(MonoAfter(30s)));
    clk->Advance(5s);
    t2.Join();
    release2.Set();
    dcancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().message();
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
    } bad[] = {{0s, "vmsup: query step must be positive, got 0s"},
               {-90s, "vmsup: query step must be positive, got -1m30s"}};
    for (const auto& b : bad)
        EXPECT_EQ(r.q->QueryRange(Context::Background(), "hot", "up", kAt, kAt, b.step).error().message(), b.text);

    // A store that is down, or unknown, is refused before any connection.
    r.target->healthy = false;
    auto down = r.q->Query(Context::Background(), "hot", "up", Time());
    ASSERT_FALSE(down);
    EXPECT_TRUE(Is(down.error(), ErrStoreDown));
    EXPECT_EQ(down.error().message(), "vmsup: store is down: hot");
    r.target->healthy = true;
    EXPECT_EQ(r.q->Query(Context::Background(), "long", "up", Time()).error().message(), "vmsup: store is down: long");
    EXPECT_EQ(r.store.Count(), 0u);

    // The store's own words: the error of its JSON, with the query it
    // echoes (quoted as Go quotes) cut, and at most 512 bytes of it.
    const auto goQuote = [](std::string_view v) {
        std::string out = "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    const auto answer = [](std::string_view err) {
        return nlohmann::json{{"status", "error"}, {"errorType", "422"}, {"error", err}}.dump();
    };
    const std::string longQuery = "sum(rate(ifHCInOctets{device=~\"" + std::string(300, 'a') + "\"}[5m]))";
    // Of the quoted query, 64 bytes: the escaped quote is two of them.
    const std::string cutQuery = "\"sum(rate(ifHCInOctets{device=~\\\"" + std::string(32, 'a') + "…\"";
    struct {
        std::string body, want;
    } said[] = {
        {"\n  " + answer(std::string(600, 'x')), std::string(512, 'x')},
        {"bad query ", "bad query"},
        // The reason first: what follows the last part that quotes.
        {answer("error when executing query=" + goQuote(longQuery) +
                " for (time=1798173696240, step=300000): "
                "cannot evaluate " +
                goQuote(longQuery) + ": request timeout reached: 0.400 seconds"),
         "request timeout reached: 0.400 seconds; error when executing query=" + cutQuery +
             " for (time=1798173696240, step=300000): cannot evaluate " + cutQuery},
        // Short quotes stay; a cut never splits an escape or a character.
        {answer("cannot parse " + goQuote("up(") + ": unexpected end"), "unexpected end; cannot parse \"up(\""},
        {answer("unknown func " + goQuote("rat")), "unknown func \"rat\""},
        // A quote that never ends, or ends in its escape, is kept as it is.
        {answer("cannot parse " + goQuote("up(") + ": at \"sum(x\\"), "at \"sum(x\\; cannot parse \"up(\""},
        {answer("at \"sum(x: y"), "at \"sum(x: y"},
        {answer("q=" + goQuote(std::string(63, 'a') + "\"" + std::string(40, 'b'))),
         "q=\"" + std::string(63, 'a') + "…\""},
        {answer("q=" + goQuote(std::string(63, 'a') + "é" + std::string(40, 'b'))),
         "q=\"" + std::string(63, 'a') + "…\""},
    };
    for (const auto& c : said) {
        r.respond(422, "Unprocessable Entity", c.body);
        auto e = r.q->Query(Context::Background(), "hot", "x", Time());
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), "vmsup: hot store: 422 Unprocessable Entity: " + c.want) << c.body;
    }

    // A store at its limit of queries is busy, which passes; other
    // refusals are not.
    for (auto [status, reason, busy] :
         {std::tuple{503, "Service Unavailable", true}, std::tuple{429, "Too Many Requests", true},
          std::tuple{500, "Internal Server Error", false}}) {
        r.respond(status, reason, "cannot handle more than 24 concurrent search requests during 10s");
        auto e = r.q->Query(Context::Background(), "hot", "x", Time());
        ASSERT_FALSE(e);
        EXPECT_EQ(Is(e.error(), ErrStoreBusy), busy) << status;
        EXPECT_EQ(e.error().message(), fmt::format("vmsup: hot store: {} {}: cannot handle more than 24 concurrent "
                                                   "search requests during 10s",
                                                   status, reason));
    }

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
        MutexLock l(&r.mu);
        r.answer.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial";
    }
    auto cut = r.q->Query(Context::Background(), "hot", "x", Time());
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("vmsup: read hot store response: ")) << cut.error().message();
    r.store.Stop();
    auto gone = r.q->Query(Context::Background(), "hot", "x", Time());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(
        gone.error().message().starts_with("vmsup: query hot store: Post \"" + r.target->url + "/api/v1/query\": "))
        << gone.error().message();

    // An ended context is the cause, recognisably.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto canceled = r.q->Query(ctx, "hot", "x", Time());
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
}

// Against the real store, with one query at a time: a query ends in the
// store when its caller's deadline passes, and a query that finds the store
// at its limit is told the store is busy.
TEST(QuerierOnTheStore, TheDeadlineEndsTheQueryInTheStoreAndABusyStoreSaysSo) {
    if (!testing::HaveStore()) SKIP_MISSING("no store executable to test with");
    testing::StoreRig rig;
    ASSERT_FALSE(rig.Start({"-search.maxConcurrentRequests=1", "-search.maxQueueDuration=200ms"}));

    // Forty terms would keep the store busy up to its own limit of 30 s:
    // given one, it would go on long after the caller left.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
    auto got = rig.RunExpensive(ctx, 40);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().message();
    // The store looks at its deadline between pieces of a second or so,
    // which a loaded machine stretches.
    EXPECT_TRUE(testing::StoreRig::WaitUntil([&] { return rig.Running() == 0; }, 15s)) << "the store still runs it";

    auto [bctx, bcancel] = WithTimeout(Context::Background(), 3s);
    Thread busy("busy", [&, c = bctx] { (void)rig.RunExpensive(c, 12); });
    ASSERT_TRUE(testing::StoreRig::WaitUntil([&] { return rig.Running() == 1; }));
    auto refused = rig.Querier()->Query(Context::Background(), "hot", "orvo_rig", rig.End());
    bcancel();
    busy.Join();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrStoreBusy)) << refused.error().message();
}

// The real store wraps its reason in what it was doing and echoes the
// query at every level of it: a device view's rates (seven terms) that it
// refuses for the series they would search, and a call it cannot parse,
// read with the store's reason first, in the 512 bytes kept.
TEST(QuerierOnTheStore, TheStoresReasonComesBeforeTheQueryItEchoes) {
    if (!testing::HaveStore()) SKIP_MISSING("no store executable to test with");
    testing::StoreRig rig;
    // The rig's own series are four; this device's interfaces are more.
    Error started = rig.Start({"-search.maxUniqueTimeseries=10"});
    ASSERT_FALSE(started) << started.message();
    auto q = NewQueue("hot", rig.Sup());
    const Time now = WallNow();
    std::vector<metrics::Sample> ports;
    for (int i = 1; i <= 16; i++)
        for (const char* name : {"ifHCInOctets", "ifHCOutOctets"})
            ports.push_back(
                metrics::New(name, double(i), now.Add(-1min), {"device", "core-sw1", "iface", std::to_string(i)}));
    ASSERT_FALSE(q->Write(Context::Background(), ports));
    ASSERT_FALSE(q->Flush(Context::Background()));
    ASSERT_FALSE(rig.Sup()->ForceFlush(Context::Background(), "hot"));

    std::string view;
    for (const char* k : {"in_hc", "out_hc", "in_32", "out_32", "in_err", "out_err"})
        view += fmt::format("{}label_set(rate(ifHCInOctets{{device=\"core-sw1\"}}[5m])*8, \"k\", \"{}\")",
                            view.empty() ? "" : " or ", k);
    view += " or label_set(last_over_time(sysUpTime{device=\"core-sw1\"}[10m]), \"k\", \"uptime\")";
    std::string sorted;
    for (int i = 0; i < 8; i++)
        sorted += fmt::format("{}label_set(rate(ifHCInOctets{{device=~\"a|b|c|d|e|f|g\"}}[5m])*8, \"k\", \"in_{}\")",
                              i ? " or " : "", i);
    const std::string prefix = "vmsup: hot store: 422 Unprocessable Entity: ";
    struct {
        std::string expr, reason;
    } cases[] = {
        {view, "error when searching tsids: the number of matching timeseries exceeds 10; "},
        {"sort_by_label(" + sorted + ")", "expecting at least 2 args; got 1 args; "},
    };
    for (const auto& c : cases) {
        // Refused once the store has the samples searchable.
        Result<std::string> got = std::string();
        EXPECT_TRUE(testing::StoreRig::WaitUntil([&] {
            return !(got = rig.Querier()->Query(Context::Background(), "hot", c.expr, now));
        })) << c.expr;
        if (got) continue;
        const std::string msg = got.error().message();
        EXPECT_TRUE(msg.starts_with(prefix + c.reason)) << msg;
        EXPECT_NE(msg.find("; error when executing query=\"" + c.expr.substr(0, 20)), std::string::npos) << msg;
        EXPECT_LE(msg.size(), prefix.size() + 512) << msg;
    }
}

}  // namespace
}  // namespace orvo::vmsup
