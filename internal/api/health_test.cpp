#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/fixture_test.h"
#include "base/mutex.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "store/sql_store.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;
using testing::fixture;
using testing::setPollerStatus;

// Poller health over an SQLite inventory: what the API adds of its own
// (the window's feed, failed devices, the body) is the same on every
// dialect, whose device names the store's own tests cover.
class HealthTest : public testing::InventoryTest {
protected:
    store::Device device(std::string name) {
        auto d = inv_->device(std::move(name));
        EXPECT_TRUE(d.ok()) << d.error().message();
        return d.ok() ? *d : store::Device{};
    }
    static njson health(fixture& f) {
        auto r = f.call("GET", "/api/v1/poller/health");
        EXPECT_EQ(r.Status, 200) << r.Body;
        return njson::parse(r.Body, nullptr, false);
    }
};

// With no request for minutes, the next answer still reports the last
// minute: the window is fed every 15 s on the clock, not by requests.
TEST_P(HealthTest, TotalsReportTheLastMinuteHoweverSeldomAsked) {
    Deps d;
    d.Store = st_;
    fixture f(d);
    auto pdus = f.reg->Counter(selfmon::kPDUsTotal, {"path", "poll", "type", "get"});
    auto discovery = f.reg->Counter(selfmon::kPDUsTotal, {"path", "discovery", "type", "getbulk"});
    auto timeouts = f.reg->Counter(selfmon::kSNMPTimeoutsTotal, {"path", "poll"});
    auto missed = f.reg->Counter(selfmon::kPollDeadlineMissedTotal, {"device", "r1"});
    auto missed2 = f.reg->Counter(selfmon::kPollDeadlineMissedTotal, {"device", "r2"});

    const size_t timers = f.clk->Waiters();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Thread feeder("feed", [&, ctx = ctx] { f.h->FeedPollerTotals(ctx); });
    ASSERT_TRUE(f.clk->BlockUntil(timers + 1));
    // Two minutes at 600 PDUs, 20 time-outs and 60 missed deadlines a
    // minute, each reading taken before the next 15 s pass.
    for (int k = 0; k < 8; k++) {
        pdus.Add(150);
        discovery.Add(1000);
        timeouts.Add(5);
        missed.Add(10);
        missed2.Add(5);
        f.clk->Advance(std::chrono::seconds(15));
        ASSERT_TRUE(f.clk->BlockUntil(timers + 1)) << k;
    }
    for (int ask = 0; ask < 3; ask++) {
        njson h = health(f);
        EXPECT_EQ(h["totals"]["pdus_per_min"], 600) << ask;
        EXPECT_EQ(h["totals"]["timeouts_per_min"], 20) << ask;
        EXPECT_EQ(h["totals"]["deadline_misses_per_min"], 60) << ask;
    }

    // Quiet for two minutes: zero, measured, not for want of readings.
    for (int k = 0; k < 8; k++) {
        f.clk->Advance(std::chrono::seconds(15));
        ASSERT_TRUE(f.clk->BlockUntil(timers + 1)) << k;
    }
    pdus.Add(90);
    EXPECT_EQ(health(f)["totals"]["pdus_per_min"], 60) << "90 PDUs since the reading 90 s ago";

    cancel();
    feeder.Join();
    EXPECT_EQ(f.clk->Waiters(), timers) << "the feed leaves no timer behind";
}

// A device the poller holds but cannot poll is listed as failed, with its
// reason, and counted with the degraded ones.
TEST_P(HealthTest, FailedDevicesAreListedWithTheirReason) {
    store::Device a = device("alpha"), b = device("beta");
    std::vector<poller::DeviceStatus> st(2);
    st[0].Device = a.Slug;
    st[0].State = "failed";
    st[0].LastError = "credential 3 community_enc: secrets: decrypt failed";
    st[1].Device = b.Slug;
    st[1].State = "ok";
    st[1].Interval = st[1].BaseInterval = std::chrono::seconds(60);
    Deps d;
    d.Store = st_;
    setPollerStatus(d, st);
    fixture f(d);
    njson h = health(f);
    ASSERT_EQ(h["devices"].size(), 2u);
    EXPECT_EQ(h["devices"][0]["slug"], a.Slug);
    EXPECT_EQ(h["devices"][0]["name"], "alpha");
    EXPECT_EQ(h["devices"][0]["state"], "failed");
    EXPECT_EQ(h["devices"][0]["last_error"], st[0].LastError);
    EXPECT_TRUE(h["devices"][0]["next_cycle"].is_null());
    EXPECT_EQ(h["devices"][1]["name"], "beta");
    EXPECT_EQ(h["devices"][1]["state"], "ok");
    EXPECT_EQ(h["totals"]["devices_degraded"], 1);

    // Without a poller: no rows, the totals still there.
    Deps none;
    none.Store = st_;
    fixture g(none);
    h = health(g);
    EXPECT_EQ(h["devices"], njson::array());
    EXPECT_EQ(h["totals"]["devices_degraded"], 0);
    EXPECT_EQ(h["totals"]["write_queue_capacity"], 2000000);
}

