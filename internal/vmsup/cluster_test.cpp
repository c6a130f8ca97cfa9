// The stores as a VictoriaMetrics cluster behind vmauth: queries with less
// than a second left, reads and writes that fail apart, and a vminsert
// that is down while vmauth still sends it imports. Each test starts a
// cluster of its own; without ORVO_TEST_VMCLUSTER they skip.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/eventually_test.h"
#include "base/sync.h"
#include "base/thread.h"
#include "selfmon/registry.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor.h"
#include "vmsup/testutil_test.h"
#include "vmsup/vmclusterrig_test.h"

namespace orvo::vmsup {
namespace {

using orvo::testing::Eventually;
using testing::ClusterRig;
using testing::Recorder;

// Both stores at the cluster, probed often.
struct onCluster {
    ClusterRig rig;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<selfmon::Registry> reg = selfmon::New();
    std::shared_ptr<Supervisor> sup;
    std::shared_ptr<Querier> q;

    Error start() {
        if (Error e = rig.Start()) return e;
        Options o;
        o.HotURL = o.LongURL = rig.URL();
        o.HotCredentials = rig.Hot();
        o.LongCredentials = rig.Long();
        o.Logger = Logger(rec);
        o.Registry = reg.get();
        o.healthEvery = 200ms;
        auto s = New(o);
        if (!s) return s.error();
        sup = *s;
        if (Error e = sup->Start(Context::Background())) return e;
        q = NewQuerier(sup);
        return {};
    }
    ~onCluster() {
        if (sup) (void)sup->Stop(Context::Background());
    }
    // Samples of name in the hot store, or -1 when it cannot say.
    int64_t stored(const std::string& name) {
        auto r = q->Query(Context::Background(), "hot", "sum(count_over_time(" + name + "[1h]))", Time());
        if (!r) return -1;
        auto j = nlohmann::json::parse(*r, nullptr, false);
        if (j.is_discarded() || j["data"]["result"].empty()) return 0;
        return std::stoll(j["data"]["result"][0]["value"][1].get<std::string>());
    }
};

// Step k of the series, 50 ms after step k-1 and ten seconds back: the
// stores keep one sample of a series per millisecond, which writes that
// fast could share.
std::vector<metrics::Sample> step(const std::string& name, int series, int64_t k) {
    static const Time t0 = WallNow().Add(-10s);
    std::vector<metrics::Sample> out;
    for (int s = 0; s < series; s++)
        out.push_back(metrics::New(name, static_cast<double>(k), t0.Add(k * 50ms), {"s", std::to_string(s)}));
    return out;
}

void pause(Duration d) {
    Latch never;
    never.WaitUntil(MonoAfter(d));
}

// vmselect reads its clock once a second, at the phase of the second it
// started at, and keeps a query's deadline in whole seconds against it:
// from that phase on, a query whose deadline falls in the same second
// fails at once ("request timeout reached"). Started again just after a
// whole second, a vmselect refuses a query sent with 0.4 s left in about
// half of every second.
Error restartOnTheSecond(ClusterRig& rig, const std::string& name) {
    if (Error e = rig.Kill(name)) return e;
    pause((1000 - WallNow().UnixMilli() % 1000) * kMillisecond + 10ms);
    return rig.Restart(name);
}

// Of 30 queries sent through vmauth with a timeout of 0.4 s, spread over
// a second and a half, those refused for their timeout.
int refusedAtOnce(const onCluster& c, const std::string& expr) {
    httpclient::Client hc({.Timeout = 10s});
    const std::string body = httpclient::EncodeForm({{"query", expr}, {"timeout", "0.4"}});
    int refused = 0;
    for (int i = 0; i < 30; i++, pause(50ms)) {
        httpclient::Request r;
        r.Method = "POST";
        r.URL = c.rig.URL() + "/api/v1/query";
        r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Authorization", c.rig.Hot().Authorization()}};
        r.Body = body;
        auto a = hc.Do(Context::Background(), r);
        refused += a && a->Body.find("request timeout reached") != std::string::npos;
    }
    return refused;
}

// The views give their store queries 400 ms, which vmselect refused in
// part of every second; sent as whole seconds, every one is answered.
// Once both vmstorage nodes are down, a view's query is refused with the
// cluster's reason first.
TEST(Cluster, AQueryWithLessThanASecondLeftIsAnsweredInEveryPartOfASecond) {
    NEED_CLUSTER();
    onCluster c;
    ASSERT_FALSE(c.start()) << c.rec->dump();
    auto queue = NewQueue("hot", c.sup);
    ASSERT_FALSE(queue->Write(Context::Background(), step("orvo_cluster_rate", 4, 1)));
    ASSERT_FALSE(queue->Flush(Context::Background()));
    const std::string expr = "sum(rate(orvo_cluster_rate[5m]))";
    // The cluster as the views met it: refusing 0.4 s in part of every
    // second, which a start at a late phase would not show.
    int refused = 0;
    for (int attempt = 0; attempt < 3 && refused == 0; attempt++) {
        ASSERT_FALSE(restartOnTheSecond(c.rig, "vmselect1"));
        ASSERT_FALSE(restartOnTheSecond(c.rig, "vmselect2"));
        refused = refusedAtOnce(c, expr);
    }
    ASSERT_GT(refused, 0) << "the cluster answered every query with 0.4 s left";
    std::vector<std::string> failed;
    for (int i = 0; i < 30; i++, pause(50ms)) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 400ms);
        auto got = c.q->Query(ctx, "hot", expr, Time());
        cancel();
        if (!got) failed.push_back(got.error().message());
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " of 30 failed (" << refused
                                << " of 30 sent with 0.4 s), the first: " << failed[0];

