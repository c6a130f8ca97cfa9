#include "evloop/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "base/assert_test.h"

namespace orvo::evloop {
namespace {

using namespace std::chrono_literals;

const int64_t kWait = (10 * kSecond).count();

// Runs fn on the loop and waits for it, after what the loop's current turn
// still has to do (its due timers among it).
void sync(
    Loop& l, std::function<void()> fn = [] {}) {
    // Shared: Set may still be notifying when the waiter sees it set.
    auto done = std::make_shared<Latch>();
    ASSERT_TRUE(l.Post([&l, done, fn] {
        l.Post([done, fn] {
            fn();
            done->Set();
        });
    }));
    ASSERT_TRUE(done->WaitUntil(MonoNow() + kWait));
}

std::unique_ptr<Loop> start(std::shared_ptr<clock::Clock> clk = nullptr) {
    Options o;
    o.Name = "test-loop";
    o.Clock = std::move(clk);
    auto l = Loop::Start(std::move(o));
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? std::move(*l) : nullptr;
}

int openFDs() {
    int n = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (::fcntl(fd, F_GETFD) >= 0) n++;
    return n;
}

TEST(Loop, PostedWorkRunsInOrderOnTheLoop) {
    auto l = start();
    std::vector<int> seen[4];
    std::vector<Thread> posters;
    for (int p = 0; p < 4; p++)
        posters.emplace_back("poster", [&, p] {
            for (int i = 0; i < 1000; i++)
                ASSERT_TRUE(l->Post([&, p, i] {
                    EXPECT_TRUE(l->InLoop());
                    seen[p].push_back(i);
                }));
        });
    for (auto& t : posters) t.Join();
    sync(*l);
    for (auto& s : seen) {
        ASSERT_EQ(s.size(), 1000u);
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    }
    EXPECT_FALSE(l->InLoop());

    // Work posted before the end runs; after it, Post refuses.
    std::atomic<int> ran{0};
    int accepted = 0;
    ASSERT_TRUE(l->Post([&] { l->Stop(); }));
    for (int i = 0; i < 100; i++) accepted += l->Post([&] { ran++; });
    l->Join();
    EXPECT_FALSE(l->Post([&] { ran++; }));
    EXPECT_EQ(ran.load(), accepted);
}

TEST(Loop, TimersFollowTheFakeClock) {
    auto clk = clock::FakeClock::New();
    auto l = start(clk);
    const Time t0 = clk->Now();
    std::vector<std::string> fired;
    Timer a, b, c, same1, same2, moved, dropped;
    sync(*l, [&] {
        auto rec = [&](const char* n) { return [&, n] { fired.push_back(n); }; };
        a.Bind(*l, rec("a"));
        b.Bind(*l, rec("b"));
        c.Bind(*l, rec("c"));
        same1.Bind(*l, rec("same1"));
        same2.Bind(*l, rec("same2"));
        moved.Bind(*l, rec("moved"));
        dropped.Bind(*l, rec("dropped"));
        c.Arm(t0.Add(30s));
        a.Arm(t0.Add(10s));
        b.Arm(t0.Add(20s));
        same2.Arm(t0.Add(15s));
        same1.Arm(t0.Add(15s));
        moved.Arm(t0.Add(1s));
        moved.Arm(t0.Add(25s));  // moved later
        dropped.Arm(t0.Add(5s));
        dropped.Disarm();
        EXPECT_EQ(l->Timers(), 6u);
    });
    ASSERT_TRUE(clk->BlockUntil(1));
    clk->Advance(9s);
    sync(*l);
    EXPECT_TRUE(fired.empty());
    clk->Advance(11s);
    sync(*l);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "same2", "same1", "b"}));
    clk->Advance(1h);
    sync(*l);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "same2", "same1", "b", "moved", "c"}));
    sync(*l, [&] {
        EXPECT_EQ(l->Timers(), 0u);
        // A time already reached fires at the next turn.
        a.Arm(t0);
    });
    sync(*l);
    EXPECT_EQ(fired.back(), "a");
    l->Stop();
    l->Join();
}

// A timer that keeps re-arming itself for a time already reached fires
// once a turn and never holds the loop from its other work.
TEST(Loop, OverdueRearmingDoesNotHoldTheLoop) {
    auto l = start();
    Timer spin;
    std::atomic<int> spins{0};
    sync(*l, [&] {
        spin.Bind(*l, [&] {
            spins++;
            spin.Arm(Time::FromUnix(0));
        });
        spin.Arm(Time::FromUnix(0));
    });
    for (int i = 0; i < 10; i++) sync(*l);
    EXPECT_GE(spins.load(), 10);
    sync(*l, [&] { spin.Disarm(); });
}

TEST(Loop, TimersOnTheWallClock) {
    auto l = start();
    Latch fired;
    Timer t;
    Time armed;
    sync(*l, [&] {
        t.Bind(*l, [&] {
            EXPECT_GE(l->Now().Sub(armed), 20ms);
            fired.Set();
        });
        armed = l->Now();
        t.ArmAfter(20ms);
    });
    EXPECT_TRUE(fired.WaitUntil(MonoNow() + kWait));
}

