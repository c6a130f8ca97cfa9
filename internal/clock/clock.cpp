/*
 * Supplies time in two ways: realClock hands deadlines to ScheduleTimer and they fire by
 * themselves, while FakeClock keeps its own table of timers and fires them from Advance and
 * AdvanceToNext through fireOne. On the fake side waits, time-outs and tickers become entries of
 * that table, which the clock and its tickers share as one Impl. The fake clock runs its callbacks
 * with Impl::mu released, so they may call back into the clock. Ticks of either kind go through a
 * channel of one slot, sent under a lock that Stop also takes.
 */
#include "clock/clock.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "base/mutex.h"
#include "base/timer.h"

namespace orvo::clock {

namespace {

// A ticker of no period would tick without end (and the wall clock's would
// hold the process's timer thread doing so).
void checkPeriod(Duration d) {
    if (d.count() > 0) return;
    std::fprintf(stderr, "clock: non-positive ticker period %s\n", FormatDuration(d).c_str());
    std::abort();
}

class realTicker : public Ticker {
public:
    // Kept apart from the ticker so that a timer callback still in flight has something valid to
    // lock after the ticker is gone.
    struct State {
        TimeChan ch{1};
        Mutex mu;
        bool stopped GUARDED_BY(mu) = false;
        uint64_t timer GUARDED_BY(mu) = 0;
        int64_t period GUARDED_BY(mu) = 0;
        int64_t next GUARDED_BY(mu) = 0;
    };

    explicit realTicker(Duration d) : s_(std::make_shared<State>()) {
        checkPeriod(d);
        {
            MutexLock l(&s_->mu);
            s_->period = d.count();
            s_->next = MonoAfter(d);
        }
        arm(s_);
    }
    ~realTicker() override { Stop(); }

    TimeChan& C() override { return s_->ch; }

    void Stop() override {
        uint64_t t;
        {
            MutexLock l(&s_->mu);
            s_->stopped = true;
            t = s_->timer;
            // Zeroed so that a second Stop, such as the destructor's after an explicit one, has no
            // timer left to cancel.
            s_->timer = 0;
        }
        if (t) CancelTimer(t);
    }

private:
    // Schedules one tick; the callback arms the next. It holds only a weak reference, so a pending
    // timer does not keep a dropped ticker's state alive. The id is stored under mu, which the
    // callback takes first, so even a timer that fires at once waits until the id is in place.
    static void arm(const std::shared_ptr<State>& s) {
        std::weak_ptr<State> ws = s;
        MutexLock l(&s->mu);
        if (s->stopped) return;
        s->timer = ScheduleTimer(s->next, [ws] {
            auto st = ws.lock();
            if (!st) return;
            {
                MutexLock l2(&st->mu);
                if (st->stopped) return;
                int64_t now = MonoNow();
                // Skip ticks that were missed rather than delivering a burst.
                while (st->next <= now) st->next += st->period;
                // Sent under the lock: once Stop has returned, no tick lands.
                st->ch.TrySend(WallNow());
            }
            // Outside the inner scope because arm takes mu itself. A Stop that comes in between is
            // seen there and ends the chain.
            arm(st);
        });
    }

    std::shared_ptr<State> s_;
};

class realClock : public Clock {
public:
    std::shared_ptr<TimeChan> After(Duration d) override {
        auto ch = std::make_shared<TimeChan>(1);
        if (d.count() <= 0) {
            ch->TrySend(WallNow());
            return ch;
        }
        // The callback shares ownership of the channel, so the send is valid even if the caller
        // has dropped its pointer.
        ScheduleTimer(MonoAfter(d), [ch] { ch->TrySend(WallNow()); });
        return ch;
    }

    std::shared_ptr<TimeChan> At(Time t) override { return After(t.Sub(WallNow())); }

    std::unique_ptr<Ticker> NewTicker(Duration d) override { return std::make_unique<realTicker>(d); }

    Time Now() override { return WallNow(); }

    Error Sleep(const Context& ctx, Duration d) override {
        if (d.count() <= 0) return {};
        // A true result means the context ended before the deadline; running into the deadline is
        // the normal end of a sleep.
        if (ctx.Done().WaitUntil(MonoAfter(d))) return ctx.Err();
        return {};
    }