    ASSERT_FALSE(c.rig.Kill("vmstorage1"));
    ASSERT_FALSE(c.rig.Kill("vmstorage2"));
    std::string view;
    for (const char* k : {"in_hc", "out_hc", "in_32", "out_32", "in_err", "out_err"})
        view += fmt::format("{}label_set(rate(orvo_cluster_rate{{device=\"core-sw1\"}}[5m])*8, \"k\", \"{}\")",
                            view.empty() ? "" : " or ", k);
    auto down = c.q->Query(Context::Background(), "hot", view, Time());
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message().starts_with(
        "vmsup: hot store: 422 Unprocessable Entity: error occured during search: cannot fetch query results from "
        "vmstorage nodes: "))
        << down.error().message();
}

// With both vmselects down, reads stop and imports go on: every vminsert
// takes them, so the queue holds nothing back. The store is shown as not
// answering queries while it takes imports, and nothing is lost.
TEST(Cluster, WritesGoOnWhileEveryVmselectIsDown) {
    NEED_CLUSTER();
    onCluster c;
    ASSERT_FALSE(c.start()) << c.rec->dump();
    auto hot = NewQueue("hot", c.sup, {.FlushEvery = 100ms});
    auto [ctx, cancel] = WithCancel(Context::Background());
    Thread run("run-hot", [&, ctx = ctx] { hot->Run(ctx); });
    const std::string name = "orvo_cluster_selects_down";
    constexpr int kSeries = 20;
    int64_t k = 0;
    auto writeFor = [&](Duration d) {
        for (const int64_t until = MonoAfter(d); MonoNow() < until; pause(50ms))
            ASSERT_FALSE(hot->Write(Context::Background(), step(name, kSeries, k++)));
    };
    writeFor(1s);
    ASSERT_FALSE(c.rig.Kill("vmselect1"));
    ASSERT_FALSE(c.rig.Kill("vmselect2"));
    ASSERT_TRUE(Eventually([&] { return !c.sup->Healthy("hot"); }));
    writeFor(2s);
    // Sent while the reads are down.
    EXPECT_TRUE(Eventually([&] { return hot->Depth() == 0; })) << hot->Depth() << " waiting\n" << c.rec->dump();
    auto st = c.sup->Status()[0];
    EXPECT_FALSE(st.Healthy);
    EXPECT_TRUE(st.TakesImports) << st.ImportError;
    const auto gauge = [&](std::string_view n) { return c.reg->Gauge(n, {"store", "hot"}).Value(); };
    EXPECT_EQ(gauge(selfmon::kStoreQueriesUp), 0);
    EXPECT_EQ(gauge(selfmon::kStoreImportsUp), 1);
    EXPECT_EQ(gauge(selfmon::kStoreUp), 0);
    auto down = c.q->Query(Context::Background(), "hot", "up", Time());
    ASSERT_FALSE(down);
    EXPECT_TRUE(Is(down.error(), ErrStoreDown)) << down.error().message();

    ASSERT_FALSE(c.rig.Restart("vmselect1"));
    ASSERT_FALSE(c.rig.Restart("vmselect2"));
    ASSERT_TRUE(Eventually([&] { return c.sup->Healthy("hot"); }));
    cancel();
    run.Join();
    EXPECT_EQ(hot->Dropped(), 0);
    int64_t got = 0;
    EXPECT_TRUE(Eventually([&] { return (got = c.stored(name)) == k * kSeries; })) << got << " of " << k * kSeries;
    EXPECT_EQ(gauge(selfmon::kStoreUp), 1);
}

// vmauth sends an import to a vminsert that is down and answers with an
// error, rather than trying the other: the queue sends it again, counts
// the failed sends and logs the first of them, and nothing is lost.
TEST(Cluster, AnImportADownVminsertRefusedIsSentAgainCountedAndLoggedOnce) {
    NEED_CLUSTER();
    onCluster c;
    ASSERT_FALSE(c.start()) << c.rec->dump();
    auto hot = NewQueue("hot", c.sup);
    const auto failedSends = [] {
        return selfmon::DefaultRegistry().Counter(selfmon::kWriteQueueFailedSendsTotal, {"queue", "hot"}).Value();
    };
    const double failed0 = failedSends();
    ASSERT_FALSE(c.rig.Kill("vminsert1"));
    const std::string name = "orvo_cluster_insert_down";
    constexpr int kSeries = 10, kSteps = 20;
    for (int64_t k = 0; k < kSteps; k++) {
        ASSERT_FALSE(hot->Write(Context::Background(), step(name, kSeries, k)));
        (void)hot->Flush(Context::Background());
    }
    ASSERT_TRUE(Eventually([&] { return !hot->Flush(Context::Background()) && hot->Depth() == 0; }));
    EXPECT_GE(failedSends() - failed0, 1);
    EXPECT_EQ(c.rec->records("import failed").size(), 1u) << c.rec->dump();
    EXPECT_EQ(hot->Dropped(), 0) << c.rec->dump();
    int64_t got = 0;
    EXPECT_TRUE(Eventually([&] { return (got = c.stored(name)) == kSteps * kSeries; }))
        << got << " of " << kSteps * kSeries;
}

}  // namespace
}  // namespace orvo::vmsup
