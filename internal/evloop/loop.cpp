/*
 * Runs a thread around epoll_wait that turns descriptor readiness, posted work and due timers into
 * callbacks, in that order within a turn. Other threads hand in work through a queue under mu_,
 * and an eventfd ends the wait. The timer heap and the watcher table have no lock, since they
 * belong to the loop's thread until it has ended. With a clock that is not real time, the wait has
 * no timeout for future timers; the clock writes to the eventfd instead. At the end, queued work
 * still runs before posts are refused.
 */
#include "evloop/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/oserror.h"

namespace orvo::evloop {

namespace {
// Reports taken per epoll_wait; descriptors ready beyond these are left for a later turn.
constexpr int kEvents = 256;
}

// The loop's eventfd. The clock's wake-ups may run after the loop is gone,
// so they reach it through this shared state, never through the loop.
struct Loop::Waker {
    explicit Waker(int f) : fd(f) {}

    Mutex mu;
    int fd GUARDED_BY(mu);

    void Wake() EXCLUDES(mu) {
        MutexLock l(&mu);
        if (fd < 0) return;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    // One read resets the eventfd's counter to zero, however many wake-ups were added. The
    // descriptor is non-blocking, so a read with nothing there returns at once.
    void Drain() EXCLUDES(mu) {
        MutexLock l(&mu);
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
    }
    // With fd at -1 a late Wake does nothing; otherwise it could write to an unrelated descriptor
    // that had been given the same number.
    void Close() EXCLUDES(mu) {
        MutexLock l(&mu);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// ---- Timer ----

void Timer::Bind(Loop& loop, std::function<void()> fn) {
    loop_ = &loop;
    fn_ = std::move(fn);
}

void Timer::Arm(Time t) {
    loop_->mustOwn("Timer::Arm");
    when_ = t;
    // A new number on each arming puts a moved timer behind those already armed for the same time.
    seq_ = ++loop_->seq_;
    if (at_ == kNone) {
        loop_->push(this);
        return;
    }
    // The new time may be earlier or later, so both directions are tried; at most one moves the
    // timer, and place keeps at_ current between them.
    loop_->up(at_);
    loop_->down(at_);
}

void Timer::ArmAfter(Duration d) { Arm(loop_->Now().Add(d)); }

void Timer::Disarm() {
    // Returning before loop_ is used lets an unbound timer be destroyed, and also one whose loop
    // is gone, since ~Loop resets at_.
    if (at_ == kNone) return;
    loop_->mustOwn("Timer::Disarm");
    loop_->remove(this);
}

// ---- the heap ----

namespace {
// Time::Before, inline: the heap compares on every arming.
inline bool earlier(const Time& a, const Time& b) {
    return a.HasMono() && b.HasMono() ? a.Mono() < b.Mono() : a.UnixNano() < b.UnixNano();
}
}  // namespace

bool Loop::less(size_t a, size_t b) const {
    const Timer* x = heap_[a];
    const Timer* y = heap_[b];
    if (earlier(x->when_, y->when_)) return true;
    if (earlier(y->when_, x->when_)) return false;
    return x->seq_ < y->seq_;
}

void Loop::up(size_t i) {
    while (i > 0) {
        size_t p = (i - 1) / 2;
        if (!less(i, p)) break;
        Timer* t = heap_[i];
        place(i, heap_[p]);
        place(p, t);
        i = p;
    }
}

void Loop::down(size_t i) {
    const size_t n = heap_.size();
    for (;;) {
        size_t l = 2 * i + 1, best = i;
        if (l < n && less(l, best)) best = l;
        if (l + 1 < n && less(l + 1, best)) best = l + 1;
        if (best == i) break;
        Timer* t = heap_[i];
        place(i, heap_[best]);
        place(best, t);
        i = best;
    }
}

void Loop::push(Timer* t) {
    heap_.push_back(t);
    t->at_ = heap_.size() - 1;
    up(t->at_);
}

// The last entry fills the hole. It may come from another branch and be earlier than its new
// parent: in 1, 10, 2, 11, 12, 3, removing 11 puts 3 under 10, so it must go up. Hence both
// directions are tried.
void Loop::remove(Timer* t) {
    size_t i = t->at_;
    t->at_ = Timer::kNone;
    Timer* last = heap_.back();
    heap_.pop_back();
    if (last == t) return;
    place(i, last);
    up(i);
    down(last->at_);
}

// ---- the loop ----

Loop::Loop(Options o) : name_(std::move(o.Name)), clk_(clock::Or(o.Clock)) { realtime_ = clk_->Realtime(); }

Result<std::unique_ptr<Loop>> Loop::Start(Options o) {
    // Copied out before o is moved into the Loop.
    Spawn spawn = o.StartThread;
    if (!spawn)
        spawn = [](std::string n, std::function<void()> fn) { return Thread::Start(std::move(n), std::move(fn)); };
    std::unique_ptr<Loop> l(new Loop(std::move(o)));
    l->ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (l->ep_ < 0) return Errorf("evloop: {}", SysError("epoll_create1", errno));
    const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    l->waker_ = std::make_shared<Waker>(wfd);
    if (wfd < 0) return Errorf("evloop: {}", SysError("eventfd", errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Marks the eventfd's reports; Watch uses the descriptor number as key, which can't reach this
    // value.
    ev.data.u64 = UINT64_MAX;
    if (::epoll_ctl(l->ep_, EPOLL_CTL_ADD, wfd, &ev) != 0) return Errorf("evloop: {}", SysError("epoll_ctl", errno));
    Loop* raw = l.get();
    auto th = spawn(l->name_, [raw] { raw->run(); });
    if (!th) {
        MutexLock g(&l->mu_);
        l->ended_ = true;
        return Errorf("evloop: {}", th.error());
    }
    l->th_ = std::move(*th);
    return l;
}

Loop::~Loop() {
    Stop();
    Join();
    // What lived on the loop may still hold timers: they go with it.
    for (Timer* t : heap_) t->at_ = Timer::kNone;
    heap_.clear();
    if (wakeID_) clk_->Cancel(wakeID_);
    if (waker_) waker_->Close();
    if (ep_ >= 0) ::close(ep_);
}

bool Loop::Post(std::function<void()> fn) {
    bool first;
    {
        MutexLock l(&mu_);
        if (ended_) return false;
        // Only the post that finds the queue empty has to wake the loop; later ones are taken in
        // the same swap.
        first = posted_.empty();
        posted_.push_back(std::move(fn));
    }
    // The loop's own posts need no wake-up: it looks for work before it
    // waits (a write and a read of the eventfd per post otherwise).
    if (first && !InLoop()) waker_->Wake();
    return true;
}

void Loop::Stop() {
    bool was = stopping_.exchange(true);
    if (!was && waker_) waker_->Wake();
}

void Loop::Join() {
    if (th_.Joinable()) th_.Join();
}

bool Loop::InLoop() const { return running_.load() && pthread_equal(owner_.load(), pthread_self()); }

void Loop::mustOwn([[maybe_unused]] const char* call) const {
#ifndef NDEBUG
    // Neither holds before run() has begun, so even the thread that started the loop must go
    // through Post.
    if (InLoop() || runEnded_.load()) return;
    std::fprintf(stderr, "evloop: %s called off the thread of loop \"%s\"\n", call, name_.c_str());
    std::abort();
#endif
}

Error Loop::Watch(int fd, uint32_t events, Watcher* w) {
    mustOwn("Watch");
    if (fd < 0) return New("evloop: watch of an invalid descriptor");
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(fd);
    // The table changes only after epoll accepts the descriptor, so a refused second watch leaves
    // the first watcher in place.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return Errorf("evloop: {}", SysError("epoll_ctl", errno));
    if (static_cast<size_t>(fd) >= watchers_.size()) watchers_.resize(static_cast<size_t>(fd) + 1, nullptr);
    watchers_[static_cast<size_t>(fd)] = w;
    return Error();
}

void Loop::Unwatch(int fd) {
    mustOwn("Unwatch");
    if (fd < 0 || static_cast<size_t>(fd) >= watchers_.size() || !watchers_[static_cast<size_t>(fd)]) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    watchers_[static_cast<size_t>(fd)] = nullptr;
}

int Loop::timeout() {
    if (heap_.empty()) return -1;
    Duration d = heap_[0]->when_.Sub(clk_->Now());
    if (d.count() <= 0) return 0;
    if (!realtime_) return -1;  // the clock wakes the loop (wakeAt)
    // Rounded up: with 0.3 ms left, rounding down would give 0 and the loop would spin until the
    // timer is due. A wait cut to INT_MAX merely ends early and is worked out again.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void Loop::fireDue() {
    if (heap_.empty()) return;
    const Time now = clk_->Now();
    const uint64_t armedBefore = seq_;
    // Timers armed by these callbacks for a time already reached wait for
    // the next turn, so a timer that keeps re-arming cannot hold the loop.
    std::vector<Timer*> later;
    while (!heap_.empty() && !heap_[0]->when_.After(now)) {
        Timer* t = heap_[0];
        remove(t);
        // If armedBefore is 7, a timer re-armed by a callback gets 8 or more and is set aside;
        // older due timers behind it still fire, hence continue and not break.
        if (t->seq_ > armedBefore) {
            later.push_back(t);
            continue;
        }
        t->fn_();
    }
    for (Timer* t : later)
        if (t->at_ == Timer::kNone) push(t);
}

void Loop::wakeAt() {
    if (wakeID_ && !wakeAt_.After(clk_->Now())) wakeID_ = 0;  // it has rung
    if (heap_.empty()) return;
    const Time t = heap_[0]->when_;
    // An earlier wake-up is kept, costing at most one idle turn: armed for 10 with the first timer
    // now at 30, it stays; with the first timer at 5, it is replaced.
    if (wakeID_ && !t.Before(wakeAt_)) return;
    if (wakeID_) clk_->Cancel(wakeID_);
    wakeAt_ = t;
    wakeID_ = clk_->AtFunc(t, [w = waker_] { w->Wake(); });
}

void Loop::drainPosted() {
    std::vector<std::function<void()>> work;
    {
        MutexLock l(&mu_);
        if (posted_.empty()) return;
        // Swapping lets the callbacks run without mu_, so they can call Post themselves; what they
        // post waits for the next turn.
        work.swap(posted_);
    }
    for (auto& fn : work) fn();
}

void Loop::run() {
    // Set before running_, because InLoop reads owner_ only once running_ is true.
    owner_ = pthread_self();
    running_ = true;
    epoll_event evs[kEvents];
    while (!stopping_.load()) {
        int wait = timeout();
        if (wait != 0) {
            MutexLock l(&mu_);
            // A post arriving after this check finds the queue empty and writes to the eventfd, so
            // epoll_wait still returns.
            if (!posted_.empty()) wait = 0;
        }
        int n = ::epoll_wait(ep_, evs, kEvents, wait);
        for (int i = 0; i < n; i++) {
            uint64_t key = evs[i].data.u64;
            if (key == UINT64_MAX) {
                waker_->Drain();
                continue;
            }
            // A watch dropped earlier in this turn reports nothing more.
            Watcher* w = key < watchers_.size() ? watchers_[key] : nullptr;
            if (w) w->Ready(evs[i].events);
        }
        drainPosted();
        fireDue();
        if (!realtime_) wakeAt();
    }
    // Work posted before the end still runs; later posts are refused.
    for (;;) {
        std::vector<std::function<void()>> work;
        {
            MutexLock l(&mu_);
            if (posted_.empty()) {
                // Set under the same lock that saw the queue empty, so no post can be accepted and
                // then never run.
                ended_ = true;
                break;
            }
            work.swap(posted_);
        }
        for (auto& fn : work) fn();
    }
    running_ = false;
    runEnded_ = true;
}

// ---- Group ----

Result<std::unique_ptr<Group>> Group::Start(std::string name, size_t n, Options o) {
    auto g = std::make_unique<Group>();
    for (size_t i = 0; i < std::max<size_t>(n, 1); i++) {
        Options lo = o;
        lo.Name = name + "-" + std::to_string(i);
        auto l = Loop::Start(std::move(lo));
        if (l)
            g->loops_.push_back(std::move(*l));
        else
            g->failures_.push_back(l.error());
    }
    // At least one start was tried, so with no loops there is an error to return; a returned group
    // has a loop, which Pick's modulo needs.
    if (g->loops_.empty()) return g->failures_.front();
    return g;
}

Group::~Group() { Stop(); }

void Group::Stop() {
    // All loops are told to stop before the first join, so they wind down side by side.
    for (auto& l : loops_) l->Stop();
    for (auto& l : loops_) l->Join();
}

size_t DefaultLoops(size_t max) {
    // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1. With 16
    // cores and max 8 the result is 8.
    size_t hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw, 1, std::max<size_t>(max, 1));
}

}  // namespace orvo::evloop
