#include "httpserver/body_budget.h"

#include <malloc.h>

#include <vector>

namespace orvo::httpserver {

std::unique_ptr<BodyBudget::Room> BodyBudget::Open() {
    MutexLock l(&mu_);
    std::unique_ptr<Room> r(new Room(*this, next_++));
    r->it_ = rooms_.insert(rooms_.end(), r.get());
    return r;
}

size_t BodyBudget::Used() const {
    MutexLock l(&mu_);
    return used_;
}

bool BodyBudget::mayTake(const Room* r, size_t total) const {
    size_t more = charge(total) - std::min(charge(total), charge(r->held_));
    return more == 0 || used_ + more <= cap_ || rooms_.front() == r;
}

void BodyBudget::take(Room* r, size_t total) {
    used_ = used_ - charge(r->held_) + charge(total);
    r->held_ = total;
}

void BodyBudget::grantLocked(std::vector<std::function<void()>>& wake) {
    while (!waiting_.empty()) {
        Room* r = waiting_.begin()->second;
        if (!mayTake(r, r->want_)) return;
        waiting_.erase(waiting_.begin());
        r->waiting_ = false;
        take(r, std::max(r->held_, r->want_));
        wake.push_back(std::move(r->onGrant_));
        r->onGrant_ = nullptr;
    }
}

void BodyBudget::after(std::vector<std::function<void()>>& wake, bool trim) {
    for (auto& w : wake) w();
    // Large bodies freed on the I/O threads stay in their arenas, held by
    // the process, until handed back: at once when no body is left.
    if (trim) malloc_trim(0);
}

bool BodyBudget::reserve(Room* r, size_t total, std::function<void()> onGrant) {
    MutexLock l(&mu_);
    // An older body waiting goes first, unless this one's share is enough.
    bool olderWaits = !waiting_.empty() && waiting_.begin()->first < r->seq_;
    if (charge(total) <= charge(r->held_) || (!olderWaits && mayTake(r, total))) {
        take(r, std::max(r->held_, total));
        return true;
    }
    r->want_ = total;
    r->waiting_ = true;
    r->onGrant_ = std::move(onGrant);
    waiting_[r->seq_] = r;
    return false;
}

bool BodyBudget::withdraw(Room* r) {
    std::vector<std::function<void()>> wake;
    std::function<void()> dropped;  // let go of outside the lock: it may hold its connection
    {
        MutexLock l(&mu_);
        if (!r->waiting_) return false;
        bool first = waiting_.begin()->second == r;
        waiting_.erase(r->seq_);
        r->waiting_ = false;
        dropped = std::move(r->onGrant_);
        r->onGrant_ = nullptr;
        // The one behind it may fit where it did not.
        if (first) grantLocked(wake);
    }
    after(wake, false);
    return true;
}

void BodyBudget::hold(Room* r, size_t total) {
    std::vector<std::function<void()>> wake;
    {
        MutexLock l(&mu_);
        bool less = total < r->held_;
        take(r, total);
        if (less) grantLocked(wake);
    }
    after(wake, false);
}

void BodyBudget::close(Room* r) {
    std::vector<std::function<void()>> wake;
    bool trim = false;
    {
        MutexLock l(&mu_);
        if (r->waiting_) waiting_.erase(r->seq_);
        r->waiting_ = false;
        if (r->held_ >= kTrimAfter) untrimmed_ = true;
        take(r, 0);
        rooms_.erase(r->it_);
        // Room given back, or a new oldest body that may not wait.
        grantLocked(wake);
        trim = untrimmed_ && used_ == 0;
        if (trim) untrimmed_ = false;
    }
    after(wake, trim);
}

}  // namespace orvo::httpserver
