#include <algorithm>
#include <thread>

#include "base/oserror.h"
#include "poller/fixture_test.h"

namespace orvo::poller {
namespace {

std::string oidOf(int i) { return "1.3.6.1.4.1.99.1." + std::to_string(i); }

// A plan of n counters, each its own scalar.
std::shared_ptr<target> counters(const store::Device& d, int n, int concurrency = 1) {
    auto t = barePlan(d);
    t->concurrency = concurrency;
    group g;
    g.base = 60 * kSecond;
    for (int i = 0; i < n; i++) {
        item it;
        it.m = keepMetric(*t, metricOf("c" + std::to_string(i), oidOf(i), "counter64", "count"));
        it.labels = metrics::LabelList(std::vector<metrics::Label>{{"device", d.Slug}});
        g.items.push_back(std::move(it));
    }
    t->groups.push_back(std::move(g));
    return t;
}

class CycleTest : public PollerTest {
protected:
    void SetUp() override {
        PollerTest::SetUp();
        dev_ = device("core-1");
        for (int i = 0; i < 100; i++) agent_.counter(oidOf(i), 1000 + i);
    }

    rig make(std::shared_ptr<target> t, Options o) {
        rig r;
        r.c = std::make_unique<core>(std::move(o));
        r.t = t;
        r.lp = r.c->newLoop(dev_);
        r.lp->setTarget(t);
        return r;
    }
    rig make(std::shared_ptr<target> t) { return make(std::move(t), options()); }

    std::vector<CycleResult> results_;
    Options options() {
        auto o = PollerTest::options();
        o.OnCycle = [this](const CycleResult& r) { results_.push_back(r); };
        return o;
    }
    void run(rig& r, bool primary = true) { r.cycle(r.t->groups[0], primary); }

    // 25 counters every `base`, of an agent behind a path that loses every
    // GET of more than 10 varbinds, asked with three attempts of 2 s.
    rig behindALossyPath(Duration base) {
        agent_.fault = [](std::span<const std::string> oids) -> Error {
            return oids.size() > 10 ? ErrDropped : Error();
        };
        auto o = options();
        o.Timeout = 2 * kSecond;
        o.Retries = 2;
        auto t = counters(dev_, 25);
        t->groups[0].base = base;
        return make(t, std::move(o));
    }

    // One cycle with the fake clock moved to each timer of its loop in
    // turn, as time would pass, until the cycle has ended.
    void runTimed(rig& r) {
        // Posted before the clock is first looked at, so that it never
        // moves before the cycle has begun.
        auto ended = std::make_shared<Latch>();
        r.lp->ev->Post([&r, ended] { r.lp->cycle(r.t, r.t->groups[0], true, [ended] { ended->Set(); }); });
        while (!ended->IsSet()) {
            // Time moves on only once the loop has done what it can
            // without: the answers it was given are all taken in.
            for (size_t before = SIZE_MAX; before != agent_.asked() && !ended->IsSet();) {
                before = agent_.asked();
                r.c->settle();
            }
            if (!ended->IsSet() && !clk_->AdvanceToNext()) std::this_thread::yield();
        }
        r.c->settle();
    }

    int logged(std::string_view msg) {
        auto m = logs_->Messages();
        return static_cast<int>(std::count(m.begin(), m.end(), msg));
    }

    store::Device dev_;
};

TEST_F(CycleTest, RequestsFollowTheVarbindsPerRequest) {
    {
        auto r = make(counters(dev_, 100));
        run(r);
        std::vector<size_t> want{40, 40, 20};
        EXPECT_EQ(agent_.takeRequests(), want);
        EXPECT_EQ(agent_.dials, 1);
        ASSERT_EQ(results_.size(), 1u);
        EXPECT_FALSE(results_[0].Err);
        EXPECT_EQ(results_[0].Samples, 100);
        auto calls = writer_->take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].size(), 101u);
        EXPECT_EQ(valueOf(calls[0], "c7"), 1007);
        EXPECT_EQ(valueOf(calls[0], "orvo_snmp_up"), 1);
    }
    {
        auto r = make(counters(dev_, 100, 2));
        agent_.dials = 0;
        run(r);
        auto got = agent_.takeRequests();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<size_t>{20, 40, 40}));
        EXPECT_EQ(agent_.dials, 2);
    }
    {
        auto r = make(counters(dev_, 30, 2));
        agent_.dials = 0;
        run(r);
        EXPECT_EQ(agent_.takeRequests(), (std::vector<size_t>{30}));
        EXPECT_EQ(agent_.dials, 1);
    }
}

TEST_F(CycleTest, TooBigHalvesAndRefetches) {
    agent_.fault = [](std::span<const std::string> oids) -> Error {
        return oids.size() > 20 ? snmp::ErrResponseTooBig : Error();
    };
    auto r = make(counters(dev_, 100));
    run(r);
    EXPECT_EQ(agent_.takeRequests(), (std::vector<size_t>{40, 20, 20, 20, 20, 20}));
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_FALSE(results_[0].Err);
    EXPECT_EQ(results_[0].Samples, 100);
    EXPECT_EQ(results_[0].Varbinds, 20);  // shrunk: no growth this cycle
    EXPECT_EQ(logged("varbinds halved"), 1);
    // Held where it answered for a while before growing again.
    for (int i = 0; i < kHoldFirst; i++) run(r);
    EXPECT_EQ(results_.back().Varbinds, 20);
    run(r);
    EXPECT_EQ(results_.back().Varbinds, 25);
}

