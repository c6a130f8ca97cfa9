// Waiting on a client library's socket while watching a context: what lets
// a connect stop as soon as its context ends.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/ctxfd.h"

namespace orvo::sqldb::driver {

class SocketWaiter {
public:
    explicit SocketWaiter(const Context& ctx);

    enum class Outcome { Ready, Ended, TimedOut };
    struct Result {
        Outcome outcome = Outcome::TimedOut;
        short revents = 0;  // poll's events of fd when Ready
    };
    // Waits until fd is ready for events (POLLIN, POLLOUT), the context
    // ends or the monotonic deadline passes (none: no deadline).
    Result Wait(int fd, short events, std::optional<int64_t> monoDeadline);

private:
    Context ctx_;
    ContextFD wake_;  // readable once ctx_ ends; -1 when it could not be made
    Context::Registration reg_;
};

}  // namespace orvo::sqldb::driver
