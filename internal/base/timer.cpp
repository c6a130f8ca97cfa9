#include "base/timer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/thread.h"
#include "base/time.h"

namespace orvo {

namespace {

constexpr int64_t kMaxWaitSlice = int64_t{3600} * 1000000000;

class TimerThread {
public:
    TimerThread() : th_("orvo-timers", [this] { loop(); }) {}
    ~TimerThread() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        th_.Join();
    }

    uint64_t schedule(int64_t deadline, std::function<void()> cb) {
        uint64_t id;
        bool first;
        {
            std::lock_guard<std::mutex> l(mu_);
            id = next_++;
            auto it = byTime_.emplace(std::make_pair(deadline, id), std::move(cb)).first;
            first = it == byTime_.begin();
            deadlines_[id] = deadline;
        }
        if (first) cv_.notify_one();
        return id;
    }

    bool cancel(uint64_t id) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = deadlines_.find(id);
        if (it == deadlines_.end()) return false;
        byTime_.erase(std::make_pair(it->second, id));
        deadlines_.erase(it);
        return true;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> l(mu_);
        while (!stop_) {
            if (byTime_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto it = byTime_.begin();
            int64_t left = it->first.first - MonoNow();
            if (left > 0) {
                // In slices: the condition variable adds the wait to its own
                // clock's reading, which a far deadline could overflow.
                cv_.wait_for(l, std::chrono::nanoseconds(std::min(left, kMaxWaitSlice)));
                continue;
            }
            auto cb = std::move(it->second);
            deadlines_.erase(it->first.second);
            byTime_.erase(it);
            l.unlock();
            cb();
            l.lock();
        }
    }

    std::mutex mu_;  // guards byTime_, deadlines_, next_ and stop_; released while a callback runs
    std::condition_variable cv_;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> byTime_;
    std::map<uint64_t, int64_t> deadlines_;
    uint64_t next_ = 1;
    bool stop_ = false;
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
