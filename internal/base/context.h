// Context: cancellation and deadlines that travel with a call.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   ... if (ctx.Err()) return ctx.Err();
//   Select({ctx.Done(), ch.RecvCase(&v)});
//
// A context is a cheap shared handle. Cancelling a context cancels every
// context derived from it; a child never outlives its parent's cancellation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace orvo {

// The errors of a context that ended: cancelled, or its deadline passed.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

struct ContextState;
class Context;
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends at the monotonic deadline, or earlier with the parent.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, int64_t monoDeadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// Like WithCancel, but the cancel function names the error that Err() then
// reports (ErrCanceled when given none). Clocks use it for deadlines that
// follow their own time.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);

class Context {
public:
    // The root context: never cancelled, no deadline.
    static Context Background();

    // Set once the context ends.
    const Latch& Done() const;
    // No error while running; ErrCanceled or ErrDeadlineExceeded after.
    Error Err() const;
    // The monotonic deadline (see MonoNow), when one applies.
    std::optional<int64_t> Deadline() const;
    // Time left until the deadline, when one applies.
    std::optional<Duration> Remaining() const;

    // Waits until the context ends or d passes; returns Err() (so no error
    // means the full duration passed). Real time: use a Clock's Sleep where
    // tests must control time.
    Error SleepFor(Duration d) const;

    // Runs cb once when the context ends (at once when it already has).
    // The returned registration stops it when destroyed or Stop()ped; a
    // callback already running on another thread is not waited for, so cb
    // reaches what it touches through shared state, never a bare pointer.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& o) noexcept { *this = std::move(o); }
        Registration& operator=(Registration&& o) noexcept;
        ~Registration() { Stop(); }
        void Stop();

    private:
        friend class Context;
        std::shared_ptr<ContextState> s_;
        uint64_t id_ = 0;
    };
    [[nodiscard]] Registration OnDone(std::function<void()> cb) const;

    explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}

private:
    friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
    friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, int64_t monoDeadline);
    friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
    std::shared_ptr<ContextState> s_;
};

// Cancels on destruction: `CancelOnExit guard(cancel);`
class CancelOnExit {
public:
    explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
    ~CancelOnExit() {
        if (f_) f_();
    }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

private:
    CancelFunc f_;
};

}  // namespace orvo
