#include "base/ctxfd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/mutex.h"
#include "base/oserror.h"

namespace orvo {

// A context's callback may still be running after its registration was
// stopped, and may outlive the ContextFD: it reaches the descriptor only
// through this state, under its lock, and writes only for the latest watch.
struct ContextFD::State {
    Mutex mu;
    int fd GUARDED_BY(mu) = -1;
    uint64_t watch GUARDED_BY(mu) = 0;

    void drain() REQUIRES(mu) {
        uint64_t v;
        while (::read(fd, &v, sizeof v) > 0) {
        }
    }
};

ContextFD& ContextFD::operator=(ContextFD&& o) noexcept {
    if (this != &o) {
        Close();
        s_ = std::move(o.s_);
    }
    return *this;
}

Error ContextFD::Open() {
    Close();
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return SysError("eventfd", errno);
    auto s = std::make_shared<State>();
    {
        MutexLock l(&s->mu);
        s->fd = fd;
    }
    s_ = std::move(s);
    return {};
}

Context::Registration ContextFD::Watch(const Context& ctx) {
    if (!s_) return {};
    uint64_t id;
    {
        MutexLock l(&s_->mu);
        id = ++s_->watch;
        if (s_->fd >= 0) s_->drain();
    }
    std::weak_ptr<State> ws = s_;
    return ctx.OnDone([ws, id] {
        auto s = ws.lock();
        if (!s) return;
        MutexLock l(&s->mu);
        if (s->fd < 0 || s->watch != id) return;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(s->fd, &one, sizeof one);
    });
}

void ContextFD::Clear() {
    if (!s_) return;
    MutexLock l(&s_->mu);
    if (s_->fd >= 0) s_->drain();
}

void ContextFD::Close() {
    if (!s_) return;
    {
        MutexLock l(&s_->mu);
        if (s_->fd >= 0) ::close(s_->fd);
        s_->fd = -1;
    }
    s_.reset();
}

int ContextFD::fd() const {
    if (!s_) return -1;
    MutexLock l(&s_->mu);
    return s_->fd;
}

}  // namespace orvo