TEST_F(CycleTest, GrowthAfterCleanCycles) {
    struct tc {
        int from, max, want;
    } cases[] = {{20, 40, 25}, {38, 40, 40}, {40, 40, 40}, {55, 60, 60}};
    for (const auto& c : cases) {
        auto o = options();
        o.MaxVarbinds = c.max;
        auto r = make(counters(dev_, 10), std::move(o));
        {
            MutexLock l(&r.lp->mu);
            r.lp->st.varbinds = c.from;
        }
        run(r);
        EXPECT_EQ(r.lp->varbinds(), c.want) << c.from;
    }
}

TEST_F(CycleTest, SingleOIDTimeoutFailsWithoutHalving) {
    agent_.fault = [](std::span<const std::string>) -> Error { return Wrap("snmp: timeout", {snmp::ErrTimeout}); };
    auto r = make(counters(dev_, 1));
    run(r);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_TRUE(Is(results_[0].Err, snmp::ErrTimeout));
    EXPECT_EQ(r.lp->varbinds(), 40);
    EXPECT_EQ(agent_.takeRequests().size(), 1u);
}

// A device that stops answering after it answered keeps its request size
// through the outage (its silence says nothing of the size) and polls in
// full once it answers again. One never answered halves its requests, as
// its size is unknown, and grows back by 5 once it answers.
TEST_F(CycleTest, AnOutageLeavesTheRequestSize) {
    struct tc {
        const char* name;
        bool answeredFirst;
        int halvings;
        int after;  // the varbinds per request after the outage
        std::vector<size_t> recovery;
        int grown;  // after two cycles answered
    } cases[] = {
        {"answered before", true, 0, 40, {40, 40, 20}, 40},
        {"never answered", false, 5, 1, std::vector<size_t>(100, 1), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results_.clear();
        const int halvedBefore = logged("varbinds halved");
        bool down = !c.answeredFirst;
        agent_.fault = [&](std::span<const std::string>) -> Error { return down ? snmp::ErrTimeout : Error(); };
        auto r = make(counters(dev_, 100));
        if (c.answeredFirst) {
            run(r);
            down = true;
        }
        for (int i = 0; i < 5; i++) run(r);
        EXPECT_EQ(r.lp->varbinds(), c.after);
        EXPECT_EQ(r.lp->status().State, "degraded");
        EXPECT_EQ(logged("varbinds halved") - halvedBefore, c.halvings);
        agent_.takeRequests();
        down = false;
        run(r);
        EXPECT_FALSE(results_.back().Err);
        EXPECT_EQ(agent_.takeRequests(), c.recovery);
        run(r);
        EXPECT_EQ(r.lp->varbinds(), c.grown);
    }
}

// Time-outs above 10 varbinds, as a path that loses large datagrams gives:
// the second cycle succeeds at a size that passes, and every later one
// does, growing and halving again as it probes for more.
TEST_F(CycleTest, AgentAnsweringOnlySmallRequestsStaysUp) {
    agent_.fault = [](std::span<const std::string> oids) -> Error {
        return oids.size() > 10 ? Wrap("snmp: timeout", {snmp::ErrTimeout}) : Error();
    };
    auto r = make(counters(dev_, 25));
    run(r);
    EXPECT_TRUE(results_.back().Err);
    for (int i = 0; i < 8; i++) {
        run(r);
        ASSERT_FALSE(results_.back().Err) << "cycle " << i + 2 << ": " << results_.back().Err.message();
        EXPECT_EQ(results_.back().Samples, 25);
    }
    auto s = r.lp->status();
    EXPECT_EQ(s.State, "ok");
    EXPECT_EQ(s.ConsecutiveFailures, 0);
    EXPECT_LE(s.Varbinds, 15);
    auto calls = writer_->take();
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(valueOf(calls.front(), "orvo_snmp_up"), 0);
    for (size_t i = 1; i < calls.size(); i++) EXPECT_EQ(valueOf(calls[i], "orvo_snmp_up"), 1) << i;
}

// A session that answers its first request and leaves every later one
// unanswered, telling when the second one was sent.
struct stallAfterFirst : Session {
    evloop::Loop& loop;
    std::shared_ptr<Latch> stalled;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    int sent = 0;
    stallAfterFirst(evloop::Loop& l, std::shared_ptr<Latch> s) : loop(l), stalled(std::move(s)) {}
    ~stallAfterFirst() override { *alive = false; }
    Error Close() override {
        *alive = false;
        return {};
    }
    Error Expire() override { return Close(); }
    void Get(std::span<const std::string> oids, Answer done) override {
        if (sent++ > 0) return stalled->Set();
        std::vector<snmp::Varbind> vbs;
        for (const auto& o : oids) vbs.push_back({o, snmp::kCounter64, uint64_t(1)});
        loop.Post([alive = alive, vbs = std::move(vbs), done = std::move(done)] {
            if (*alive) done({}, vbs);
        });
    }
};

// A cycle cut off by its deadline, some of its answers in: the request
// size stays where it was.
TEST_F(CycleTest, DeadlineCutCycleDoesNotGrowTheRequests) {
    auto stalled = std::make_shared<Latch>();
    auto o = options();
    o.Dial = [stalled](evloop::Loop& loop, const snmp::Target&) -> Result<std::unique_ptr<Session>> {
        return std::unique_ptr<Session>(std::make_unique<stallAfterFirst>(loop, stalled));
    };
    auto r = make(counters(dev_, 100), std::move(o));
    {
        MutexLock l(&r.lp->mu);
        r.lp->st.varbinds = 20;
    }
    Thread th("cycle", [&] { run(r); });
    ASSERT_TRUE(stalled->WaitUntil(MonoNow() + (30 * kSecond).count()));
    clk_->Advance(30 * kSecond);
    th.Join();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_TRUE(results_[0].Missed);
    EXPECT_EQ(results_[0].Samples, 20);
    EXPECT_EQ(results_[0].Varbinds, 20);
    EXPECT_EQ(r.lp->varbinds(), 20);
}

// A time-out that only large requests meet is the request size's fault.
TEST_F(CycleTest, TimeoutOfLargeRequestsAloneHalves) {
    agent_.fault = [](std::span<const std::string> oids) -> Error {
        return oids.size() > 20 ? snmp::ErrTimeout : Error();
    };
    auto r = make(counters(dev_, 100));
    run(r);
    EXPECT_FALSE(results_.back().Err);
    EXPECT_EQ(r.lp->varbinds(), 20);
    EXPECT_EQ(logged("varbinds halved"), 1);
    EXPECT_EQ(agent_.takeRequests(), (std::vector<size_t>{40, 20, 20, 20, 20, 20}));
}

TEST_F(CycleTest, NonRetriableErrorKeepsTheEarlierRanges) {
    int n = 0;
    agent_.fault = [&](std::span<const std::string>) -> Error { return ++n == 2 ? snmp::NewPDUError(5, 1) : Error(); };
    auto r = make(counters(dev_, 100));
    run(r);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_TRUE(As<snmp::PDUError>(results_[0].Err));
    EXPECT_EQ(results_[0].Samples, 40);
    EXPECT_EQ(agent_.takeRequests().size(), 2u);
    auto calls = writer_->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(valueOf(calls[0], "orvo_snmp_up"), 0);
    EXPECT_EQ(logged("snmp down"), 1);
}

TEST_F(CycleTest, WrongAnswersAreSkipped) {
    agent_.set(oidOf(1), snmp::kOctetString, std::string("eth0"));
    agent_.vals[oidOf(2)].OID = oidOf(3);
    auto r = make(counters(dev_, 4));
    run(r);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].Samples, 2);
    EXPECT_EQ(results_[0].Skipped, 2);
    EXPECT_EQ(results_[0].Mismatched, 1);
    EXPECT_EQ(r.lp->skipped.Value(), 2);
    EXPECT_EQ(r.lp->mismatch.Value(), 1);
    bool found = false;
    for (const auto& rec : logs_->Records())
        if (rec.msg == "type mismatch") {
            found = true;
            EXPECT_EQ(rec.Attr("snmp_type"), "OctetString");
            EXPECT_EQ(rec.Attr("metric"), "c1");
        }
    EXPECT_TRUE(found);
    // Every varbind was answered: the cycle itself succeeded.
    EXPECT_FALSE(results_[0].Err);
}

