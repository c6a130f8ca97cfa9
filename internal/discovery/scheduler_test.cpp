#include "discovery/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace orvo::discovery {

struct SchedulerPeer {
    static std::optional<Time> due(Scheduler& s, int64_t id) {
        MutexLock l(&s.mu_);
        auto it = s.due_.find(id);
        if (it == s.due_.end()) return std::nullopt;
        return it->second;
    }
    static size_t queued(Scheduler& s) {
        MutexLock l(&s.mu_);
        return s.queue_.size();
    }
    static bool idle(Scheduler& s, int64_t id) {
        MutexLock l(&s.mu_);
        auto& st = s.state_[id];
        return !st.queued && !st.running && !st.again;
    }
    static Time next(Scheduler& s, Time t) { return s.next(t); }
};

namespace {

// Devices, runs and their outcomes, driven by the test.
class Harness {
public:
    Harness() { log_ = std::make_shared<CaptureHandler>(); }

    SchedulerConfig config() {
        SchedulerConfig c;
        c.Clock = clk;
        c.Devices = [this](const Context&) -> Result<std::vector<int64_t>> {
            MutexLock l(&mu_);
            if (listErr) return listErr;
            return devices;
        };
        c.Run = [this](const Context& ctx, int64_t id) -> Error {
            auto wake = ctx.OnDone([this] {
                MutexLock g(&mu_);
                cv_.SignalAll();
            });
            MutexLock l(&mu_);
            running++;
            most = std::max(most, running);
            cv_.SignalAll();
            while (hold.count(id) && !ctx.Err()) cv_.Wait(&mu_);
            running--;
            runs.push_back(id);
            cv_.SignalAll();
            auto it = fail.find(id);
            if (it != fail.end() && it->second > 0) {
                it->second--;
                return New("snmp: timeout");
            }
            return {};
        };
        c.OnDone = [this](int64_t id) {
            MutexLock l(&mu_);
            done.push_back(id);
            cv_.SignalAll();
        };
        c.Rand = [this](int64_t n) { return randMax ? n - 1 : 0; };
        c.Logger = orvo::Logger(log_);
        return c;
    }

    void waitRuns(size_t n) {
        MutexLock l(&mu_);
        ASSERT_TRUE(waitLocked([&] { return runs.size() >= n; })) << runs.size();
    }
    // After OnDone: the worker's bookkeeping of the run is over.
    void waitDone(size_t n) {
        MutexLock l(&mu_);
        ASSERT_TRUE(waitLocked([&] { return done.size() >= n; })) << done.size();
    }
    // Until the worker has logged n records (its last step after a failure).
    void waitLogged(size_t n) {
        for (int i = 0; i < 20000 && log_->Records().size() < n; i++)
            (void)Context::Background().SleepFor(kMillisecond);
        ASSERT_GE(log_->Records().size(), n);
    }
    void waitRunning(int n) {
        MutexLock l(&mu_);
        ASSERT_TRUE(waitLocked([&] { return running >= n; })) << running;
    }
    void release(int64_t id) {
        MutexLock l(&mu_);
        hold.erase(id);
        cv_.SignalAll();
    }
    void setDevices(std::vector<int64_t> d) {
        MutexLock l(&mu_);
        devices = std::move(d);
    }
    std::vector<int64_t> runList() {
        MutexLock l(&mu_);
        return runs;
    }
    // Moves the clock on, one scan tick at a time, letting each scan finish.
    void advance(Duration d, Duration tick = kMinute) {
        while (d > Duration(0)) {
            Duration step = std::min(d, tick);
            clk->BlockUntil(1);
            clk->Advance(step);
            d -= step;
        }
        clk->BlockUntil(1);
    }

    std::shared_ptr<clock::FakeClock> clk = clock::FakeClock::New();
    std::shared_ptr<CaptureHandler> log_;
    // The scheduler's threads use these under mu_; the test body sets them
    // before Start and reads them once a wait has seen the runs end.
    bool randMax = false;
    Error listErr;
    std::vector<int64_t> devices;
    std::set<int64_t> hold;
    std::map<int64_t, int> fail;  // failures still to come per device
    std::vector<int64_t> runs, done;
    int running = 0, most = 0;

private:
    // Until pred holds, or false after 20 s of real time: a stuck scheduler
    // fails the test rather than hanging it.
    template <class P>
    bool waitLocked(P pred) REQUIRES(mu_) {
        const int64_t deadline = MonoAfter(20 * kSecond);
        while (!pred())
            if (!cv_.WaitUntil(&mu_, deadline)) return pred();
        return true;
    }