    std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) override {
        // The qualification matters: a bare WithTimeout would name this member and recurse without
        // end.
        return orvo::WithTimeout(parent, d);
    }

    bool Realtime() const override { return true; }

    // An id of 0 means that cb has already run on this thread; Cancel turns 0 away without asking
    // the timer queue.
    uint64_t AtFunc(Time t, std::function<void()> cb) override {
        Duration d = t.Sub(WallNow());
        if (d.count() <= 0) {
            cb();
            return 0;
        }
        return ScheduleTimer(MonoAfter(d), std::move(cb));
    }

    bool Cancel(uint64_t id) override { return id != 0 && CancelTimer(id); }
};

}  // namespace

std::shared_ptr<Clock> Real() {
    static std::shared_ptr<Clock> c = std::make_shared<realClock>();
    return c;
}

// ---- FakeClock ----

struct FakeClock::Impl {
    // One pending entry. For a periodic one, due moves on with each firing and the id stays the
    // same.
    struct Timer {
        int64_t due;
        int64_t period;  // 0: one-shot
        std::function<void(Time)> fire;
    };

    Mutex mu;  // timers fire outside it
    CondVar changed;
    Time start;                      // set before the clock is shared
    int64_t now GUARDED_BY(mu) = 0;  // elapsed ns
    uint64_t next GUARDED_BY(mu) = 1;
    std::map<uint64_t, Timer> timers GUARDED_BY(mu);
    // The same timers as in the map, sorted by due time and then id, so of two due together the
    // one armed first fires first. Both containers must change under one hold of mu, and a new due
    // needs its old pair removed here.
    std::set<std::pair<int64_t, uint64_t>> order GUARDED_BY(mu);

    // now + d, held at the end of the range as the wall clock's deadlines are.
    int64_t later(Duration d) const REQUIRES(mu) {
        int64_t at;
        // Example: with now at 5, adding INT64_MAX overflows and yields INT64_MAX instead of
        // wrapping to a time in the past.
        if (__builtin_add_overflow(now, d.count(), &at)) return d.count() > 0 ? INT64_MAX : INT64_MIN;
        return at;
    }

    Time at(int64_t elapsed) const { return Time::WithMono(start.UnixNano() + elapsed, elapsed + 1000000000); }

    uint64_t add(int64_t due, int64_t period, std::function<void(Time)> fire) EXCLUDES(mu) {
        uint64_t id;
        {
            MutexLock l(&mu);
            id = addLocked(due, period, std::move(fire));
        }
        // Wakes BlockUntil to count again. addLocked does not signal, so whoever calls it directly
        // must.
        changed.SignalAll();
        return id;
    }
    uint64_t addLocked(int64_t due, int64_t period, std::function<void(Time)> fire) REQUIRES(mu) {
        uint64_t id = next++;
        timers[id] = Timer{due, period, std::move(fire)};
        order.insert({due, id});
        return id;
    }

    // Removes the entry but cannot recall a callback that fireOne has already taken out;
    // fakeTicker guards against that with its own flag. No signal is needed, since BlockUntil
    // waits only for the count to grow.
    bool cancel(uint64_t id) EXCLUDES(mu) {
        MutexLock l(&mu);
        auto it = timers.find(id);
        if (it == timers.end()) return false;
        order.erase({it->second.due, id});
        timers.erase(it);
        return true;
    }

    // Fires the first timer due at or before target; false when none is.
    bool fireOne(int64_t target) EXCLUDES(mu) {
        std::function<void(Time)> fire;
        Time when;
        {
            MutexLock l(&mu);
            if (order.empty() || order.begin()->first > target) return false;
            auto [due, id] = *order.begin();
            order.erase(order.begin());
            auto it = timers.find(id);
            // Time never runs backwards: a timer found due before now fires with the present time.
            if (due > now) now = due;
            when = at(now);
            if (it->second.period > 0) {
                // Copied, not moved, because the entry stays for the next period, and a cancel
                // during the call may erase it.
                fire = it->second.fire;
                // Counted from the due time, not from now, so ticks keep their grid: a 2s ticker
                // started at 0 fires at 2s, 4s and 6s within a single Advance of 6s.
                it->second.due = due + it->second.period;
                order.insert({it->second.due, id});
            } else {
                fire = std::move(it->second.fire);
                // Gone before the callback runs, so Waiters no longer counts it and a Cancel from
                // inside the callback returns false.
                timers.erase(it);
            }
        }
        changed.SignalAll();
        fire(when);
        return true;
    }
};

