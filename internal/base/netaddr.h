// IP addresses (IPv4, IPv6, IPv6 with a zone) and address-port pairs, as
// agents are addressed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

struct sockaddr_storage;

namespace orvo {

class Addr {
public:
    // The invalid address.
    Addr() = default;
    static Addr V4(std::array<uint8_t, 4> b);
    static Addr V6(std::array<uint8_t, 16> b, std::string zone = "");

    // A literal IPv4 or IPv6 address; IPv6 may carry a zone ("fe80::1%eth0").
    // No brackets, no port, no surrounding blanks.
    static Result<Addr> Parse(std::string_view s);

    bool IsValid() const { return kind_ != 0; }
    bool Is4() const { return kind_ == 4; }
    bool Is6() const { return kind_ == 6; }
    // An IPv6 address of the form ::ffff:a.b.c.d.
    bool Is4In6() const;
    // The IPv4 form of an IPv4-mapped address (its zone dropped); any
    // other address unchanged.
    Addr Unmap() const;
    const std::string& Zone() const { return zone_; }
    std::array<uint8_t, 16> Bytes16() const { return b_; }

    // Dotted quad for IPv4; RFC 5952 text for IPv6, with "%zone" when it has
    // one; "invalid IP" for the invalid address.
    std::string String() const;

    friend bool operator==(const Addr&, const Addr&) = default;

private:
    int kind_ = 0;                 // 0 invalid, 4, 6
    std::array<uint8_t, 16> b_{};  // IPv4 in the first four bytes
    std::string zone_;
};

// What makes a an address that no single agent answers at, IPv4-mapped
// forms included: a request sent there reaches every host on a link, the
// local host in place of the device, or no host at all ("the unspecified
// address", "the broadcast address", "a multicast address", "a reserved
// address (0.0.0.0/8)" for "this network", "a reserved address
// (240.0.0.0/4)"). Empty for an address that one agent can answer at.
std::string AgentAddressProblem(const Addr& a);

struct AddrPort {
    Addr IP;
    uint16_t Port = 0;

    // "a.b.c.d:port" or "[v6%zone]:port".
    static Result<AddrPort> Parse(std::string_view s);
    bool IsValid() const { return IP.IsValid(); }
    // "a.b.c.d:port", "[v6]:port", "[v6%zone]:port".
    std::string String() const;

    friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The socket address of ap into out, and its length. An IPv6 zone is an
// interface name or number; an unknown one fails ("unknown zone eth9"), as
// does an invalid address.
Result<unsigned> ToSockaddr(const AddrPort& ap, sockaddr_storage& out);
// The address and port of a socket address, an IPv6 scope as its
// interface's name (its number when the interface is gone); the invalid
// address for any other family.
AddrPort FromSockaddr(const sockaddr_storage& ss);

}  // namespace orvo