// Many timers armed, moved and disarmed at random fire in time order, each
// once, those disarmed never.
TEST(Loop, HeapKeepsTimeOrder) {
    auto clk = clock::FakeClock::New();
    auto l = start(clk);
    const Time t0 = clk->Now();
    constexpr int kN = 2000;
    std::vector<std::unique_ptr<Timer>> ts(kN);
    std::vector<Duration> due(kN);
    std::vector<int> order;
    std::mt19937 rnd(7);
    std::vector<bool> live(kN, true);
    sync(*l, [&] {
        for (int i = 0; i < kN; i++) {
            ts[i] = std::make_unique<Timer>(*l, [&, i] { order.push_back(i); });
            due[i] = Duration(int64_t(rnd() % 100000) * 1000000);
            ts[i]->Arm(t0.Add(due[i]));
        }
        for (int i = 0; i < kN; i += 3) {
            due[i] = Duration(int64_t(rnd() % 100000) * 1000000);
            ts[i]->Arm(t0.Add(due[i]));
        }
        for (int i = 1; i < kN; i += 7) {
            ts[i]->Disarm();
            live[i] = false;
        }
    });
    clk->Advance(101s);
    sync(*l);
    std::vector<int> want;
    for (int i = 0; i < kN; i++)
        if (live[i]) want.push_back(i);
    ASSERT_EQ(order.size(), want.size());
    for (size_t k = 1; k < order.size(); k++) EXPECT_LE(due[order[k - 1]], due[order[k]]);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, want);
    sync(*l, [&] { ts.clear(); });
}

TEST(Loop, WatchReportsReadiness) {
    auto l = start();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    struct reader : Watcher {
        int fd;
        Chan<std::string> got{8};
        void Ready(uint32_t) override {
            char buf[64];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.TrySend(std::string(buf, static_cast<size_t>(n)));
        }
    } r;
    r.fd = sv[0];
    sync(*l, [&] { ASSERT_OK(l->Watch(sv[0], EPOLLIN, &r)); });
    ASSERT_EQ(::send(sv[1], "ping", 4, 0), 4);
    std::string s;
    ASSERT_EQ(Select({r.got.RecvCase(&s)}, MonoNow() + kWait), 0);
    EXPECT_EQ(s, "ping");
    sync(*l, [&] { l->Unwatch(sv[0]); });
    ASSERT_EQ(::send(sv[1], "pong", 4, 0), 4);
    sync(*l);
    sync(*l);
    EXPECT_EQ(r.got.Len(), 0u);
    sync(*l, [&] { EXPECT_TRUE(l->Watch(-1, EPOLLIN, &r)); });
    ::close(sv[0]);
    ::close(sv[1]);
}

// A thread the system refuses fails the loop, not the process, and leaves
// no descriptor behind; a group keeps the loops that did start.
TEST(Loop, ThreadThatCannotStart) {
    const int before = openFDs();
    Options o;
    o.StartThread = [](std::string, std::function<void()>) -> Result<Thread> {
        return New("cannot start thread: resource temporarily unavailable");
    };
    auto l = Loop::Start(o);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), "evloop: cannot start thread: resource temporarily unavailable");
    EXPECT_EQ(openFDs(), before);

    int calls = 0;
    o.StartThread = [&](std::string n, std::function<void()> fn) -> Result<Thread> {
        if (++calls % 2 == 0) return New("no thread");
        return Thread::Start(std::move(n), std::move(fn));
    };
    auto g = Group::Start("g", 4, o);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ((*g)->Size(), 2u);
    EXPECT_EQ((*g)->Failures().size(), 2u);
    EXPECT_EQ(&(*g)->Pick(7), &(*g)->Pick(7));
    sync((*g)->Pick(3));
    g->reset();

    o.StartThread = [](std::string, std::function<void()>) -> Result<Thread> { return New("no thread"); };
    auto none = Group::Start("g", 3, o);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "evloop: no thread");
    EXPECT_EQ(openFDs(), before);
}

// A timer or watch touched from another thread while its loop runs would
// race with the loop: builds with assertions stop there, naming the call.
// Once the loop has ended, the thread that joined it may tear down.
TEST(LoopDeathTest, TimersAndWatchesStayOnTheirLoopsThread) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled out of builds without assertions";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto clk = clock::FakeClock::New();
    auto l = start(clk);
    ASSERT_TRUE(l);
    Timer armed(*l, [] {}), idle(*l, [] {});
    sync(*l, [&] { armed.Arm(clk->Now().Add(1h)); });
    struct nobody : Watcher {
        void Ready(uint32_t) override {}
    } w;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);

    const std::string off = " called off the thread of loop \"test-loop\"";
    struct Case {
        const char* call;
        std::function<void()> fn;
    } cases[] = {
        {"Timer::Arm", [&] { idle.Arm(clk->Now().Add(1s)); }},
        {"Timer::Arm", [&] { idle.ArmAfter(1s); }},
        {"Timer::Disarm", [&] { armed.Disarm(); }},
        {"Watch", [&] { (void)l->Watch(sv[0], EPOLLIN, &w); }},
        {"Unwatch", [&] { l->Unwatch(sv[0]); }},
        {"Timers", [&] { (void)l->Timers(); }},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.fn(), "evloop: " + std::string(c.call) + off) << c.call;

    // Disarming a timer that is not armed touches no loop.
    idle.Disarm();
    l->Stop();
    l->Join();
    EXPECT_EQ(l->Timers(), 1u);
    armed.Disarm();
    EXPECT_EQ(l->Timers(), 0u);
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace orvo::evloop
