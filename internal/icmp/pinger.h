// The ICMP echo prober: one unprivileged datagram ICMP ("ping") socket per
// IP version, opened by the first probe of that version and shared by every
// caller, with one reader thread per socket that hands each reply to the
// probe waiting for it.
//
//   auto p = icmp::New(clk);
//   auto rtt = p->Ping(ctx, addr, 2s);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "clock/clock.h"

namespace orvo::icmp {

// The system refuses ping sockets to this process (net.ipv4.ping_group_range
// excludes its groups) or lacks the IP version. Sticky: every later probe of
// that version fails with it at once.
extern const Error ErrUnprivileged;  // "icmp: unprivileged echo not supported"
extern const Error ErrEchoTimeout;   // "icmp: echo timeout"
// Every probe after Close.
extern const Error ErrClosed;  // "use of closed network connection"

class Pinger {
public:
    // Both sockets closed until needed; an empty clock means the wall clock.
    explicit Pinger(std::shared_ptr<clock::Clock> clk);
    // Closes both sockets and joins their readers.
    ~Pinger();
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    // Sends one echo request to ip (an IPv4-mapped address goes over IPv4;
    // an IPv6 zone is used for sending only) and waits for its reply. The
    // round-trip time on the clock, or: ErrUnprivileged wrapped as
    // "<it> (udp4): <cause>"; "icmp: send: <cause>"; ErrEchoTimeout when
    // no reply came within timeout; ctx's error when it ended first. A
    // passing failure to open the socket (no descriptors, no memory) fails
    // this probe only. Blocks at most for timeout; safe from any thread.
    Result<Duration> Ping(const Context& ctx, const Addr& ip, Duration timeout);

    // A probe whose reply is awaited, as Send gives it and Forget takes it.
    struct Sent {
        bool v6 = false;
        std::array<uint8_t, 16> addr{};
        uint16_t seq = 0;
        Time at;  // the send time on the clock
    };
    // Ping without the wait, for callers that keep time themselves (event
    // loops): sends one echo request and returns at once. onReply runs once,
    // on the reader thread and under the family's lock, when the reply
    // comes: it must be short, must not block and must not call into this
    // prober. Errors as Ping's; onReply is then dropped.
    Result<Sent> Send(const Addr& ip, std::function<void()> onReply);
    // Stops awaiting a probe's reply: once Forget has returned, its
    // onReply does not run. Any thread; a probe already answered is fine.
    void Forget(const Sent& s);

    // Closes both sockets and returns their close errors joined; every
    // later probe fails with ErrClosed. Waits for the reader threads.
    Error Close();

    struct family;  // one IP version; see family.h

private:
    friend struct PingerTestAccess;
    std::shared_ptr<clock::Clock> clk_;
    std::unique_ptr<family> v4_, v6_;
};

// A prober on clk (the wall clock when empty) with both sockets closed.
std::shared_ptr<Pinger> New(std::shared_ptr<clock::Clock> clk);

}  // namespace orvo::icmp
