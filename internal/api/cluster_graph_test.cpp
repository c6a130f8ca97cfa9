// get-graph against a VictoriaMetrics cluster with a vmstorage node down:
// the store's answer is marked partial, and so is the graph's range.
// Without ORVO_TEST_VMCLUSTER it skips.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/fixture_test.h"
#include "api/stores_test.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "store/store.h"
#include "ulid/ulid.h"
#include "vmsup/query.h"
#include "vmsup/supervisor.h"
#include "vmsup/vmclusterrig_test.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;
using testing::fixture;
using testing::inventory;

// The same graph URL is fetched twice, once with both store nodes up and once after one is killed,
// and the two JSON answers are compared. Samples go in through the rig's own URL, while the graph
// reads through the partial select, so both must reach the same nodes.
TEST(GraphOnACluster, ARangeAStoreNodeIsMissingFromIsPartial) {
    NEED_CLUSTER();
    vmsup::testing::ClusterRig rig;
    // Start, like the other calls wrapped in ASSERT_FALSE here, returns an error that tests true
    // on failure, so false means success.
    ASSERT_FALSE(rig.Start());
    // A vmselect that, as a cluster of more vmstorage nodes than copies
    // does, answers what the nodes it reaches hold, marked partial.
    auto partialSelect = rig.PartialSelect();
    ASSERT_TRUE(partialSelect) << partialSelect.error().message();

    auto inv = inventory::open(sqldb::Dialect::SQLite);
    ASSERT_TRUE(inv) << inv.error().message();
    auto d = (*inv)->device("edge");
    ASSERT_TRUE(d) << d.error().message();
    store::Interface i;
    i.ID = ulid::New(Time::FromUnix(1767225001));
    i.DeviceID = d->ID;
    i.IfIndex = 1;
    i.IfName = "ge-1";
    i.HasHCCounters = true;
    ASSERT_FALSE((*inv)->st->UpsertInterfaces(Context::Background(), d->ID, {i}));

    // Half an hour of counters, a minute apart, imported through vmauth.
    const int64_t now = WallNow().Unix() / 60 * 60;
    std::string text;
    // Both ends are included, so each direction gets 31 samples, n running from 0 to 30. The
    // counter grows by 6000000 octets a minute, a steady 100000 a second, and ends at 180000000.
    // Timestamps are written in milliseconds, hence s * 1000.
    for (int64_t s = now - 1800, n = 0; s <= now; s += 60, n++)
        for (const char* dir : {"In", "Out"})
            text += fmt::format("ifHC{}Octets{{iface=\"{}\",device=\"edge\"}} {} {}\n", dir, i.ID, n * 6000000,
                                s * 1000);
    httpclient::Client hc({.Timeout = std::chrono::seconds(30)});
    httpclient::Request req;
    req.Method = "POST";
    req.URL = rig.URL() + "/api/v1/import/prometheus";
    req.Headers.push_back({"Authorization", rig.Hot().Authorization()});
    req.Body = text;
    auto sent = hc.Do(Context::Background(), req);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(sent->Status, 204) << sent->Body;

    vmsup::Options o;
    // Hot and long reads share one URL, so whichever the graph picks goes through the partial
    // select.
    o.HotURL = o.LongURL = *partialSelect;
    o.Logger = Logger(std::make_shared<CaptureHandler>());
    auto sup = vmsup::New(o);
    ASSERT_TRUE(sup);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    auto querier = vmsup::NewQuerier(*sup);
    // Imported samples are not searchable at once. Wait until the one In series is counted, or the
    // baseline graph could be fetched too early.
    ASSERT_TRUE(testing::eventually([&] {
        auto a = querier->Query(Context::Background(), "hot", "count(ifHCInOctets)", Time());
        return a && a->find("\"1\"") != std::string::npos;
    }));

    Deps deps;
    deps.Store = (*inv)->st;
    // The fixture is built first because the clock, registry and logs that complete deps belong to
    // it; the handler is then made anew from the full set.
    auto f = std::make_unique<fixture>(deps);
    deps.Querier = StoreQuerier(querier);
    deps.Clock = f->clk;
    // Moves the fixture's clock to the newest sample, so the handler's present matches the
    // imported data.
    f->clk->Advance(Time::FromUnix(now).Sub(f->clk->Now()));
    deps.Registry = f->reg.get();
    deps.Logger = Logger(f->logs);
    f->h = New(deps);
    httpserver::Server srv([h = f->h](httpserver::Request& q, httpserver::Response& w) { h->Serve(q, w); });
    // Port 0 lets the system choose a free port, which the URL below reads back.
    ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
    srv.Start();
    httpclient::Client client({.Timeout = std::chrono::seconds(60)});
    const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/graph?iface={}&from={}&to={}", srv.Port(), i.ID,
                                        FormatRFC3339(Time::FromUnix(now - 1200)), FormatRFC3339(Time::FromUnix(now)));
    // A body that is not JSON gives a discarded value instead of throwing.
    auto graph = [&] {
        auto r = client.Get(Context::Background(), url);
        EXPECT_TRUE(r && r->Status == 200) << (r ? r->Body : r.error().message());
        return r ? njson::parse(r->Body, nullptr, false) : njson();
    };

    njson whole = graph();
    EXPECT_EQ(whole["partial"], njson::array());
    ASSERT_FALSE(rig.Kill("vmstorage1"));
    njson part = graph();
    // One interval covers the entire request: with now at 12:00, from 11:40 to 12:00.
    EXPECT_EQ(part["partial"],
              njson::parse(fmt::format(R"([{{"from":"{}","to":"{}"}}])", FormatRFC3339(Time::FromUnix(now - 1200)),
                                       FormatRFC3339(Time::FromUnix(now)))))
        << part.dump();
    EXPECT_EQ(part["series"]["in"].size(), whole["series"]["in"].size());

    // The server stops before the supervisor, since its handler queries through it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_FALSE(srv.Shutdown(ctx));
    cancel();
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

}  // namespace
}  // namespace orvo::api