// Answers of other OIDs or types than asked show in the device's warnings,
// beside those of other parts, until a cycle of that group answers right.
TEST_F(CycleTest, MisansweredVarbindsAreAWarningUntilAnsweredRight) {
    ASSERT_OK(store_->SetPollState(bg(), dev_.ID, "ok", {"profile_missing:acme"}));
    auto t = counters(dev_, 4);
    group second = t->groups[0];
    second.base = 5 * kMinute;
    t->groups.push_back(second);
    dev_ = *store_->GetDeviceByID(bg(), dev_.ID);
    t->dev = dev_;
    auto r = make(t);
    auto warnings = [&] { return store_->GetDeviceByID(bg(), dev_.ID)->Warnings.get(); };
    auto wrongOID = [&](bool on) {
        MutexLock l(&agent_.mu);
        agent_.vals[oidOf(2)].OID = on ? oidOf(3) : oidOf(2);
    };

    wrongOID(true);
    agent_.set(oidOf(1), snmp::kOctetString, std::string("eth0"));
    run(r);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"profile_missing:acme", "varbinds_misanswered:2"}));
    // The other group answers the same way: both count.
    r.cycle(r.t->groups[1], false);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"profile_missing:acme", "varbinds_misanswered:4"}));
    // Nothing changes, nothing is written.
    ASSERT_OK(store_->SetPollState(bg(), dev_.ID, "ok", {"profile_missing:acme", "varbinds_misanswered:4", "x"}));
    run(r);
    EXPECT_EQ(warnings().size(), 3u);

    // A failed cycle that saw no wrong answer says nothing of them.
    agent_.fault = [](std::span<const std::string>) -> Error { return snmp::NewPDUError(5, 1); };
    run(r);
    EXPECT_EQ(warnings().size(), 3u);
    agent_.fault = nullptr;

    wrongOID(false);
    agent_.counter(oidOf(1), 1001);
    run(r);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"profile_missing:acme", "varbinds_misanswered:2", "x"}));
    r.cycle(r.t->groups[1], false);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"profile_missing:acme", "x"}));
    EXPECT_EQ(store_->GetDeviceByID(bg(), dev_.ID)->PollState, "ok");
    EXPECT_EQ(logged("record poll warnings"), 0);
}

