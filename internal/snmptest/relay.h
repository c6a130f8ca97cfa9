// A UDP relay on loopback in front of an agent that silently drops every
// GET of more than a given number of varbinds, as a path that loses large
// datagrams does.
//
//   auto r = snmptest::DropLargeGets::Start(agentPort, 10);
//   dial 127.0.0.1 at (*r)->Port();
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/netaddr.h"
#include "base/result.h"
#include "base/thread.h"

namespace orvo::snmptest {

// Thread rules: its own thread relays; the accessors read atomics from any
// thread.
class DropLargeGets {
public:
    // Relays to the agent at 127.0.0.1:agentPort from a port of its own.
    static Result<std::unique_ptr<DropLargeGets>> Start(uint16_t agentPort, size_t maxGet);
    ~DropLargeGets();
    DropLargeGets(const DropLargeGets&) = delete;
    DropLargeGets& operator=(const DropLargeGets&) = delete;

    uint16_t Port() const { return port_; }
    int Dropped() const { return dropped_; }
    // The most varbinds of a GET passed on.
    size_t LargestPassed() const { return largest_; }

private:
    DropLargeGets() = default;
    struct back {
        int fd = -1;
        sockaddr_storage client{};
        socklen_t len = 0;
    };
    void run();
    void forward(std::span<const uint8_t> pkt, const sockaddr_storage& from, socklen_t len);

    size_t maxGet_ = 0;
    AddrPort agent_;
    int front_ = -1;
    uint16_t port_ = 0;
    std::map<std::string, back> backs_;  // by client address; the relay's thread only
    std::atomic<bool> stop_{false};
    std::atomic<int> dropped_{0};
    std::atomic<size_t> largest_{0};
    Thread th_;
};

}  // namespace orvo::snmptest
