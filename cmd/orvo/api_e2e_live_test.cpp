// The read operations that show what polling brought, end to end through
// orvo serve on SQLite (they read the inventory as the other databases do,
// and the hot store the same way on all): get-device with live rates,
// list-interfaces, get-poller-health and get-graph.
#include <cmath>
#include <set>

#include "api_e2e_fixture_test.h"

namespace orvo::cmd::apie2e {
namespace {

// The animated fixture's rate of interface ifIndex i, in bits per second:
// inbound (d 1) and outbound (d 2).
double fixtureBPS(int i, int d) { return double(((7 * d + 30) * i) % 100 + 1) * 125000 * 8; }

bool near(const njson& v, double want) { return v.is_number() && std::fabs(v.get<double>() - want) <= 0.1 * want; }

// The polled devices of the tests of this file, added at once so that
// the store's first sight of their series is waited for once: live-0 and
// live-1 (64-bit counters, port names of their own so that searches find
// only them), live-down (its agent is stopped), live32-slow and
// live32-fast (32-bit counters only, on a 10 Mbit/s and a 1 Gbit/s link).
enum { kLive0, kLive1, kDown, kSlow32, kFast32, kLiveDevices };
struct liveDevices {
    std::unique_ptr<Agent> agents[kLiveDevices];
    std::string slugs[kLiveDevices];
    njson views[2];
};
liveDevices* theLive = nullptr;

std::unique_ptr<Agent> agent32(const std::string& name, uint64_t speed) {
    auto a = std::make_unique<Agent>();
    a->ip = NextLoopback();
    a->opts.Name = name;
    a->opts.Ports = 4;
    a->opts.Speed = speed;
    a->opts.Animate = true;
    if (Error e = a->Start()) {
        ADD_FAILURE() << name << ": " << e.message();
        return nullptr;
    }
    return a;
}

class Live : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
        s = ServeFor(Dialect::SQLite, why);
        ASSERT_NE(s, nullptr) << why;
        if (theLive && theLive->slugs[kLiveDevices - 1].empty()) GTEST_FAIL() << "the live devices could not be added";
        if (!theLive) {
            theLive = new liveDevices;
            const char* names[kLiveDevices] = {"live-0", "live-1", "live-down", "live32-slow", "live32-fast"};
            for (int k = 0; k < kLiveDevices; k++) {
                auto& a = theLive->agents[k];
                if (k <= kLive1)
                    a = NewAgent(names[k], 6, "lv-0/0/%d");
                else if (k == kDown)
                    a = NewAgent(names[k], 2);
                else
                    a = agent32(names[k], k == kSlow32 ? 10000000 : 1000000000);
                ASSERT_TRUE(a);
                njson d = s->AddNetwork(names[k], *a, {{"site", k == kDown ? "e2e-live-down" : "e2e-live"}});
                ASSERT_TRUE(d.is_object() && d.contains("slug")) << d;
                theLive->slugs[k] = d["slug"];
            }
        }
        // Polled at least twice, so that rates exist.
        for (int k = 0; k < 2; k++) {
            bool ok = Eventually([&] {
                auto r = s->Get("/api/v1/devices/" + theLive->slugs[k]);
                if (r.status != 200) return false;
                theLive->views[k] = r.body;
                for (const auto& i : r.body["interfaces"])
                    if (i["in_bps"].is_number()) return !r.body["uptime_seconds"].is_null();
                return false;
            });
            ASSERT_TRUE(ok) << "no live rates for " << theLive->slugs[k] << ": " << theLive->views[k];
        }
    }
    void TearDown() override {
        if (s) s->CheckAnswers();
    }
    static void TearDownTestSuite() {
        delete theLive;
        theLive = nullptr;
    }
    // The interface named name of live device k.
    njson iface(int k, const std::string& name) { return ByName(theLive->views[k])[name]; }

    Serve* s = nullptr;
};

