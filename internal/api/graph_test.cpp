/*
 * Tests the traffic graph endpoint from its pure helpers up to whole HTTP requests. The first
 * groups feed planning (time range to tiers and steps, then to query text) and assembly (samples
 * to grid points, gaps and a percentile) with literal numbers and need no store. The later ones go
 * through graphRig, which fills an inventory, builds the API over it and lets a fake querier
 * answer the metric queries and record them in order. Time is frozen at N, so default ranges and
 * expected timestamps are exact. A test on the rig must call open before it touches the fixture,
 * and must install its fake answer before the request that needs it.
 */
#include "api/graph.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "api/fixture_test.h"
#include "api/internal.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/time.h"
#include "sqldb/require_test.h"
#include "ulid/ulid.h"
#include "vmsup/queue.h"

namespace orvo::api {
namespace {

using njson = nlohmann::json;
using testing::fixture;
using testing::inventory;

// A whole multiple of a day, so also of a minute, an hour and 2700 s. Many expected slots are
// therefore plain offsets from N; steps that do not divide N, such as 2640, give odd offsets like
// N - 1680.
constexpr int64_t N = 1767225600;  // 2026-01-01T00:00:00Z, the fixture's now
constexpr int64_t D = 86400;
Time at(int64_t s) { return Time::FromUnix(s); }

// --- planning ---------------------------------------------------------------------

TEST(Plan, TiersStepsAndStitch) {
    // The fields from, to, boundary and step go into planGraph, with step 0 asking for the
    // default. In want, the numbers are first slot, last slot, bound and step. The bound of the
    // final tier equals its last slot, while that of an earlier tier is the stitch, which lies
    // past its last slot.
    struct tc {
        std::string name;
        Time from, to, boundary;
        int64_t step;
        std::vector<tierWindow> want;
        std::optional<int64_t> stitch;
    };
    // Half a second past N + 30, to show that sub-second parts of the range are dropped when it is
    // rounded down to the grid.
    const Time fraction = Time::FromUnixNano((N + 30) * 1000000000 + 500000000);
    // For the 31-day row, 2678400 s over 1000 is 2678.4, which rounds up to 2700. The boundary N -
    // 2591000 rounds up to the raw slot N - 2589300, and the last whole hour before that is N -
    // 2592000. In the 365-day row 31560 s is no whole number of hours, so the hourly tier takes
    // 32400.
    for (const auto& c : std::vector<tc>{
             // The last hour at a minute: 61 slots from the whole minute at
             // or before from.
             {"hour", fraction.Add(-kHour), fraction, fraction.Add(-720 * kHour), 0, {{"raw", N - 3600, N, N, 60}}, {}},
             // Thirty days with thirty days of hot data: the first slot lies
             // less than a step before the boundary, so the hot store alone.
             {"30d",
              at(N + 30 - 30 * D),
              at(N + 30),
              at(N + 30 - 30 * D),
              0,
              {{"raw", N - 2594160, N - 1680, N - 1680, 2640}},
              {}},
             // 31 days: 45 minutes; hourly up to the last whole hour before
             // the stitch, which is the first 45-minute multiple after the
             // boundary.
             {"31d",
              at(N + 1000 - 31 * D),
              at(N + 1000),
              at(N + 1000 - 30 * D),
              0,
              {{"1h", N - 2678400, N - 2592000, N - 2589300, 3600}, {"raw", N - 2589300, N, N, 2700}},
              N - 2589300},
             // A year: 526 minutes, hourly tier at 9 hours.
             {"365d",
              at(N + 1000 - 365 * D),
              at(N + 1000),
              at(N + 1000 - 30 * D),
              0,
              {{"1h", N - 31557600, N - 2592000, N - 2579760, 32400}, {"raw", N - 2579760, N - 23400, N - 23400, 31560}},
              N - 2579760},
             // Wholly before the boundary: one hourly tier.
             {"old",
              at(N - 40 * D),
              at(N - 35 * D),
              at(N - 30 * D),
              0,
              {{"1h", N - 3456000, N - 3024000, N - 3024000, 3600}},
              {}},
             // A step of hours makes the hourly tier as coarse, whole hours.
             {"coarse",
              at(N - 40 * D),
              at(N - 35 * D),
              at(N - 30 * D),
              5400,
              {{"1h", N - 3456000, N - 3024000, N - 3024000, 7200}},
              {}},
             // Before 1970: division rounds toward negative infinity.
             {"negative", at(-3599), at(-1), at(-100 * D), 60, {{"raw", -3600, -60, -60, 60}}, {}},
         }) {
        // The boundary is where hot data begins: slots after it can be raw, older ones come from
        // the hourly tier.
        auto p = planGraph(c.from, c.to, c.boundary, c.step);
        ASSERT_TRUE(p) << c.name << ": " << p.error().message();
        // Fatal, because the loop below indexes both lists by the same i.
        ASSERT_EQ(p->tiers.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); i++) {
            const auto &g = p->tiers[i], &w = c.want[i];
            EXPECT_EQ(g.tier, w.tier) << c.name << " " << i;
            EXPECT_EQ(g.from, w.from) << c.name << " " << i;
            EXPECT_EQ(g.last, w.last) << c.name << " " << i;
            EXPECT_EQ(g.bound, w.bound) << c.name << " " << i;
            EXPECT_EQ(g.step, w.step) << c.name << " " << i;
        }
        EXPECT_EQ(p->stitchedAt, c.stitch) << c.name;
        // The plan's own range is the rounded one: it starts at the first slot of the oldest tier
        // and ends at the last slot of the newest, not at the times requested.
        EXPECT_EQ(p->from, c.want.front().from) << c.name;
        EXPECT_EQ(p->to, c.want.back().last) << c.name;
    }
    auto hour = planGraph(fraction.Add(-kHour), fraction, fraction.Add(-720 * kHour), 0);
    // Both ends of the grid are slots, hence 3600 / 60 + 1.
    EXPECT_EQ(gridOf(*hour).size(), 61u);
}

// The default step is a thousandth of the range, rounded up to a whole minute and never under one.
// 60000 s gives exactly 60, while 60001 s gives 60.001 and so 120.
TEST(Plan, DefaultStepAndThePointLimit) {
    for (auto [len, want] : std::vector<std::pair<int64_t, int64_t>>{
             {3600, 60}, {60000, 60}, {60001, 120}, {D, 120}, {7 * D, 660}, {30 * D, 2640}, {365 * D, 31560}}) {
        EXPECT_EQ(defaultStep(at(N), at(N + len)), want) << len;
    }
    struct tc {
        int64_t len, step;
        std::string err;  // empty: accepted
    };
    // The limit counts length divided by step, rounded down, without the extra slot at the end. So
    // 11000 * 60 s at 60 s passes although its grid has 11001 slots, and 11001 * 3600 + 5 s at an
    // hour counts as 11001.
    for (const auto& c : std::vector<tc>{
             {3 * 3600 + 240, 1, "too many points: 11040 points at a 1s step; the limit is 11000, use a larger step"},
             {3 * 3600, 1, ""},
             {11000 * 60, 60, ""},
             {11001 * 60, 60, "too many points: 11001 points at a 1m0s step; the limit is 11000, use a larger step"},
             {11001 * 3600 + 5, 3600,
              "too many points: 11001 points at a 1h0m0s step; the limit is 11000, use a larger step"},
             {11001 * 45, 45, "too many points: 11001 points at a 45s step; the limit is 11000, use a larger step"},
         }) {
        // The boundary is 30 days back, so the hour-step row reaches far into the hourly tier; the
        // message still speaks of the requested step.
        auto p = planGraph(at(N - c.len), at(N), at(N - 720 * 3600), c.step);
        if (c.err.empty()) {
            EXPECT_TRUE(p) << c.len << ": " << p.error().message();
        } else {
            ASSERT_FALSE(p) << c.len;
            // The error must match by kind as well as by text, so that a caller can recognise it
            // without reading the message.
            EXPECT_TRUE(Is(p.error(), ErrTooManyPoints));
            EXPECT_EQ(p.error().message(), c.err);
        }
    }
}

// Both roundings must hold for times before 1970 and for fractions of a second, since slots are
// whole multiples of the step counted from the epoch.
TEST(Plan, FloorAndCeil) {
    struct tc {
        Time t;
        int64_t d, floor, ceil;
    };
    // Exact multiples stay put in both directions. For -1 s at 60 the floor is -60 and the ceiling
    // 0, and one nanosecond before the epoch behaves the same way at 300.
    for (const auto& c : std::vector<tc>{
             {at(120), 60, 120, 120},
             {at(121), 60, 120, 180},
             {Time::FromUnixNano(120000000001), 60, 120, 180},  // a fraction rounds up
             {at(-1), 60, -60, 0},
             {at(-60), 60, -60, -60},
             {Time::FromUnixNano(-1), 300, -300, 0},
         }) {
        EXPECT_EQ(floorTo(c.t, c.d), c.floor) << c.t.UnixNano();
        EXPECT_EQ(ceilTo(c.t, c.d), c.ceil) << c.t.UnixNano();
    }
    // C++ division truncates toward zero and would give -3 here, which would put a slot after the
    // time it should cover.
    EXPECT_EQ(floorDiv(-7, 2), -4);
    EXPECT_EQ(floorDiv(7, 2), 3);
    // Rounds a duration up to a whole multiple of another: 31560 / 3600 is 8.77, so nine hours. An
    // exact multiple is not raised.
    EXPECT_EQ(ceilDur(31560, 3600), 32400);
    EXPECT_EQ(ceilDur(3600, 3600), 3600);
}

// Pins the query text for each mix of counter width, direction, average or maximum, and tier. The
// text is compared literally, so a change of spacing or of a window shows up here.
TEST(Plan, Expressions) {
    // The id holds a quote and a backslash on purpose: both must be escaped, or the label value
    // would end early and change the query.
    graphQuery hc{"01jgx\"q\\", true, {"in", "out"}, true};
    // The false after the id selects the 32-bit counters ifInOctets and ifOutOctets in place of
    // the ifHC ones.
    graphQuery old{"01abc", false, {"out"}, false};
    const std::string id = R"("01jgx\"q\\")";
    struct tc {
        const graphQuery& q;
        std::string dir;
        bool max;
        tierWindow t;
        std::string want;
    };
    // A raw rate looks back over its step but over no less than 120 s, so a 60 s step still gets a
    // 120 s window. The count_over_time part drops a rate whose window holds no sample. Raw maxima
    // take 60 s rates inside each step. An hourly step of 3600 reads the stored value directly,
    // and a longer one aggregates the hours within it.
    for (const auto& c : std::vector<tc>{
             {hc,
              "in",
              false,
              {"raw", 0, 0, 0, 60},
              "rate(ifHCInOctets{iface=" + id + "}[120s])*8 and count_over_time(ifHCInOctets{iface=" + id + "}[120s])"},
             {hc,
              "out",
              false,
              {"raw", 0, 0, 0, 300},
              "rate(ifHCOutOctets{iface=" + id + "}[300s])*8 and count_over_time(ifHCOutOctets{iface=" + id +
                  "}[300s])"},
             {old,
              "out",
              false,
              {"raw", 0, 0, 0, 60},
              R"(rate(ifOutOctets{iface="01abc"}[120s])*8 and count_over_time(ifOutOctets{iface="01abc"}[120s]))"},
             {old,
              "in",
              false,
              {"raw", 0, 0, 0, 60},
              R"(rate(ifInOctets{iface="01abc"}[120s])*8 and count_over_time(ifInOctets{iface="01abc"}[120s]))"},
             {hc,
              "in",
              true,
              {"raw", 0, 0, 0, 300},
              "max_over_time((rate(ifHCInOctets{iface=" + id +
                  "}[60s])*8 and count_over_time(ifHCInOctets{iface=" + id + "}[60s]))[300s:60s])"},
             {hc,
              "in",
              false,
              {"1h", 0, 0, 0, 3600},
              "max by (dir) (orvo_if_rate_bps_avg_1h{iface=" + id + ",dir=\"in\"})"},
             {hc,
              "out",
              true,
              {"1h", 0, 0, 0, 3600},
              "max by (dir) (orvo_if_rate_bps_max_1h{iface=" + id + ",dir=\"out\"})"},
             {hc,
              "in",
              false,
              {"1h", 0, 0, 0, 32400},
              "avg_over_time((max by (dir) (orvo_if_rate_bps_avg_1h{iface=" + id + ",dir=\"in\"}))[32400s:3600s])"},
             {hc,
              "out",
              true,
              {"1h", 0, 0, 0, 32400},
              "max_over_time((max by (dir) (orvo_if_rate_bps_max_1h{iface=" + id + ",dir=\"out\"}))[32400s:3600s])"},
         }) {
        EXPECT_EQ(exprFor(c.q, c.dir, c.max, c.t), c.want);
    }
}