TEST_F(CycleTest, AnswerOfTheWrongLengthFailsTheRange) {
    auto r = make(counters(dev_, 3));
    auto o = options();
    o.Dial = [](evloop::Loop& loop, const snmp::Target&) -> Result<std::unique_ptr<Session>> {
        return std::unique_ptr<Session>(
            std::make_unique<LoopSession>(loop, [](std::span<const std::string>) -> Result<std::vector<snmp::Varbind>> {
                return std::vector<snmp::Varbind>(1);
            }));
    };
    auto r2 = make(counters(dev_, 3), std::move(o));
    run(r2);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].Err.message(), "asked for 3 varbinds, got 1");
}

TEST_F(CycleTest, DialFailureFailsTheCycle) {
    auto o = options();
    o.Dial = [](evloop::Loop&, const snmp::Target&) -> Result<std::unique_ptr<Session>> { return New("no socket"); };
    auto r = make(counters(dev_, 3), std::move(o));
    run(r);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].Err.message(), "no socket");
}

// A host out of descriptors fails every device's cycle alike: none of them
// is marked down, backed off or shrunk for it, no reachability is written,
// and the shortage is logged once, then counted.
TEST_F(CycleTest, TheHostsShortageLeavesTheDeviceAsItWas) {
    bool short_ = false;
    auto o = options();
    o.Dial = [&, real = o.Dial](evloop::Loop& l, const snmp::Target& t) -> Result<std::unique_ptr<Session>> {
        if (short_) return Errorf("snmp: {}", SysError("socket", EMFILE));
        return real(l, t);
    };
    auto r = make(counters(dev_, 3), std::move(o));
    bool down = true;
    agent_.fault = [&](std::span<const std::string>) -> Error { return down ? snmp::NewPDUError(5, 1) : Error(); };
    // One failure of the device's own first, which the shortage keeps.
    run(r);
    const auto before = r.lp->status();
    EXPECT_EQ(before.ConsecutiveFailures, 1);
    writer_->take();
    short_ = true;
    for (int i = 0; i < 5; i++) run(r);
    auto s = r.lp->status();
    EXPECT_EQ(s.State, before.State);
    EXPECT_EQ(s.ConsecutiveFailures, 1);
    EXPECT_EQ(s.Interval, before.Interval);
    EXPECT_EQ(s.Varbinds, before.Varbinds);
    EXPECT_EQ(s.LastError, before.LastError);
    for (const auto& call : writer_->take()) EXPECT_FALSE(valueOf(call, "orvo_snmp_up")) << "reachability unknown";
    EXPECT_EQ(logged("snmp down"), 1);
    EXPECT_EQ(logged("host short of resources"), 1);
    ASSERT_EQ(results_.size(), 6u);
    EXPECT_TRUE(IsHostShortage(results_.back().Err));

    // Descriptors back: the device's own health goes on from where it was.
    short_ = false;
    down = false;
    run(r);
    EXPECT_EQ(r.lp->status().ConsecutiveFailures, 0);
    EXPECT_EQ(logged("snmp up"), 1);
    r.lp->cancel();
    r.c->settle();
    r.c.reset();  // the poller's end writes the count
    auto recs = logs_->Records();
    auto last = std::find_if(recs.rbegin(), recs.rend(),
                             [](const auto& rec) { return rec.msg == "host short of resources"; });
    ASSERT_NE(last, recs.rend());
    EXPECT_EQ(last->Attr("repeated"), "4");
    EXPECT_EQ(last->Attr("err"), "snmp: socket: too many open files");
}

TEST_F(CycleTest, HealthFollowsThePrimaryCycles) {
    bool down = false;
    agent_.fault = [&](std::span<const std::string>) -> Error { return down ? snmp::NewPDUError(5, 1) : Error(); };
    auto r = make(counters(dev_, 2));
    down = true;
    run(r);
    run(r);
    down = false;
    run(r);
    auto s = r.lp->status();
    EXPECT_EQ(s.State, "ok");
    EXPECT_EQ(s.ConsecutiveFailures, 0);
    EXPECT_EQ(logged("snmp down"), 1);
    EXPECT_EQ(logged("snmp up"), 1);
    EXPECT_EQ(logged("poll state"), 0);

    auto mult = [&] {
        MutexLock l(&r.lp->mu);
        return r.lp->st.mult;
    };
    down = true;
    std::vector<int> mults;
    for (int i = 0; i < 6; i++) {
        run(r);
        mults.push_back(mult());
    }
    EXPECT_EQ(mults, (std::vector<int>{1, 1, 2, 4, 8, 10}));
    EXPECT_EQ(r.lp->status().State, "degraded");
    EXPECT_EQ(r.lp->status().Interval, 10 * kMinute);
    EXPECT_EQ(store_->GetDeviceByID(bg(), dev_.ID)->PollState, "degraded");
    down = false;
    run(r);
    EXPECT_EQ(mult(), 5);
    EXPECT_EQ(r.lp->status().State, "degraded");
    run(r);
    run(r);
    EXPECT_EQ(r.lp->status().State, "ok");
    EXPECT_EQ(store_->GetDeviceByID(bg(), dev_.ID)->PollState, "ok");
    EXPECT_TRUE(store_->GetDeviceByID(bg(), dev_.ID)->LastSeen);

    // A failing secondary group touches no health field.
    down = true;
    run(r, false);
    EXPECT_EQ(r.lp->status().ConsecutiveFailures, 0);
    EXPECT_EQ(logged("snmp down"), 2);
}

