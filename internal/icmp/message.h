// ICMP messages as ping sockets carry them: the ICMP header and body,
// without the IP header. Only echo bodies are understood; other messages
// parse with their raw body.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo::icmp {

// IP protocol numbers of ICMP for IPv4 and IPv6.
inline constexpr int kProtocolICMP = 1;
inline constexpr int kProtocolIPv6ICMP = 58;

inline constexpr uint8_t kTypeEchoReply = 0;
inline constexpr uint8_t kTypeDestinationUnreachable = 3;
inline constexpr uint8_t kTypeEcho = 8;
inline constexpr uint8_t kTypeV6DestinationUnreachable = 1;
inline constexpr uint8_t kTypeV6EchoRequest = 128;
inline constexpr uint8_t kTypeV6EchoReply = 129;

struct Echo {
    uint16_t ID = 0;
    uint16_t Seq = 0;
    std::string Data;
};

struct Message {
    uint8_t Type = 0;
    uint8_t Code = 0;
    uint16_t Checksum = 0;  // as read; encoding computes its own
    bool IsEcho = false;    // Body holds an echo (request or reply types)
    Echo Body;
    std::string Raw;  // the body bytes of any other message
};

// The wire form of an echo request or reply of protocol (kProtocolICMP or
// kProtocolIPv6ICMP). The IPv4 checksum is computed; the IPv6 one is left
// zero for the system, which covers the pseudo-header it alone knows.
// Fails for another protocol, a type that is no echo, or a body too large
// for one datagram.
Result<std::string> EncodeEcho(int protocol, const Message& m);

// Parses a message of protocol. Fails for another protocol or fewer than
// the four header bytes; an echo type whose body is shorter than its
// identifier and sequence number parses with IsEcho false.
Result<Message> Parse(int protocol, std::span<const uint8_t> b);

// The Internet checksum (RFC 1071) of b.
uint16_t Checksum(std::span<const uint8_t> b);

}  // namespace orvo::icmp
