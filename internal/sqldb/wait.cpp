#include "sqldb/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/time.h"

namespace orvo::sqldb::driver {

struct SocketWaiter::Wake {
    int fd = -1;
    ~Wake() {
        if (fd >= 0) close(fd);
    }
};

SocketWaiter::SocketWaiter(const Context& ctx) : ctx_(ctx), wake_(std::make_shared<Wake>()) {
    wake_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reg_ = ctx.OnDone([w = wake_] {
        if (w->fd >= 0) (void)!eventfd_write(w->fd, 1);
    });
}

SocketWaiter::~SocketWaiter() { reg_.Stop(); }

SocketWaiter::Result SocketWaiter::Wait(int fd, short events, std::optional<int64_t> monoDeadline) {
    for (;;) {
        if (ctx_.Err()) return {Outcome::Ended, 0};
        int timeoutMs = -1;
        if (monoDeadline) {
            int64_t left = *monoDeadline - MonoNow();
            if (left <= 0) return {Outcome::TimedOut, 0};
            // Rounded up, so that a wait never ends just short of the deadline.
            int64_t ms = (left + 999'999) / 1'000'000;
            timeoutMs = ms > 60'000 ? 60'000 : static_cast<int>(ms);
        }
        pollfd p[2] = {{fd, events, 0}, {wake_->fd, POLLIN, 0}};
        // Without an eventfd the context is checked once a tenth of a second.
        int n = wake_->fd >= 0 ? 2 : 1;
        if (wake_->fd < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
        int r = poll(p, static_cast<nfds_t>(n), timeoutMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {Outcome::Ready, POLLERR};  // the library's next call reports it
        }
        if (n == 2 && p[1].revents) return {Outcome::Ended, 0};
        if (p[0].revents) return {Outcome::Ready, p[0].revents};
    }
}

}  // namespace orvo::sqldb::driver
