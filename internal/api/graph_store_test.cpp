// get-graph and live rates against the real stores: known counters written
// into a hot store and known hourly series into a long store, read through
// the operations, and compared with what the written samples say, worked
// out here without the code under test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/fixture_test.h"
#include "api/stores_test.h"
#include "base/sync.h"
#include "base/tempdir_test.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "store/store.h"
#include "ulid/ulid.h"
#include "vmsup/binary.h"
#include "vmsup/query.h"
#include "vmsup/supervisor.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;
using testing::fixture;
using testing::inventory;

// Bytes per second of the counter interval that ends at sample s: it
// changes on the hour, for the intervals ending 30 s after it.
int64_t hourOf(int64_t s) { return (s - 30 >= 0 ? (s - 30) / 3600 : (s - 30 - 3599) / 3600); }
double inRate(int64_t s) { return 1000 + 137 * double(hourOf(s) % 11); }
double outRate(int64_t s) { return 2000 + 59 * double(hourOf(s) % 7); }
double hourlyAvg(int64_t t, bool in) { return 1e6 + 1000 * double((t / 3600) % 13) + (in ? 0 : 500); }

class GraphStores : public ::testing::Test {
protected:
    void SetUp() override {
        stores_.start(dir_ / "data", hotArgs_);
        if (IsSkipped() || HasFatalFailure()) return;
        sup_ = stores_.supervisor();

        auto inv = inventory::open(sqldb::Dialect::SQLite);
        ASSERT_TRUE(inv) << inv.error().message();
        inv_ = std::move(*inv);
        auto d = inv_->device("edge");
        ASSERT_TRUE(d) << d.error().message();
        slug_ = d->Slug;
        for (auto [idx, hc] : {std::pair{1, true}, std::pair{2, false}}) {
            store::Interface i;
            i.ID = ulid::New(Time::FromUnix(1767225000 + idx));
            i.DeviceID = d->ID;
            i.IfIndex = idx;
            i.IfName = "ge-" + std::to_string(idx);
            i.HasHCCounters = hc;
            (hc ? hc_ : c32_) = i;
        }
        ASSERT_FALSE(inv_->st->UpsertInterfaces(Context::Background(), d->ID, {hc_, c32_}));

        // A whole hour safely in the store's past: it hides the newest 30 s.
        now_ = (WallNow().Unix() - 120) / 3600 * 3600;
        auto q = StoreQuerier(vmsup::NewQuerier(sup_));
        Deps deps;
        deps.Store = inv_->st;
        deps.HotRetention = 12 * kHour;
        f_ = std::make_unique<fixture>(deps);
        // The fixture's fake querier stands aside for the real one.
        deps.Querier = q;
        deps.Clock = f_->clk;
        f_->clk->Advance(Time::FromUnix(now_).Sub(f_->clk->Now()));
        deps.Registry = f_->reg.get();
        deps.Logger = Logger(f_->logs);
        f_->h = New(deps);
        // Through the real HTTP stack.
        srv_ = std::make_unique<httpserver::Server>(
            [h = f_->h](httpserver::Request& q, httpserver::Response& w) { h->Serve(q, w); });
        ASSERT_FALSE(srv_->Listen("127.0.0.1:0"));
        srv_->Start();
    }
    void TearDown() override {
        // The client's kept-alive connection goes first; the shutdown is
        // bounded all the same.
        client_.reset();
        if (srv_) {
            auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kSecond);
            EXPECT_FALSE(srv_->Shutdown(ctx));
            cancel();
        }
        stores_.stop();
    }

    void import(const std::string& store, const std::string& text, const std::string& count, double want) {
        stores_.import(store, text, count, want, Time::FromUnix(now_));
    }

    // The 64-bit interface's counters every minute, 30 s past it, from
    // start up to now; [skipFrom, skipTo) is not sampled while the counters
    // run on. Counts the minutes sampled in written.
    std::string counters(int64_t start, int64_t skipFrom, int64_t skipTo, int64_t& written) const {
        const std::string lbl = "{iface=\"" + hc_.ID + "\",device=\"edge\"} ";
        std::string raw;
        double in = 5e9, out = 7e9;
        for (int64_t s = start + 30; s < now_; s += 60) {
            if (s > start + 30) {
                in += 60 * inRate(s);
                out += 60 * outRate(s);
            }
            if (s >= skipFrom && s < skipTo) continue;
            raw += "ifHCInOctets" + lbl + fmt::format("{:.0f} {}\n", in, s * 1000);
            raw += "ifHCOutOctets" + lbl + fmt::format("{:.0f} {}\n", out, s * 1000);
            written++;
        }
        return raw;
    }

    // The hour's average and peak of the 64-bit interface, both directions.
    std::string hourlyLines(int64_t t) const {
        std::string out;
        for (bool dirIn : {true, false}) {
            std::string lbl = "{iface=\"" + hc_.ID + "\",dir=\"" + (dirIn ? "in" : "out") + "\"} ";
            out += "orvo_if_rate_bps_avg_1h" + lbl + fmt::format("{:.0f} {}\n", hourlyAvg(t, dirIn), t * 1000);
            out += "orvo_if_rate_bps_max_1h" + lbl + fmt::format("{:.0f} {}\n", 2 * hourlyAvg(t, dirIn), t * 1000);
        }
        return out;
    }

    njson graph(const std::string& query) {
        if (!client_) client_ = std::make_unique<httpclient::Client>(httpclient::Options{.Timeout = 60s});
        auto r = client_->Get(Context::Background(),
                              "http://127.0.0.1:" + std::to_string(srv_->Port()) + "/api/v1/graph?" + query);
        EXPECT_TRUE(r) << r.error().message();
        if (!r) return {};
        EXPECT_EQ(r->Status, 200) << query << " " << r->Body;
        EXPECT_EQ(r->Get("Content-Type"), "application/json");
        return njson::parse(r->Body, nullptr, false);
    }

    orvo::testing::TempDir dir_{"orvo-graph-"};
    std::vector<std::string> hotArgs_;
    std::string slug_;  // of the device "edge"
    testing::stores stores_;
    std::shared_ptr<vmsup::Supervisor> sup_;
    std::unique_ptr<inventory> inv_;
    store::Interface hc_, c32_;
    std::unique_ptr<fixture> f_;
    std::unique_ptr<httpserver::Server> srv_;
    std::unique_ptr<httpclient::Client> client_;
    int64_t now_ = 0;
};