// --- assembly ---------------------------------------------------------------------

TEST(Assemble, GapsOfTheGrid) {
    // Builds n slots spaced by step; a slot carries its own step because a stitched grid mixes two
    // of them.
    auto grid = [](int64_t from, int64_t n, int64_t step) {
        std::vector<slot> g;
        for (int64_t i = 0; i < n; i++) g.push_back({from + i * step, step});
        return g;
    };
    // Makes the predicate findGaps asks whether a slot has data. It captures the set by value,
    // since the argument is gone by the time the predicate runs.
    auto without = [](std::set<int64_t> missing) { return [missing](int64_t ts) { return !missing.count(ts); }; };
    // Slots 0 to 1140, one a minute, which is why 1140 is the end of the drawn range below.
    auto g = grid(0, 20, 60);
    // Three consecutive slots without data: one gap between the points
    // around them; a stretch of two steps between points is no gap.
    EXPECT_EQ(findGaps(g, without({300, 360, 420}), 0, 1140), (std::vector<span>{{240, 480}}));
    // From 240 to 420 is 180 s, more than two steps of 60, so it counts as a gap.
    EXPECT_EQ(findGaps(g, without({300, 360}), 0, 1140), (std::vector<span>{{240, 420}}));
    // From 240 to 360 is exactly two steps, so one lost slot is tolerated. The next case shows
    // that several lone losses do not add up to a gap.
    EXPECT_EQ(findGaps(g, without({300}), 0, 1140), std::vector<span>{});
    EXPECT_EQ(findGaps(g, without({300, 420, 540}), 0, 1140), std::vector<span>{});
    // Nothing at all: the whole drawn range.
    EXPECT_EQ(findGaps(
                  g, [](int64_t) { return false; }, 0, 1140),
              (std::vector<span>{{0, 1140}}));
    // Missing at both ends.
    EXPECT_EQ(findGaps(g, without({0, 60, 120, 1020, 1080, 1140}), 0, 1140),
              (std::vector<span>{{0, 180}, {960, 1140}}));
    EXPECT_EQ(findGaps(
                  {}, [](int64_t) { return true; }, 0, 100),
              std::vector<span>{});
    // Across a stitch the larger step decides: an hourly slot then raw.
    std::vector<slot> st = {{0, 3600}, {3600, 3600}, {7200, 60}, {7260, 60}, {7320, 60}};
    // From 0 to 7200 is exactly two hourly steps, so no gap, although it is 120 steps of the raw
    // side. In the next case the following point is 7320, just over two hours away, and the
    // stretch is reported.
    EXPECT_EQ(findGaps(st, without({3600}), 0, 7320), std::vector<span>{});
    EXPECT_EQ(findGaps(st, without({3600, 7200, 7260}), 0, 7320), (std::vector<span>{{0, 7320}}));
}

