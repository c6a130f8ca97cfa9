// The discovery scheduler: every listed device discovered once per
// interval, spread over time with jitter, failed ones retried sooner, a
// fixed number of workers, and Trigger for a discovery now. It knows
// devices only by id; the list and the discovery are handed in.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "clock/clock.h"

namespace orvo::discovery {

// A zero or negative duration or count, or an absent clock, function or
// logger, takes its default.
struct SchedulerConfig {
    std::shared_ptr<clock::Clock> Clock;                                  // wall clock
    std::function<Result<std::vector<int64_t>>(const Context&)> Devices;  // required
    std::function<Error(const Context&, int64_t)> Run;                    // required
    std::function<void(int64_t)> OnDone;                                  // after each successful run
    Duration Interval{0};                                                 // 12h
    int Workers = 0;                                                      // 8
    Duration Tick{0};                                                     // 60s between scans of the device list
    Duration RetryAfter{0};                                               // 15m
    Duration Jitter{0};                                                   // Interval / 10
    std::function<int64_t(int64_t n)> Rand;                               // uniform in 0 .. n-1
    std::optional<orvo::Logger> Logger;                                   // the process-wide default
};

// The threads of a started scheduler; Wait returns once all have ended
// (after the context of Start ended and running discoveries returned).
class SchedulerThreads {
public:
    void Wait();

private:
    friend class Scheduler;
    std::vector<Thread> threads_;
};

class Scheduler {
public:
    explicit Scheduler(SchedulerConfig cfg);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the workers, the scan loop and the closer, all ending with
    // ctx. The scheduler must outlive the returned threads. A second call
    // aborts the process ("discovery: Scheduler started twice").
    std::unique_ptr<SchedulerThreads> Start(const Context& ctx) EXCLUDES(mu_);
    // Asks for a discovery of the device now; returns at once. Never runs
    // two discoveries of one device at a time: a trigger while it runs
    // makes one more run after it. Any thread, also before Start.
    void Trigger(int64_t id) EXCLUDES(mu_);

private:
    friend struct SchedulerPeer;
    struct devState {
        bool queued = false;
        bool running = false;
        bool again = false;
    };

    void enqueueLocked(int64_t id) REQUIRES(mu_);
    Time next(Time t);
    void scan(const Context& ctx) EXCLUDES(mu_);
    void scanLoop(const Context& ctx) EXCLUDES(mu_);
    void worker(const Context& ctx) EXCLUDES(mu_);
    void closer(const Context& ctx) EXCLUDES(mu_);

    SchedulerConfig cfg_;
    Mutex mu_;
    CondVar cond_;  // signalled when queue_ grows or closed_ is set
    std::map<int64_t, Time> due_ GUARDED_BY(mu_);
    std::deque<int64_t> queue_ GUARDED_BY(mu_);
    std::map<int64_t, devState> state_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    bool started_ GUARDED_BY(mu_) = false;
};

std::unique_ptr<Scheduler> NewScheduler(SchedulerConfig cfg);

}  // namespace orvo::discovery