std::string rfc(int64_t s) { return FormatRFC3339(Time::FromUnix(s)); }

// Expects a series to hold, at every slot, one of the values allowed there
// (a number, or none).
using slotWant = std::pair<int64_t, std::vector<std::optional<double>>>;
void expectSeries(const njson& got, const std::vector<slotWant>& want, const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(got[i][0].get<int64_t>(), want[i].first) << name << " slot " << i;
        bool ok = false;
        for (const auto& w : want[i].second) {
            if (!w)
                ok = ok || got[i][1].is_null();
            else
                ok = ok || (got[i][1].is_number() && std::fabs(got[i][1].get<double>() - *w) <= 1e-6 * *w);
        }
        std::string allowed;
        for (const auto& w : want[i].second) allowed += (w ? fmt::format("{}", *w) : "null") + " ";
        EXPECT_TRUE(ok) << name << " at " << rfc(want[i].first) << ": " << got[i][1] << ", want one of " << allowed;
    }
}

double rank95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t k = (v.size() * 95 + 99) / 100;  // ceil(0.95 n)
    return v[std::max<size_t>(k, 1) - 1];
}

TEST_F(GraphStores, RawAndHourlyStitched) {
    const int64_t N = now_;
    const int64_t rawStart = N - 10 * 3600, gap = N - 5 * 3600;
    // Counters every minute, 30 s past it, over the last ten hours; twenty
    // minutes not sampled (the counters run on meanwhile).
    int64_t written = 0;
    std::string raw = counters(rawStart, gap, gap + 1200, written);
    import("hot", raw, "sum(count_over_time(ifHCInOctets[12h]))", double(written));
    // Hourly series from 36 hours ago up to the hot boundary, four hours
    // missing.
    std::string hourly;
    int64_t hours = 0;
    for (int64_t t = N - 36 * 3600; t <= N - 12 * 3600; t += 3600) {
        if (t >= N - 20 * 3600 && t <= N - 17 * 3600) continue;
        hourly += hourlyLines(t);
        hours++;
    }
    import("long", hourly, "sum(count_over_time(orvo_if_rate_bps_avg_1h[48h]))", double(2 * hours));

    // The last day: hourly up to the stitch twelve hours ago, then raw at
    // two minutes.
    njson b = graph("iface=" + hc_.ID + "&from=" + rfc(N - 24 * 3600) + "&to=" + rfc(N) + "&max=true&p95=true");
    EXPECT_EQ(b["tier"], "raw");
    EXPECT_EQ(b["step_seconds"], 120);
    EXPECT_EQ(b["stitched_at"], rfc(N - 12 * 3600));
    EXPECT_EQ(b["tiers"][0]["tier"], "1h");
    EXPECT_EQ(b["tiers"][0]["to"], rfc(N - 12 * 3600));

    // What the written samples say, slot by slot.
    auto present = [&](int64_t s) { return s >= rawStart + 30 && s < N && !(s >= gap && s < gap + 1200); };
    std::vector<slotWant> wIn, wOut, wInMax, wOutMax;
    auto hourPresent = [&](int64_t t) {
        return t >= N - 36 * 3600 && t <= N - 12 * 3600 && !(t >= N - 20 * 3600 && t <= N - 17 * 3600);
    };
    for (int64_t t = N - 24 * 3600; t < N - 12 * 3600; t += 3600) {
        // The store carries a series on for a little more than its interval
        // past its last sample, so the first hour of a hole may show the
        // hour before it.
        auto v = [&](bool dirIn, double k) -> std::vector<std::optional<double>> {
            if (hourPresent(t)) return {k * hourlyAvg(t, dirIn)};
            if (hourPresent(t - 3600)) return {std::nullopt, k * hourlyAvg(t - 3600, dirIn)};
            return {std::nullopt};
        };
        wIn.push_back({t, v(true, 1)});
        wOut.push_back({t, v(false, 1)});
        wInMax.push_back({t, v(true, 2)});
        wOutMax.push_back({t, v(false, 2)});
    }
    for (int64_t t = N - 12 * 3600; t <= N; t += 120) {
        // The two-minute window holds the samples 90 s and 30 s before the
        // slot; every interval ending in it lies within one hour. A window
        // without them draws nothing.
        bool has = present(t - 90) && present(t - 30);
        auto v = [&](double r) -> std::vector<std::optional<double>> {
            return {has ? std::optional<double>(8 * r) : std::nullopt};
        };
        wIn.push_back({t, v(inRate(t - 30))});
        wOut.push_back({t, v(outRate(t - 30))});
        wInMax.push_back({t, v(inRate(t - 30))});
        wOutMax.push_back({t, v(outRate(t - 30))});
    }
    expectSeries(b["series"]["in"], wIn, "in");
    expectSeries(b["series"]["out"], wOut, "out");
    expectSeries(b["series"]["in_max"], wInMax, "in_max");
    expectSeries(b["series"]["out_max"], wOutMax, "out_max");

    // The hourly hole, the stretch before the raw data and the raw gap.
    int64_t holeFrom = b["series"]["in"][4][1].is_null() ? N - 21 * 3600 : N - 20 * 3600;
    EXPECT_EQ(b["partial"], njson::parse(njson::array({{{"from", rfc(holeFrom)}, {"to", rfc(N - 16 * 3600)}},
                                                       {{"from", rfc(N - 13 * 3600)}, {"to", rfc(rawStart + 120)}},
                                                       {{"from", rfc(gap)}, {"to", rfc(gap + 1320)}}})
                                             .dump()));

    // Five-minute rates over the raw tier, where all their samples exist.
    std::vector<double> p95In, p95Out;
    for (int64_t t = N - 12 * 3600; t <= N; t += 300) {
        bool all = true;
        for (int64_t s = t - 270; s <= t - 30; s += 60) all = all && present(s);
        if (!all) continue;
        p95In.push_back(8 * inRate(t - 30));
        p95Out.push_back(8 * outRate(t - 30));
    }
    ASSERT_EQ(p95In.size(), 116u);
    EXPECT_EQ(b["p95"]["source"], "live");
    EXPECT_DOUBLE_EQ(b["p95"]["in_bps"].get<double>(), rank95(p95In));
    EXPECT_DOUBLE_EQ(b["p95"]["out_bps"].get<double>(), rank95(p95Out));
    EXPECT_DOUBLE_EQ(b["p95"]["coverage"].get<double>(), 116.0 / 288.0);

    // Older than the hot boundary at three hours: the mean and the highest
    // of each step's hours (a stretch without holes).
    const int64_t from3 = N - 33 * 3600, to3 = N - 22 * 3600;
    b = graph("iface=" + hc_.ID + "&from=" + rfc(from3) + "&to=" + rfc(to3) + "&step=10800&max=true");
    EXPECT_EQ(b["tier"], "1h");
    EXPECT_EQ(b["step_seconds"], 10800);
    EXPECT_FALSE(b.contains("stitched_at"));
    std::vector<slotWant> avg3, max3;
    for (int64_t t = from3 / 10800 * 10800; t <= to3 / 10800 * 10800; t += 10800) {
        double sum = 0, hi = 0;
        int n = 0;
        for (int64_t h = t - 7200; h <= t; h += 3600) {
            if (!hourPresent(h)) continue;
            sum += hourlyAvg(h, true);
            hi = std::max(hi, 2 * hourlyAvg(h, true));
            n++;
        }
        avg3.push_back({t, {n ? std::optional<double>(sum / n) : std::nullopt}});
        max3.push_back({t, {n ? std::optional<double>(hi) : std::nullopt}});
    }
    expectSeries(b["series"]["in"], avg3, "in at 3h");
    expectSeries(b["series"]["in_max"], max3, "in_max at 3h");
}