// Two series can supply the same slot. The larger value must win whichever comes first, so slot 60
// gets its larger value first and slot 120 gets it second. A slot with no value stays in the list
// as an empty point, keeping the grid complete.
TEST(Assemble, PointsAndTheLargerValue) {
    graphData d;
    graphData::put(d.avg, "in", 60, 5);
    graphData::put(d.avg, "in", 60, 3);
    graphData::put(d.avg, "in", 120, 1);
    graphData::put(d.avg, "in", 120, 9);
    auto pts = pointsOf({{0, 60}, {60, 60}, {120, 60}}, d.avg["in"]);
    EXPECT_EQ(pts, (std::vector<Point>{{0, std::nullopt}, {60, 5.0}, {120, 9.0}}));
}

// The rank is the fraction times the count, rounded up, and the result is a value from the data,
// never an interpolation. For twenty values 0.95 * 20 is 19; for 288 it is 273.6 and so 274.
TEST(Assemble, NearestRank) {
    std::vector<double> twenty;
    // Descending on purpose: the caller need not sort.
    for (int i = 20; i >= 1; i--) twenty.push_back(i);
    EXPECT_EQ(nearestRank(twenty, 0.95), 19);
    EXPECT_EQ(nearestRank({7}, 0.95), 7);
    std::vector<double> day;
    for (int i = 1; i <= 288; i++) day.push_back(i * 10);
    EXPECT_EQ(nearestRank(day, 0.95), 2740);  // the 274th smallest
    // A fraction of 1 must give the largest value and not run past the end.
    EXPECT_EQ(nearestRank({1, 2}, 1), 2);
}

// A point travels as a two-element array, time first, with null for a slot without data. Writing
// and reading must agree.
TEST(Assemble, PointJSON) {
    JsonWriter w;
    httpapi::jsontype<std::vector<Point>>::write(w, {{1767225600, 12.5}, {1767225660, std::nullopt}});
    std::string text = w.Take();
    EXPECT_EQ(text, "[[1767225600,12.5],[1767225660,null]]");
    std::vector<Point> back;
    // The reader returns an error, which tests as false on success.
    ASSERT_FALSE(httpapi::jsontype<std::vector<Point>>::read(httpapi::json::parse(text), back));
    EXPECT_EQ(back, (std::vector<Point>{{1767225600, 12.5}, {1767225660, std::nullopt}}));
    // Refused are wrong lengths, a text in either position, an object in place of the array, and a
    // time that is not a whole number.
    for (const char* bad : {"[1]", "[1,2,3]", R"(["x",1])", R"([1,"2"])", "{}", "[1.5,2]"}) {
        Point p;
        EXPECT_TRUE(httpapi::jsontype<Point>::read(httpapi::json::parse(bad), p)) << bad;
    }
}

// --- the operation --------------------------------------------------------------------

std::string matrix(const std::vector<std::vector<std::pair<int64_t, std::string>>>& series) {
    // Builds a range answer in the Prometheus form, where each sample is a numeric time and its
    // value as text. Text is what lets a test send NaN or 1e12. The metric labels are left empty.
    njson res = njson::array();
    for (const auto& s : series) {
        njson vals = njson::array();
        for (const auto& [ts, v] : s) vals.push_back({ts, v});
        res.push_back({{"metric", njson::object()}, {"values", vals}});
    }
    return njson{{"status", "success"}, {"data", {{"resultType", "matrix"}, {"result", res}}}}.dump();
}

