// A scripted agent on a loopback UDP port: each decoded request goes to a
// handler that answers with a message or drops it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "clock/clock.h"
#include "base/netaddr.h"
#include "selfmon/registry.h"
#include "snmp/varbind.h"
#include "snmpcodec/message.h"

namespace orvo::snmp::testing {

using snmpcodec::Message;
using snmpcodec::PduType;

class FakeAgent {
public:
    // Answers a request, or drops it (nullopt).
    using Handler = std::function<std::optional<Message>(const Message& req)>;

    explicit FakeAgent(Handler h, bool ipv6 = false) : h_(std::move(h)) {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) abort();
        len = sizeof ss;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        addr_ = AddrPort{*Addr::Parse(ipv6 ? "::1" : "127.0.0.1"), port_};
        stop_ = eventfd(0, EFD_CLOEXEC);
        th_ = Thread("fakeagent", [this] { loop(); });
    }

    ~FakeAgent() {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
        th_.Join();
        close(fd_);
        close(stop_);
    }

    AddrPort Addr() const { return addr_; }
    uint16_t Port() const { return port_; }

    // Every request decoded so far, in order.
    std::vector<Message> Requests() const {
        MutexLock l(&mu_);
        return reqs_;
    }
    size_t Count() const {
        MutexLock l(&mu_);
        return reqs_.size();
    }
    // One message per request the handler dropped.
    Chan<int>& Drops() { return drops_; }
    // Set once the first request arrived.
    const Latch& Seen() const { return seen_; }

private:
    void loop() {
        std::vector<uint8_t> buf(65536);
        while (true) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0) continue;
            Message req;
            if (snmpcodec::Decode(std::span<const uint8_t>(buf.data(), size_t(n)), req)) continue;
            {
                MutexLock l(&mu_);
                reqs_.push_back(req);
            }
            seen_.Set();
            auto resp = h_(req);
            if (!resp) {
                drops_.TrySend(1);
                continue;
            }
            auto bytes = snmpcodec::Encode(*resp);
            if (!bytes) continue;
            sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }

    Handler h_;
    int fd_ = -1;
    int stop_ = -1;
    uint16_t port_ = 0;
    AddrPort addr_;
    mutable Mutex mu_;
    std::vector<Message> reqs_ GUARDED_BY(mu_);
    Chan<int> drops_{4096};
    Latch seen_;
    Thread th_;
};

// The plain answer to a request with these varbinds.
inline Message Answer(const Message& req, std::vector<Varbind> vbs, int32_t status = 0, int32_t index = 0) {
    Message m = snmpcodec::ResponseTo(req);
    m.PDU.Varbinds = std::move(vbs);
    m.PDU.ErrorStatus = status;
    m.PDU.ErrorIndex = index;
    return m;
}

// Runs fn on a thread of its own and, each time the agent drops a request,
// moves clk past the waiting attempt's time-out, until fn returns. Answered
// requests never see the clock move.
template <class F>
void Driving(FakeAgent& agent, const std::shared_ptr<clock::FakeClock>& clk, Duration timeout, F fn) {
    Latch done;
    Thread th("op", [&] {
        fn();
        done.Set();
    });
    int drop;
    while (Select({done, agent.Drops().RecvCase(&drop)}) == 1) {
        // The attempt that sent the dropped request waits on the clock.
        clk->BlockUntil(1);
        clk->Advance(timeout);
    }
    th.Join();
}

// The layer's own counters, as the process reports them.
inline double pdus(std::string_view path, std::string_view type) {
    return selfmon::DefaultRegistry().Counter(selfmon::kPDUsTotal, {"path", path, "type", type}).Value();
}
inline double timeouts(std::string_view path) {
    return selfmon::DefaultRegistry().Counter(selfmon::kSNMPTimeoutsTotal, {"path", path}).Value();
}

inline Varbind Int(std::string oid, int64_t v) { return Varbind{std::move(oid), kInteger, v}; }

}  // namespace orvo::snmp::testing