TEST_F(GraphStores, AThirtyTwoBitCounterWraps) {
    const int64_t N = now_;
    // 32-bit counters over the last two hours; inbound wraps past 2^32
    // half an hour in.
    constexpr double kWrap = 4294967296.0;
    std::string raw;
    double in = kWrap - 30 * 60 * 1000.0, out = 0;
    int64_t wrapAt = 0, written = 0;
    for (int64_t s = N - 2 * 3600 + 30; s < N; s += 60) {
        if (s > N - 2 * 3600 + 30) {
            in += 60 * inRate(s);
            out += 60 * outRate(s);
        }
        if (in >= kWrap) {
            in -= kWrap;
            wrapAt = s;
        }
        std::string lbl = "{iface=\"" + c32_.ID + "\"} ";
        raw += "ifInOctets" + lbl + fmt::format("{:.0f} {}\n", in, s * 1000);
        raw += "ifOutOctets" + lbl + fmt::format("{:.0f} {}\n", out, s * 1000);
        written++;
    }
    ASSERT_GT(wrapAt, 0);
    import("hot", raw, "sum(count_over_time(ifInOctets[3h]))", double(written));
    njson b = graph("iface=" + c32_.ID + "&from=" + rfc(N - 2 * 3600) + "&to=" + rfc(N) + "&step=60");
    ASSERT_EQ(b["series"]["in"].size(), 121u);
    for (const auto& p : b["series"]["in"]) {
        int64_t t = p[0].get<int64_t>();
        if (p[1].is_null()) {
            // Only where the window holds too few samples: the first slots.
            EXPECT_LT(t, N - 2 * 3600 + 120) << rfc(t);
            continue;
        }
        double v = p[1].get<double>();
        // Never negative or a spike (above the fastest interval in the
        // window, which holds the hour before on the hour); exact where the
        // wrap is not in the window.
        EXPECT_GE(v, 0) << rfc(t);
        const double fastest = std::max({inRate(t - 150), inRate(t - 90), inRate(t - 30)});
        EXPECT_LE(v, 8 * fastest * (1 + 1e-9)) << rfc(t);
        if (t - 150 >= wrapAt || t - 30 < wrapAt - 60) {
            if (hourOf(t - 90) == hourOf(t - 30) && t - 150 >= N - 2 * 3600 + 30) {
                EXPECT_NEAR(v, 8 * inRate(t - 30), 1e-6 * v) << rfc(t);
            }
        }
    }
    EXPECT_EQ(b["partial"], njson::array());
}