// An inventory with one device and its interfaces, and the API over it.
class graphRig : public ::testing::Test {
protected:
    // The device has to exist before the interfaces are made, since each takes its id, and the
    // interfaces must be stored before the API runs over them. The caller's deps keep their
    // limits; only the store is replaced.
    void open(sqldb::Dialect dialect, Deps deps = {}) {
        auto inv = inventory::open(dialect);
        ASSERT_TRUE(inv) << inv.error().message();
        inv_ = std::move(*inv);
        auto d = inv_->device("Core Router");
        ASSERT_TRUE(d) << d.error().message();
        dev_ = *d;
        // Two usable interfaces, hc_ with 64-bit and c32_ with 32-bit counters, and three marked
        // unreliable that differ in the reason: old_ has only 32-bit counters, disc_ has counted
        // discontinuities, odd_ has neither.
        hc_ = iface(1, true, false);
        old_ = iface(2, false, true);
        disc_ = iface(3, true, true);
        disc_.CounterDiscontinuity = 2;
        odd_ = iface(4, true, true);
        c32_ = iface(5, false, false);
        ASSERT_FALSE(inv_->st->UpsertInterfaces(Context::Background(), dev_.ID, {hc_, old_, disc_, odd_, c32_}));
        deps.Store = inv_->st;
        f_ = std::make_unique<fixture>(deps);
    }
    store::Interface iface(int64_t idx, bool hc, bool unreliable) {
        store::Interface i;
        // The index is added to the time so that each id is made from a different instant.
        i.ID = ulid::New(Time::FromUnix(N - 1000 + idx));
        i.DeviceID = dev_.ID;
        i.IfIndex = idx;
        i.IfName = "xe-0/0/" + std::to_string(idx);
        i.IfAlias = "uplink " + std::to_string(idx);
        i.HasHCCounters = hc;
        i.Unreliable = unreliable;
        // This is the ceiling of the 32-bit ifSpeed gauge, which a faster link reports when the
        // speed no longer fits. The real speed is then in ifHighSpeed, in units of a million bits
        // per second, so 10000 is answered as 10000000000.
        i.IfSpeed = 4294967295;
        i.IfHighSpeed = idx == 1 ? 10000 : 0;
        return i;
    }
    // Checks the status but goes on after a mismatch. A body that is not JSON gives a discarded
    // value instead of an exception.
    njson get(const std::string& query, int want = 200) {
        auto r = f_->call("GET", "/api/v1/graph?" + query);
        EXPECT_EQ(r.Status, want) << query << " " << r.Body;
        return njson::parse(r.Body, nullptr, false);
    }
    // Returns a copy taken under the querier's lock, so the caller can look through it without
    // holding the lock.
    std::vector<testing::fakeQuerier::call> calls() {
        MutexLock l(&f_->q->mu);
        return f_->q->calls;
    }
    // Members are destroyed in reverse order, so the fixture f_ goes before the inventory whose
    // store it was given. Keep inv_ above f_.
    std::unique_ptr<inventory> inv_;
    store::Device dev_;
    store::Interface hc_, old_, disc_, odd_, c32_;
    std::unique_ptr<fixture> f_;
};

class GraphTest : public graphRig, public ::testing::WithParamInterface<sqldb::Dialect> {
protected:
    void SetUp() override {
        REQUIRE_DIALECT(GetParam());
        open(GetParam());
    }
};

TEST_P(GraphTest, UnknownAndUnreliableInterfaces) {
    // An id that is well formed but not in the inventory gives 404, unlike an empty one, which
    // fails validation.
    EXPECT_EQ(get("iface=01jnothere", 404)["detail"], "not found");
    struct tc {
        const store::Interface& i;
        std::string reason;
    };
    for (const auto& c : std::vector<tc>{{old_, "counter_32bit_fast_link"},
                                         {disc_, "counter_discontinuity"},
                                         {odd_, "counter_unreliable"}}) {
        // Asks for the percentile and the maxima too, to show that an unreliable interface gets
        // neither: the series are empty and p95 is left out rather than null. Tier and step are
        // still filled in from the default last hour.
        njson b = get("iface=" + c.i.ID + "&p95=true&max=true");
        EXPECT_EQ(b["unreliable"], true);
        EXPECT_EQ(b["unreliable_reason"], c.reason);
        EXPECT_EQ(b["series"], njson::parse(R"({"in":[],"out":[]})"));
        EXPECT_EQ(b["partial"], njson::array());
        EXPECT_FALSE(b.contains("p95"));
        EXPECT_EQ(b["tier"], "raw");
        EXPECT_EQ(b["step_seconds"], 60);
    }
    // This must come before the retired interface is requested, because that request does query
    // the store.
    EXPECT_TRUE(calls().empty());
    // A retired interface is drawn like any other.
    ASSERT_FALSE(inv_->st->RetireInterface(Context::Background(), hc_.ID));
    EXPECT_EQ(get("iface=" + hc_.ID)["unreliable"], false);
}

INSTANTIATE_TEST_SUITE_P(AllDialects, GraphTest,
                         ::testing::Values(sqldb::Dialect::SQLite, sqldb::Dialect::Postgres, sqldb::Dialect::MySQL),
                         [](const auto& info) { return std::string(sqldb::DialectName(info.param)); });

// The rest reads the inventory the same way, so SQLite is enough. One
// global admission slot: a request that kept its slot would refuse the next.
class GraphOnSQLite : public graphRig {
protected:
    void SetUp() override {
        Deps d;
        d.MaxGlobalQueries = 1;
        open(sqldb::Dialect::SQLite, d);
    }
};