TEST_F(Live, GetDeviceShowsLiveRatesUptimeReachabilityAndRelations) {
    const std::string slug = theLive->slugs[0];
    // Up once the poller's samples and its state agree; the rates those of
    // the agent once the samples span more than the poll's jitter.
    auto ratesAsAnimated = [](const njson& dev) {
        for (const auto& i : dev["interfaces"]) {
            const int idx = i["ifindex"];
            if (!near(i["in_bps"], fixtureBPS(idx, 1)) || !near(i["out_bps"], fixtureBPS(idx, 2))) return false;
        }
        return true;
    };
    njson d;
    EXPECT_TRUE(Eventually([&] {
        d = s->Get("/api/v1/devices/" + slug).body;
        return d.is_object() && d["reachability"] == "up" && d["poll_state"] == "ok" && ratesAsAnimated(d);
    })) << d;
    EXPECT_TRUE(d["last_seen"].is_string());
    EXPECT_GT(d["uptime_seconds"].get<double>(), 0);
    EXPECT_EQ(d["groups"], njson::array());
    ASSERT_EQ(d["interfaces"].size(), 6u);
    for (const auto& i : d["interfaces"]) {
        SCOPED_TRACE(i.dump());
        EXPECT_EQ(i["has_hc_counters"], true);
        EXPECT_EQ(i["unreliable"], false);
        const int idx = i["ifindex"];
        // Rates of the 64-bit counters, as the agent counts.
        EXPECT_TRUE(near(i["in_bps"], fixtureBPS(idx, 1)));
        EXPECT_TRUE(near(i["out_bps"], fixtureBPS(idx, 2)));
        EXPECT_TRUE(i["in_errors_ps"].is_number());
    }

    // Parents show by slug and name.
    auto p = s->Put("/api/v1/devices/" + slug, {{"parents", {theLive->slugs[1]}}});
    ASSERT_EQ(p.status, 200) << p;
    auto again = s->Get("/api/v1/devices/" + slug);
    EXPECT_EQ(again.body["parents"], (njson::array({{{"slug", theLive->slugs[1]}, {"name", "live-1"}}})));
    ASSERT_EQ(s->Put("/api/v1/devices/" + slug, {{"parents", njson::array()}}).status, 200);

    auto none = s->Get("/api/v1/devices/no-such-device");
    EXPECT_EQ(none.status, 404) << none;
    EXPECT_EQ(none.contentType, "application/problem+json");
    EXPECT_EQ(none.detail(), "not found");
}

// A device whose agent stops is seen down, in its view and by the list's
// state filter.
TEST_F(Live, ADeviceWhoseAgentStopsIsDown) {
    const std::string slug = theLive->slugs[kDown];
    auto state = [&] { return s->Get("/api/v1/devices/" + slug).body.value("reachability", ""); };
    std::string last;
    EXPECT_TRUE(Eventually([&] { return (last = state()) == "up"; })) << last;
    theLive->agents[kDown]->Stop();
    // Its address still answers pings where the poller can ping.
    const std::string want = ICMPProbes() ? "warning" : "down";
    EXPECT_TRUE(Eventually([&] { return (last = state()) == want; })) << last;
    auto list = s->Get("/api/v1/devices", {{"site", "e2e-live-down"}, {"state", want}});
    ASSERT_EQ(list.status, 200) << list;
    ASSERT_EQ(list.body["items"].size(), 1u) << list;
    EXPECT_EQ(list.body["items"][0]["slug"], slug);
    EXPECT_EQ(list.body["items"][0]["reachability"], want);
}

