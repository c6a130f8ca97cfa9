// The time source every service takes instead of reading the system clock.
// Real() is the wall clock; FakeClock lets tests move time by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"

namespace orvo::clock {

using TimeChan = Chan<Time>;

class Ticker {
public:
    virtual ~Ticker() = default;
    // The tick times. A tick that finds the previous one still unread is
    // dropped, so a slow reader never piles up ticks.
    virtual TimeChan& C() = 0;
    // No further ticks; the queue is not closed.
    virtual void Stop() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Delivers the time once, when d has passed.
    virtual std::shared_ptr<TimeChan> After(Duration d) = 0;
    // Delivers the time once, when the clock reaches t (at once when it
    // has). Unlike After(t - Now()), no time passing between the reading
    // and the arming can move the deadline past t.
    virtual std::shared_ptr<TimeChan> At(Time t) = 0;
    // Delivers the time once per d. A period of zero or less is a fault of
    // the program: the process aborts.
    virtual std::unique_ptr<Ticker> NewTicker(Duration d) = 0;
    virtual Time Now() = 0;
    // No error when d passed; the context's error when it ended first.
    virtual Error Sleep(const Context& ctx, Duration d) = 0;
    // A context that ends with ErrDeadlineExceeded once d has passed on this
    // clock (at once when d is not positive), or earlier with its parent; the
    // cancel function ends it with ErrCanceled and releases its timer.
    virtual std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) = 0;

    // For event loops, which keep timers of their own. A clock whose time
    // passes by itself at the pace of the system's monotonic clock (the
    // wall clock) lets a loop sleep in the kernel until its next timer;
    // with any other (a test's fake clock) the loop asks the clock to wake
    // it with AtFunc.
    virtual bool Realtime() const = 0;
    // Runs cb once the clock reaches t: on the thread that moves it there,
    // or at once on this thread when it already has. cb must be short and
    // must not block. Returns an id for Cancel.
    virtual uint64_t AtFunc(Time t, std::function<void()> cb) = 0;
    // Cancels an AtFunc (or, on a FakeClock, an AfterFunc); false when it
    // already ran or was cancelled.
    virtual bool Cancel(uint64_t id) = 0;
};

// The wall clock, shared by every thread.
std::shared_ptr<Clock> Real();
// c, or the wall clock when c is empty.
inline std::shared_ptr<Clock> Or(const std::shared_ptr<Clock>& c) { return c ? c : Real(); }

// clk->WithTimeout, on the wall clock when clk is empty.
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, const std::shared_ptr<Clock>& clk,
                                                  Duration d) {
    return Or(clk)->WithTimeout(parent, d);
}

// A clock that stands still until Advance moves it. Timers fire in the
// order of their due times, on the thread that advances.
class FakeClock : public Clock, public std::enable_shared_from_this<FakeClock> {
public:
    // Starts at 2026-01-01T00:00:00Z unless given another time.
    static std::shared_ptr<FakeClock> New();
    static std::shared_ptr<FakeClock> New(Time start);

    std::shared_ptr<TimeChan> After(Duration d) override;
    std::shared_ptr<TimeChan> At(Time t) override;
    std::unique_ptr<Ticker> NewTicker(Duration d) override;
    Time Now() override;
    Error Sleep(const Context& ctx, Duration d) override;
    std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) override;
    bool Realtime() const override { return false; }
    uint64_t AtFunc(Time t, std::function<void()> cb) override;
    bool Cancel(uint64_t id) override;

    // Runs cb when the clock reaches now + d (on the advancing thread).
    // Returns an id for Cancel.
    uint64_t AfterFunc(Duration d, std::function<void()> cb);

    // Moves time forward by d, firing every timer that falls due, each at
    // its own due time.
    void Advance(Duration d);
    // Moves to the next due timer (if any) and fires it; returns whether
    // there was one.
    bool AdvanceToNext();

    // Pending timers: After channels not yet delivered, sleepers, tickers
    // and AfterFunc callbacks.
    size_t Waiters();
    // Blocks (in real time, at most `limit`) until at least n timers are
    // pending; returns whether they are.
    bool BlockUntil(size_t n, Duration limit = std::chrono::seconds(30));

    struct Impl;

private:
    explicit FakeClock(Time start);
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvo::clock