namespace {

class fakeTicker : public Ticker {
public:
    fakeTicker(std::shared_ptr<FakeClock::Impl> impl, Duration d)
        : impl_(std::move(impl)), s_(std::make_shared<State>()) {
        checkPeriod(d);
        int64_t due;
        {
            MutexLock l(&impl_->mu);
            due = impl_->later(d);
        }
        // Captures the state alone, not the ticker or the Impl: the Impl stores this callback, and
        // a strong reference back would form a cycle.
        id_ = impl_->add(due, d.count(), [s = s_](Time t) {
            // Under the ticker's lock, as on the wall clock: a tick that an
            // Advance had already taken up lands before Stop returns or never.
            MutexLock l(&s->mu);
            if (!s->stopped) s->ch.TrySend(t);
        });
    }
    ~fakeTicker() override { Stop(); }
    TimeChan& C() override { return s_->ch; }
    void Stop() override {
        {
            MutexLock l(&s_->mu);
            // Set before the cancel, since fireOne may already hold a copy of the callback that
            // cancel can't reach.
            s_->stopped = true;
        }
        impl_->cancel(id_);
    }

private:
    struct State {
        TimeChan ch{1};
        Mutex mu;
        bool stopped GUARDED_BY(mu) = false;
    };
    std::shared_ptr<FakeClock::Impl> impl_;
    std::shared_ptr<State> s_;
    uint64_t id_ = 0;
};

}  // namespace

FakeClock::FakeClock(Time start) : impl_(std::make_shared<Impl>()) { impl_->start = start.StripMono(); }

std::shared_ptr<FakeClock> FakeClock::New() { return New(Time::FromUnix(1767225600)); }

std::shared_ptr<FakeClock> FakeClock::New(Time start) { return std::shared_ptr<FakeClock>(new FakeClock(start)); }

Time FakeClock::Now() {
    MutexLock l(&impl_->mu);
    return impl_->at(impl_->now);
}

// A d of zero or less is due now but still waits for the clock to be advanced, where even
// Advance(0) fires it. After and AtFunc, by contrast, deliver at once.
uint64_t FakeClock::AfterFunc(Duration d, std::function<void()> cb) {
    int64_t due;
    {
        MutexLock l(&impl_->mu);
        due = impl_->later(d.count() > 0 ? d : Duration(0));
    }
    return impl_->add(due, 0, [cb = std::move(cb)](Time) { cb(); });
}

bool FakeClock::Cancel(uint64_t id) { return impl_->cancel(id); }

std::shared_ptr<TimeChan> FakeClock::After(Duration d) {
    auto ch = std::make_shared<TimeChan>(1);
    if (d.count() <= 0) {
        ch->TrySend(Now());
        return ch;
    }
    int64_t due;
    {
        MutexLock l(&impl_->mu);
        due = impl_->later(d);
    }
    impl_->add(due, 0, [ch](Time t) { ch->TrySend(t); });
    return ch;
}

std::shared_ptr<TimeChan> FakeClock::At(Time t) {
    auto ch = std::make_shared<TimeChan>(1);
    AtFunc(t, [ch, weak = std::weak_ptr<Impl>(impl_)] {
        auto impl = weak.lock();  // the clock holds this callback: no strong reference back
        if (!impl) return;
        Time when;
        {
            MutexLock l(&impl->mu);
            when = impl->at(impl->now);
        }
        ch->TrySend(when);
    });
    return ch;
}