TEST_F(CycleTest, MaintenanceAndWarningsAreNeverOverwritten) {
    ASSERT_OK(store_->SetPollState(bg(), dev_.ID, "maintenance", {"operator says so"}));
    agent_.fault = [](std::span<const std::string>) -> Error { return snmp::NewPDUError(5, 1); };
    auto r = make(counters(dev_, 2));
    for (int i = 0; i < 3; i++) run(r);
    auto d = store_->GetDeviceByID(bg(), dev_.ID);
    EXPECT_EQ(d->PollState, "maintenance");
    EXPECT_EQ(d->Warnings.get(), (std::vector<std::string>{"operator says so"}));
    EXPECT_EQ(r.lp->persisted, "degraded");

    // Back from maintenance, discovery wrote warnings: the poller's state
    // lands beside them.
    ASSERT_OK(store_->SetPollState(bg(), dev_.ID, "ok", {"profile_missing"}));
    agent_.fault = nullptr;
    for (int i = 0; i < 3; i++) run(r);
    d = store_->GetDeviceByID(bg(), dev_.ID);
    EXPECT_EQ(d->PollState, "ok");
    EXPECT_EQ(d->Warnings.get(), (std::vector<std::string>{"profile_missing"}));
}

TEST_F(CycleTest, StoredDegradedBecomesOkAtTheFirstCycle) {
    ASSERT_OK(store_->SetPollState(bg(), dev_.ID, "degraded", {}));
    dev_.PollState = "degraded";
    auto r = make(counters(dev_, 2));
    run(r);
    EXPECT_EQ(store_->GetDeviceByID(bg(), dev_.ID)->PollState, "ok");
    EXPECT_EQ(logged("poll state"), 1);
}

TEST_F(CycleTest, StoreWithoutTheDeviceOnlyWarns) {
    auto r = make(counters(dev_, 2));
    r.lp->id = dev_.ID + 1000;  // gone from the inventory
    r.lp->persisted = "degraded";
    run(r);
    EXPECT_FALSE(results_.back().Err);
    EXPECT_EQ(r.lp->persisted, "degraded");  // tried again at the next cycle
    EXPECT_EQ(logged("persist poll state"), 1);
    EXPECT_EQ(logged("touch device"), 1);
}

TEST_F(CycleTest, EndedLoopRecordsNothing) {
    auto r = make(counters(dev_, 2));
    r.lp->cancel();
    run(r);
    EXPECT_TRUE(results_.empty());
    EXPECT_TRUE(writer_->take().empty());
    EXPECT_TRUE(logs_->Messages().empty());
}

TEST_F(CycleTest, DeadlineWhileWaitingForASlot) {
    auto o = options();
    o.MaxInflight = 1;
    auto r = make(counters(dev_, 2), std::move(o));
    auto holder = std::make_shared<slots::ticket>();
    ASSERT_TRUE(r.c->sem->Take(holder));
    Thread th("cycle", [&] { run(r); });
    ASSERT_TRUE(clk_->BlockUntil(1));  // the cycle's deadline
    clk_->Advance(30 * kSecond);
    th.Join();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_TRUE(Is(results_[0].Err, ErrCycleDeadline));
    EXPECT_TRUE(results_[0].Missed);
    EXPECT_EQ(r.lp->missed.Value(), 1);
    EXPECT_EQ(r.lp->status().MissedDeadlines, 1);

    // The slot back: cycles take it and give it back in turn.
    r.c->sem->Give();
    run(r);
    run(r);
    EXPECT_FALSE(results_[2].Err);
    EXPECT_EQ(r.c->sem->Free(), 1);
}

// A plan of one group of a kind that the end of a cycle treats apart, and
// the agent's answers to it.
std::shared_ptr<target> kindPlan(const store::Device& d, std::string_view kind, FakeAgent& a) {
    auto t = barePlan(d);
    group g;
    g.base = 60 * kSecond;
    auto add = [&](std::string name, std::string type, std::string unit, Role role, bool ifaceItem) {
        const int i = static_cast<int>(g.items.size());
        item it;
        it.m = keepMetric(*t, metricOf(name, ifaceItem ? "1.3.6.1.4.1.99.2" : oidOf(i), type, unit));
        it.role = role;
        if (ifaceItem) {
            it.kind = item::Kind::Iface;
            it.n = static_cast<uint32_t>(i + 1);
            it.labels = metrics::LabelList(metrics::SortedLabels(
                std::vector<std::string>{"device", d.Slug, "iface", "if" + std::to_string(i + 1)}));
        } else {
            it.labels = metrics::LabelList(std::vector<metrics::Label>{{"device", d.Slug}});
        }
        g.items.push_back(std::move(it));
        return ifaceItem ? "1.3.6.1.4.1.99.2." + std::to_string(i + 1) : oidOf(i);
    };
    if (kind == "64-bit counters") {
        for (int i = 0; i < 3; i++) a.counter(add("c" + std::to_string(i), "counter64", "count", Role::None, false), 7);
    } else if (kind == "32-bit counters") {
        for (int i = 0; i < 3; i++) {
            a.set(add("c" + std::to_string(i), "counter32", "count", Role::None, false), snmp::kCounter32,
                  uint32_t(4294967000u));
            g.items.back().c32 = true;
            g.counters32++;
        }
    } else if (kind == "uptimes") {
        a.ticks(add("sysUpTime", "gauge", "seconds", Role::SysUpTime, false), 100000);
        a.ticks(add("hrSystemUptime", "gauge", "seconds", Role::HrSystemUptime, false), 200000);
        t->hasHr = true;
    } else {
        for (int i = 0; i < 2; i++)
            a.ticks(add("ifCounterDiscontinuityTime", "gauge", "seconds", Role::IfCounterDiscontinuityTime, true),
                    1234);
    }
    t->groups.push_back(std::move(g));
    return t;
}