// An inventory that notes whose names it is asked for.
class namesNoted : public store::SQLStore {
public:
    using SQLStore::SQLStore;
    Result<std::vector<store::DeviceName>> DeviceNames(const Context& ctx,
                                                       const std::vector<std::string>& slugs) override {
        auto r = SQLStore::DeviceNames(ctx, slugs);
        MutexLock l(&mu);
        asked.push_back(slugs);
        if (r) read += r->size();
        return r;
    }
    Mutex mu;
    std::vector<std::vector<std::string>> asked GUARDED_BY(mu);
    size_t read GUARDED_BY(mu) = 0;  // names
};

// Poller health reads the names of the devices it lists and of no other:
// it read every device's slug and name, which at 50,000 devices in the
// inventory cost 69 ms for 1,000 polled ones.
TEST(HealthNames, OnlyThePolledDevicesAreRead) {
    orvo::testing::TempDir dir("orvo-api-health-");
    auto db = sqldb::DB::Open(sqldb::Dialect::SQLite, "file:" + (dir / "inv.db"), {.MaxOpen = 1});
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto st = std::make_shared<namesNoted>(*db, nullptr, nullptr, clock::Real());
    ASSERT_FALSE(st->Migrate(Context::Background()));
    std::vector<store::Device> devs;
    for (int i = 0; i < 60; i++) {
        store::Device d;
        d.Name = "device " + std::to_string(i);
        d.Kind = "network";
        d.Enabled = true;
        ASSERT_FALSE(st->CreateDevice(Context::Background(), d));
        devs.push_back(d);
    }
    // The poller holds three of them and one the inventory does not; a
    // fourth is polled by the time the rows are written.
    auto status = [](const std::string& slug) {
        poller::DeviceStatus s;
        s.Device = slug;
        s.State = "ok";
        return s;
    };
    std::vector<std::string> polled{devs[7].Slug, devs[3].Slug, devs[41].Slug, "zz-gone"};
    std::sort(polled.begin(), polled.end());
    int walks = 0;
    Deps d;
    d.Store = st;
    d.EachPollerStatus = [&](const std::function<void(const poller::DeviceStatus&)>& fn) {
        std::vector<std::string> now = polled;
        if (walks++ > 0) now.push_back(devs[50].Slug);
        std::sort(now.begin(), now.end());
        for (const auto& slug : now) fn(status(slug));
    };
    fixture f(d);
    auto r = f.call("GET", "/api/v1/poller/health");
    ASSERT_EQ(r.Status, 200) << r.Body;
    const njson body = njson::parse(r.Body);
    std::map<std::string, std::string> names;
    for (const auto& row : body["devices"]) names[row["slug"]] = row["name"];
    EXPECT_EQ(names, (std::map<std::string, std::string>{{devs[3].Slug, "device 3"},
                                                         {devs[7].Slug, "device 7"},
                                                         {devs[41].Slug, "device 41"},
                                                         {devs[50].Slug, "device 50"},
                                                         {"zz-gone", ""}}));
    MutexLock l(&st->mu);
    EXPECT_EQ(st->read, 4u) << "names read of devices the answer does not list";
    ASSERT_EQ(st->asked.size(), 2u);
    EXPECT_EQ(st->asked[0], polled);
    EXPECT_EQ(st->asked[1], std::vector<std::string>{devs[50].Slug});
}

// The body is written as the poller is walked; the document still
// describes it record by record.
TEST(HealthDocument, DescribesTheRowsAndTheFailedState) {
    auto text = Spec();
    ASSERT_TRUE(text) << text.error().message();
    const njson doc = njson::parse(*text);
    const njson& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas["PollerHealth"]["properties"]["devices"]["type"], "array");
    EXPECT_EQ(schemas["PollerHealth"]["properties"]["devices"]["items"]["$ref"],
              "#/components/schemas/PollerDeviceHealth");
    EXPECT_EQ(schemas["PollerHealth"]["properties"]["totals"]["$ref"], "#/components/schemas/PollerTotals");
    EXPECT_EQ(schemas["PollerHealth"]["required"], (njson{"devices", "totals"}));
    const njson& state = schemas["PollerDeviceHealth"]["properties"]["state"];
    EXPECT_EQ(state["enum"], (njson{"ok", "degraded", "backoff", "failed"}));
    EXPECT_NE(state["description"].get<std::string>().find("failed: not polled"), std::string::npos);
    const njson& op = doc["paths"]["/api/v1/poller/health"]["get"];
    EXPECT_EQ(op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/PollerHealth");
}

INSTANTIATE_TEST_SUITE_P(SQLite, HealthTest, ::testing::Values(sqldb::Dialect::SQLite),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

}  // namespace
}  // namespace orvo::api