uint64_t FakeClock::AtFunc(Time t, std::function<void()> cb) {
    int64_t due;
    // The subtraction overflows only when the two times have opposite signs, so the sign of t
    // tells which end of the range to use.
    if (__builtin_sub_overflow(t.UnixNano(), impl_->start.UnixNano(), &due))
        due = t.UnixNano() < 0 ? INT64_MIN : INT64_MAX;
    uint64_t id;
    {
        MutexLock l(&impl_->mu);
        // Decided under the lock that moves the clock: a step under way
        // either has not reached t yet, and will fire cb, or has.
        if (due <= impl_->now) {
            // Released first because cb may use the clock; the callback that At passes in locks mu
            // itself.
            l.Unlock();
            cb();
            return 0;
        }
        id = impl_->addLocked(due, 0, [cb = std::move(cb)](Time) { cb(); });
    }
    impl_->changed.SignalAll();
    return id;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) { return std::make_unique<fakeTicker>(impl_, d); }

Error FakeClock::Sleep(const Context& ctx, Duration d) {
    if (d.count() <= 0) return {};
    // Checked before arming, so a context that has already ended leaves no timer behind.
    if (auto e = ctx.Err()) return e;
    // Shared with the callback, which may already have been taken up by an Advance and run after
    // this call has returned.
    auto done = std::make_shared<Latch>();
    uint64_t id = AfterFunc(d, [done] { done->Set(); });
    if (Select({ctx.Done(), *done}) == 0) {
        impl_->cancel(id);
        return ctx.Err();
    }
    return {};
}

// The target is fixed at the start, and each firing moves now to that timer's due time. Timers
// armed by callbacks join the same step if they fall within it: in Advance(10s), a callback at 5s
// that arms one for 8s sees it fire too.
void FakeClock::Advance(Duration d) {
    int64_t target;
    {
        MutexLock l(&impl_->mu);
        target = impl_->later(d);
    }
    while (impl_->fireOne(target)) {
    }
    {
        MutexLock l(&impl_->mu);
        if (impl_->now < target) impl_->now = target;
    }
    // A timer armed for a time within the step while the step was ending.
    while (impl_->fireOne(target)) {
    }
    impl_->changed.SignalAll();
}

bool FakeClock::AdvanceToNext() {
    int64_t due;
    {
        MutexLock l(&impl_->mu);
        if (impl_->order.empty()) return false;
        due = impl_->order.begin()->first;
    }
    // Fires a single timer, so others with the same due time wait for the next call. Returns false
    // if the timer was cancelled since the look-up and nothing else is due by then.
    return impl_->fireOne(due);
}

size_t FakeClock::Waiters() {
    MutexLock l(&impl_->mu);
    return impl_->timers.size();
}

bool FakeClock::BlockUntil(size_t n, Duration limit) {
    int64_t deadline = MonoAfter(limit);
    MutexLock l(&impl_->mu);
    // Rechecked after each wake, as a signal may also mean that timers fired. At the deadline one
    // last count decides.
    while (impl_->timers.size() < n)
        if (!impl_->changed.WaitUntil(&impl_->mu, deadline)) return impl_->timers.size() >= n;
    return true;
}

std::pair<Context, CancelFunc> FakeClock::WithTimeout(const Context& parent, Duration d) {
    auto made = WithCancelCause(parent);
    std::function<void(Error)> cancelWith = made.second;
    // Over at once, as on the wall clock, not at the next Advance.
    if (d.count() <= 0) {
        cancelWith(ErrDeadlineExceeded);
        // The first cause stands, so calling this later does not replace ErrDeadlineExceeded.
        return {made.first, [cancelWith] { cancelWith(ErrCanceled); }};
    }
    uint64_t id = AfterFunc(d, [cancelWith] { cancelWith(ErrDeadlineExceeded); });
    // Weak, so that a cancel function kept for long does not keep the clock alive.
    // shared_from_this needs a shared owner, which New ensures.
    std::weak_ptr<FakeClock> wf = shared_from_this();
    return {made.first, [cancelWith, wf, id] {
                if (auto f = wf.lock()) f->Cancel(id);
                cancelWith(ErrCanceled);
            }};
}

}  // namespace orvo::clock