// Every way a cycle can end before its fetch is done, with every kind of
// group: the deadline before the slot or during the fetch, a stop while it
// waits for the slot or fetches, a new plan while it waits. Nothing is
// read past what the cycle holds (AddressSanitizer watches), the slot is
// never lost, and the next cycle polls as usual.
TEST_F(CycleTest, EveryEarlyEndOfACycle) {
    const char* kinds[] = {"64-bit counters", "32-bit counters", "uptimes", "discontinuities"};
    enum class how { deadlineBeforeSlot, deadlineInFetch, stopBeforeSlot, stopInFetch, newPlanBeforeSlot };
    struct tc {
        const char* name;
        how end;
        bool records;  // the cut cycle is recorded as a missed one
    } ends[] = {
        {"deadline before the slot", how::deadlineBeforeSlot, true},
        {"deadline during the fetch", how::deadlineInFetch, true},
        {"stop before the slot", how::stopBeforeSlot, false},
        {"stop during the fetch", how::stopInFetch, false},
        {"a new plan before the slot", how::newPlanBeforeSlot, true},
    };
    for (const char* kind : kinds)
        for (const auto& e : ends) {
            SCOPED_TRACE(std::string(kind) + ", " + e.name);
            results_.clear();
            writer_->take();
            const bool beforeSlot = e.end != how::deadlineInFetch && e.end != how::stopInFetch;
            bool stall = !beforeSlot;
            agent_.fault = [&](std::span<const std::string>) -> Error { return stall ? ErrDropped : Error(); };
            auto o = options();
            o.MaxInflight = 1;
            o.Timeout = 40 * kSecond;  // a stalled request outlives the cycle
            auto t = kindPlan(dev_, kind, agent_);
            auto r = make(t, std::move(o));
            auto holder = std::make_shared<slots::ticket>();
            if (beforeSlot) {
                ASSERT_TRUE(r.c->sem->Take(holder));
            }

            auto ended = std::make_shared<Latch>();
            r.lp->ev->Post([&r, ended] { r.lp->cycle(r.t, r.t->groups[0], true, [ended] { ended->Set(); }); });
            r.c->settle();
            ASSERT_FALSE(ended->IsSet());
            if (e.end == how::newPlanBeforeSlot) {
                r.t = kindPlan(dev_, kind == std::string_view("uptimes") ? "32-bit counters" : "uptimes", agent_);
                r.lp->setTarget(r.t);
                r.c->settle();
            }
            if (e.records) {
                ASSERT_TRUE(clk_->BlockUntil(1));
                clk_->Advance(30 * kSecond);
                ASSERT_TRUE(ended->WaitUntil(MonoNow() + (30 * kSecond).count()));
                r.c->settle();
                ASSERT_EQ(results_.size(), 1u);
                EXPECT_TRUE(results_[0].Missed);
                EXPECT_TRUE(Is(results_[0].Err, ErrCycleDeadline)) << results_[0].Err.message();
                auto calls = writer_->take();
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].size(), 1u) << "nothing but orvo_snmp_up";
                EXPECT_EQ(valueOf(calls[0], "orvo_snmp_up"), 0);
            } else {
                r.lp->cancel();
                r.c->settle();
                EXPECT_FALSE(ended->IsSet());
                EXPECT_TRUE(results_.empty());
                EXPECT_TRUE(writer_->take().empty());
            }
            if (beforeSlot) r.c->sem->Give();
            EXPECT_EQ(r.c->sem->Free(), 1) << "the slot came back";
            if (!e.records) continue;
            stall = false;
            clk_->Advance(60 * kSecond);
            run(r);
            ASSERT_EQ(results_.size(), 2u);
            EXPECT_FALSE(results_[1].Err) << results_[1].Err.message();
            EXPECT_EQ(results_[1].Samples, static_cast<int>(r.t->groups[0].items.size()));
            EXPECT_EQ(r.c->sem->Free(), 1);
        }
}

// A 10 s interval gives a cycle 5 s, less than a request's three attempts
// of 2 s. Behind a path that loses every GET of more than 10 varbinds, the
// request still unanswered at the deadline counts as a time-out: of its
// session's path, and for the request size, which finds a size that passes
// in two cycles; the device never leaves "ok", and growth tries a larger
// size only now and then.
TEST_F(CycleTest, ATimeOutCutShortByTheDeadlineCountsAsOne) {
    auto r = behindALossyPath(10 * kSecond);
    std::vector<int> failed;
    for (int k = 1; k <= 30; k++) {
        runTimed(r);
        const auto& c = results_.back();
        if (c.Err) {
            failed.push_back(k);
            EXPECT_TRUE(c.Missed) << k;
            EXPECT_EQ(agent_.takeExpired(), 1) << "cycle " << k << ": the request cut short is a time-out";
        } else {
            EXPECT_EQ(c.Samples, 25) << k;
            EXPECT_EQ(agent_.takeExpired(), 0) << k;
        }
        auto s = r.lp->status();
        EXPECT_EQ(s.State, "ok") << k;
        EXPECT_LE(s.ConsecutiveFailures, 2) << k;
        if (k == 2) {
            EXPECT_LE(s.Varbinds, 10);
        }
    }
    // Cycles 1 and 2 find the size; then growth tries 11 once, and again
    // only after the device answered 6 for the length of a hold.
    EXPECT_EQ(failed, (std::vector<int>{1, 2, 4, 16})) << ::testing::PrintToString(failed);
    EXPECT_LE(r.lp->varbinds(), 10);
}

