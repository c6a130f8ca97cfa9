/*
 * Checks parsing, printing and socket address conversion, mostly with tables of input and expected
 * text. An empty expected text marks a row that must fail, and the loop moves on once that is
 * checked. In the first two tables the failure is in parsing; in the socket table the text must
 * parse and the conversion must fail. The zone rows rely on the loopback interface being named lo
 * with index 1.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvo {
namespace {

// The output is the canonical text, not an echo of the input: 2001:0:0:1:0:0:0:1 has zero runs of
// two and three groups, and the later, longer one becomes "::".
TEST(Addr, ParsesAndPrints) {
    struct Case {
        std::string in;
        std::string out;  // empty: invalid
        bool mapped = false;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"::1", "::1"},
        {"::", "::"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"1::", "1::"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
        {"::FFFF:C000:0207", "::ffff:192.0.2.7", true},
        {"", ""},
        {"192.0.2.256", ""},
        {"192.0.2.1:161", ""},
        {"[::1]", ""},
        {"fe80::1%", ""},
        {"host.example", ""},
        {" 192.0.2.1", ""},
    };
    for (const auto& c : cases) {
        auto a = Addr::Parse(c.in);
        if (c.out.empty()) {
            EXPECT_FALSE(a) << c.in;
            continue;
        }
        ASSERT_TRUE(a) << c.in << ": " << a.error().message();
        EXPECT_EQ(a->String(), c.out);
        EXPECT_EQ(a->Is4In6(), c.mapped) << c.in;
    }
}

TEST(Addr, UnmapTakesTheIPv4FormOfMappedAddressesOnly) {
    EXPECT_EQ(Addr::Parse("::ffff:192.0.2.7")->Unmap(), *Addr::Parse("192.0.2.7"));
    EXPECT_TRUE(Addr::Parse("::ffff:192.0.2.7")->Unmap().Is4());
    EXPECT_EQ(Addr::Parse("2001:db8::1")->Unmap(), *Addr::Parse("2001:db8::1"));
    // Without the ffff group this is not a mapped address, so it stays IPv6 and its last four
    // bytes print as hex: 192.0 is c000 and 2.7 is 207.
    EXPECT_EQ(Addr::Parse("::192.0.2.7")->Unmap().String(), "::c000:207");
    EXPECT_FALSE(Addr().IsValid());
}

// The refused rows cover an IPv6 address without brackets, a missing or empty port, a port one
// past 65535, and brackets around IPv4.
TEST(AddrPort, TextForms) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"192.0.2.1:161", "192.0.2.1:161"},
        {"[2001:db8::1]:1161", "[2001:db8::1]:1161"},
        {"[fe80::1%lo]:0", "[fe80::1%lo]:0"},
        {"[::ffff:127.0.0.1]:161", "[::ffff:127.0.0.1]:161"},
        {"2001:db8::1:161", ""},
        {"192.0.2.1", ""},
        {"192.0.2.1:65536", ""},
        {"192.0.2.1:", ""},
        {"[192.0.2.1]:161", ""},
    };
    for (const auto& c : cases) {
        auto a = AddrPort::Parse(c.in);
        if (c.out.empty()) {
            EXPECT_FALSE(a) << c.in;
            continue;
        }
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->String(), c.out);
    }
}

TEST(Sockaddr, RoundTripsWithZonesByNameOrNumber) {
    struct Case {
        std::string in;
        std::string out;  // empty: fails
    } cases[] = {
        {"192.0.2.1:162", "192.0.2.1:162"},
        {"[2001:db8::1]:0", "[2001:db8::1]:0"},
        {"[::ffff:192.0.2.1]:161", "[::ffff:192.0.2.1]:161"},
        {"[fe80::1%lo]:161", "[fe80::1%lo]:161"},
        {"[fe80::1%1]:161", "[fe80::1%lo]:161"},  // loopback is interface 1
        {"[fe80::1%no-such-if]:161", ""},
    };
    for (const auto& c : cases) {
        auto ap = AddrPort::Parse(c.in);
        // Holds for the unknown interface too, since parsing does not look zones up.
        ASSERT_TRUE(ap) << c.in;
        // Needs no initial value: ToSockaddr clears it before filling it.
        sockaddr_storage ss;
        auto len = ToSockaddr(*ap, ss);
        if (c.out.empty()) {
            EXPECT_FALSE(len) << c.in;
            continue;
        }
        ASSERT_TRUE(len) << c.in << ": " << len.error().message();
        EXPECT_EQ(*len, ap->IP.Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << c.in;
        EXPECT_EQ(FromSockaddr(ss).String(), c.out) << c.in;
    }
    sockaddr_storage ss;
    EXPECT_FALSE(ToSockaddr(AddrPort{}, ss));
    ss = sockaddr_storage{};
    // A family that is neither IPv4 nor IPv6 leaves the default, invalid address.
    ss.ss_family = AF_UNIX;
    EXPECT_FALSE(FromSockaddr(ss).IsValid());
}

}  // namespace
}  // namespace orvo
