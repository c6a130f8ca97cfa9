#include "sqldb/wait.h"

#include <poll.h>

#include <cerrno>

#include "base/time.h"

namespace orvo::sqldb::driver {

SocketWaiter::SocketWaiter(const Context& ctx) : ctx_(ctx) {
    if (!wake_.Open()) reg_ = wake_.Watch(ctx);
}

SocketWaiter::Result SocketWaiter::Wait(int fd, short events, std::optional<int64_t> monoDeadline) {
    const int wake = wake_.fd();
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
        // Without the descriptor the context is looked at every 100 ms.
        if (wake < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int r = poll(p, wake >= 0 ? 2 : 1, timeoutMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {Outcome::Ready, POLLERR};  // the library's next call reports it
        }
        if (wake >= 0 && p[1].revents) return {Outcome::Ended, 0};
        if (p[0].revents) return {Outcome::Ready, p[0].revents};
    }
}

}  // namespace orvo::sqldb::driver