// Requests lost at random, unrelated to their size (a lossy path after the
// session's own attempts), are asked again; the size stays near the one
// the device answers and cycles keep succeeding.
TEST_F(CycleTest, RandomLossKeepsTheRequestSize) {
    struct tc {
        int items;
        int lossOneIn;
        int minVarbinds;  // after the first cycle
        int maxFailed;    // of 40 cycles
    } cases[] = {{200, 10, 20, 3}, {1000, 10, 20, 8}, {200, 100, 40, 1}, {1000, 100, 40, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.items << " items, 1 in " << c.lossOneIn << " lost");
        results_.clear();
        for (int i = 0; i < c.items; i++) agent_.counter(oidOf(i), 1000 + i);
        uint64_t seed = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(c.items * 131 + c.lossOneIn);
        agent_.fault = [&seed, &c](std::span<const std::string>) -> Error {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % static_cast<uint64_t>(c.lossOneIn) == 0 ? ErrDropped : Error();
        };
        auto o = options();
        o.Timeout = 2 * kSecond;
        auto r = make(counters(dev_, c.items), std::move(o));
        int failed = 0, least = 40;
        for (int k = 1; k <= 40; k++) {
            runTimed(r);
            if (results_.back().Err) failed++;
            if (k > 1) least = std::min(least, r.lp->varbinds());
            clk_->Advance(30 * kSecond);
        }
        EXPECT_GE(least, c.minVarbinds);
        EXPECT_LE(failed, c.maxFailed);
        EXPECT_EQ(r.lp->status().State, "ok");
        EXPECT_EQ(r.lp->varbinds(), 40);
    }
}

// Behind a path that loses every GET of more than 10 varbinds, with time
// for the attempts: the size that failed is not tried again until the
// device has answered the smaller one for a while, and a failure goes
// back to the size that answered, not below it.
TEST_F(CycleTest, TheRequestSizeSettles) {
    auto r = behindALossyPath(30 * kSecond);
    {
        MutexLock l(&r.lp->mu);
        r.lp->st.varbinds = 10;
    }
    std::vector<int> tried;  // the cycles that sent more than 10
    for (int k = 1; k <= 60; k++) {
        runTimed(r);
        EXPECT_FALSE(results_.back().Err) << "cycle " << k << ": " << results_.back().Err.message();
        auto sizes = agent_.takeRequests();
        if (*std::max_element(sizes.begin(), sizes.end()) > 10) tried.push_back(k);
        EXPECT_GE(r.lp->varbinds(), 10) << k;
        clk_->Advance(30 * kSecond);
    }
    EXPECT_EQ(tried, (std::vector<int>{2, 14, 36})) << ::testing::PrintToString(tried);
}

// The schedule's pass over the due groups, on the fake clock.
TEST_F(CycleTest, DueGroupsEarlyPollsAndSecondariesWhileFailing) {
    auto t = counters(dev_, 2);
    auto other = counters(dev_, 51);
    group second = other->groups[0];
    second.base = 5 * kMinute;
    second.items.erase(second.items.begin(), second.items.begin() + 50);
    t->keep.push_back(other);
    t->groups.push_back(second);
    auto r = make(t);
    snmpSchedule& sched = r.lp->sched;  // the loop is not started: the test drives it
    const Time now = clk_->Now();
    sched.due[60 * kSecond] = now;
    sched.due[5 * kMinute] = now;

    // Both due: both polled, each moved one slot on.
    r.runDue(false);
    EXPECT_EQ(agent_.takeRequests(), (std::vector<size_t>{2, 1}));
    EXPECT_EQ(sched.due[60 * kSecond], now.Add(60 * kSecond));
    EXPECT_EQ(sched.due[5 * kMinute], now.Add(5 * kMinute));

    // Early: the primary group alone, its slot kept.
    r.runDue(true);
    EXPECT_EQ(agent_.takeRequests(), (std::vector<size_t>{2}));
    EXPECT_EQ(sched.due[60 * kSecond], now.Add(60 * kSecond));

    // While the primary group fails, a due secondary is passed over.
    agent_.fault = [](std::span<const std::string>) -> Error { return snmp::NewPDUError(5, 1); };
    clk_->Advance(5 * kMinute);
    r.runDue(false);
    EXPECT_EQ(agent_.takeRequests(), (std::vector<size_t>{2}));
    EXPECT_EQ(sched.due[5 * kMinute], now.Add(10 * kMinute));
    EXPECT_EQ(sched.due[60 * kSecond], now.Add(6 * kMinute));
}