// 32-bit counters as the poller writes them: continued across their wraps
// past 2^32, continued over a gap where the poller restarted (from the
// stored value it read back), and the device's own value after a reboot,
// which the store reads as a counter reset. Graph and live rates stay
// within 1% of the traffic, and the poller's seeds read back the last
// value of each series, when it was stored and how fast it grew.
TEST_F(GraphStores, ContinuedThirtyTwoBitCounters) {
    const int64_t N = now_, start = N - 2 * 3600 + 30;
    auto ifc = inv_->st->GetInterface(Context::Background(), c32_.ID);
    ASSERT_TRUE(ifc) << ifc.error().message();
    auto d = inv_->st->GetDeviceByID(Context::Background(), ifc->DeviceID);
    ASSERT_TRUE(d) << d.error().message();
    constexpr double kWrap = 4294967296.0;
    // 5 to 7 MB/s by the hour: 2^32 octets every 10 to 15 minutes.
    auto rate = [](int64_t s) { return 1e6 * double(5 + hourOf(s) % 3); };
    const int64_t restartFrom = N - 3600, restartTo = N - 3600 + 180, reboot = N - 1800 + 10;
    std::string raw;
    double in = 4e9, out = 5e9;
    int64_t written = 0;
    for (int64_t s = start; s < N; s += 60) {
        if (s > start) {
            in += 60 * rate(s);
            out += 60 * 1000;
        }
        if (s > reboot && s - 60 < reboot) in = rate(s) * double(s - reboot);
        if (s >= restartFrom && s < restartTo) continue;
        std::string lbl = "{device=\"" + d->Slug + "\",iface=\"" + c32_.ID + "\"} ";
        raw += "ifInOctets" + lbl + fmt::format("{:.0f} {}\n", in, s * 1000);
        raw += "ifOutOctets" + lbl + fmt::format("{:.0f} {}\n", out, s * 1000);
        raw += "ifInErrors" + lbl + fmt::format("{} {}\n", 7, s * 1000);
        written++;
    }
    ASSERT_GT(in, 2 * kWrap);
    // An interface polled no more for an hour.
    raw += "ifOutOctets{device=\"" + d->Slug + "\",iface=\"gone\"} " + fmt::format("5e9 {}\n", (N - 3600) * 1000);
    import("hot", raw, "sum(count_over_time(ifInOctets[3h]))", double(written));

    njson b = graph("iface=" + c32_.ID + "&from=" + rfc(N - 2 * 3600) + "&to=" + rfc(N) + "&step=60");
    ASSERT_EQ(b["series"]["in"].size(), 121u);
    int exact = 0;
    for (const auto& p : b["series"]["in"]) {
        const int64_t t = p[0].get<int64_t>();
        if (p[1].is_null()) continue;
        const double v = p[1].get<double>();
        // Never a spike, not at the reboot nor over the restart.
        EXPECT_GE(v, 0) << rfc(t);
        EXPECT_LE(v, 8 * 7e6 * 1.01) << rfc(t);
        const bool oneRate = hourOf(t - 150) == hourOf(t - 30) && t - 150 >= start;
        const bool rebootIn = t - 150 < reboot && t >= reboot;
        if (oneRate && !rebootIn) {
            EXPECT_NEAR(v, 8 * rate(t - 30), 0.01 * v) << rfc(t);
            exact++;
        }
    }
    EXPECT_GT(exact, 100);

    auto w = f_->call("GET", "/api/v1/devices/" + d->Slug);
    ASSERT_EQ(w.Status, 200) << w.Body.substr(0, 300);
    bool seen = false;
    const njson view = njson::parse(w.Body);
    for (const auto& i : view["interfaces"])
        if (i["id"] == c32_.ID) {
            seen = true;
            ASSERT_TRUE(i["in_bps"].is_number()) << i;
            EXPECT_NEAR(i["in_bps"].get<double>(), 8 * rate(N - 30), 0.01 * 8 * rate(N - 30));
        }
    EXPECT_TRUE(seen);

    auto seeds = StoreCounterSeeds(StoreQuerier(vmsup::NewQuerier(sup_)), 12 * kHour, f_->clk);
    std::vector<std::string> names{"ifInOctets", "ifOutOctets", "ifInErrors"};
    auto got = seeds->LastCounters(Context::Background(), d->Slug, names);
    ASSERT_TRUE(got) << got.error().message();
    // Each series' last value, and its time and rate over the last quarter
    // of an hour.
    std::map<std::string, std::tuple<double, Time, double>> last;
    for (const auto& m : *got) {
        std::string ifID;
        for (const auto& l : m.Last.Labels)
            if (l.Name == "iface") ifID = l.Value;
        EXPECT_EQ(m.Last.Labels, metrics::LabelList(metrics::SortedLabels(
                                     std::vector<std::string>{"device", d->Slug, "iface", ifID})));
        last[m.Last.Name + (ifID == c32_.ID ? "" : " " + ifID)] = {m.Last.Value, m.Last.TS,
                                                                   std::round(m.Pace * 1000) / 1000};
    }
    const Time lastAt = Time::FromUnix(N - 30);
    EXPECT_EQ(last, (std::map<std::string, std::tuple<double, Time, double>>{{"ifInErrors", {7, lastAt, 0}},
                                                                             {"ifInOctets",
                                                                              {std::round(in), lastAt, rate(N - 30)}},
                                                                             {"ifOutOctets", {out, lastAt, 1000}},
                                                                             {"ifOutOctets gone", {5e9, Time(), -1}}}));
    auto none = seeds->LastCounters(Context::Background(), "elsewhere", names);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    // What was written a moment ago counts too (a store left at its
    // defaults hides its last 30 s from a query at its own now): a poller
    // restarted at once continues from it.
    static httpclient::Client hc({.Timeout = 30s});
    httpclient::Request req;
    req.Method = "POST";
    req.URL = sup_->URL("hot") + "/api/v1/import/prometheus";
    const std::string line = fmt::format("ifInOctets{{device=\"just-now\",iface=\"x\"}} 5e9 {}\n",
                                         (WallNow().Unix() - 2) * 1000);
    req.Body = line;
    vmsup::Authorize(req, *sup_, "hot");
    auto r = hc.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Status, 204) << r->Body;
    ASSERT_FALSE(sup_->ForceFlush(Context::Background(), "hot"));
    auto wall = StoreCounterSeeds(StoreQuerier(vmsup::NewQuerier(sup_)), 12 * kHour);
    Result<std::vector<poller::CounterSeed>> fresh = std::vector<poller::CounterSeed>{};
    const int64_t until = MonoNow() + Duration(10s).count();
    do {
        fresh = wall->LastCounters(Context::Background(), "just-now", names);
    } while (fresh && fresh->empty() && MonoNow() < until);
    ASSERT_TRUE(fresh) << fresh.error().message();
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ((*fresh)[0].Last.Value, 5e9);
    // One sample has no pace.
    EXPECT_LT((*fresh)[0].Pace, 0);
}

