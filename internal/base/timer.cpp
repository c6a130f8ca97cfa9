/*
 * Runs callbacks in deadline order on one lazily started thread. Scheduling adds an entry to two
 * maps under the mutex, and the loop sleeps until the earliest deadline, removes that entry and
 * calls it with the mutex released. Entries still pending when the thread is stopped are dropped
 * without running.
 */
#include "base/timer.h"

#include <map>

#include "base/mutex.h"
#include "base/thread.h"
#include "base/time.h"

namespace orvo {

namespace {

class TimerThread {
public:
    TimerThread() : th_("orvo-timers", [this] { loop(); }) {}
    ~TimerThread() {
        {
            MutexLock l(&mu_);
            stop_ = true;
        }
        cv_.Signal();
        th_.Join();
    }

    uint64_t schedule(int64_t deadline, std::function<void()> cb) EXCLUDES(mu_) {
        uint64_t id;
        bool first;
        {
            MutexLock l(&mu_);
            id = next_++;
            // The id in the key keeps timers with equal deadlines apart and runs them in the order
            // they were scheduled.
            auto it = byTime_.emplace(std::make_pair(deadline, id), std::move(cb)).first;
            first = it == byTime_.begin();
            deadlines_[id] = deadline;
        }
        // A later deadline does not shorten the current sleep, so no wake-up is needed.
        if (first) cv_.Signal();
        return id;
    }

    bool cancel(uint64_t id) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        auto it = deadlines_.find(id);
        if (it == deadlines_.end()) return false;
        byTime_.erase(std::make_pair(it->second, id));
        deadlines_.erase(it);
        return true;
    }

private:
    void loop() EXCLUDES(mu_) {
        MutexLock l(&mu_);
        while (!stop_) {
            if (byTime_.empty()) {
                cv_.Wait(&mu_);
                continue;
            }
            auto it = byTime_.begin();
            if (MonoNow() < it->first.first) {
                cv_.WaitUntil(&mu_, it->first.first);
                continue;
            }
            // Both entries go before the unlock, so CancelTimer returns false from here on.
            // Unlocking lets the callback schedule or cancel timers itself.
            auto cb = std::move(it->second);
            deadlines_.erase(it->first.second);
            byTime_.erase(it);
            l.Unlock();
            cb();
            l.Lock();
        }
    }

    Mutex mu_;  // released while a callback runs
    CondVar cv_;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> byTime_ GUARDED_BY(mu_);
    // Lets cancel rebuild the byTime_ key from an id.
    std::map<uint64_t, int64_t> deadlines_ GUARDED_BY(mu_);
    uint64_t next_ GUARDED_BY(mu_) = 1;
    bool stop_ GUARDED_BY(mu_) = false;
    Thread th_;  // last: starts once the members above exist
};

TimerThread& timers() {
    static TimerThread t;
    return t;
}

}  // namespace

uint64_t ScheduleTimer(int64_t monoDeadline, std::function<void()> cb) {
    return timers().schedule(monoDeadline, std::move(cb));
}

bool CancelTimer(uint64_t id) { return timers().cancel(id); }

}  // namespace orvo