TEST_F(GraphOnSQLite, TheLastHourRaw) {
    std::vector<std::pair<int64_t, std::string>> in, in2, out;
    // Both ends included, which gives the 61 slots of the default hour. The value is the offset
    // from N plus 4000, so the first is 400 and the last 4000.
    for (int64_t ts = N - 3600; ts <= N; ts += 60) {
        if (ts >= N - 1800 && ts < N - 1620) continue;  // three slots missing
        in.push_back({ts, std::to_string(ts - N + 4000)});
        out.push_back({ts, "NaN"});  // unusable
    }
    // At N - 60 this series has the larger value and at N the smaller, so the answer must take
    // 1e12 from here and 4000 from the first one.
    in2 = {{N - 60, "1e12"}, {N, "1"}};  // a second series of the same interface
    f_->q->byExpr = [&](const std::string& e) -> Result<std::string> {
        if (e.find("ifHCInOctets") != std::string::npos) return matrix({in, in2});
        return matrix({out});
    };
    njson b = get("iface=" + hc_.ID);
    // The interface block carries the speed in bits per second and names the device by slug and
    // name.
    EXPECT_EQ(b["iface"], njson::parse(R"({"id":")" + hc_.ID + R"(","ifname":"xe-0/0/1","ifalias":"uplink 1",)" +
                                       R"("speed_bps":10000000000,"device":{"slug":")" + dev_.Slug +
                                       R"(","name":"Core Router"}})"));
    EXPECT_EQ(b["step_seconds"], 60);
    EXPECT_EQ(b["tier"], "raw");
    // With a single tier there is no stitch, so these fields are absent, not empty. The same holds
    // for maxima and percentile when they were not asked for.
    EXPECT_FALSE(b.contains("stitched_at"));
    EXPECT_FALSE(b.contains("tiers"));
    EXPECT_FALSE(b["series"].contains("in_max"));
    EXPECT_FALSE(b["series"].contains("out_max"));
    EXPECT_FALSE(b.contains("p95"));
    ASSERT_EQ(b["series"]["in"].size(), 61u);
    ASSERT_EQ(b["series"]["out"].size(), 61u);
    EXPECT_EQ(b["series"]["in"][0], njson::parse("[" + std::to_string(N - 3600) + ",400]"));
    // Slot 30 is N - 3600 + 1800, the first of the three left out; it stays on the grid as null.
    EXPECT_EQ(b["series"]["in"][30], njson::parse("[" + std::to_string(N - 1800) + ",null]"));
    EXPECT_EQ(b["series"]["in"][59], njson::parse("[" + std::to_string(N - 60) + ",1000000000000]"));
    EXPECT_EQ(b["series"]["in"][60], njson::parse("[" + std::to_string(N) + ",4000]"));
    // A NaN is treated as no value.
    EXPECT_TRUE(b["series"]["out"][5][1].is_null());
    // From the last point before the hole, N - 1860, to the first after it, N - 1620. The out
    // direction has no usable value at all, yet the rest of the hour is not partial: data in one
    // direction is enough for a slot.
    EXPECT_EQ(b["partial"], njson::parse(R"([{"from":"2025-12-31T23:29:00Z","to":"2025-12-31T23:33:00Z"}])"));
    auto cs = calls();
    // One query per direction, in before out; the checks by index depend on that order.
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].store, "hot");
    EXPECT_EQ(cs[0].expr, bitsRate("ifHCInOctets{iface=\"" + hc_.ID + "\"}", 120));
    EXPECT_EQ(cs[1].expr, bitsRate("ifHCOutOctets{iface=\"" + hc_.ID + "\"}", 120));
    EXPECT_EQ(cs[0].start, at(N - 3600));
    EXPECT_EQ(cs[0].end, at(N));
    EXPECT_EQ(cs[0].step, 60 * kSecond);
}

// An answer the store marks partial (a node of a cluster down) marks its
// tier's stretch partial, merged with the stretches without data.
TEST_F(GraphOnSQLite, AnAnswerTheStoreMarksPartialIsAPartialStretch) {
    // The second list lacks the three slots from N - 1800, which alone would make a short gap.
    std::vector<std::pair<int64_t, std::string>> whole, holed;
    for (int64_t ts = N - 3600; ts <= N; ts += 60) {
        whole.push_back({ts, "1"});
        if (ts < N - 1800 || ts >= N - 1620) holed.push_back({ts, "1"});
    }
    // Adds the flag at the top level of an answer, beside its status, and leaves the data as it
    // was.
    const auto partial = [](std::string answer) {
        njson j = njson::parse(answer);
        j["isPartial"] = true;
        return j.dump();
    };
    // The range the tier covers: the flag says nothing about which slots are affected, so all of
    // them are reported.
    const std::string wholeHour = R"([{"from":"2025-12-31T23:00:00Z","to":"2026-01-01T00:00:00Z"}])";
    struct {
        const char* name;
        std::function<Result<std::string>(const std::string&)> answer;
        std::string want;
    } cases[] = {
        {"whole", [&](const std::string&) -> Result<std::string> { return matrix({whole}); }, "[]"},
        {"one direction partial",
         [&](const std::string& e) -> Result<std::string> {
             return e.find("ifHCInOctets") != std::string::npos ? partial(matrix({whole})) : matrix({whole});
         },
         wholeHour},
        // The stretch without data lies inside the partial one.
        {"partial with a hole", [&](const std::string&) -> Result<std::string> { return partial(matrix({holed})); },
         wholeHour},
    };
    for (const auto& c : cases) {
        f_->q->byExpr = c.answer;
        njson b = get("iface=" + hc_.ID + "&from=2025-12-31T23:00:00Z&to=2026-01-01T00:00:00Z");
        EXPECT_EQ(b["partial"], njson::parse(c.want)) << c.name;
        // A partial answer is still drawn in full; only the partial list changes.
        EXPECT_EQ(b["series"]["in"].size(), 61u) << c.name;
    }
}

TEST_F(GraphOnSQLite, OneDirectionWithMaxima) {
    f_->q->byExpr = [&](const std::string& e) -> Result<std::string> {
        // The maxima query is the one that begins with this function, so average and maximum can
        // be told apart by their values, 4 and 9.
        if (e.starts_with("max_over_time")) return matrix({{{N - 600, "9"}}});
        return matrix({{{N - 600, "4"}}});
    };
    njson b = get("iface=" + c32_.ID + "&dir=in&max=true&from=2025-12-31T23:00:00Z&to=2026-01-01T00:00:00Z&step=300");
    // The direction not asked for keeps its key with an empty list, while its maxima key is
    // absent.
    EXPECT_EQ(b["series"]["out"], njson::array());
    EXPECT_FALSE(b["series"].contains("out_max"));
    // An hour at 300 s has 12 steps and so 13 slots; N - 600 is slot 10.
    ASSERT_EQ(b["series"]["in_max"].size(), 13u);
    EXPECT_EQ(b["series"]["in_max"][10], njson::parse("[" + std::to_string(N - 600) + ",9]"));
    EXPECT_EQ(b["series"]["in"][10], njson::parse("[" + std::to_string(N - 600) + ",4]"));
    auto cs = calls();
    ASSERT_EQ(cs.size(), 2u);
    // The average rate spans the whole step. The maximum is the highest of the one-minute rates
    // within it, so a short burst is not averaged away.
    EXPECT_EQ(cs[0].expr, bitsRate("ifInOctets{iface=\"" + c32_.ID + "\"}", 300));
    EXPECT_EQ(cs[1].expr, "max_over_time((" + bitsRate("ifInOctets{iface=\"" + c32_.ID + "\"}", 60) + ")[300s:60s])");
}