// Where the poller took no samples (orvo killed, and started again three
// minutes later; later for eight minutes) the graph draws a gap, never
// 0 bit/s: not in the averages, the peaks or the percentile's five-minute
// rates.
TEST_F(GraphStores, AStretchWithoutSamplesIsAGapNeverAZero) {
    const int64_t N = now_, start = N - 2 * 3600 + 30;
    const int64_t killed = N - 3600 + 30, back = killed + 180;
    // Its last sample 30 s before a five-minute window without any.
    const int64_t killed2 = N - 1530, back2 = killed2 + 480;
    auto sampled = [&](int64_t s) {
        return s >= start && s < N && (s - start) % 60 == 0 && !(s > killed && s < back) && !(s > killed2 && s < back2);
    };
    constexpr double kBPS = 38e6;
    std::string raw;
    int64_t written = 0;
    for (int64_t s = start; s < N; s += 60) {
        if (!sampled(s)) continue;
        const std::string lbl = "{device=\"edge\",iface=\"" + hc_.ID + "\"} ";
        const double octets = 1e12 + double(s - start) * kBPS / 8;
        raw += "ifHCInOctets" + lbl + fmt::format("{:.0f} {}\n", octets, s * 1000);
        raw += "ifHCOutOctets" + lbl + fmt::format("{:.0f} {}\n", octets / 2, s * 1000);
        written++;
    }
    import("hot", raw, "sum(count_over_time(ifHCInOctets[3h]))", double(written));
    for (int step : {60, 300}) {
        SCOPED_TRACE(step);
        njson b = graph(
            fmt::format("iface={}&from={}&to={}&step={}&max=true&p95=true", hc_.ID, rfc(N - 7200), rfc(N), step));
        int drawn = 0, gap = 0;
        for (const auto& [key, want] :
             {std::pair{"in", kBPS}, {"out", kBPS / 2}, {"in_max", kBPS}, {"out_max", kBPS / 2}})
            for (const auto& p : b["series"][key]) {
                const int64_t t = p[0].get<int64_t>();
                if (p[1].is_null()) {
                    gap += t > killed + 60 && t < back;
                    continue;
                }
                drawn++;
                EXPECT_NEAR(p[1].get<double>(), want, 1e-6 * want) << key << " at " << rfc(t);
            }
        EXPECT_GT(drawn, 7200 / step);
        if (step == 60) EXPECT_GT(gap, 0);
        EXPECT_NEAR(b["p95"]["in_bps"].get<double>(), kBPS, 1e-6 * kBPS);
        EXPECT_NEAR(b["p95"]["out_bps"].get<double>(), kBPS / 2, 1e-6 * kBPS);
        // Of the range's five-minute windows, those that hold a sample.
        int windows = 0;
        for (int64_t t = N - 7200; t <= N; t += 300) {
            bool any = false;
            for (int64_t s = t - 299; s <= t && !any; s++) any = sampled(s);
            windows += any;
        }
        EXPECT_DOUBLE_EQ(b["p95"]["coverage"].get<double>(), windows / 24.0);
        if (step == 60) {
            // The last drawn slot before each stretch and the first after it.
            EXPECT_EQ(b["partial"], njson::parse(njson::array({{{"from", rfc(killed + 90)}, {"to", rfc(back + 90)}},
                                                               {{"from", rfc(killed2 + 90)}, {"to", rfc(back2 + 90)}}})
                                                     .dump()));
        }
    }
}

