// 32-bit counters continued across their wraps, reset by reboots and
// counter discontinuities, and continued from the store's last values
// when the poller starts.
#include "poller/fixture_test.h"

namespace orvo::poller {
namespace {

constexpr double W = 4294967296.0;
constexpr const char* kInOctets = "1.3.6.1.2.1.2.2.1.10";
constexpr const char* kDisc = "1.3.6.1.2.1.31.1.1.1.19";

std::string at(const char* col, int i) { return std::string(col) + "." + std::to_string(i); }

TEST(CounterState, FallsAreWrapsOnlyAtTheCountersPaceOrWithinTheLine) {
    struct step {
        uint32_t raw;
        bool forced;
        double want;
    };
    struct tc {
        const char* name;
        uint32_t first;
        std::vector<step> steps;  // one a minute
        float line = 0;           // octets a second; 0: no speed known
    } cases[] = {
        {"steady wrap",
         4294958296u,
         {{4294964296u, false, 4294964296.0}, {3000, false, W + 3000}, {9000, false, W + 9000}}},
        {"a fall before any pace is a reset", 4000000000u, {{100, false, 100}}},
        {"a reboot resets what would wrap",
         4294958296u,
         {{4294964296u, false, 4294964296.0}, {3000, true, 3000}, {9000, false, 9000}}},
        {"far from the top: a reset", 1000000u, {{1006000, false, 1006000}, {5000, false, 5000}}},
        {"wraps then a reset",
         4294958296u,
         {{4294964296u, false, 4294964296.0}, {3000, false, W + 3000}, {9000, false, W + 9000}, {7, false, 7}}},
        {"a small step back is held",
         1000000u,
         {{1006000, false, 1006000}, {1005900, false, 1006000}, {1012000, false, 1012000}}},
        {"an agent refreshing every other poll",
         4294935000u,
         {{4294935000u, false, 4294935000.0},
          {4294947000u, false, 4294947000.0},
          {4294947000u, false, 4294947000.0},
          {4294959000u, false, 4294959000.0},
          {4294959000u, false, 4294959000.0},
          {3704, false, W + 3704}}},
        {"a wrap far beyond the pace is a reset",
         4294900000u,
         {{4294906000u, false, 4294906000.0}, {200000000, false, 200000000}}},
        // 10 Mbit/s: 75 MB a minute.
        {"cleared near the top at a pace the line cannot carry",
         3000000000u,
         {{3600000000u, false, 3600000000.0}, {4200000000u, false, 4200000000.0}, {5000, false, 5000}},
         1.25e6f},
        {"a burst after a quiet spell wraps within the line",
         4294000000u,
         {{4294000000u, false, 4294000000.0}, {4294000000u, false, 4294000000.0}, {70000000, false, W + 70000000}},
         1.25e6f},
        {"beyond the line by one octet",
         4294000000u,
         {{4294000000u, false, 4294000000.0}, {74032705, false, 74032705}},
         1.25e6f},
        {"a small step back on a line is held",
         1000000u,
         {{1006000, false, 1006000}, {1005900, false, 1006000}, {1012000, false, 1012000}},
         1.25e6f},
        {"a reboot on a line resets", 4294000000u, {{4294100000u, false, 4294100000.0}, {3000, true, 3000}}, 1.25e6f},
        {"a reboot resets a small step back",
         1000000u,
         {{1006000, false, 1006000}, {1005900, true, 1005900}, {1012000, false, 1012000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counterState s;
        s.raw = c.first;
        s.pace = counterState::kUnknown;
        s.line = c.line;
        uint32_t now = 0;
        for (const auto& st : c.steps) {
            now += 600;
            EXPECT_EQ(s.next(st.raw, now, st.forced), st.want) << st.raw;
        }
    }
}

// A fake store of counter seeds: answers from vals, or fails.
struct FakeSeeds : CounterSeeds {
    Mutex mu;
    std::vector<CounterSeed> vals GUARDED_BY(mu);
    Error fail GUARDED_BY(mu);
    std::vector<std::pair<std::string, std::vector<std::string>>> calls GUARDED_BY(mu);
    Result<std::vector<CounterSeed>> LastCounters(const Context&, const std::string& slug,
                                                  std::span<const std::string> names) override {
        MutexLock l(&mu);
        calls.emplace_back(slug, std::vector<std::string>(names.begin(), names.end()));
        if (fail) return fail;
        return vals;
    }
};

class WrapTest : public PollerTest {
protected:
    void SetUp() override {
        PollerTest::SetUp();
        dev_ = device("edge-1");
        for (int i = 1; i <= 2; i++) ifaces_.push_back(iface(dev_, i, "fe-" + std::to_string(i), false));
    }

    // One 60 s group: sysUpTime, then per interface ifInOctets (32-bit,
    // scaled when scale is not 0) and ifCounterDiscontinuityTime.
    std::shared_ptr<target> plan(double scale = 0) {
        auto t = barePlan(dev_);
        const auto* up = keepMetric(*t, metricOf("sysUpTime", std::string(kSysUpTime), "gauge", "seconds"));
        auto octets = metricOf("ifInOctets", kInOctets, "counter32", "octets");
        octets.Scale = scale;
        const auto* in = keepMetric(*t, std::move(octets));
        const auto* disc = keepMetric(*t, metricOf("ifCounterDiscontinuityTime", kDisc, "gauge", "seconds"));
        group g;
        g.base = 60 * kSecond;
        item u;
        u.m = up;
        u.role = Role::SysUpTime;
        u.labels = metrics::LabelList(std::vector<metrics::Label>{{"device", dev_.Slug}});
        g.items.push_back(u);
        for (const auto& i : ifaces_) {
            auto labels = metrics::LabelList(
                metrics::SortedLabels(std::vector<std::string>{"device", dev_.Slug, "iface", i.ID}));
            item c;
            c.m = in;
            c.kind = item::Kind::Iface;
            c.n = static_cast<uint32_t>(i.IfIndex);
            c.labels = labels;
            c.c32 = true;
            g.items.push_back(c);
            g.counters32++;
            item d = c;
            d.m = disc;
            d.c32 = false;
            d.role = Role::IfCounterDiscontinuityTime;
            g.items.push_back(d);
        }
        t->groups.push_back(std::move(g));
        return t;
    }

    rig make(Options o, double scale = 0) {
        rig r;
        r.c = std::make_unique<core>(std::move(o));
        r.t = plan(scale);
        r.lp = r.c->newLoop(dev_);
        r.lp->setTarget(r.t);
        return r;
    }

    // The device's answers this minute.
    void answers(double uptime, uint32_t in1, uint32_t in2, uint32_t disc1 = 0) {
        agent_.ticks(std::string(kSysUpTime), static_cast<uint32_t>(uptime * 100));
        agent_.set(at(kInOctets, 1), snmp::kCounter32, in1);
        agent_.set(at(kInOctets, 2), snmp::kCounter32, in2);
        agent_.ticks(at(kDisc, 1), disc1);
        agent_.ticks(at(kDisc, 2), 0);
    }
    // One cycle a minute on; the ifInOctets written per interface.
    std::vector<std::optional<double>> poll(rig& r) {
        clk_->Advance(60 * kSecond);
        r.cycle(r.t->groups[0], true);
        std::vector<metrics::Sample> all;
        for (auto& c : writer_->take()) all.insert(all.end(), c.begin(), c.end());
        last_ = all;
        return {valueOf(all, "ifInOctets", ifaces_[0].ID), valueOf(all, "ifInOctets", ifaces_[1].ID)};
    }

    // The stored series of an interface's ifInOctets, or with an empty
    // interface the device's sysUpTime.
    CounterSeed stored(const std::string& ifID, double v, Time at, double pace = -1) const {
        CounterSeed s;
        s.Last = ifID.empty() ? metrics::New("sysUpTime", v, at, {"device", dev_.Slug})
                              : metrics::New("ifInOctets", v, at, {"device", dev_.Slug, "iface", ifID});
        s.Pace = pace;
        return s;
    }
    // Options whose seeds come from vals.
    Options seeded(std::vector<CounterSeed> vals) {
        seeds_ = std::make_shared<FakeSeeds>();
        {
            MutexLock l(&seeds_->mu);
            seeds_->vals = std::move(vals);
        }
        auto o = options();
        o.Seeds = seeds_;
        return o;
    }

    store::Device dev_;
    std::vector<store::Interface> ifaces_;
    std::vector<metrics::Sample> last_;
    std::shared_ptr<FakeSeeds> seeds_;
};

using vals = std::vector<std::optional<double>>;

TEST_F(WrapTest, CyclesContinueAcrossWrapsAndResetOnRebootsAndDiscontinuities) {
    auto r = make(options());
    // 1 MB/s on both; the first interface wraps at the fourth minute.
    const uint32_t top = static_cast<uint32_t>(W - 150e6);
    double up = 1000;
    std::vector<double> in1;
    for (int k = 0; k < 6; k++, up += 60) {
        const auto raw1 = static_cast<uint32_t>(std::fmod(double(top) + k * 60e6, W));
        answers(up, raw1, 1000000 + k * 60000000u, 12345);
        auto v = poll(r);
        ASSERT_TRUE(v[0] && v[1]) << k;
        in1.push_back(*v[0]);
        EXPECT_EQ(*v[1], 1000000 + k * 60e6);
    }
    // Exactly the traffic of every minute, the wrap's too.
    for (size_t k = 1; k < in1.size(); k++) EXPECT_EQ(in1[k] - in1[k - 1], 60e6) << k;
    EXPECT_GT(in1.back(), W);

    // A reboot: both counters start again; the device's own values go out,
    // which the store reads as a counter reset.
    answers(30, 2000000, 3000000, 12345);
    EXPECT_EQ(poll(r), (vals{2000000, 3000000}));
    EXPECT_EQ(r.lp->reboots.Value(), 1);

    // Both near the top, then both fall as a wrap would; the first one's
    // discontinuity time moved: it reset, the other wrapped.
    answers(90, 4294000000u, 4294000000u, 12345);
    poll(r);
    answers(150, 4294000000u, 4294000000u, 12345);
    poll(r);
    answers(210, 5000, 5000, 22222);
    EXPECT_EQ(poll(r), (vals{5000, W + 5000}));
    EXPECT_EQ(r.lp->discontins.Value(), 1);

    // Both near the top at a pace that would take a fall for a wrap, and
    // the device reboots: both reset.
    answers(270, 4294900000u, 4294900000u, 22222);
    poll(r);
    answers(20, 5000, 5000, 22222);
    EXPECT_EQ(poll(r), (vals{5000, 5000}));
    EXPECT_EQ(r.lp->reboots.Value(), 2);
}

TEST_F(WrapTest, AnInterfacesSpeedBoundsItsWraps) {
    auto r = make(options());
    // The first interface's line carries 10 Mbit/s; the second one's speed
    // is not known. Both counters run faster, then fall as a clear would.
    auto t = plan();
    t->lineRates[ifaces_[0].ID] = 1.25e6f;
    r.t = t;
    r.lp->setTarget(t);
    // The first interface's packets are not octets: its line does not
    // bound them, their pace does.
    const auto* pkts = keepMetric(*t, metricOf("ifInUcastPkts", "1.3.6.1.2.1.2.2.1.11", "counter32", "packets"));
    item p = t->groups[0].items[1];
    p.m = pkts;
    t->groups[0].items.push_back(p);
    t->groups[0].counters32++;
    for (uint32_t v : {3000000000u, 3600000000u, 4200000000u}) {
        answers(1000, v, v);
        agent_.set("1.3.6.1.2.1.2.2.1.11.1", snmp::kCounter32, v);
        poll(r);
    }
    answers(1000, 5000, 5000);
    agent_.set("1.3.6.1.2.1.2.2.1.11.1", snmp::kCounter32, 5000u);
    EXPECT_EQ(poll(r), (vals{5000, W + 5000}));
    EXPECT_EQ(valueOf(last_, "ifInUcastPkts", ifaces_[0].ID), W + 5000);
}

TEST_F(WrapTest, NewPlansKeepTheCountersOfTheirSeries) {
    auto r = make(options());
    answers(1000, 4294000000u, 1);
    poll(r);
    answers(1060, 4294900000u, 2);
    poll(r);
    answers(1120, 100, 3);
    EXPECT_EQ(poll(r)[0], W + 100);
    // Not answered for a cycle: nothing is written, and its state waits.
    {
        MutexLock l(&agent_.mu);
        agent_.vals.erase(at(kInOctets, 1));
    }
    EXPECT_EQ(poll(r), (vals{std::nullopt, 3}));
    // Rebuilt at a reload, its interfaces listed the other way round.
    auto t = plan();
    std::reverse(t->groups[0].items.begin() + 1, t->groups[0].items.end());
    r.t = t;
    r.lp->setTarget(t);
    answers(1240, 900100, 4);
    EXPECT_EQ(poll(r)[0], W + 900100);
    // The first interface excluded at a reload: the plan polls the second
    // one alone.
    t = plan();
    auto& items = t->groups[0].items;
    items.erase(items.begin() + 1, items.begin() + 3);
    t->groups[0].counters32--;
    r.t = t;
    r.lp->setTarget(t);
    answers(1300, 1900100, 5);
    EXPECT_EQ(poll(r), (vals{std::nullopt, 5}));
    // Included again: it goes on from where its series stood.
    r.t = plan();
    r.lp->setTarget(r.t);
    answers(1360, 2900100, 6);
    EXPECT_EQ(poll(r), (vals{W + 2900100, 6}));
}

TEST_F(WrapTest, StartContinuesFromTheStoredValues) {
    // The first interface's counter went on from the stored value; the
    // second one's is below it (it wrapped or reset while the poller was
    // away), and without a time or pace known that is not a wrap: written
    // as the device says, a counter reset.
    auto r = make(seeded({stored(ifaces_[0].ID, 3 * W + 1000, Time()), stored(ifaces_[1].ID, 2 * W + 4e9, Time()),
                          stored("gone", 5 * W, Time())}));
    answers(1000, 5000, 1000);
    // Until the stored values are in, no 32-bit counter goes out.
    EXPECT_EQ(poll(r), (vals{std::nullopt, std::nullopt}));
    EXPECT_EQ(valueOf(last_, "sysUpTime"), 1000);
    {
        MutexLock l(&seeds_->mu);
        ASSERT_EQ(seeds_->calls.size(), 1u);
        EXPECT_EQ(seeds_->calls[0].first, dev_.Slug);
        EXPECT_EQ(seeds_->calls[0].second, (std::vector<std::string>{"ifInOctets", "sysUpTime"}));
    }
    answers(1060, 65000, 61000);
    EXPECT_EQ(poll(r), (vals{3 * W + 65000, 61000}));
    answers(1120, 125000, 121000);
    EXPECT_EQ(poll(r), (vals{3 * W + 125000, 121000}));
    MutexLock l(&seeds_->mu);
    EXPECT_EQ(seeds_->calls.size(), 1u);
}

TEST_F(WrapTest, WrapsJustAfterAStartGoOnAtTheStoredPace) {
    // Stored 30 s before the start, both growing 1 MB/s: the first counter
    // wraps while the poller is away, the second one in the cycle after.
    const Time at = clk_->Now().Add(-30 * kSecond);
    auto r = make(seeded({stored(ifaces_[0].ID, 3 * W - 50e6, at, 1e6), stored(ifaces_[1].ID, 3 * W - 200e6, at, 1e6),
                          stored("", 1000, at)}));
    answers(1090, 40e6, uint32_t(W - 110e6));
    EXPECT_EQ(poll(r), (vals{std::nullopt, std::nullopt}));
    answers(1150, 100e6, uint32_t(W - 50e6));
    EXPECT_EQ(poll(r), (vals{3 * W + 100e6, 3 * W - 50e6}));
    answers(1210, 160e6, 10e6);
    EXPECT_EQ(poll(r), (vals{3 * W + 160e6, 3 * W + 10e6}));
}

TEST_F(WrapTest, AStoredValueWithoutItsTimeTellsNoPace) {
    // The first series was stored before the last quarter of an hour (no
    // time); the second one's time is ahead of the poller's clock. Both go
    // on from their value as if read now, so their first increase took no
    // time known and gives no pace: a clear near the top after it is a
    // reset, not a wrap.
    auto r = make(seeded({stored(ifaces_[0].ID, 3 * W - 1e8, Time()),
                          stored(ifaces_[1].ID, 3 * W - 1e8, clk_->Now().Add(kHour), 1e6), stored("", 1000, Time())}));
    answers(1000, uint32_t(W - 1e8), uint32_t(W - 1e8));
    EXPECT_EQ(poll(r), (vals{std::nullopt, std::nullopt}));
    answers(1060, uint32_t(W - 4e7), uint32_t(W - 4e7));
    EXPECT_EQ(poll(r), (vals{3 * W - 4e7, 3 * W - 4e7}));
    answers(1120, 5000, 5000);
    EXPECT_EQ(poll(r), (vals{5000, 5000}));
}

TEST_F(WrapTest, ADeviceRestartedWhileNothingPolledItStartsItsCountersAgain) {
    // Its uptime now is below the stored one: the fall is no wrap, however
    // well it fits the stored pace.
    const Time at = clk_->Now().Add(-30 * kSecond);
    auto r = make(seeded({stored(ifaces_[0].ID, 3 * W - 50e6, at, 1e6), stored("", 100000, at)}));
    answers(60, 40e6, 7);
    poll(r);
    answers(120, 100e6, 8);
    EXPECT_EQ(poll(r), (vals{100e6, 8}));
    answers(180, 160e6, 9);
    EXPECT_EQ(poll(r), (vals{160e6, 9}));
}

TEST_F(WrapTest, AScaledCounterGoesOnFromItsStoredValue) {
    // Written times 8: the stored value is split as the device's number.
    const Time at = clk_->Now().Add(-30 * kSecond);
    auto r = make(seeded({stored(ifaces_[0].ID, 8 * (W + 6e8), at, 8e6), stored("", 1000, at)}), 8);
    answers(1090, 6e8, 5);
    poll(r);
    answers(1150, 6e8 + 1000, 6);
    EXPECT_EQ(poll(r), (vals{8 * (W + 6e8 + 1000), 48}));
    answers(1210, 6e8 + 61000, 7);
    EXPECT_EQ(poll(r), (vals{8 * (W + 6e8 + 61000), 56}));
}

TEST_F(WrapTest, AScaledCountersStoredPaceIsCountedInTheDevicesUnits) {
    // Stored times 8 at 8 MB/s: the device counts 1 MB/s, and 700 MB in
    // the 150 s since the store's last sample is beyond four times that.
    const Time at = clk_->Now().Add(-30 * kSecond);
    auto r = make(seeded({stored(ifaces_[0].ID, 8 * (2 * W - 5e8), at, 8e6), stored("", 1000, at)}), 8);
    answers(1090, 0, 5);
    poll(r);
    answers(1150, 2e8, 6);
    EXPECT_EQ(poll(r), (vals{8 * 2e8, 48}));
}

TEST_F(WrapTest, StoredSeriesNoCounterCouldWriteAreNotGoneOnFrom) {
    // The store may hold anything under a counter's name: a value below 0
    // or beyond what a double holds exactly starts the counter afresh, and
    // a pace no line carries is not known.
    struct tc {
        const char* name;
        double value, pace;
        uint32_t read;
        double want;
    } cases[] = {
        {"below 0", -5e9, -1, 7000, 7000},
        {"beyond 2^53", 1e20, -1, 7000, 7000},
        {"a pace beyond any line", 3 * W - 1e8, 1e300, 5000, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Time at = clk_->Now().Add(-30 * kSecond);
        auto r = make(seeded({stored(ifaces_[0].ID, c.value, at, c.pace), stored("", 1000, at)}));
        answers(1090, 0, 1);
        poll(r);
        answers(1150, c.read, 2);
        EXPECT_EQ(poll(r), (vals{c.want, 2}));
    }
}

TEST_F(WrapTest, UnreadableSeedsAreAskedAgainThenGoneWithout) {
    auto o = seeded({});
    {
        MutexLock l(&seeds_->mu);
        seeds_->fail = New("vmsup: store is down");
    }
    auto r = make(std::move(o));
    answers(1000, 5000, 1000);
    for (int k = 0; k < 4; k++) EXPECT_EQ(poll(r), (vals{std::nullopt, std::nullopt})) << k;
    {
        MutexLock l(&seeds_->mu);
        EXPECT_EQ(seeds_->calls.size(), 4u);
    }
    // Past five minutes of asking: on without them.
    clk_->Advance(2 * kMinute);
    poll(r);
    EXPECT_EQ(poll(r), (vals{5000, 1000}));
    auto msgs = logs_->Messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "32-bit counters continue without their stored values"), 1);
}

}  // namespace
}  // namespace orvo::poller
