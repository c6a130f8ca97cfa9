// The poller's event loops under strain: threads that cannot be had, a
// fleet of devices that never answer, reloads while cycles are in flight.
#include <atomic>
#include <cerrno>

#include "base/eventually_test.h"
#include "base/oserror.h"
#include "poller/fixture_test.h"

namespace orvo::poller {
namespace {

constexpr uint16_t kDeadPort = 9;

class LoopsTest : public PollerTest {
protected:
    void TearDown() override {
        stop();
        PollerTest::TearDown();
    }

    // n devices polling port in one transaction: one credential, the
    // generic profile, no interfaces.
    std::vector<store::Device> fleet(const std::string& prefix, int n, uint16_t port) {
        if (cred_ == 0) cred_ = credential();
        std::vector<store::Device> out;
        EXPECT_OK(store_->WithTx(bg(), [&](store::Store& tx) -> Error {
            for (int i = 0; i < n; i++) {
                store::Device d;
                d.Name = prefix + "-" + std::to_string(i);
                d.Kind = "network";
                d.MgmtIP = "127.0.0.1";
                d.SNMPPort = port;
                d.Enabled = true;
                d.Profile = "generic";
                d.SNMPCredentialID = cred_;
                if (auto e = tx.CreateDevice(bg(), d)) return e;
                out.push_back(d);
            }
            return {};
        }));
        return out;
    }

    // Healthy agents answer on the next turn; the dead port's never do, and
    // their requests time out as the SNMP layer's would: after the time-out
    // of each of the three attempts, on the poller's clock.
    Dialer dialer() {
        auto answer = agent_.dialer();
        return [answer](evloop::Loop& loop, const snmp::Target& agent) -> Result<std::unique_ptr<Session>> {
            if (agent.Addr.Port != kDeadPort) return answer(loop, agent);
            struct silent : Session {
                evloop::Timer timer;
                Answer done;
                silent(evloop::Loop& l, Duration wait) : wait(wait) {
                    timer.Bind(l, [this] {
                        auto d = std::move(done);
                        d(Wrap("snmp: timeout: no answer", {snmp::ErrTimeout}), {});
                    });
                }
                Duration wait;
                Error Close() override {
                    timer.Disarm();
                    return {};
                }
                Error Expire() override { return Close(); }
                void Get(std::span<const std::string>, Answer d) override {
                    done = std::move(d);
                    timer.ArmAfter(wait);
                }
            };
            return std::unique_ptr<Session>(std::make_unique<silent>(loop, 3 * agent.Timeout));
        };
    }

    void start(Options o) {
        o.OnCycle = [this](const CycleResult& r) {
            MutexLock l(&mu_);
            cycles_.push_back(r);
        };
        c_ = std::make_unique<core>(std::move(o));
        auto [ctx, cancel] = WithCancel(bg());
        cancel_ = cancel;
        run_ = Thread("poller", [this, ctx = ctx] { (void)c_->run(ctx); });
        ASSERT_TRUE(c_->started.WaitUntil(MonoNow() + (60 * kSecond).count()));
        c_->settle();
    }
    void stop() {
        if (cancel_) cancel_();
        if (run_.Joinable()) run_.Join();
        c_.reset();
    }
    // Moves the clock on in steps, letting the loops catch up after each.
    void pass(Duration d, Duration step = kSecond) {
        for (Duration t{0}; t < d; t += step) {
            clk_->Advance(step);
            c_->settle();
        }
    }
    std::vector<CycleResult> takeCycles() {
        MutexLock l(&mu_);
        return std::exchange(cycles_, {});
    }

