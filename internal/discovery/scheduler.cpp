/*
 * Decides when each device is due for discovery and runs cfg_.Run for it on a pool of worker
 * threads. The scan and Trigger feed one queue; a worker takes an id, runs it without the lock and
 * then sets its next due time. The queue, the state of each device and the due times are shared
 * under mu_. Start may be called once, and ending its context stops the scan and the workers,
 * which Wait then joins.
 */
#include "discovery/scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/sync.h"

namespace orvo::discovery {

namespace {

// Workers and the scan draw from one generator.
struct sharedRand {
    Mutex mu;
    std::mt19937_64 gen GUARDED_BY(mu){std::random_device{}()};
};

std::function<int64_t(int64_t)> defaultRand() {
    // Held by pointer because std::function needs a copyable callable and a mutex cannot be
    // copied.
    auto r = std::make_shared<sharedRand>();
    return [r](int64_t n) -> int64_t {
        if (n <= 1) return 0;
        MutexLock l(&r->mu);
        return std::uniform_int_distribution<int64_t>(0, n - 1)(r->gen);
    };
}

}  // namespace

void SchedulerThreads::Wait() {
    for (auto& t : threads_)
        if (t.Joinable()) t.Join();
}

Scheduler::Scheduler(SchedulerConfig cfg) : cfg_(std::move(cfg)) {
    cfg_.Clock = clock::Or(cfg_.Clock);
    if (cfg_.Interval <= Duration(0)) cfg_.Interval = 12 * kHour;
    if (cfg_.Workers <= 0) cfg_.Workers = 8;
    if (cfg_.Tick <= Duration(0)) cfg_.Tick = kMinute;
    if (cfg_.RetryAfter <= Duration(0)) cfg_.RetryAfter = 15 * kMinute;
    // Needs the interval settled above: the default 12 h gives 72 minutes. Zero counts as unset,
    // so it does not turn jitter off.
    if (cfg_.Jitter <= Duration(0)) cfg_.Jitter = cfg_.Interval / 10;
    if (!cfg_.Rand) cfg_.Rand = defaultRand();
    if (!cfg_.Logger) cfg_.Logger = orvo::Logger::Default();
}

std::unique_ptr<Scheduler> NewScheduler(SchedulerConfig cfg) { return std::make_unique<Scheduler>(std::move(cfg)); }

// Call with mu_ held. An id is queued at most once and never runs on two workers at a time;
// requests made during its run, however many, add up to one further run.
void Scheduler::enqueueLocked(int64_t id) {
    devState& st = state_[id];
    if (st.queued) return;
    if (st.running) {
        st.again = true;
        return;
    }
    st.queued = true;
    queue_.push_back(id);
    cond_.Signal();
}

void Scheduler::Trigger(int64_t id) {
    MutexLock l(&mu_);
    enqueueLocked(id);
}

// A time between Interval - Jitter and Interval + Jitter after t, both ends
// included.
Time Scheduler::next(Time t) {
    // With 12 h and 72 minutes, a draw of 0 gives 10 h 48 min and the highest draw, 2 * j, gives
    // 13 h 12 min.
    int64_t j = cfg_.Jitter.count();
    return t.Add(cfg_.Interval - cfg_.Jitter + Duration(cfg_.Rand(2 * j + 1)));
}

void Scheduler::scan(const Context& ctx) {
    auto ids = cfg_.Devices(ctx);
    if (!ids) {
        if (!ctx.Err()) cfg_.Logger->Error("discovery schedule: list devices", {{"err", ids.error()}});
        return;
    }
    const Time now = cfg_.Clock->Now();
    MutexLock l(&mu_);
    std::map<int64_t, bool> listed;
    for (int64_t id : *ids) {
        listed[id] = true;
        auto it = due_.find(id);
        if (it == due_.end()) {
            // First sight: somewhere within one interval, so that a fleet
            // added at once does not come due at once.
            it = due_.emplace(id, now.Add(Duration(cfg_.Rand(cfg_.Interval.count())))).first;
        }
        if (now.Before(it->second)) continue;
        // Moved on before the run starts, or the next tick would find the device still due and ask
        // for a second run.
        it->second = next(now);
        enqueueLocked(id);
    }
    // Forgets devices no longer listed; one that returns is treated as seen for the first time. An
    // id already queued still runs.
    for (auto it = due_.begin(); it != due_.end();) {
        if (listed.count(it->first))
            ++it;
        else
            it = due_.erase(it);
    }
}

void Scheduler::scanLoop(const Context& ctx) {
    for (;;) {
        scan(ctx);
        auto tick = cfg_.Clock->After(cfg_.Tick);
        Time t;
        if (Select({ctx.Done(), tick->RecvCase(&t)}) == 0) return;
    }
}

void Scheduler::worker(const Context& ctx) {
    for (;;) {
        int64_t id;
        {
            MutexLock l(&mu_);
            while (!closed_ && queue_.empty()) cond_.Wait(&mu_);
            // A worker back from a run that saw the end takes nothing more,
            // even before the closer has marked the scheduler closed.
            if (closed_ || ctx.Err()) return;
            id = queue_.front();
            queue_.pop_front();
            devState& st = state_[id];
            st.queued = false;
            st.running = true;
        }
        // Run without mu_, so that other workers, the scan and Trigger can go on meanwhile.
        Error err = cfg_.Run(ctx, id);
        {
            MutexLock l(&mu_);
            devState& st = state_[id];
            st.running = false;
            // The scan may have dropped the device during the run, and its entry must not come
            // back. Otherwise the wait counts from the end of the run, and is shorter by default
            // after a failure: 15 minutes.
            if (auto it = due_.find(id); it != due_.end()) {
                const Time done = cfg_.Clock->Now();
                it->second = err ? done.Add(cfg_.RetryAfter) : next(done);
            }
            if (st.again && !closed_) {
                st.again = false;
                st.queued = true;
                queue_.push_back(id);
                cond_.Signal();
            }
        }
        if (err) {
            if (!ctx.Err()) cfg_.Logger->Warn("discovery failed", {{"device_id", id}, {"err", err}});
        } else if (cfg_.OnDone) {
            cfg_.OnDone(id);
        }
    }
}

// Workers wait on cond_, which the end of the context does not signal. Setting closed_ under mu_
// ensures that none misses it between its check and its wait.
void Scheduler::closer(const Context& ctx) {
    ctx.Done().Wait();
    MutexLock l(&mu_);
    closed_ = true;
    cond_.SignalAll();
}

std::unique_ptr<SchedulerThreads> Scheduler::Start(const Context& ctx) {
    {
        MutexLock l(&mu_);
        if (started_) {
            std::fprintf(stderr, "discovery: Scheduler started twice\n");
            std::abort();
        }
        started_ = true;
    }
    auto g = std::make_unique<SchedulerThreads>();
    // The threads hold a plain pointer to the scheduler, which must outlive them.
    for (int i = 0; i < cfg_.Workers; i++) g->threads_.emplace_back("discovery", [this, ctx] { worker(ctx); });
    g->threads_.emplace_back("discovery-scan", [this, ctx] { scanLoop(ctx); });
    g->threads_.emplace_back("discovery-close", [this, ctx] { closer(ctx); });
    return g;
}

}  // namespace orvo::discovery