// Devices with 32-bit counters only: on a slow link their rates come from
// them; on a fast link the counters are not trusted and nothing is drawn.
TEST_F(Live, ThirtyTwoBitCountersOnSlowAndFastLinks) {
    const std::string slug[2] = {theLive->slugs[kSlow32], theLive->slugs[kFast32]};
    // The slow link: rates of ifIndex 1 from ifInOctets and ifOutOctets.
    njson slow;
    EXPECT_TRUE(Eventually([&] {
        slow = s->Get("/api/v1/devices/" + slug[0]).body;
        if (!slow.is_object()) return false;
        njson p = ByName(slow)["ge-0/0/0"];
        return near(p["in_bps"], fixtureBPS(1, 1)) && near(p["out_bps"], fixtureBPS(1, 2));
    })) << slow;
    njson p0 = ByName(slow)["ge-0/0/0"];
    EXPECT_EQ(p0["has_hc_counters"], false);
    EXPECT_EQ(p0["unreliable"], false);
    EXPECT_TRUE(near(p0["in_bps"], fixtureBPS(1, 1))) << p0;
    EXPECT_TRUE(near(p0["out_bps"], fixtureBPS(1, 2))) << p0;

    // The fast link: polled like the other (its uptime shows), no rates.
    njson fast;
    EXPECT_TRUE(Eventually([&] {
        fast = s->Get("/api/v1/devices/" + slug[1]).body;
        return fast.is_object() && fast["uptime_seconds"].is_number();
    })) << fast;
    njson p1 = ByName(fast)["ge-0/0/0"];
    EXPECT_EQ(p1["unreliable"], true) << p1;
    for (const char* k : {"in_bps", "out_bps", "in_errors_ps", "out_errors_ps"})
        EXPECT_TRUE(p1[k].is_null()) << k << p1;
    auto g = s->Get("/api/v1/graph", {{"iface", p1.value("id", "")}, {"p95", "true"}, {"max", "true"}});
    ASSERT_EQ(g.status, 200) << g;
    EXPECT_EQ(g.body["unreliable"], true);
    EXPECT_EQ(g.body["unreliable_reason"], "counter_32bit_fast_link");
    EXPECT_EQ(g.body["series"], (njson{{"in", njson::array()}, {"out", njson::array()}}));
    EXPECT_EQ(g.body["partial"], njson::array());
    EXPECT_FALSE(g.body.contains("p95"));
    EXPECT_EQ(g.body["tier"], "raw");
    EXPECT_EQ(g.body["step_seconds"], 60);
}