// A search page of 100 or 1,000 interfaces gets every rate: its batched
// query is more than the store takes in one expression.
TEST_F(GraphStores, InterfaceSearchPagesKeepTheirRates) {
    const int64_t N = now_;
    std::string text;
    for (int dev = 0; dev < 10; dev++) {
        auto d = inv_->device(fmt::format("rack-{}", dev));
        ASSERT_TRUE(d) << d.error().message();
        std::vector<store::Interface> ifs;
        for (int idx = 1; idx <= 100; idx++) {
            store::Interface i;
            i.ID = ulid::New(Time::FromUnix(1767225000 + dev * 1000 + idx));
            i.DeviceID = d->ID;
            i.IfIndex = idx;
            i.IfName = fmt::format("port-{}", idx);
            i.HasHCCounters = true;
            ifs.push_back(i);
            // 1,000 and 2,000 bytes a second, sampled each minute.
            for (int k = 0; k < 3; k++) {
                const int64_t ms = (N - 120 + 60 * k) * 1000;
                text += fmt::format("ifHCInOctets{{device=\"{}\",iface=\"{}\"}} {} {}\n", d->Slug, i.ID,
                                    1e6 + 60000 * k, ms);
                text += fmt::format("ifHCOutOctets{{device=\"{}\",iface=\"{}\"}} {} {}\n", d->Slug, i.ID,
                                    2e6 + 120000 * k, ms);
            }
        }
        ASSERT_FALSE(inv_->st->UpsertInterfaces(Context::Background(), d->ID, ifs));
    }
    import("hot", text, "count(ifHCInOctets)", 1000);
    for (int perPage : {100, 1000}) {
        SCOPED_TRACE(perPage);
        auto w = f_->call("GET", fmt::format("/api/v1/interfaces?q=port-&per_page={}", perPage));
        ASSERT_EQ(w.Status, 200) << w.Body.substr(0, 300);
        auto items = njson::parse(w.Body)["items"];
        ASSERT_EQ(items.size(), size_t(perPage));
        int withRates = 0;
        for (const auto& it : items)
            withRates += it["in_bps"].is_number() && std::fabs(it["in_bps"].get<double>() - 8000) < 1e-6 &&
                         it["out_bps"].is_number() && std::fabs(it["out_bps"].get<double>() - 16000) < 1e-6;
        EXPECT_EQ(withRates, perPage);
        auto msgs = f_->logs->Messages();
        EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "live rates unavailable"), 0);
    }
}