TEST_F(GraphOnSQLite, StitchedWithTheLongStoreDown) {
    // 31 days ending now: hourly from the long store, then 45 minutes raw.
    std::vector<std::pair<int64_t, std::string>> raw;
    for (int64_t ts = N - 30 * D; ts <= N; ts += 2700) raw.push_back({ts, "8"});
    // Captured by reference below, so that the second request finds the long store up without a
    // new fake.
    bool longUp = false;
    f_->q->byExpr = [&](const std::string& e) -> Result<std::string> {
        // The recorded hourly series have this name prefix, so it marks the queries meant for the
        // long store.
        if (e.find("orvo_if_rate_bps") != std::string::npos) {
            if (!longUp) return Errorf("{}: long", vmsup::ErrStoreDown);
            std::vector<std::pair<int64_t, std::string>> hourly;
            for (int64_t ts = N - 31 * D; ts <= N - 30 * D; ts += 3600) hourly.push_back({ts, "2"});
            return matrix({hourly});
        }
        return matrix({raw});
    };
    std::string q = "iface=" + hc_.ID + "&from=2025-12-01T00:00:00Z&max=true";
    // The long store being down costs only its own stretch: the request still answers 200 with the
    // raw part. A failure of the hot store fails the whole request, as StoreFailures shows.
    njson b = get(q);
    EXPECT_EQ(b["tier"], "raw");
    EXPECT_EQ(b["step_seconds"], 2700);
    // The boundary, 30 days before N, is already a multiple of 2700 s, so the stitch falls exactly
    // on it.
    EXPECT_EQ(b["stitched_at"], "2025-12-02T00:00:00Z");
    EXPECT_EQ(b["tiers"],
              njson::parse(
                  R"([{"from":"2025-12-01T00:00:00Z","to":"2025-12-02T00:00:00Z","tier":"1h","step_seconds":3600},)"
                  R"({"from":"2025-12-02T00:00:00Z","to":"2026-01-01T00:00:00Z","tier":"raw","step_seconds":2700}])"));
    EXPECT_EQ(b["partial"], njson::parse(R"([{"from":"2025-12-01T00:00:00Z","to":"2025-12-02T00:00:00Z"}])"));
    // One day of hourly slots, then 2592000 / 2700 + 1 raw ones. Index 24 is therefore the first
    // raw slot.
    EXPECT_EQ(b["series"]["in"].size(), 24u + 961u);
    EXPECT_TRUE(b["series"]["in"][0][1].is_null());
    EXPECT_EQ(b["series"]["in"][24], njson::parse("[" + std::to_string(N - 30 * D) + ",8]"));
    int warned = 0;
    for (const auto& r : f_->logs->Records())
        if (r.msg == "long store query failed; its stretch is reported partial") warned++;
    EXPECT_EQ(warned, 4);  // every long query was tried
    auto cs = calls();
    // Two directions, each with average and maximum, on two tiers; the older tier is asked first,
    // so calls 0 to 3 are long and 4 to 7 hot.
    ASSERT_EQ(cs.size(), 8u);
    EXPECT_EQ(cs[0].store, "long");
    EXPECT_EQ(cs[0].start, at(N - 31 * D));
    // The hourly range ends one hour before the stitch, so the slot at the stitch belongs to the
    // raw tier alone.
    EXPECT_EQ(cs[0].end, at(N - 30 * D - 3600));
    EXPECT_EQ(cs[0].step, kHour);
    EXPECT_EQ(cs[4].store, "hot");

    longUp = true;
    b = get(q);
    // With the long store back, the same request has no partial stretch and the hourly slots carry
    // values.
    EXPECT_EQ(b["partial"], njson::array());
    EXPECT_EQ(b["series"]["in"][0], njson::parse("[" + std::to_string(N - 31 * D) + ",2]"));
    EXPECT_EQ(b["series"]["in_max"][23], njson::parse("[" + std::to_string(N - 30 * D - 3600) + ",2]"));
}

// The graph's queries take a global admission slot but never the
// per-client limit.
class GraphAdmission : public graphRig {
protected:
    // Empty because each test opens the rig itself with the limit it is about.
    void SetUp() override {}
    // Makes every store call wait until released, counting arrivals.
    void holdQueries() {
        // Needs open to have run, since it writes to the fixture. The lock covers only the count
        // and is let go before the wait; otherwise a held call would block the next arrival and
        // the test's own look at the count.
        f_->q->answer = [this](const Context&) -> Result<std::string> {
            {
                MutexLock l(&mu_);
                arrived_++;
            }
            cv_.SignalAll();
            release_.Wait();
            return matrix({});
        };
    }
    // Bounded in real time, so that a refusal fails the test instead of
    // holding it.
    bool awaitArrivals(int n) EXCLUDES(mu_) {
        // Taken from the monotonic clock, not the fixture's, which stands still unless a test
        // moves it.
        int64_t deadline = MonoAfter(std::chrono::seconds(30));
        MutexLock l(&mu_);
        // A wake-up proves nothing by itself, so the count is tested again each time. After a
        // timeout it is read once more, in case the last arrival came just as the wait ended.
        while (arrived_ < n)
            if (!cv_.WaitUntil(&mu_, deadline)) return arrived_ >= n;
        return true;
    }
    Mutex mu_;
    CondVar cv_;
    int arrived_ GUARDED_BY(mu_) = 0;
    Latch release_;
};

TEST_F(GraphAdmission, NeverThePerClientLimit) {
    Deps d;
    // With a limit of one per client, the second request could not reach the store if the graph
    // counted against it.
    d.MaxClientQueries = 1;
    open(sqldb::Dialect::SQLite, d);
    holdQueries();
    // Each thread writes its own element, and the test reads them only after the inner block, when
    // the threads are done.
    int status[2] = {0, 0};
    {
        std::vector<Thread> ths;
        for (int i = 0; i < 2; i++)
            ths.emplace_back("graph", [&, i] { status[i] = f_->call("GET", "/api/v1/graph?iface=" + hc_.ID).Status; });
        // Both from one host are inside the store at once.
        EXPECT_TRUE(awaitArrivals(2));
        // The check before this does not end the test on failure, so the latch is set in either
        // case and the held requests can finish.
        release_.Set();
    }
    EXPECT_EQ(status[0], 200);
    EXPECT_EQ(status[1], 200);
}

