/*
 * Checks the encoder against exact wire bytes and the parser against hand-written ones, without
 * any socket. The first test feeds its IPv4 bytes back through the parser, while the other two
 * walk tables of accepted and refused input. Wire strings holding zero bytes are built with an
 * explicit length, since conversion from a plain literal would stop at the first zero.
 */
#include "icmp/message.h"

#include <gtest/gtest.h>

namespace orvo::icmp {
namespace {

// Only views the string, which must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Echo, EncodesRequestsWithTheChecksumOnlyForIPv4) {
    Message m;
    m.Type = kTypeEcho;
    m.Body.ID = 0x1234;
    m.Body.Seq = 0x0102;
    m.Body.Data = "orvo";
    auto v4 = EncodeEcho(kProtocolICMP, m);
    ASSERT_TRUE(v4) << v4.error().message();
    // 0800 0000 1234 0102 6f72 766f: the words sum to 0x10117, folded
    // 0x0118, complemented 0xfee7.
    EXPECT_EQ(*v4, std::string("\x08\x00\xfe\xe7\x12\x34\x01\x02orvo", 12));
    EXPECT_EQ(Checksum(bytes(*v4)), 0);  // a correct checksum sums to zero

    // The same message with only its type changed: bytes 2 and 3 now stay zero, since the system
    // fills in the IPv6 checksum.
    m.Type = kTypeV6EchoRequest;
    auto v6 = EncodeEcho(kProtocolIPv6ICMP, m);
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, std::string("\x80\x00\x00\x00\x12\x34\x01\x02orvo", 12));

    auto parsed = Parse(kProtocolICMP, bytes(*v4));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->IsEcho);
    EXPECT_EQ(parsed->Body.ID, 0x1234);
    EXPECT_EQ(parsed->Body.Seq, 0x0102);
    EXPECT_EQ(parsed->Body.Data, "orvo");
    EXPECT_EQ(parsed->Checksum, 0xfee7);
}

TEST(Echo, RefusesWhatIsNoEcho) {
    struct Case {
        int proto;
        uint8_t type;
        // Length of the data to fill in; 70000 is past the limit of 65535 - 20 - 8 = 65507 bytes.
        size_t data;
    } cases[] = {
        {kProtocolICMP, kTypeV6EchoRequest, 4},  // the other version's type
        {kProtocolIPv6ICMP, kTypeEcho, 4},
        {kProtocolICMP, kTypeDestinationUnreachable, 4},
        {17, kTypeEcho, 4},                 // not ICMP at all
        {kProtocolICMP, kTypeEcho, 70000},  // larger than a datagram
    };
    for (const auto& c : cases) {
        Message m;
        m.Type = c.type;
        m.Body.Data.assign(c.data, 'x');
        EXPECT_FALSE(EncodeEcho(c.proto, m)) << c.proto << " type " << int(c.type);
    }
}

TEST(Echo, ParsesRepliesAndSetsOtherMessagesApart) {
    struct Case {
        const char* name;
        int proto;
        std::string wire;
        bool ok;
        // The expected IsEcho, which is false for the six-byte reply although its type is an echo
        // reply.
        bool echo;
        uint8_t type;
        uint16_t seq;
    } cases[] = {
        {"v4 reply", kProtocolICMP, std::string("\x00\x00\xff\xff\x00\x07\xff\xff", 8), true, true, 0, 0xffff},
        {"v6 reply", kProtocolIPv6ICMP, std::string("\x81\x00\x00\x00\x00\x01\x00\x00orvo", 12), true, true, 129, 0},
        {"v4 unreachable", kProtocolICMP, std::string("\x03\x01\x00\x00\x00\x00\x00\x00\x45", 9), true, false, 3, 0},
        {"v6 unreachable", kProtocolIPv6ICMP, std::string("\x01\x03\x00\x00\x00\x00\x00\x00", 8), true, false, 1, 0},
        {"echo without sequence", kProtocolICMP, std::string("\x00\x00\x00\x00\x00\x01", 6), true, false, 0, 0},
        {"header cut short", kProtocolICMP, std::string("\x00\x00\x00", 3), false, false, 0, 0},
        {"empty", kProtocolIPv6ICMP, "", false, false, 0, 0},
        {"not ICMP", 6, std::string("\x00\x00\x00\x00\x00\x01\x00\x01", 8), false, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto m = Parse(c.proto, bytes(c.wire));
        // An assertion rather than an expectation, as the fields read below exist only in a
        // successful result.
        ASSERT_EQ(m.ok(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(m->IsEcho, c.echo) << c.name;
        EXPECT_EQ(m->Type, c.type) << c.name;
        // Parse leaves Body at its defaults for other messages, so only echoes have a sequence
        // number to compare.
        if (c.echo) {
            EXPECT_EQ(m->Body.Seq, c.seq) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvo::icmp