    int64_t cred_ = 0;
    std::unique_ptr<core> c_;
    CancelFunc cancel_;
    Thread run_;
    Mutex mu_;
    std::vector<CycleResult> cycles_ GUARDED_BY(mu_);
};

TEST_F(LoopsTest, ThreadsThatCannotStartFailTheirDevicesAndTheRestGoOn) {
    auto devs = fleet("core", 4, 161);
    agent_.counter("1.3.6.1.2.1.1.3.0", 100);

    // No thread at all: every device is listed with why it is not polled,
    // counted, and the service runs on (its requests are still served).
    auto o = options();
    o.Profiles = profiles();
    o.Dial = dialer();
    o.StartThread = [](std::string name, std::function<void()>) -> Result<Thread> {
        return Errorf("cannot start thread {}: {}", name, SysError("pthread_create", EAGAIN));
    };
    start(std::move(o));
    {
        ReaderMutexLock l(&c_->mu);
        EXPECT_EQ(c_->loops.size(), 4u);
        for (const auto& [slug, lp] : c_->loops) {
            auto s = lp->status();
            EXPECT_EQ(s.LastError.rfind("poller: device not polled: evloop: cannot start thread poll-", 0), 0u)
                << s.LastError;
            EXPECT_EQ(s.State, "ok");
        }
    }
    EXPECT_EQ(c_->unserved.Value(), 4);
    pass(2 * kMinute, 10 * kSecond);
    EXPECT_TRUE(takeCycles().empty());
    stop();

    // One loop of two refused: its devices move to the other.
    o = options();
    o.Profiles = profiles();
    o.Dial = dialer();
    o.Loops = 2;
    o.StartThread = [](std::string name, std::function<void()> fn) -> Result<Thread> {
        if (name == "poll-1") return Errorf("cannot start thread {}: {}", name, SysError("pthread_create", EAGAIN));
        return Thread::Start(std::move(name), std::move(fn));
    };
    start(std::move(o));
    ASSERT_EQ(c_->loops_->Size(), 1u);
    pass(61 * kSecond);
    std::set<std::string> polled;
    for (const auto& r : takeCycles()) {
        EXPECT_FALSE(r.Err) << r.Err.message();
        polled.insert(r.Device);
    }
    EXPECT_EQ(polled.size(), devs.size());
    EXPECT_EQ(c_->unserved.Value(), 4);  // the registry's count from the first start, no more
}

// Two thousand devices that never answer hold their slots for their whole
// time-outs, round after round; the healthy ones beside them still poll
// within their deadlines every interval.
TEST_F(LoopsTest, DeadFleetLeavesTheHealthyOnTime) {
    fleet("dead", 2000, kDeadPort);
    auto healthy = fleet("live", 20, 161);
    auto o = options();
    o.Profiles = profiles();
    o.Dial = dialer();
    start(std::move(o));
    {
        ReaderMutexLock l(&c_->mu);
        ASSERT_EQ(c_->loops.size(), 2020u);
    }

    pass(5 * kMinute);
    std::map<std::string, int> good, bad;
    int deadFailed = 0;
    for (const auto& r : takeCycles()) {
        if (r.Device.rfind("dead-", 0) == 0) {
            deadFailed += r.Err ? 1 : 0;
            continue;
        }
        if (r.Group != 60 * kSecond) continue;
        (r.Err ? bad : good)[r.Device]++;
        EXPECT_FALSE(r.Missed) << r.Device;
    }
    EXPECT_TRUE(bad.empty());
    EXPECT_EQ(good.size(), healthy.size());
    for (const auto& [dev, n] : good) EXPECT_GE(n, 4) << dev;  // every minute of the five, the first one's phase aside
    EXPECT_GE(deadFailed, 2000 * 3);                           // each failed at least three times before backing off
    // Their last-seen times, written in batches, all landed.
    for (const auto& d : healthy) EXPECT_TRUE(store_->GetDeviceByID(bg(), d.ID)->LastSeen) << d.Slug;
}

// A full reload that removes half of two thousand devices and re-plans the
// rest while their cycles are in flight: the removed ones record nothing
// more, every slot comes back, the rest poll on.
TEST_F(LoopsTest, ReloadWhileCyclesAreInFlight) {
    auto devs = fleet("busy", 2000, kDeadPort);
    auto o = options();
    o.Profiles = profiles();
    o.Dial = dialer();
    o.MaxInflight = 300;
    // All due together, so that thousands wait in flight or for a slot.
    o.Offset = [](const std::string&, Duration) { return kSecond; };
    start(std::move(o));
    pass(2 * kSecond);
    EXPECT_EQ(c_->sem->Free(), 0);

    for (size_t i = 0; i < devs.size(); i += 2) {
        devs[i].Enabled = false;
        ASSERT_OK(store_->UpdateDevice(bg(), devs[i]));
    }
    {
        MutexLock l(&c_->pmu);
        c_->pendingAll = true;
    }
    c_->signal();
    ASSERT_TRUE(orvo::testing::Eventually([&] {
        ReaderMutexLock l(&c_->mu);
        return c_->loops.size() == 1000;
    }));
    c_->settle();
    takeCycles();

    pass(2 * kMinute);
    std::set<std::string> seen;
    for (const auto& r : takeCycles()) seen.insert(r.Device);
    for (size_t i = 0; i < devs.size(); i++) EXPECT_EQ(seen.count(devs[i].Slug), i % 2 == 0 ? 0u : 1u) << devs[i].Slug;

    // Stopping with cycles in flight ends Run, and every slot is back.
    clk_->Advance(kSecond);
    c_->settle();
    cancel_();
    run_.Join();
    EXPECT_EQ(c_->sem->Free(), 300);
}

// A slot given back to a cycle whose loop has ended goes on to the next
// one, and the cycle, kept alive only by its own grant, is let go.
TEST(Slots, AGrantForAnEndedLoopPassesTheSlotOnAndLetsItsCycleGo) {
    auto ended = evloop::Loop::Start({});
    ASSERT_TRUE(ended) << ended.error().message();
    (*ended)->Stop();
    (*ended)->Join();
    auto live = evloop::Loop::Start({});
    ASSERT_TRUE(live) << live.error().message();

    slots sem(1);
    auto holder = std::make_shared<slots::ticket>();
    ASSERT_TRUE(sem.Take(holder));
    struct waiter {
        std::shared_ptr<slots::ticket> t;
    };
    auto wait = [&](evloop::Loop& loop, std::function<void()> granted) {
        auto w = std::make_shared<waiter>();
        w->t = std::make_shared<slots::ticket>();
        w->t->loop = &loop;
        // As a cycle's: it lets go of itself when it runs.
        w->t->grant = [w, granted] {
            w->t->grant = nullptr;
            granted();
        };
        EXPECT_FALSE(sem.Take(w->t));
        return std::weak_ptr<waiter>(w);
    };
    auto gone = wait(**ended, [] { ADD_FAILURE() << "a grant ran on an ended loop"; });
    Latch next;
    auto second = wait(**live, [&] { next.Set(); });
    EXPECT_FALSE(gone.expired());

    sem.Give();
    EXPECT_TRUE(gone.expired()) << "the first waiter is kept by its grant";
    next.Wait();
    EXPECT_EQ(sem.Free(), 0);
}

}  // namespace
}  // namespace orvo::poller
