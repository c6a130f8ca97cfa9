// The metric-store passthrough against the real hot store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/api.h"
#include "api/internal.h"
#include "base/require_test.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "vmsup/storerig_test.h"

namespace orvo::api {
namespace {

using vmsup::testing::StoreRig;

// The store works on a query until its answer or its deadline, whether
// the client still waits or not: a client that hangs up must not free its
// admission slot while the store still works for it, or hanging up again
// and again would fill the store past every limit.
TEST(PassthroughOnTheStore, AClientThatHangsUpHoldsItsSlotWhileTheStoreWorks) {
    if (!vmsup::testing::HaveStore()) SKIP_MISSING("no store executable to test with");
    StoreRig rig;
    ASSERT_FALSE(rig.Start());
    auto logs = std::make_shared<CaptureHandler>();
    Deps d;
    d.Querier = StoreQuerier(rig.Querier());
    d.Logger = Logger(logs);
    auto h = New(d);

    auto [ctx, hangUp] = WithCancel(Context::Background());
    httpserver::Request r;
    r.Method = "GET";
    r.Path = "/api/v1/query_range";
    r.RawQuery = fmt::format("q={}&from={}&to={}&step=3", httpclient::QueryEscape(StoreRig::Expensive(6)),
                             rig.End().Unix() - 86400, rig.End().Unix());
    r.Target = r.Path + "?" + r.RawQuery;
    r.RemoteAddr = "192.0.2.7:5000";
    r.Ctx = ctx;
    httpserver::Response w;
    Latch returned;
    Thread t("query", [&] {
        h->Serve(r, w);
        returned.Set();
    });
    ASSERT_TRUE(StoreRig::WaitUntil([&] { return rig.Running() == 1; }));
    hangUp();
    // Seconds of the store's work are left: the handler lets go only when
    // the store is done (or at the query's deadline, which the store looks
    // at by the whole second).
    t.Join();
    EXPECT_TRUE(StoreRig::WaitUntil([&] { return rig.Running() == 0; }, 3 * kSecond)) << "the store still works on it";
    for (const auto& rec : logs->Records()) EXPECT_NE(rec.msg, "query failed");
}

}  // namespace
}  // namespace orvo::api