TEST_F(GraphAdmission, NoGlobalSlotWithinTheWait) {
    Deps d;
    d.MaxGlobalQueries = 1;
    open(sqldb::Dialect::SQLite, d);
    holdQueries();
    int first = 0;
    Thread a("graph", [&] { first = f_->call("GET", "/api/v1/graph?iface=" + hc_.ID).Status; });
    // The first request must be inside the store, and so hold the only slot, before the second
    // starts. Otherwise either of them could be the one refused.
    ASSERT_TRUE(awaitArrivals(1));
    njson refused;
    Thread b("graph", [&] { refused = get("iface=" + hc_.ID, 429); });
    // The first request's 30 s deadline and the second's 5 s wait.
    ASSERT_TRUE(f_->clk->BlockUntil(2));
    // Waiting for both timers first matters: a wait begun after the clock moved would never run
    // out. Five seconds end the second request's wait and leave the first 25 of its 30.
    f_->clk->Advance(5 * kSecond);
    // Joined before the latch is set, so the slot cannot come free while the second request is
    // still waiting for it.
    b.Join();
    EXPECT_EQ(refused["detail"], "the metric store is busy; try again shortly");
    release_.Set();
    a.Join();
    EXPECT_EQ(first, 200);
}

TEST_F(GraphOnSQLite, StoreFailures) {
    struct tc {
        std::string name;
        std::function<Result<std::string>()> answer;
        int status;
        std::string detail;
    };
    // A store that is down gives 503, and one that refuses the query gives 422 with its own words.
    // Other failures give 502 with a general text that hides the cause, a passed deadline 504, and
    // an answer that cannot be used 500.
    for (const auto& c : std::vector<tc>{
             {"down", [] { return Result<std::string>(Errorf("{}: hot", vmsup::ErrStoreDown)); }, 503,
              "the metric store is not available"},
             {"refused",
              [] { return Result<std::string>(orvo::New("vmsup: hot store: 422 Unprocessable Entity: bad")); }, 422,
              "vmsup: hot store: 422 Unprocessable Entity: bad"},
             {"broken", [] { return Result<std::string>(orvo::New("connection reset")); }, 502, "metric store error"},
             {"slow", [] { return Result<std::string>(Errorf("hot: {}", ErrDeadlineExceeded)); }, 504,
              "query exceeded 30s"},
             {"unreadable", [] { return Result<std::string>(std::string("{\"status\":")); }, 500,
              "unexpected error occurred"},
             {"error status", [] { return Result<std::string>(std::string(R"({"status":"error","error":"boom"})")); },
              500, "unexpected error occurred"},
         }) {
        // Refers to the current row, so it has to be replaced before any request made after the
        // loop.
        f_->q->byExpr = [&](const std::string&) { return c.answer(); };
        njson b = get("iface=" + hc_.ID + "&p95=true", c.status);
        EXPECT_EQ(b["detail"], c.detail) << c.name;
        if (c.status == 500) {
            // Errors of status 500 keep a general detail and name the operation in the error list.
            EXPECT_TRUE(b["errors"][0]["message"].get<std::string>().starts_with("graph: ")) << b;
        }
    }
    // Every path gave its one slot back (a kept slot would hold this
    // request up for good: the clock does not move).
    f_->q->byExpr = nullptr;
    get("iface=" + hc_.ID);
}

TEST_F(GraphOnSQLite, LivePercentile) {
    // A day of complete data: 288 five-minute rates per direction.
    f_->q->byExpr = [&](const std::string& e) -> Result<std::string> {
        // A day is drawn at a 120 s step, so only the percentile queries have a 300 s window. The
        // drawing queries get an empty answer, which shows that the percentile does not depend on
        // them.
        if (e.find("[300s]") == std::string::npos) return matrix({});
        std::vector<std::pair<int64_t, std::string>> v;
        bool in = e.find("In") != std::string::npos;
        // In runs from 1 to 288 and out from 999 down to 712. The 274th smallest is 274 for in and
        // 711 + 274 = 985 for out.
        for (int i = 1; i <= 288; i++) v.push_back({N - D + i * 300, std::to_string(in ? i : 1000 - i)});
        return matrix({v});
    };
    njson b = get("iface=" + hc_.ID + "&from=2025-12-31T00:00:00Z&to=2026-01-01T00:00:00Z&p95=true");
    EXPECT_EQ(b["p95"], njson::parse(R"({"in_bps":274,"out_bps":985,"source":"live","coverage":1})"));
    auto cs = calls();
    // The two drawing queries come first, then one percentile query per direction.
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[2].expr, bitsRate("ifHCInOctets{iface=\"" + hc_.ID + "\"}", 300));
    EXPECT_EQ(cs[2].start, at(N - D));
    EXPECT_EQ(cs[2].end, at(N));
    EXPECT_EQ(cs[2].step, 300 * kSecond);

    // Half the slots answered: coverage one half; one direction only.
    f_->q->byExpr = [&](const std::string& e) -> Result<std::string> {
        std::vector<std::pair<int64_t, std::string>> v;
        // 144 samples ten minutes apart, out of the day's 288 five-minute slots.
        for (int i = 1; i <= 144; i++) v.push_back({N - D + i * 600, "5"});
        return e.find("[300s]") == std::string::npos ? matrix({}) : matrix({v});
    };
    b = get("iface=" + hc_.ID + "&from=2025-12-31T00:00:00Z&to=2026-01-01T00:00:00Z&p95=true&dir=out");
    // The direction not asked for is null and does not lower the coverage.
    EXPECT_EQ(b["p95"], njson::parse(R"({"in_bps":null,"out_bps":5,"source":"live","coverage":0.5})"));

    // The newest tier hourly: no percentile queries.
    f_->q->calls.clear();
    b = get("iface=" + hc_.ID + "&from=2025-10-01T00:00:00Z&to=2025-10-02T00:00:00Z&p95=true");
    // The range ends about three months back, well past the hot data. The percentile block is
    // still present, with nulls and zero coverage.
    EXPECT_EQ(b["tier"], "1h");
    EXPECT_EQ(b["p95"], njson::parse(R"({"in_bps":null,"out_bps":null,"source":"live","coverage":0})"));
    for (const auto& c : calls()) EXPECT_EQ(c.store, "long");

    // A raw tier of more than 85 days: the percentile over the last 85.
    Deps deps;
    deps.Store = inv_->st;
    // With 200 days of hot data the 184 days from July are all raw, so the percentile applies and
    // its limit of 85 days can be seen.
    deps.HotRetention = 200 * 24 * kHour;
    fixture longHot(deps);
    longHot.q->byExpr = [&](const std::string&) { return Result<std::string>(matrix({{{N, "1"}}})); };
    auto r = longHot.call("GET",
                          "/api/v1/graph?iface=" + hc_.ID + "&from=2025-07-01T00:00:00Z&step=3600&p95=true&dir=in");
    ASSERT_EQ(r.Status, 200) << r.Body;
    auto lc = longHot.q->calls;
    // With one direction there is one drawing query and one percentile query, so index 1 is the
    // percentile.
    ASSERT_EQ(lc.size(), 2u);
    EXPECT_EQ(lc[1].start, at(N - 85 * D));
    EXPECT_EQ(lc[1].end, at(N));
    // One sample over the whole range's five-minute slots.
    EXPECT_DOUBLE_EQ(njson::parse(r.Body)["p95"]["coverage"].get<double>(), 1.0 / double((N - 1751328000) / 300));
}