TEST_F(Live, ListInterfacesSearchesAcrossDevicesWithLiveRates) {
    // One port of each device, in slug order, with its rates.
    njson r;
    EXPECT_TRUE(Eventually([&] {
        r = s->Get("/api/v1/interfaces", {{"q", "LV-0/0/1"}}).body;
        if (!r.is_object() || r["items"].size() != 2) return false;
        for (const auto& h : r["items"])
            if (!near(h["in_bps"], fixtureBPS(2, 1)) || !near(h["out_bps"], fixtureBPS(2, 2))) return false;
        return true;
    })) << r;
    ASSERT_EQ(r["items"].size(), 2u) << r;
    EXPECT_EQ(r["total"], 2);
    std::vector<std::string> slugs = {theLive->slugs[0], theLive->slugs[1]};
    std::sort(slugs.begin(), slugs.end());
    for (size_t k = 0; k < 2; k++) {
        const njson& h = r["items"][k];
        SCOPED_TRACE(h.dump());
        EXPECT_EQ(h["device"]["slug"], slugs[k]);
        EXPECT_EQ(h["ifname"], "lv-0/0/1");
        EXPECT_EQ(h["ifalias"], "port 2");
        EXPECT_EQ(h["speed_bps"], 1000000000);
        EXPECT_EQ(h["oper_status"], 1);
        EXPECT_EQ(h["admin_status"], 1);
        EXPECT_TRUE(near(h["in_bps"], fixtureBPS(2, 1)));
        EXPECT_TRUE(near(h["out_bps"], fixtureBPS(2, 2)));
    }
    const std::string id0 = iface(0, "lv-0/0/1").value("id", "");
    EXPECT_TRUE(r["items"][0]["id"] == id0 || r["items"][1]["id"] == id0);

    // By alias, case-insensitively; wildcards match only themselves.
    auto alias = s->Get("/api/v1/interfaces", {{"q", "VLAN 100 Customer"}, {"per_page", "1000"}});
    ASSERT_EQ(alias.status, 200) << alias;
    int ours = 0;
    for (const auto& h : alias.body["items"]) {
        EXPECT_EQ(h["ifalias"], "VLAN 100 customer") << h;
        if (h["ifname"] == "lv-0/0/0.100") ours++;
    }
    EXPECT_EQ(ours, 2);
    for (const char* q : {"%", "_", "lv-0_0/1", "lv%1"}) {
        auto w = s->Get("/api/v1/interfaces", {{"q", q}});
        ASSERT_EQ(w.status, 200) << w;
        EXPECT_EQ(w.body["total"], 0) << q << ": " << w;
        EXPECT_EQ(w.body["items"], njson::array()) << q;
    }

    // Pages partition the matches.
    auto all = s->Get("/api/v1/interfaces", {{"q", "lv-0/0/"}, {"per_page", "1000"}});
    ASSERT_EQ(all.status, 200) << all;
    const int64_t total = all.body["total"];
    EXPECT_EQ(total, 10) << "four ports and a sub-interface on each device";
    std::vector<std::string> paged;
    for (int page = 1; page <= 4; page++) {
        auto pg = s->Get("/api/v1/interfaces", {{"q", "lv-0/0/"}, {"per_page", "3"}, {"page", std::to_string(page)}});
        ASSERT_EQ(pg.status, 200) << pg;
        EXPECT_EQ(pg.body["total"], total);
        for (const auto& h : pg.body["items"]) paged.push_back(h["id"]);
    }
    std::vector<std::string> whole;
    for (const auto& h : all.body["items"]) whole.push_back(h["id"]);
    EXPECT_EQ(paged, whole);
    for (const auto& bad :
         std::vector<httpclient::Values>{{{"per_page", "0"}}, {{"page", "0"}}, {{"per_page", "1001"}}}) {
        EXPECT_EQ(s->Get("/api/v1/interfaces", bad).status, 422) << bad[0].first;
    }
}

TEST_F(Live, PollerHealthAfterRealPolls) {
    // The PDU rate moves once two readings a poll apart are in the window.
    njson h;
    auto row = [&](const std::string& slug) -> njson {
        for (const auto& d : h["devices"])
            if (d["slug"] == slug) return d;
        return nullptr;
    };
    EXPECT_TRUE(Eventually([&] {
        auto r = s->Get("/api/v1/poller/health");
        if (r.status != 200) return false;
        h = r.body;
        return h["totals"]["pdus_per_min"].get<double>() > 0 && row(theLive->slugs[0]).is_object() &&
               row(theLive->slugs[0])["state"] == "ok";
    })) << h;
    for (int k = 0; k < 2; k++) {
        njson d = row(theLive->slugs[k]);
        ASSERT_TRUE(d.is_object()) << theLive->slugs[k] << ": " << h;
        SCOPED_TRACE(d.dump());
        EXPECT_EQ(d["name"], "live-" + std::to_string(k));
        EXPECT_EQ(d["interval_s"], d["base_interval_s"]);
        EXPECT_EQ(d["base_interval_s"], 2);
        EXPECT_GT(d["varbinds"].get<int64_t>(), 0);
        EXPECT_GE(d["last_cycle_s"].get<double>(), 0);
        EXPECT_EQ(d["profile"], theLive->views[k]["profile"]);
        EXPECT_TRUE(d["next_cycle"].is_string());
    }
    // Rows are the poller's, one per polled device, in slug order.
    std::vector<std::string> slugs;
    int64_t degraded = 0;
    for (const auto& d : h["devices"]) {
        slugs.push_back(d["slug"]);
        if (d["state"] != "ok") degraded++;
    }
    EXPECT_TRUE(std::is_sorted(slugs.begin(), slugs.end()));
    EXPECT_EQ(std::set<std::string>(slugs.begin(), slugs.end()).size(), slugs.size());
    const njson& t = h["totals"];
    EXPECT_EQ(t["devices_degraded"], degraded);
    EXPECT_EQ(t["write_queue_capacity"], 2000000);
    EXPECT_GE(t["write_queue_depth"].get<int64_t>(), 0);
    EXPECT_GE(t["timeouts_per_min"].get<double>(), 0);
    EXPECT_GE(t["deadline_misses_per_min"].get<double>(), 0);
}

