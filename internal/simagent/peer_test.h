// A raw SNMP peer for the agent's tests: sends messages we build ourselves
// and reads what comes back, so that "no answer" can be shown without
// waiting for a time-out (the agent answers one socket in order).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/netaddr.h"
#include "snmpcodec/message.h"

namespace orvo::simagent::testing {

// Keys of one user, for decoding protected answers.
struct UserKeys : snmpcodec::KeySource {
    snmpcodec::UsmUser user;
    snmpcodec::UsmParams params;
    Result<const snmpcodec::UsmParams*> Keys(std::string_view, std::string_view engineID) override {
        if (auto err = snmpcodec::LocalizeUser(user, engineID, params)) return err;
        return &params;
    }
};

class Peer {
public:
    explicit Peer(const AddrPort& to) {
        sockaddr_storage ss{};
        auto len = ToSockaddr(to, ss);
        EXPECT_TRUE(len) << len.error().message();
        fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len ? *len : 0);
    }
    ~Peer() { ::close(fd_); }

    void SendRaw(std::string_view b) { (void)::send(fd_, b.data(), b.size(), 0); }
    void Send(const snmpcodec::Message& m) {
        auto b = snmpcodec::Encode(m);
        ASSERT_TRUE(b) << b.error().message();
        SendRaw(*b);
    }
    // The next datagram; none after 10 s (a hung agent, not a timing rule).
    std::optional<std::string> RecvRaw() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return std::nullopt;
        std::string b(65536, '\0');
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
    std::optional<snmpcodec::Message> Recv(snmpcodec::KeySource* keys = nullptr) {
        auto b = RecvRaw();
        if (!b) return std::nullopt;
        snmpcodec::Message m;
        if (auto err = snmpcodec::Decode(*b, m, keys)) {
            ADD_FAILURE() << err.message();
            return std::nullopt;
        }
        return m;
    }

private:
    int fd_ = -1;
};

inline snmpcodec::Message Request(snmpcodec::Version v, snmpcodec::PduType t, std::vector<std::string> oids,
                                  int32_t id = 1, std::string community = "kestor") {
    snmpcodec::Message m;
    m.Ver = v;
    m.Community = std::move(community);
    m.PDU.Type = t;
    m.PDU.RequestID = id;
    for (auto& o : oids) m.PDU.Varbinds.push_back(snmpcodec::Varbind{std::move(o), snmpcodec::kNull, {}});
    return m;
}

}  // namespace orvo::simagent::testing