// A hot store that refuses the views' rates (here: for more series than
// it searches at once) is logged with its own reason first, which the
// query it echoes at every level once hid; the views answer without rates.
class RatesRefused : public GraphStores {
protected:
    void SetUp() override {
        hotArgs_ = {"-search.maxUniqueTimeseries=10"};
        GraphStores::SetUp();
    }
};

TEST_F(RatesRefused, TheWarningSaysWhyFirst) {
    std::string text;
    for (int k = 0; k < 16; k++)
        for (const char* name : {"ifHCInOctets", "ifHCOutOctets"})
            text += fmt::format("{}{{device=\"{}\",iface=\"{}\"}} {} {}\n", name, slug_,
                                k ? "x-" + std::to_string(k) : hc_.ID, 1e6 * k, (now_ - 60) * 1000);
    import("hot", text, "count(ifHCInOctets{iface=\"x-15\"})", 1);
    auto w = f_->call("GET", "/api/v1/devices/" + slug_);
    ASSERT_EQ(w.Status, 200) << w.Body.substr(0, 300);
    const auto ifs = njson::parse(w.Body)["interfaces"];
    ASSERT_EQ(ifs.size(), 2u);
    for (const auto& it : ifs) EXPECT_TRUE(it["in_bps"].is_null()) << it;
    std::vector<std::string> warned;
    for (const auto& r : f_->logs->Records())
        if (r.msg == "live rates unavailable") warned.push_back(r.Attr("err"));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(
        warned[0].starts_with("vmsup: hot store: 422 Unprocessable Entity: error when searching tsids: the "
                              "number of matching timeseries exceeds 10; "))
        << warned[0];
}