    Mutex mu_;
    CondVar cv_;
};

struct Running {
    Running(Scheduler& s) : pair(WithCancel(Context::Background())) { threads = s.Start(pair.first); }
    ~Running() { stop(); }
    void stop() {
        pair.second();
        if (threads) threads->Wait();
        threads.reset();
    }
    std::pair<Context, CancelFunc> pair;
    std::unique_ptr<SchedulerThreads> threads;
};

TEST(Scheduler, FirstSightDueAtOnceThenOnTheInterval) {
    Harness h;
    h.devices = {7};
    Scheduler s(h.config());
    const Time t0 = h.clk->Now();
    Running r(s);
    h.waitDone(1);
    h.clk->BlockUntil(1);
    // Rand 0: due at once, queued by the first scan; then Interval - Jitter
    // (10h48m) after the run, which finished at t0.
    EXPECT_EQ(SchedulerPeer::due(s, 7), t0.Add(10 * kHour + 48 * kMinute));
    EXPECT_EQ(h.done, std::vector<int64_t>{7});
    h.advance(10 * kHour + 47 * kMinute);
    EXPECT_EQ(h.runList().size(), 1u);
    h.advance(kMinute);
    h.waitRuns(2);
}

TEST(Scheduler, NextTimeSpansTheJitterWindow) {
    Harness h;
    Scheduler s(h.config());
    const Time t0 = h.clk->Now();
    EXPECT_EQ(SchedulerPeer::next(s, t0), t0.Add(10 * kHour + 48 * kMinute));
    h.randMax = true;
    EXPECT_EQ(SchedulerPeer::next(s, t0), t0.Add(13 * kHour + 12 * kMinute));
}

TEST(Scheduler, FailedRunRetriesSoonerThenBackOnTheInterval) {
    Harness h;
    h.devices = {3};
    h.fail[3] = 1;
    Scheduler s(h.config());
    Running r(s);
    h.waitLogged(1);
    h.clk->BlockUntil(1);
    EXPECT_EQ(SchedulerPeer::due(s, 3), h.clk->Now().Add(15 * kMinute));
    auto recs = h.log_->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, Level::Warn);
    EXPECT_EQ(recs[0].msg, "discovery failed");
    EXPECT_EQ(recs[0].Attr("device_id"), "3");
    EXPECT_EQ(recs[0].Attr("err"), "snmp: timeout");
    EXPECT_TRUE(h.done.empty());  // no completion hook after a failure

    h.advance(15 * kMinute);
    h.waitDone(1);
    h.clk->BlockUntil(1);
    EXPECT_EQ(SchedulerPeer::due(s, 3), h.clk->Now().Add(10 * kHour + 48 * kMinute));
    EXPECT_EQ(h.done, std::vector<int64_t>{3});
}

TEST(Scheduler, TriggersWhileRunningGiveOneMoreRun) {
    Harness h;
    h.hold = {9};
    Scheduler s(h.config());
    // Before Start: the id waits in the queue, once however often asked.
    s.Trigger(9);
    s.Trigger(9);
    EXPECT_EQ(SchedulerPeer::queued(s), 1u);
    Running r(s);
    h.waitRunning(1);
    for (int i = 0; i < 3; i++) s.Trigger(9);
    h.release(9);
    h.waitDone(2);
    EXPECT_TRUE(SchedulerPeer::idle(s, 9));
    EXPECT_EQ(h.runList(), (std::vector<int64_t>{9, 9}));
    // A triggered id the list does not hold gets no due time.
    EXPECT_FALSE(SchedulerPeer::due(s, 9));
}

TEST(Scheduler, EightWorkersAtMost) {
    Harness h;
    for (int64_t id = 1; id <= 20; id++) {
        h.devices.push_back(id);
        h.hold.insert(id);
    }
    Scheduler s(h.config());
    Running r(s);
    h.waitRunning(8);
    EXPECT_EQ(SchedulerPeer::queued(s), 12u);
    for (int64_t id = 1; id <= 20; id++) h.release(id);
    h.waitRuns(20);
    EXPECT_EQ(h.most, 8);
}

TEST(Scheduler, StopAbandonsQueuedIdsAndWaitsForRunningOnes) {
    Harness h;
    h.hold = {1};
    auto cfg = h.config();
    cfg.Workers = 1;
    Scheduler s(cfg);
    Running r(s);
    s.Trigger(1);
    h.waitRunning(1);
    s.Trigger(2);
    r.pair.second();  // the run sees its context end
    r.stop();
    EXPECT_EQ(h.runList(), std::vector<int64_t>{1});
    // A run that ends with its context says nothing.
    EXPECT_TRUE(h.log_->Records().empty());
}

TEST(Scheduler, FailingDeviceListLogsPerTickAndKeepsDueTimes) {
    Harness h;
    h.devices = {4};
    h.randMax = true;
    Scheduler s(h.config());
    Running r(s);
    h.clk->BlockUntil(1);
    auto due = SchedulerPeer::due(s, 4);
    ASSERT_TRUE(due);
    h.listErr = New("store: database is locked");
    h.advance(2 * kMinute);
    auto recs = h.log_->Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, Level::Error);
    EXPECT_EQ(recs[0].msg, "discovery schedule: list devices");
    EXPECT_EQ(recs[0].Attr("err"), "store: database is locked");
    EXPECT_EQ(SchedulerPeer::due(s, 4), due);
}

TEST(Scheduler, ARemovedDeviceComesBackAsNew) {
    Harness h;
    h.devices = {5};
    h.randMax = true;  // first due: one interval less a nanosecond away
    Scheduler s(h.config());
    Running r(s);
    h.clk->BlockUntil(1);
    const Time t0 = h.clk->Now();
    EXPECT_EQ(SchedulerPeer::due(s, 5), t0.Add(12 * kHour - kNanosecond));
    h.setDevices({});
    h.advance(kMinute);
    EXPECT_FALSE(SchedulerPeer::due(s, 5));
    h.setDevices({5});
    h.advance(kMinute);
    EXPECT_EQ(SchedulerPeer::due(s, 5), t0.Add(2 * kMinute + 12 * kHour - kNanosecond));
    EXPECT_TRUE(h.runList().empty());
}

void startTwice() {
    Harness h;
    Scheduler s(h.config());
    auto stopped = WithCancel(Context::Background());
    stopped.second();
    auto a = s.Start(stopped.first);
    auto b = s.Start(stopped.first);
}

TEST(SchedulerDeathTest, StartedTwiceAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(startTwice(), "discovery: Scheduler started twice");
}

}  // namespace
}  // namespace orvo::discovery
