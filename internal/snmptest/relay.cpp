/*
 * Relays UDP datagrams between clients and one agent on loopback, dropping and counting GET
 * requests with too many varbinds. Each client address gets a socket of its own towards the agent,
 * so the socket a reply arrives on tells which client it is for. A single thread runs the loop and
 * fills that table of sockets; callers see the port and the atomic counters.
 */
#include "snmptest/relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/oserror.h"
#include "snmpcodec/message.h"

namespace orvo::snmptest {

namespace {

// A UDP socket bound to a free loopback port, or -1.
int bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    AddrPort lo;
    lo.IP = *Addr::Parse("127.0.0.1");
    auto n = ToSockaddr(lo, ss);
    if (!n || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), *n) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Result<std::unique_ptr<DropLargeGets>> DropLargeGets::Start(uint16_t agentPort, size_t maxGet) {
    std::unique_ptr<DropLargeGets> r(new DropLargeGets());
    r->maxGet_ = maxGet;
    r->agent_.IP = *Addr::Parse("127.0.0.1");
    r->agent_.Port = agentPort;
    r->front_ = bound();
    if (r->front_ < 0) return SysError("relay: socket", errno);
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (::getsockname(r->front_, reinterpret_cast<sockaddr*>(&ss), &n) != 0)
        return SysError("relay: getsockname", errno);
    r->port_ = FromSockaddr(ss).Port;
    // Started last, once the socket, limit and agent address that the thread reads are set.
    auto th = Thread::Start("relay", [raw = r.get()] { raw->run(); });
    if (!th) return th.error();
    r->th_ = std::move(*th);
    return r;
}

DropLargeGets::~DropLargeGets() {
    stop_ = true;
    // The join comes before the closing, since run() uses the descriptors until it sees stop_,
    // about 20 ms later at most when idle.
    if (th_.Joinable()) th_.Join();
    if (front_ >= 0) ::close(front_);
    for (auto& [k, b] : backs_)
        if (b.fd >= 0) ::close(b.fd);
}

void DropLargeGets::run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
        std::vector<pollfd> fds{{front_, POLLIN, 0}};
        // order[i - 1] belongs to fds[i], as fds[0] is front_. The pointers survive an insertion
        // by forward(), because std::map does not move its elements; a new client is polled from
        // the next pass on.
        std::vector<back*> order;
        for (auto& [k, b] : backs_) {
            fds.push_back({b.fd, POLLIN, 0});
            order.push_back(&b);
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) forward(std::span<const uint8_t>(buf.data(), size_t(n)), from, len);
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            ssize_t n = ::recv(order[i - 1]->fd, buf.data(), buf.size(), 0);
            // Sent from front_, so the client sees the reply come from the port it dialled.
            if (n > 0)
                (void)::sendto(front_, buf.data(), size_t(n), 0,
                               reinterpret_cast<const sockaddr*>(&order[i - 1]->client), order[i - 1]->len);
        }
    }
}

void DropLargeGets::forward(std::span<const uint8_t> pkt, const sockaddr_storage& from, socklen_t len) {
    snmpcodec::Message m;
    // The limit applies to messages that decode as a GET; others pass at any size. With maxGet_
    // 10, a GET of 11 varbinds is dropped and one of 10 goes on.
    if (!snmpcodec::Decode(pkt, m) && m.PDU.Type == snmpcodec::PduType::GetRequest) {
        if (m.PDU.Varbinds.size() > maxGet_) {
            dropped_++;
            return;
        }
        largest_ = std::max(largest_.load(), m.PDU.Varbinds.size());
    }
    const std::string key(reinterpret_cast<const char*>(&from), len);
    back& b = backs_[key];
    if (b.fd < 0) {
        b.fd = bound();
        if (b.fd < 0) return;
        b.client = from;
        b.len = len;
        sockaddr_storage ss{};
        auto n = ToSockaddr(agent_, ss);
        if (!n || ::connect(b.fd, reinterpret_cast<sockaddr*>(&ss), *n) != 0) return;
    }
    (void)::send(b.fd, pkt.data(), pkt.size(), 0);
}

}  // namespace orvo::snmptest