// Every range the UI offers answers, with peaks and the percentile or
// without, over a month of raw counters and a year of hourly series under
// the default retentions: peaks over 21 days and more were refused by the
// store as too many points.
TEST_F(GraphStores, EveryRangeOfTheUIDrawsWithPeaks) {
    const int64_t N = now_;
    // The hot store's retention, less a margin its ingestion would refuse:
    // the store counts from the wall clock, which runs up to 62 minutes
    // ahead of N.
    const int64_t rawStart = N - 29 * 86400 - 22 * 3600;
    int64_t written = 0;
    std::string raw = counters(rawStart, 0, 0, written);
    import("hot", raw, "sum(count_over_time(ifHCInOctets[31d]))", double(written));
    std::string hourly;
    int64_t hours = 0;
    for (int64_t t = N - 365 * 86400; t <= N; t += 3600, hours++) hourly += hourlyLines(t);
    import("long", hourly, "sum(count_over_time(orvo_if_rate_bps_avg_1h[400d]))", double(2 * hours));

    // The API with the stores' default retentions.
    Deps deps;
    deps.Store = inv_->st;
    deps.Querier = StoreQuerier(vmsup::NewQuerier(sup_));
    deps.Clock = f_->clk;
    deps.Registry = f_->reg.get();
    deps.Logger = Logger(f_->logs);
    f_->h = New(deps);
    for (int64_t range : {3600, 86400, 7 * 86400, 30 * 86400, 365 * 86400})
        for (bool peaks : {false, true})
            for (bool p95 : {false, true}) {
                const std::string q = fmt::format("iface={}&from={}&to={}&max={}&p95={}", hc_.ID, rfc(N - range),
                                                  rfc(N), peaks, p95);
                SCOPED_TRACE(q);
                auto w = f_->call("GET", "/api/v1/graph?" + q);
                ASSERT_EQ(w.Status, 200) << w.Body;
                njson b = njson::parse(w.Body);
                EXPECT_EQ(b.contains("in_max") || b["series"].contains("in_max"), peaks);
                for (const char* key : {"in", "out", "in_max", "out_max"}) {
                    if (!peaks && std::string_view(key).ends_with("max")) continue;
                    int values = 0;
                    for (const auto& p : b["series"][key]) values += p[1].is_number();
                    // Drawn over most of the range.
                    EXPECT_GT(values, int(b["series"][key].size()) / 2) << key;
                }
                EXPECT_EQ(b.contains("p95"), p95);
                if (p95) EXPECT_TRUE(b["p95"]["in_bps"].is_number());
            }
}

}  // namespace
}  // namespace orvo::api
