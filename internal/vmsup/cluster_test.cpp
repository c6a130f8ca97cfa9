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

// The views give their store queries 400 ms. vmselect keeps a deadline in
// whole seconds against a clock it reads once a second: a query sent with
// less than a second failed at once in part of every second. Spread over
// a second and a half, every one is answered.
TEST(Cluster, AQueryWithLessThanASecondLeftIsAnsweredInEveryPartOfASecond) {
    NEED_CLUSTER();
    onCluster c;
    ASSERT_FALSE(c.start()) << c.rec->dump();
    auto queue = NewQueue("hot", c.sup);
    ASSERT_FALSE(queue->Write(Context::Background(), step("orvo_cluster_rate", 4, 1)));
    ASSERT_FALSE(queue->Flush(Context::Background()));
    std::vector<std::string> failed;
    for (int i = 0; i < 30; i++) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 400ms);
        auto got = c.q->Query(ctx, "hot", "sum(rate(orvo_cluster_rate[5m]))", Time());
        cancel();
        if (!got) failed.push_back(got.error().message());
        pause(50ms);
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " of 30 failed, the first: " << failed[0];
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
