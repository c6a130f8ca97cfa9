/*
 * Contexts form a tree of shared states: each holds a strong pointer to its parent, while the
 * parent reaches its children only through weak ones. An end enters through ContextState::cancel,
 * from a cancel function, a timer or the parent's latch, and setting the latch there runs the
 * callbacks that carry it on to the children. The first error stays. A deadline gets a timer only
 * when it is earlier than the inherited one; otherwise the parent's end serves.
 */
#include "base/context.h"

#include "base/mutex.h"
#include "base/timer.h"

namespace orvo {

const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

struct ContextState : std::enable_shared_from_this<ContextState> {
    std::shared_ptr<ContextState> parent;
    Latch done;
    Mutex mu;
    Error err GUARDED_BY(mu);
    std::optional<int64_t> deadline;  // set before the state is shared
    uint64_t parentReg GUARDED_BY(mu) = 0;
    uint64_t timer GUARDED_BY(mu) = 0;

    // The first caller stores err and takes both ids under mu; later callers return. The rest runs
    // unlocked because Set runs the children's callbacks, which take this mu again through
    // currentErr.
    void cancel(const Error& why) EXCLUDES(mu) {
        uint64_t reg, tm;
        {
            MutexLock l(&mu);
            if (err) return;
            err = why;
            reg = parentReg;
            tm = timer;
            parentReg = timer = 0;
        }
        if (tm) CancelTimer(tm);
        // The parent no longer needs to tell us anything.
        if (parent && reg) parent->done.CancelOnSet(reg);
        done.Set();
    }

    Error currentErr() EXCLUDES(mu) {
        MutexLock l(&mu);
        return err;
    }
};

namespace {

std::shared_ptr<ContextState> background() {
    static auto s = std::make_shared<ContextState>();
    return s;
}

std::shared_ptr<ContextState> child(const Context& parentCtx, const std::shared_ptr<ContextState>& p) {
    auto c = std::make_shared<ContextState>();
    c->parent = p;
    c->deadline = parentCtx.Deadline();
    // The root never ends, so there is nothing to register for.
    if (p != background()) {
        std::weak_ptr<ContextState> wc = c;
        ContextState* pp = p.get();  // alive while its own latch fires
        uint64_t reg = p->done.OnSet([wc, pp] {
            if (auto s = wc.lock()) s->cancel(pp->currentErr());
        });
        MutexLock l(&c->mu);
        // The parent may have ended by now, even during OnSet, and cancel then ran with parentReg
        // still 0. The id is kept only while the child is running.
        if (!c->err) c->parentReg = reg;
    }
    return c;
}

CancelFunc canceller(const std::shared_ptr<ContextState>& c) {
    std::weak_ptr<ContextState> wc = c;
    return [wc] {
        if (auto s = wc.lock()) s->cancel(ErrCanceled);
    };
}

}  // namespace

Context Context::Background() { return Context(background()); }

const Latch& Context::Done() const { return s_->done; }

Error Context::Err() const { return s_->currentErr(); }

std::optional<int64_t> Context::Deadline() const { return s_->deadline; }

std::optional<Duration> Context::Remaining() const {
    auto d = Deadline();
    if (!d) return std::nullopt;
    return Duration(*d - MonoNow());
}

Error Context::SleepFor(Duration d) const {
    if (d.count() <= 0) return Err();
    s_->done.WaitUntil(MonoAfter(d));
    return Err();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        // Drops the callback held so far, which would otherwise stay registered with its id lost.
        Stop();
        s_ = std::move(o.s_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

void Context::Registration::Stop() {
    if (s_ && id_) s_->done.CancelOnSet(id_);
    s_.reset();
    id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> cb) const {
    Registration r;
    r.id_ = s_->done.OnSet(std::move(cb));
    if (r.id_) r.s_ = s_;
    return r;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto c = child(parent, parent.s_);
    return {Context(c), canceller(c)};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
    auto c = child(parent, parent.s_);
    std::weak_ptr<ContextState> wc = c;
    return {Context(c), [wc](Error why) {
                if (auto s = wc.lock()) s->cancel(why ? why : ErrCanceled);
            }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, int64_t monoDeadline) {
    auto c = child(parent, parent.s_);
    // With a parent ending in 20ms and an hour asked for, the inherited 20ms stands and no timer
    // is made.
    if (c->deadline && *c->deadline <= monoDeadline) return {Context(c), canceller(c)};
    c->deadline = monoDeadline;
    if (monoDeadline <= MonoNow()) {
        c->cancel(ErrDeadlineExceeded);
    } else {
        std::weak_ptr<ContextState> wc = c;
        uint64_t id = ScheduleTimer(monoDeadline, [wc] {
            if (auto s = wc.lock()) s->cancel(ErrDeadlineExceeded);
        });
        MutexLock l(&c->mu);
        // The timer or the parent may have ended c before the id could be stored; cancel then saw
        // timer 0, so the id is dropped here.
        if (!c->err)
            c->timer = id;
        else
            CancelTimer(id);
    }
    return {Context(c), canceller(c)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
    return WithDeadline(parent, MonoAfter(d));
}

}  // namespace orvo