TEST_F(GraphOnSQLite, BadParameters) {
    // An empty detail means the request is accepted. Where is the location of the error and is
    // checked only when given, which is for values refused by parameter validation; the other
    // refusals come with a detail of their own.
    struct tc {
        std::string query;
        std::string detail, where;
    };
    const std::string i = "iface=" + hc_.ID;
    // Times must fit in 64-bit nanoseconds, which begin in September 1677, and so must the slots.
    // The largest step taken is 3153600000 s. From 1677-09-22, second -9223286400, it rounds down
    // to -9460800000, below what fits, so there even that step is refused.
    for (const auto& c : std::vector<tc>{
             {i + "&from=2026-01-01T00:00:00Z&to=2026-01-01T00:00:00Z", "from must be before to", ""},
             {i + "&from=2026-01-01T00:00:00Z", "from must be before to", ""},
             {i + "&from=2025-12-31T21:00:00Z&step=1", "", ""},
             {i + "&from=2025-12-31T20:56:00Z&step=1",
              "too many points: 11040 points at a 1s step; the limit is 11000, use a larger step", ""},
             {i + "&step=9223372036854775807", "step: out of range", ""},
             {i + "&step=99999999999999999999", "validation failed", "query.step"},
             {i + "&step=NaN", "validation failed", "query.step"},
             {i + "&step=Inf", "validation failed", "query.step"},
             {i + "&step=0", "validation failed", "query.step"},
             {i + "&step=1.5", "validation failed", "query.step"},
             {i + "&dir=sideways", "validation failed", "query.dir"},
             {i + "&from=yesterday", "validation failed", "query.from"},
             {i + "&to=9999-12-31T23:59:59Z", "validation failed", "query.to"},
             {i + "&to=1677-09-21T00:12:45Z", "to: out of range", ""},
             {i + "&from=1677-09-21T00:12:45Z&to=1677-09-21T01:00:00Z", "from: out of range", ""},
             {i + "&from=1677-09-21T00:12:45Z&to=2262-04-11T23:47:15Z", "from: out of range", ""},
             {i + "&from=1970-01-01T00:00:00Z&to=1970-01-01T01:00:00Z&step=3153600000", "", ""},
             {i + "&from=1970-01-01T00:00:00Z&to=1970-01-01T01:00:00Z&step=3153600001", "step: out of range", ""},
             {i + "&from=1677-09-22T00:00:00Z&to=1677-09-22T01:00:00Z&step=3153600000", "step: out of range", ""},
             {"iface=", "validation failed", "query.iface"},
             {"", "validation failed", "query.iface"},
         }) {
        auto r = f_->call("GET", "/api/v1/graph?" + c.query);
        // Parsed without exceptions, so a body that is not JSON shows up as a failed check with
        // the query printed.
        njson b = njson::parse(r.Body, nullptr, false);
        if (c.detail.empty()) {
            EXPECT_EQ(r.Status, 200) << c.query << " " << r.Body;
            continue;
        }
        EXPECT_EQ(r.Status, 422) << c.query << " " << r.Body;
        EXPECT_EQ(b["detail"], c.detail) << c.query;
        if (!c.where.empty()) {
            EXPECT_EQ(b["errors"][0]["location"], c.where) << c.query << " " << r.Body;
        }
    }
}

// Checks the generated API description against what clients rely on: the error statuses, the tuple
// form of a point and which fields are required.
TEST(GraphSpec, DocumentedAnswer) {
    auto text = Spec();
    ASSERT_TRUE(text);
    njson d = njson::parse(*text);
    njson op = d["paths"]["/api/v1/graph"]["get"];
    EXPECT_EQ(op["tags"], njson({"graph"}));
    for (const char* s : {"404", "422", "429", "503"}) EXPECT_TRUE(op["responses"].contains(s)) << s;
    njson s = d["components"]["schemas"];
    EXPECT_EQ(s["Point"]["type"], "array");
    EXPECT_EQ(s["Point"]["minItems"], 2);
    EXPECT_EQ(s["Point"]["maxItems"], 2);
    // The second position allows null, matching a slot without data.
    EXPECT_EQ(s["Point"]["prefixItems"][1]["anyOf"][1], njson::parse(R"({"type":"null"})"));
    EXPECT_EQ(s["GraphSeries"]["properties"]["in"]["items"]["$ref"], "#/components/schemas/Point");
    EXPECT_EQ(s["GraphSeries"]["required"], njson({"in", "out"}));
    // The fields left out here are those that can be absent from an answer: the stitch, the tiers,
    // the reason and the percentile.
    EXPECT_EQ(s["GraphResponse"]["required"],
              njson({"iface", "step_seconds", "tier", "partial", "unreliable", "series"}));
    // 3.0 has no tuples: one item schema of either position.
    njson p30 = njson::parse(httpapi::ConvertTo30(httpapi::json::parse(*text))["components"]["schemas"]["Point"].dump());
    EXPECT_FALSE(p30.contains("prefixItems"));
    // The null type becomes the nullable flag, and the two positions become alternatives, so the
    // 3.0 form no longer says which comes first.
    EXPECT_EQ(p30["items"],
              njson::parse(R"({"anyOf":[{"type":"number","description":"unix seconds"},)"
                           R"({"allOf":[{"type":"number","description":"bits per second"}],"nullable":true}]})"));
    std::vector<std::string> keys;
    // Parsed with the other JSON type because njson sorts its keys, which would lose the order in
    // which the properties are declared.
    httpapi::json ordered = httpapi::json::parse(*text);
    for (auto& [k, v] : ordered["components"]["schemas"]["GraphResponse"]["properties"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"iface", "step_seconds", "tier", "stitched_at", "tiers",
                                              "unreliable_reason", "partial", "unreliable", "series", "p95"}));
}

}  // namespace
}  // namespace orvo::api
