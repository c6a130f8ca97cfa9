/*
 * Checks the generic fixture by building recordings with Generic and reading them back by OID. The
 * first test pins the defaults, the second what follows from port count, speed, name, loopback and
 * serial, and the third reads moving values at chosen times. Expected values are compared as
 * Value, so the C++ type has to match as well as the number: int64_t for integers, uint32_t for
 * gauges, ticks and 32-bit counters.
 */
#include <gtest/gtest.h>

#include "fixturegen/fixturegen.h"

namespace orvo::fixturegen {
namespace {

using simagent::Octets;
using simagent::Record;
using simagent::Value;

// Returns null when the OID is absent. The pointer leads into the recording, which must outlive
// its use.
const Record* find(const Recording& r, std::string_view oid) {
    size_t i = r.exact(oid);
    return i == Recording::npos ? nullptr : &r.Records()[i];
}

// A missing OID is reported and yields an empty Value, so the test carries on. Animated records
// are built with V empty; read those through find and at.
Value val(const Recording& r, std::string_view oid) {
    const Record* rec = find(r, oid);
    EXPECT_TRUE(rec) << oid;
    return rec ? rec->V : Value();
}

// The marker keeps a missing or differently typed value apart from an empty string, which is a
// valid result here, as for the tunnel's MAC address.
std::string text(const Recording& r, std::string_view oid) {
    auto v = val(r, oid);
    auto p = std::get_if<Octets>(&v);
    return p ? p->Bytes : "<not bytes>";
}

TEST(Generic, DefaultsDescribeAnEightPortDevice) {
    auto r = Generic({});
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.1.1.0"), "orvo generic fixture");
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.1.2.0"), Value(std::string("1.3.6.1.4.1.8072.3.2.10")));
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.1.3.0"), Value(uint32_t(8640000)));
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.1.5.0"), "generic");
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.1.7.0"), Value(int64_t(78)));
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.1.0"), Value(int64_t(8)));
    std::vector<std::string> names, opers;
    // Names are read from both interface tables, which must agree row by row.
    for (int i = 1; i <= 8; i++) {
        names.push_back(text(*r, "1.3.6.1.2.1.2.2.1.2." + std::to_string(i)));
        opers.push_back(std::to_string(std::get<int64_t>(val(*r, "1.3.6.1.2.1.2.2.1.8." + std::to_string(i)))));
        EXPECT_EQ(text(*r, "1.3.6.1.2.1.31.1.1.1.1." + std::to_string(i)), names.back());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ge-0/0/0", "ge-0/0/1", "ge-0/0/2", "ge-0/0/3", "ge-0/0/4", "ge-0/0/5",
                                               "gr-0/0/0", "ge-0/0/0.100"}));
    EXPECT_EQ(opers, (std::vector<std::string>{"1", "1", "2", "1", "1", "1", "1", "1"}));
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.2.1.3.7"), Value(int64_t(131)));
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.2.1.5.7"), Value(uint32_t(0)));
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.2.2.1.6.7"), "");
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.2.1.3.8"), Value(int64_t(135)));
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.31.1.1.1.18.8"), "VLAN 100 customer");
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.31.1.1.1.18.1"), "port 1");
    // Row 3 without animation: 1 × 3 × 1000000 octets in, and twice that out.
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.2.1.10.3"), Value(uint32_t(3000000)));
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.2.1.16.3"), Value(uint32_t(6000000)));
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.31.1.1.1.15.1"), Value(uint32_t(1000)));
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.25.2.3.1.3.31"), "/");
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.25.3.2.1.3.196609"), "CPU 1");
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.25.3.3.1.2.196608"), Value(int64_t(12)));
    EXPECT_EQ(val(*r, "1.3.6.1.4.1.2021.4.6.0"), Value(int64_t(6291456)));
    // Without HC and Serial these rows are absent, not present with a zero or empty value.
    EXPECT_FALSE(find(*r, "1.3.6.1.2.1.31.1.1.1.6.1"));
    EXPECT_FALSE(find(*r, "1.3.6.1.2.1.47.1.1.1.1.11.1"));
    for (const auto& rec : r->Records()) EXPECT_FALSE(rec.Dyn) << rec.OID;
}