// Disabling a device through put-device stops its polling (the poller
// reloads) and makes it unknown whatever its samples; enabling brings both
// back.
TEST_F(Live, DisablingADeviceStopsItsPolling) {
    const std::string slug = theLive->slugs[kDown];
    auto polled = [&] {
        auto h = s->Get("/api/v1/poller/health");
        for (const auto& d : h.body["devices"])
            if (d["slug"] == slug) return true;
        return false;
    };
    ASSERT_TRUE(Eventually(polled));
    auto r = s->Put("/api/v1/devices/" + slug, {{"enabled", false}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.body["reachability"], "unknown");
    EXPECT_TRUE(Eventually([&] { return !polled(); }));
    auto unknown = s->Get("/api/v1/devices", {{"site", "e2e-live-down"}, {"state", "unknown"}});
    EXPECT_EQ(unknown.body["total"], 1) << unknown;
    r = s->Put("/api/v1/devices/" + slug, {{"enabled", true}});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_TRUE(Eventually(polled));
}

// Many clients at once: every read is answered.
TEST_F(Live, ManyClientsAtOnce) {
    const std::string slug = theLive->slugs[kLive0];
    auto answers = AtOnce(64, [&](size_t k) {
        switch (k % 4) {
        case 0: return s->Get("/api/v1/devices/" + slug);
        case 1: return s->Get("/api/v1/devices", {{"site", "e2e-live"}});
        case 2: return s->Get("/api/v1/interfaces", {{"q", "lv-0/0/"}});
        default: return s->Get("/api/v1/graph", {{"iface", iface(0, "lv-0/0/1").value("id", "")}});
        }
    });
    for (size_t k = 0; k < answers.size(); k++) EXPECT_EQ(answers[k].status, 200) << k << ": " << answers[k];
}

TEST_F(Live, GetGraphOfAPolledInterface) {
    const njson f = iface(0, "lv-0/0/1");
    const std::string id = f.value("id", "");
    ASSERT_FALSE(id.empty());
    // Drawn from the hot store: one point per slot, aligned to the step;
    // the range ends now, so that the newest polls are in it.
    int64_t from = 0, to = 0;
    httpclient::Values q;
    auto lastValue = [](const njson& pts) {
        for (auto it = pts.rbegin(); it != pts.rend(); ++it)
            if ((*it)[1].is_number()) return (*it)[1];
        return njson();
    };
    njson g;
    EXPECT_TRUE(Eventually([&] {
        to = WallNow().Unix();
        from = to - 300;
        q = {{"iface", id},
             {"from", FormatRFC3339(Time::FromUnix(from))},
             {"to", FormatRFC3339(Time::FromUnix(to))},
             {"step", "5"}};
        g = s->Get("/api/v1/graph", q).body;
        return g.is_object() && g["series"]["in"].is_array() && near(lastValue(g["series"]["in"]), fixtureBPS(2, 1)) &&
               near(lastValue(g["series"]["out"]), fixtureBPS(2, 2));
    })) << g;
    EXPECT_EQ(g["iface"]["id"], id);
    EXPECT_EQ(g["iface"]["ifname"], "lv-0/0/1");
    EXPECT_EQ(g["iface"]["speed_bps"], 1000000000);
    EXPECT_EQ(g["iface"]["device"], (njson{{"slug", theLive->slugs[0]}, {"name", "live-0"}}));
    EXPECT_EQ(g["step_seconds"], 5);
    EXPECT_EQ(g["tier"], "raw");
    EXPECT_EQ(g["unreliable"], false);
    EXPECT_FALSE(g.contains("stitched_at"));
    EXPECT_FALSE(g.contains("tiers"));
    EXPECT_FALSE(g.contains("p95"));
    EXPECT_FALSE(g["series"].contains("in_max"));
    EXPECT_TRUE(g["partial"].is_array());
    const size_t slots = size_t(to / 5 - from / 5 + 1);
    for (const char* dir : {"in", "out"}) {
        const njson& pts = g["series"][dir];
        ASSERT_EQ(pts.size(), slots) << dir;
        for (size_t k = 0; k < pts.size(); k++) {
            EXPECT_EQ(pts[k][0], (from / 5 + int64_t(k)) * 5) << dir << " " << k;
            EXPECT_TRUE(pts[k][1].is_null() || pts[k][1].is_number()) << pts[k];
        }
    }
    EXPECT_TRUE(near(lastValue(g["series"]["in"]), fixtureBPS(2, 1))) << g["series"]["in"];
    EXPECT_TRUE(near(lastValue(g["series"]["out"]), fixtureBPS(2, 2))) << g["series"]["out"];
    // The device was polled for less than the range: its start is a gap.
    ASSERT_FALSE(g["partial"].empty());
    EXPECT_EQ(g["partial"][0]["from"], FormatRFC3339(Time::FromUnix(from / 5 * 5)));

    // Without a step: the last hour at a one-minute step.
    auto hour = s->Get("/api/v1/graph", {{"iface", id}});
    ASSERT_EQ(hour.status, 200) << hour;
    EXPECT_EQ(hour.body["step_seconds"], 60);
    EXPECT_EQ(hour.body["series"]["in"].size(), 61u);

    // One direction with maxima; the percentile.
    httpclient::Values qm = q;
    qm.push_back({"dir", "in"});
    qm.push_back({"max", "true"});
    qm.push_back({"p95", "true"});
    auto m = s->Get("/api/v1/graph", qm);
    ASSERT_EQ(m.status, 200) << m;
    EXPECT_EQ(m.body["series"]["in"].size(), slots);
    EXPECT_EQ(m.body["series"]["out"], njson::array());
    EXPECT_EQ(m.body["series"]["in_max"].size(), slots);
    EXPECT_FALSE(m.body["series"].contains("out_max"));
    ASSERT_TRUE(m.body.contains("p95")) << m;
    EXPECT_EQ(m.body["p95"]["source"], "live");
    EXPECT_GE(m.body["p95"]["coverage"].get<double>(), 0);
    EXPECT_LE(m.body["p95"]["coverage"].get<double>(), 1);
    EXPECT_TRUE(m.body["p95"]["out_bps"].is_null());

    // Errors.
    struct Case {
        httpclient::Values q;
        int status;
        std::string detail;  // the start of the detail
    };
    const std::string t0 = FormatRFC3339(Time::FromUnix(to));
    for (const auto& c : std::vector<Case>{
             {{{"iface", "01HZZZZZZZZZZZZZZZZZZZZZZZ"}}, 404, "not found"},
             {{{"iface", id}, {"from", t0}, {"to", t0}}, 422, "from must be before to"},
             {{{"iface", id}, {"from", FormatRFC3339(Time::FromUnix(to - 4 * 3600))}, {"to", t0}, {"step", "1"}},
              422,
              "too many points: 14400 points at a 1s step; the limit is 11000, use a larger step"},
             {{{"iface", id}, {"step", "0"}}, 422, "validation failed"},
             {{{"iface", id}, {"dir", "sideways"}}, 422, "validation failed"},
             {{{"iface", id}, {"from", "yesterday"}}, 422, "validation failed"},
             {{}, 422, "validation failed"},
         }) {
        auto r = s->Get("/api/v1/graph", c.q);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.detail().rfind(c.detail, 0), 0u) << r;
    }
}

}  // namespace
}  // namespace orvo::cmd::apie2e
