/*
 * Turns echo messages into the bytes a ping socket sends, and received bytes back into messages.
 * EncodeEcho and Parse both refuse protocol numbers other than the two ICMP ones and share one
 * test of which types are echoes. Nothing here keeps state, so the functions can be called in any
 * order and from any thread.
 */
#include "icmp/message.h"

namespace orvo::icmp {

namespace {

bool isEchoType(int protocol, uint8_t t) {
    if (protocol == kProtocolICMP) return t == kTypeEcho || t == kTypeEchoReply;
    return t == kTypeV6EchoRequest || t == kTypeV6EchoReply;
}

bool knownProtocol(int p) { return p == kProtocolICMP || p == kProtocolIPv6ICMP; }

// An echo must fit one datagram: 65535 less the IPv4 header and ours.
constexpr size_t kMaxEchoData = 65535 - 20 - 8;

}  // namespace

// Adds the bytes up as big-endian 16-bit words, folds the carries back in and complements the sum.
// An odd last byte counts as the high half of a word, so a lone 0x45 adds 0x4500.
uint16_t Checksum(std::span<const uint8_t> b) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
    if (i < b.size()) sum += uint32_t(b[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

Result<std::string> EncodeEcho(int protocol, const Message& m) {
    if (!knownProtocol(protocol)) return Errorf("icmp: unknown protocol {}", protocol);
    if (!isEchoType(protocol, m.Type)) return Errorf("icmp: type {} is not an echo", m.Type);
    if (m.Body.Data.size() > kMaxEchoData) return Errorf("icmp: echo data of {} bytes too long", m.Body.Data.size());
    // Starting from zeros matters: bytes 2 and 3 must be zero while the sum is taken.
    std::string out(8 + m.Body.Data.size(), '\0');
    out[0] = static_cast<char>(m.Type);
    out[1] = static_cast<char>(m.Code);
    out[4] = static_cast<char>(m.Body.ID >> 8);
    out[5] = static_cast<char>(m.Body.ID);
    out[6] = static_cast<char>(m.Body.Seq >> 8);
    out[7] = static_cast<char>(m.Body.Seq);
    out.replace(8, m.Body.Data.size(), m.Body.Data);
    if (protocol == kProtocolICMP) {
        uint16_t c = Checksum({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
        out[2] = static_cast<char>(c >> 8);
        out[3] = static_cast<char>(c);
    }
    return out;
}

Result<Message> Parse(int protocol, std::span<const uint8_t> b) {
    if (!knownProtocol(protocol)) return Errorf("icmp: unknown protocol {}", protocol);
    if (b.size() < 4) return New("icmp: message too short");
    Message m;
    m.Type = b[0];
    m.Code = b[1];
    m.Checksum = static_cast<uint16_t>(b[2] << 8 | b[3]);
    auto body = b.subspan(4);
    // Four bytes hold the identifier and sequence number, so a six-byte reply, with two left after
    // the header, goes to Raw instead.
    if (isEchoType(protocol, m.Type) && body.size() >= 4) {
        m.IsEcho = true;
        m.Body.ID = static_cast<uint16_t>(body[0] << 8 | body[1]);
        m.Body.Seq = static_cast<uint16_t>(body[2] << 8 | body[3]);
        m.Body.Data.assign(reinterpret_cast<const char*>(body.data()) + 4, body.size() - 4);
    } else {
        m.Raw.assign(reinterpret_cast<const char*>(body.data()), body.size());
    }
    return m;
}

}  // namespace orvo::icmp
