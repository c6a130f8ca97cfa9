// The simulated SNMP agent: answers GET, GETNEXT and GETBULK over UDP from a
// Recording, in SNMPv1, SNMPv2c and (with users) SNMPv3, refuses SET, and
// can lose requests, answer late or answer tooBig on purpose.
//
//   auto a = simagent::Start(ctx, {.Recording = fixturegen::Generic({})});
//   if (!a) return a.error();
//   dial (*a)->Addr() with community "kestor"
//
// Agents are cheap: they share one process-wide set of serving threads
// (sockets are watched with epoll), so thousands fit in one process; the
// recording is shared, never copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "clock/clock.h"
#include "simagent/recording.h"
#include "snmpcodec/usm.h"

namespace orvo::simagent {

// Fault injection and the size limit.
struct Behaviour {
    // Greater than 0: every answered request waits this long on the
    // agent's clock (on its serving thread's timers, so slow answers
    // overlap).
    Duration Latency{0};
    // Greater than 0: every DropEvery-th request gets no answer.
    int DropEvery = 0;
    // Greater than 0: a GET or GETNEXT of more varbinds answers tooBig.
    int TooBigAbove = 0;
    // Largest encoded response in bytes; 0 or less: 65000.
    int MaxResponseSize = 0;
};

// An SNMPv3 user; only users with authentication and privacy are served.
struct V3User {
    std::string Name;
    snmpcodec::AuthProtocol AuthProto = snmpcodec::AuthProtocol::SHA;
    std::string AuthPass;
    snmpcodec::PrivProtocol PrivProto = snmpcodec::PrivProtocol::AES;
    std::string PrivPass;
};

struct Config {
    // UDP address and port; default "[::1]:0".
    std::string Addr;
    // Required.
    std::shared_ptr<const simagent::Recording> Recording;
    // The one community of SNMPv1 and SNMPv2c; default "kestor".
    std::string Community;
    // Empty: SNMPv3 is refused.
    std::vector<V3User> V3;
    // Empty: derived from the bound address.
    std::string EngineID;
    simagent::Behaviour Behaviour;
    // Empty: the wall clock.
    std::shared_ptr<clock::Clock> Clock;
};

// What the agent saw, by kind.
struct Stats {
    uint64_t Get = 0, Next = 0, Bulk = 0, Set = 0;
    uint64_t Disc = 0;       // SNMPv3 discovery probes
    uint64_t Dropped = 0;    // lost on purpose (DropEvery)
    uint64_t Invalid = 0;    // refused before any answer
    uint64_t TooBig = 0;     // tooBig answers
    uint64_t NotInTime = 0;  // SNMPv3 requests outside the time window
};

class Agent;

// Starts an agent that runs until Close or until ctx ends (the end of ctx
// closes it on the thread that ends ctx). Does not block beyond binding the
// socket and deriving the SNMPv3 users' keys. Errors: "simagent: no
// recording", "simagent: <cause>" for an address that does not parse or
// bind, and the SNMPv3 user errors; on any error nothing stays open.
Result<std::shared_ptr<Agent>> Start(const Context& ctx, Config cfg);

class Agent {
public:
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Stops the agent: no request is handled after it returns, requests
    // held back for latency end unanswered, and the socket is closed.
    // Blocks until a serving thread inside the agent has left it; never
    // call it from a request's own handling. Only
    // the first call does the work and returns the socket's close error;
    // overlapping calls wait for it, later ones return no error at once.
    // The destructor closes too.
    Error Close();
    // The bound address and port.
    AddrPort Addr() const { return addr_; }
    // The SNMPv3 engine id in force (also without users).
    const std::string& EngineID() const { return engineID_; }
    // A snapshot of the counters (each read atomically, not all at once).
    Stats Statistics() const;
    // Clears the statistics counters (not the drop count, the salt or the
    // counts that SNMPv3 Reports carry).
    void ResetStats();

    struct Core;

private:
    friend Result<std::shared_ptr<Agent>> Start(const Context& ctx, Config cfg);
    Agent() = default;

    std::shared_ptr<Core> core_;
    AddrPort addr_;
    std::string engineID_;
    Context::Registration onDone_;
};

}  // namespace orvo::simagent