TEST(Generic, PortCountsLoopbackSpeedAndSerial) {
    auto names = [](const Options& o) {
        std::vector<std::string> out;
        for (const auto& p : portList(o))
            out.push_back(p.name + "/" + std::to_string(p.typ) + "/" + std::to_string(p.oper));
        return out;
    };
    // Three ports stay plain; from four on, the last two become the tunnel and the sub-interface.
    EXPECT_EQ(names({.Ports = 3}), (std::vector<std::string>{"ge-0/0/0/6/1", "ge-0/0/1/6/1", "ge-0/0/2/6/1"}));
    EXPECT_EQ(names({.Ports = 4}),
              (std::vector<std::string>{"ge-0/0/0/6/1", "ge-0/0/1/6/1", "gr-0/0/0/131/1", "ge-0/0/0.100/135/1"}));
    // "%d" becomes the number, "%%" one percent sign, and "%s" is copied, so port 0 reads
    // "eth0%%s". The loopback comes on top of the two ports.
    EXPECT_EQ(names({.Ports = 2, .PortFormat = "eth%d%%%s", .Loopback = "lo"}),
              (std::vector<std::string>{"eth0%%s/6/1", "eth1%%s/6/1", "lo/24/1"}));

    auto r = Generic({.Ports = 4, .Name = "edge", .Speed = 10000000000ull, .Loopback = "lo", .Serial = "SN1"});
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.1.0"), Value(int64_t(5)));
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.2.2.1.2.5"), "lo");
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.2.2.1.6.5"), "");
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.2.1.5.5"), Value(uint32_t(0)));
    // 10^10 bit/s does not fit the 32-bit gauge and is held at its maximum; the Mbit/s column
    // still shows 10000.
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.2.2.1.5.1"), Value(uint32_t(4294967295u)));
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.31.1.1.1.15.1"), Value(uint32_t(10000)));
    EXPECT_EQ(text(*r, "1.3.6.1.2.1.47.1.1.1.1.11.1"), "SN1");
    EXPECT_EQ(val(*r, "1.3.6.1.2.1.47.1.1.1.1.5.1"), Value(int64_t(3)));

    // The MAC: a fixed prefix, two bytes of the name's hash, the ifIndex.
    auto same = Generic({.Ports = 6, .Name = "edge"});
    std::string mac = text(*r, "1.3.6.1.2.1.2.2.1.6.2");
    ASSERT_EQ(mac.size(), 6u);
    // The explicit length is needed because the prefix begins with a zero byte.
    EXPECT_EQ(mac.substr(0, 3), std::string("\x00\x50\x56", 3));
    EXPECT_EQ(mac[5], '\x02');
    // The same name and ifIndex give the same address whatever the port count; another name
    // changes it.
    EXPECT_EQ(text(*same, "1.3.6.1.2.1.2.2.1.6.2"), mac);
    EXPECT_NE(text(*Generic({.Name = "core"}), "1.3.6.1.2.1.2.2.1.6.2"), mac);
}

TEST(Generic, AnimationMovesUptimesAndCounters) {
    auto r = Generic({.HC = true, .Animate = true, .HrUptime = simagent::Dynamic{1, 5, 0, 0s}});
    const Record* in = find(*r, "1.3.6.1.2.1.2.2.1.10.1");
    ASSERT_TRUE(in && in->Dyn);
    EXPECT_EQ(in->at(0s), Value(uint32_t(1000000000)));
    // (7 × 1 + 30) × 1 % 100 + 1 = 38 steps of 125000 octets a second; the outbound side below
    // gets 45.
    EXPECT_EQ(in->Dyn->Rate, 38 * 125000.0);
    EXPECT_EQ(find(*r, "1.3.6.1.2.1.2.2.1.16.1")->Dyn->Rate, 45 * 125000.0);
    // (10^9 + 4750000 × t) wraps at 2^32 as a Counter32, not as Counter64.
    EXPECT_EQ(in->at(1000s), Value(uint32_t((1000000000ull + 4750000000ull) % 4294967296ull)));
    const Record* hc = find(*r, "1.3.6.1.2.1.31.1.1.1.6.1");
    ASSERT_TRUE(hc && hc->Dyn);
    // 10^9 + 4750000 × 1000, which is above 2^32 and kept whole in 64 bits.
    EXPECT_EQ(hc->at(1000s), Value(uint64_t(5750000000ull)));
    EXPECT_EQ(find(*r, "1.3.6.1.2.1.1.3.0")->at(10s), Value(uint32_t(8641000)));
    // The given Dynamic wins over Animate: 5 + 1 × 10 = 15, while sysUpTime.0 above follows the
    // animated default.
    EXPECT_EQ(find(*r, "1.3.6.1.2.1.25.1.1.0")->at(10s), Value(uint32_t(15)));
    auto own = Generic({.SysUpTime = simagent::Dynamic{2, 0, 0, 0s}});
    EXPECT_EQ(find(*own, "1.3.6.1.2.1.1.3.0")->at(10s), Value(uint32_t(20)));
    // Setting SysUpTime alone leaves the other uptime fixed.
    EXPECT_EQ(find(*own, "1.3.6.1.2.1.25.1.1.0")->V, Value(uint32_t(8640000)));
}

}  // namespace
}  // namespace orvo::fixturegen
