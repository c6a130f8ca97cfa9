// Waiting primitives: a one-time signal (Latch), a bounded queue (Chan) and
// Select over several of them.
//
//   switch (Select({ctx.Done(), ticker->C().RecvCase(&t), work.RecvCase(&job)})) {
//   case 0: return;        // cancelled
//   case 1: tick(t); break;
//   case 2: run(job); break;
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace orvo {

// A list of callbacks run whenever the owner changes state. Callbacks run on
// the notifying thread, outside the owner's lock, and must be short.
class Notifier {
public:
    uint64_t Subscribe(std::function<void()> cb) const EXCLUDES(mu_);
    void Unsubscribe(uint64_t id) const EXCLUDES(mu_);
    void Notify() const EXCLUDES(mu_);

private:
    mutable Mutex mu_;
    mutable std::vector<std::pair<uint64_t, std::function<void()>>> cbs_ GUARDED_BY(mu_);
    mutable uint64_t next_ GUARDED_BY(mu_) = 1;
};

// One case of Select: `attempt` tries to complete the case without waiting;
// `notifier` announces when trying again may succeed.
struct Case {
    const Notifier* notifier;
    std::function<bool()> attempt;
};

// Waits until one case completes and returns its index. With a deadline (a
// monotonic reading, see MonoNow) it returns -1 when the deadline passes.
// When several cases can complete, the lowest index wins.
int Select(std::initializer_list<Case> cases, std::optional<int64_t> monoDeadline = std::nullopt);
int Select(const std::vector<Case>& cases, std::optional<int64_t> monoDeadline = std::nullopt);

// A one-time signal: once set it stays set.
// A waiter may destroy the latch as soon as it sees it set, also while the
// Set that it saw still wakes the others.
class Latch {
public:
    Latch() : s_(std::make_shared<state>()) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void Set();
    bool IsSet() const;
    void Wait() const;
    // Waits until set or until the monotonic deadline; returns IsSet().
    bool WaitUntil(int64_t monoDeadline) const;

    // Runs cb once when the latch is set (at once, on this thread, when it
    // already is). Returns an id for Cancel, 0 when cb already ran.
    uint64_t OnSet(std::function<void()> cb) const;
    void CancelOnSet(uint64_t id) const;

    operator Case() const {
        return Case{&s_->n, [st = s_.get()] { return st->isSet(); }};
    }

private:
    // Held by a Set in progress as well as by the latch.
    struct state {
        mutable Mutex mu;
        mutable CondVar cv;  // waits on mu
        bool set GUARDED_BY(mu) = false;
        Notifier n;
        bool isSet() const EXCLUDES(mu) {
            MutexLock l(&mu);
            return set;
        }
    };
    std::shared_ptr<state> s_;
};

// A bounded multi-producer multi-consumer queue. A closed channel delivers
// what it still holds, then reports end of stream.
template <class T>
class Chan {
public:
    explicit Chan(size_t capacity = 1) : cap_(capacity ? capacity : 1) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    // Adds v unless the channel is full or closed.
    bool TrySend(T v) {
        {
            MutexLock l(&mu_);
            if (closed_ || q_.size() >= cap_) return false;
            q_.push_back(std::move(v));
        }
        readable_.Notify();
        return true;
    }

    // Waits for room; false when the channel is closed.
    bool Send(T v) {
        std::optional<T> slot(std::move(v));
        for (;;) {
            bool closed = false;
            Select({Case{&writable_, [&] {
                             MutexLock l(&mu_);
                             if (closed_) return closed = true;
                             return q_.size() < cap_;
                         }}});
            if (closed) return false;
            {
                MutexLock l(&mu_);
                if (closed_) return false;
                if (q_.size() >= cap_) continue;
                q_.push_back(std::move(*slot));
            }
            readable_.Notify();
            return true;
        }
    }

    // Takes the oldest value. Returns false when nothing is waiting.
    bool TryRecv(T& out) {
        bool closedEmpty;
        return tryRecv(out, closedEmpty);
    }

    // Waits for a value; false once closed and drained.
    bool Recv(T& out) {
        bool got = false;
        Select({RecvCase(&out, &got)});
        return got;
    }

    // A Select case that completes with a value (*ok true) or with the end
    // of a closed channel (*ok false).
    Case RecvCase(T* out, bool* ok = nullptr) {
        return Case{&readable_, [this, out, ok] {
                        bool closedEmpty = false;
                        if (tryRecv(*out, closedEmpty)) {
                            if (ok) *ok = true;
                            return true;
                        }
                        if (closedEmpty) {
                            if (ok) *ok = false;
                            return true;
                        }
                        return false;
                    }};
    }

    void Close() {
        {
            MutexLock l(&mu_);
            closed_ = true;
        }
        readable_.Notify();
        writable_.Notify();
    }

    size_t Len() const {
        MutexLock l(&mu_);
        return q_.size();
    }
    size_t Cap() const { return cap_; }

private:
    bool tryRecv(T& out, bool& closedEmpty) EXCLUDES(mu_) {
        {
            MutexLock l(&mu_);
            if (q_.empty()) {
                closedEmpty = closed_;
                return false;
            }
            out = std::move(q_.front());
            q_.pop_front();
        }
        writable_.Notify();
        return true;
    }

    const size_t cap_;
    mutable Mutex mu_;  // never held while notifying
    std::deque<T> q_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    Notifier readable_, writable_;
};

}  // namespace orvo
