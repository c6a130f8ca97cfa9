// One IP version of the prober: its socket, sequence numbers and waiters.
// Private to the part; its tests reach the sequence counter through it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "icmp/pinger.h"

namespace orvo::icmp {

// A reply is matched by its sender (without zone) and sequence number only.
struct key {
    std::array<uint8_t, 16> addr{};
    uint16_t seq = 0;
    auto operator<=>(const key&) const = default;
};

struct Pinger::family {
    explicit family(bool v6) : v6(v6) {}
    ~family();

    const bool v6;
    // Sends happen under mu too, so that Close never closes a socket in the
    // middle of a send.
    Mutex mu;
    int fd GUARDED_BY(mu) = -1;           // the open socket; -1 until the first probe
    int wake GUARDED_BY(mu) = -1;         // eventfd that stops the reader
    Error err GUARDED_BY(mu);             // sticky: a refusal by the system, or Close
    uint16_t nextSeq GUARDED_BY(mu) = 0;  // the last one used
    // Each runs once, under mu, when its reply comes.
    std::map<key, std::function<void()>> waiters GUARDED_BY(mu);
    // Started by open under mu (an open whose reader cannot start fails,
    // and a later probe tries again); joined by close, after which err
    // bars another.
    Thread reader;

    const char* network() const { return v6 ? "udp6" : "udp4"; }
    int protocol() const;
    // The open socket or the failure to open it.
    Result<int> open() REQUIRES(mu);
    // The reader thread's loop.
    void read(int sock, int stop);
    // Closes the socket after stopping its reader; the close error.
    Error close() EXCLUDES(mu);
};

}  // namespace orvo::icmp