// A plan that loses its credential stops the schedule; when the credential
// returns, the groups' slots that passed meanwhile are polled at once and
// the old grid goes on.
TEST_F(CycleTest, ScheduleWaitsForAPollablePlanAndKeepsItsGrid) {
    Chan<CycleResult> done(16);
    auto o = options();
    o.OnCycle = [&](const CycleResult& c) { done.TrySend(c); };
    o.Offset = [](const std::string&, Duration base) { return base / 2; };
    auto t = counters(dev_, 2);
    auto r = make(t, std::move(o));
    auto next = [&] {
        CycleResult c;
        return Select({done.RecvCase(&c)}, MonoNow() + (10 * kSecond).count()) == 0;
    };
    auto nextCycleIs = [&](Time want) {
        const int64_t until = MonoNow() + (10 * kSecond).count();
        while (MonoNow() < until)
            if (r.lp->status().NextCycle == want) return true;
        return false;
    };
    const Time t0 = clk_->Now();
    r.lp->ev->Post([lp = r.lp] { lp->start(); });
    r.c->settle();
    clk_->Advance(30 * kSecond);
    ASSERT_TRUE(next());
    ASSERT_TRUE(nextCycleIs(t0.Add(90 * kSecond)));

    auto bare = std::make_shared<target>(*t);
    bare->cred.reset();
    r.lp->setTarget(bare);
    // The schedule took the new plan before its old slot can fire.
    r.c->settle();
    clk_->Advance(150 * kSecond);
    r.c->settle();
    EXPECT_EQ(done.Len(), 0u);

    r.lp->setTarget(t);
    ASSERT_TRUE(next());  // the slot of t0+90 s passed: polled at once
    ASSERT_TRUE(nextCycleIs(t0.Add(210 * kSecond)));
    EXPECT_EQ(agent_.takeRequests(), (std::vector<size_t>{2, 2}));
}

// The uptime rules, fed through observe as the conversion does.
TEST_F(CycleTest, RebootsFromUptimes) {
    struct obs {
        Role role;
        double v;
    };
    struct tc {
        const char* name;
        bool hasHr;
        std::vector<obs> seq;
        int reboots;
    } cases[] = {
        {"drop below 600 s", false, {{Role::SysUpTime, 1000}, {Role::SysUpTime, 30}}, 1},
        {"drop to 700 s alone", false, {{Role::SysUpTime, 1000}, {Role::SysUpTime, 700}}, 0},
        {"drop to 700 s confirmed",
         true,
         {{Role::HrSystemUptime, 5000}, {Role::SysUpTime, 1000}, {Role::SysUpTime, 700}, {Role::HrSystemUptime, 20}},
         1},
        {"drop to 700 s, host uptime grows",
         true,
         {{Role::HrSystemUptime, 5000}, {Role::SysUpTime, 1000}, {Role::SysUpTime, 700}, {Role::HrSystemUptime, 5060}},
         0},
        {"near the wrap", false, {{Role::SysUpTime, 42946100}, {Role::SysUpTime, 20}}, 0},
        {"host uptime drop without a pending one", true, {{Role::HrSystemUptime, 5000}, {Role::HrSystemUptime, 10}}, 0},
        {"first values", true, {{Role::SysUpTime, 10}, {Role::HrSystemUptime, 10}}, 0},
    };
    for (const auto& c : cases) {
        auto r = make(counters(dev_, 1));
        target t;
        t.hasHr = c.hasHr;
        pollResult res;
        for (const auto& o : c.seq) {
            item it;
            it.role = o.role;
            r.lp->observe(t, res, o.v, it);
        }
        EXPECT_EQ(static_cast<int>(res.reboots.size()), c.reboots) << c.name;
    }
}

TEST_F(CycleTest, RebootIsCountedLoggedAndAudited) {
    auto t = counters(dev_, 1);
    t->groups[0].items[0].role = Role::SysUpTime;
    profile::Metric m = *t->groups[0].items[0].m;
    m.Type = "gauge";
    m.Unit = "seconds";
    t->groups[0].items[0].m = keepMetric(*t, m);
    agent_.ticks(oidOf(0), 100000);
    auto r = make(t);
    run(r);
    agent_.ticks(oidOf(0), 3000);
    run(r);
    EXPECT_EQ(r.lp->reboots.Value(), 1);
    EXPECT_EQ(logged("device rebooted"), 1);
    EXPECT_EQ(logged("audit reboot"), 0);
    for (const auto& rec : logs_->Records())
        if (rec.msg == "device rebooted") {
            EXPECT_EQ(rec.Attr("uptime_before_s"), "1000");
            EXPECT_EQ(rec.Attr("uptime_after_s"), "30");
        }
}

TEST_F(CycleTest, CounterDiscontinuities) {
    auto r = make(counters(dev_, 1));
    target t;
    t.discBase["stored"] = 5000;
    struct tc {
        std::string ifID;
        double v;
        bool event, first;
        int64_t ticks;
    } steps[] = {
        {"fresh", 123.45, true, true, 12345}, {"fresh", 123.45, false, false, 0}, {"fresh", 130, true, false, 13000},
        {"zero", 0, false, false, 0},         {"stored", 50, false, false, 0},    {"stored", 60, true, false, 6000},
    };
    for (const auto& s : steps) {
        auto e = r.lp->observeDisc(t, s.ifID, s.v);
        ASSERT_EQ(e.has_value(), s.event) << s.ifID << " " << s.v;
        if (e) {
            EXPECT_EQ(e->first, s.first);
            EXPECT_EQ(e->ticks, s.ticks);
        }
    }
    auto i = iface(dev_, 3, "eth3");
    r.onLoop([&](std::function<void()> done) {
        r.lp->discontinuity(i.ID, 777, true);
        done();
    });
    EXPECT_EQ(r.lp->discontins.Value(), 0);
    r.onLoop([&](std::function<void()> done) {
        r.lp->discontinuity(i.ID, 888, false);
        done();
    });
    EXPECT_EQ(r.lp->discontins.Value(), 1);
    EXPECT_EQ(store_->GetInterface(bg(), i.ID)->CounterDiscontinuity, 888);
    EXPECT_EQ(logged("counter discontinuity"), 1);
}

}  // namespace
}  // namespace orvo::poller
