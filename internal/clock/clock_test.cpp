#include "clock/clock.h"

#include <gtest/gtest.h>

#include "base/thread.h"

namespace orvo::clock {
namespace {

TEST(FakeClock, TimersFireInOrderAtTheirOwnTimes) {
    auto clk = FakeClock::New();
    Time start = clk->Now();
    auto a = clk->After(3s);
    auto b = clk->After(1s);
    auto tk = clk->NewTicker(2s);
    EXPECT_EQ(clk->Waiters(), 3u);

    Time t;
    EXPECT_FALSE(b->TryRecv(t));
    clk->Advance(1s);
    ASSERT_TRUE(b->TryRecv(t));
    EXPECT_EQ(t.Sub(start), 1s);
    EXPECT_FALSE(a->TryRecv(t));

    clk->Advance(5s);  // now +6s: a fired at +3s; the ticker at +2s, +4s, +6s
    ASSERT_TRUE(a->TryRecv(t));
    EXPECT_EQ(t.Sub(start), 3s);
    ASSERT_TRUE(tk->C().TryRecv(t));  // one tick kept; the unread ones dropped
    EXPECT_EQ(t.Sub(start), 2s);
    EXPECT_FALSE(tk->C().TryRecv(t));
    EXPECT_EQ(clk->Now().Sub(start), 6s);

    tk->Stop();
    clk->Advance(10s);
    EXPECT_FALSE(tk->C().TryRecv(t));  // stopped: no further ticks
    EXPECT_EQ(clk->Waiters(), 0u);
}

// A deadline armed while an Advance is under way, from a time read before
// it began, still fires within that step: After(t - Now()) would land past
// it and a test waiting on the step would hang.
TEST(FakeClock, AtFiresAtItsTimeWhenArmedDuringAStep) {
    auto clk = FakeClock::New();
    const Time start = clk->Now();
    const Time t = start.Add(8s);
    std::shared_ptr<TimeChan> at, after;
    clk->AfterFunc(5s, [&] {
        at = clk->At(t);
        after = clk->After(t.Sub(start));  // the stale reading
    });
    clk->Advance(10s);
    Time got;
    ASSERT_TRUE(at && at->TryRecv(got));
    EXPECT_EQ(got, t);
    EXPECT_FALSE(after->TryRecv(got));

    // A time already reached is delivered at once, at the clock's time.
    auto past = clk->At(start.Add(1s));
    ASSERT_TRUE(past->TryRecv(got));
    EXPECT_EQ(got.Sub(start), 10s);
    // Far ahead and far behind do not overflow.
    EXPECT_TRUE(clk->At(Time::FromUnix(-4000000000LL))->TryRecv(got));
    auto never = clk->At(Time::FromUnix(9000000000LL));
    clk->Advance(1000h);
    EXPECT_FALSE(never->TryRecv(got));
}

// The callbacks event loops are woken by: at their time within a step,
// at once when the time has come, never once cancelled.
TEST(Clocks, AtFuncRunsAtItsTime) {
    auto fake = FakeClock::New();
    const Time start = fake->Now();
    std::vector<Duration> ran;
    fake->AfterFunc(5s, [&] { fake->AtFunc(start.Add(8s), [&] { ran.push_back(fake->Now().Sub(start)); }); });
    uint64_t dropped = fake->AtFunc(start.Add(9s), [&] { ran.push_back(-1s); });
    EXPECT_TRUE(fake->Cancel(dropped));
    fake->Advance(10s);
    EXPECT_EQ(ran, (std::vector<Duration>{8s}));
    EXPECT_EQ(fake->AtFunc(start, [&] { ran.push_back(0s); }), 0u);
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_FALSE(fake->Cancel(dropped));
    EXPECT_FALSE(fake->Realtime());

    auto real = Real();
    EXPECT_TRUE(real->Realtime());
    Latch now, soon, never;
    EXPECT_EQ(real->AtFunc(real->Now().Add(-1s), [&] { now.Set(); }), 0u);
    EXPECT_TRUE(now.IsSet());
    real->AtFunc(real->Now().Add(20ms), [&] { soon.Set(); });
    EXPECT_TRUE(real->Cancel(real->AtFunc(real->Now().Add(10ms), [&] { never.Set(); })));
    EXPECT_TRUE(soon.WaitUntil(MonoAfter(10s)));
    EXPECT_FALSE(never.IsSet());
}

TEST(RealClock, AtFiresAtTheTime) {
    auto clk = Real();
    Time got;
    EXPECT_TRUE(clk->At(clk->Now().Add(-1s))->TryRecv(got));
    auto soon = clk->At(clk->Now().Add(20ms));
    EXPECT_EQ(Select({soon->RecvCase(&got)}, MonoNow() + (10 * kSecond).count()), 0);
}

TEST(FakeClock, SleepEndsWithTheClockOrTheContext) {
    auto clk = FakeClock::New();
    Error got = New("unset");
    Thread sleeper("sleeper", [&] { got = clk->Sleep(Context::Background(), 1min); });
    ASSERT_TRUE(clk->BlockUntil(1));
    clk->Advance(59s);
    EXPECT_EQ(clk->Waiters(), 1u);
    clk->Advance(1s);
    sleeper.Join();
    EXPECT_FALSE(got);

    auto [ctx, cancel] = WithCancel(Context::Background());
    Thread s2("sleeper", [&, c = ctx] { got = clk->Sleep(c, 1h); });
    ASSERT_TRUE(clk->BlockUntil(1));
    cancel();
    s2.Join();
    EXPECT_TRUE(Is(got, ErrCanceled));
    EXPECT_EQ(clk->Waiters(), 0u);

    EXPECT_TRUE(Is(clk->Sleep(ctx, 1s), ErrCanceled));  // already ended
    EXPECT_FALSE(clk->Sleep(ctx, 0s));                  // nothing to wait for
}

TEST(FakeClock, WithTimeoutFollowsTheFakeTime) {
    auto clk = FakeClock::New();
    auto [ctx, cancel] = WithTimeout(Context::Background(), clk, 30s);
    clk->Advance(29s);
    EXPECT_FALSE(ctx.Err());
    clk->Advance(1s);
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    cancel();

    auto [c2, cancel2] = WithTimeout(Context::Background(), clk, 30s);
    cancel2();
    EXPECT_TRUE(Is(c2.Err(), ErrCanceled));
    EXPECT_EQ(clk->Waiters(), 0u);

    // A budget already spent is over at once, as on the wall clock.
    for (Duration d : {Duration(0), Duration(-1s)}) {
        auto [spent, cancelSpent] = WithTimeout(Context::Background(), clk, d);
        EXPECT_TRUE(Is(spent.Err(), ErrDeadlineExceeded)) << d.count();
        cancelSpent();
        EXPECT_TRUE(Is(spent.Err(), ErrDeadlineExceeded)) << d.count();
        auto [real, cancelReal] = WithTimeout(Context::Background(), Real(), d);
        EXPECT_TRUE(Is(real.Err(), ErrDeadlineExceeded)) << d.count();
        cancelReal();
    }
    EXPECT_EQ(clk->Waiters(), 0u);
}

// A clock of someone else's making: time-outs follow it, not the wall
// clock, and not only when it is a FakeClock.
class steppedClock : public Clock {
public:
    std::shared_ptr<TimeChan> After(Duration d) override { return inner->After(d); }
    std::shared_ptr<TimeChan> At(Time t) override { return inner->At(t); }
    std::unique_ptr<Ticker> NewTicker(Duration d) override { return inner->NewTicker(d); }
    Time Now() override { return inner->Now(); }
    Error Sleep(const Context& ctx, Duration d) override { return inner->Sleep(ctx, d); }
    std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) override {
        timeouts++;
        return inner->WithTimeout(parent, d);
    }
    bool Realtime() const override { return false; }
    uint64_t AtFunc(Time t, std::function<void()> cb) override { return inner->AtFunc(t, std::move(cb)); }
    bool Cancel(uint64_t id) override { return inner->Cancel(id); }
    std::shared_ptr<FakeClock> inner = FakeClock::New();
    int timeouts = 0;
};

TEST(Clocks, WithTimeoutAsksTheClock) {
    auto clk = std::make_shared<steppedClock>();
    auto [ctx, cancel] = WithTimeout(Context::Background(), clk, 1ms);
    EXPECT_EQ(clk->timeouts, 1);
    // Far longer than the time-out in real time, and no time on the clock.
    EXPECT_FALSE(ctx.Done().WaitUntil(MonoAfter(50ms)));
    EXPECT_FALSE(ctx.Err());
    clk->inner->Advance(1ms);
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    cancel();

    // No clock means the wall clock.
    auto [real, cancelReal] = WithTimeout(Context::Background(), nullptr, 1ms);
    EXPECT_TRUE(real.Done().WaitUntil(MonoAfter(10s)));
    EXPECT_TRUE(Is(real.Err(), ErrDeadlineExceeded));
    cancelReal();
}

TEST(RealClock, SleepAndTimers) {
    auto clk = Real();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(Is(clk->Sleep(ctx, 1h), ErrCanceled));
    EXPECT_FALSE(clk->Sleep(Context::Background(), 1ms));
    Time t;
    EXPECT_TRUE(clk->After(0s)->TryRecv(t));
    auto ch = clk->After(1ms);
    EXPECT_TRUE(ch->Recv(t));
    auto tk = clk->NewTicker(1ms);
    EXPECT_TRUE(tk->C().Recv(t));
    tk->Stop();
    tk->C().TryRecv(t);  // a tick may have landed before Stop
    EXPECT_EQ(Select({tk->C().RecvCase(&t)}, MonoNow() + 20000000), -1);
    Time a = clk->Now(), b = clk->Now();
    EXPECT_GE(b.Sub(a).count(), 0);
}

TEST(Clocks, FarDurationsNeverFire) {
    auto fake = FakeClock::New();
    for (std::shared_ptr<Clock> clk : {std::shared_ptr<Clock>(fake), Real()}) {
        auto ch = clk->After(Duration::max());
        auto tk = clk->NewTicker(Duration::max());
        auto [ctx, cancel] = WithTimeout(Context::Background(), clk, Duration::max());
        fake->Advance(24h);
        Time t;
        EXPECT_FALSE(ch->TryRecv(t));
        EXPECT_FALSE(tk->C().TryRecv(t));
        EXPECT_FALSE(ctx.Err());

        Error slept = New("unset");
        Thread sleeper("sleeper", [&, c = ctx] { slept = clk->Sleep(c, Duration::max()); });
        if (clk == fake) {
            ASSERT_TRUE(fake->BlockUntil(4));
        }
        cancel();
        sleeper.Join();
        EXPECT_TRUE(Is(slept, ErrCanceled));
        tk->Stop();
    }
}

TEST(Clocks, TickerWithoutAPeriodIsAFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (Duration d : {Duration(0), Duration(-1s)}) {
        EXPECT_DEATH(Real()->NewTicker(d), "non-positive ticker period") << d.count();
        EXPECT_DEATH(FakeClock::New()->NewTicker(d), "non-positive ticker period") << d.count();
    }
}

}  // namespace
}  // namespace orvo::clock
