/*
 * These tests fix how a Varbind's value converts to signed and unsigned 64-bit numbers, and which
 * types count as exceptions. Each conversion returns a number and a flag, and both are compared.
 */
#include "snmpcodec/varbind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvo::snmpcodec {
namespace {

// Profiles read every numeric answer through these two; a negative integer
// or a counter beyond 2^63 must say that it does not fit.
TEST(Varbind, NumbersWidenOrSayTheyDoNotFit) {
    // u and uok are what Uint64() must return, i and iok what Int64() must return.
    struct Case {
        const char* name;
        Varbind vb;
        uint64_t u;
        bool uok;
        int64_t i;
        bool iok;
    } cases[] = {
        {"Counter32", {"1.3", kCounter32, uint32_t{4000000000u}}, 4000000000u, true, 4000000000, true},
        {"Counter64 top bit",
         {"1.3", kCounter64, uint64_t{1} << 63},
         uint64_t{1} << 63,
         true,
         std::numeric_limits<int64_t>::min(),
         false},
        {"Counter64 below 2^63",
         {"1.3", kCounter64, (uint64_t{1} << 63) - 1},
         (uint64_t{1} << 63) - 1,
         true,
         std::numeric_limits<int64_t>::max(),
         true},
        {"INTEGER -1", {"1.3", kInteger, int64_t{-1}}, ~uint64_t{0}, false, -1, true},
        {"INTEGER 0", {"1.3", kInteger, int64_t{0}}, 0, true, 0, true},
        {"OCTET STRING", {"1.3", kOctetString, std::string("42")}, 0, false, 0, false},
        {"Opaque float", {"1.3", kOpaque, 1.5f}, 0, false, 0, false},
        {"NULL", {"1.3", kNull, std::monostate{}}, 0, false, 0, false},
    };
    // The number matters even when the flag is false: -1 must come back unsigned as all one bits,
    // and 2^63 signed as the lowest int64_t. Text such as "42" is not parsed and gives 0.
    for (const auto& c : cases) {
        EXPECT_EQ(c.vb.Uint64(), (std::pair<uint64_t, bool>{c.u, c.uok})) << c.name;
        EXPECT_EQ(c.vb.Int64(), (std::pair<int64_t, bool>{c.i, c.iok})) << c.name;
    }
}

TEST(Varbind, ExceptionsAreTheThreeContextTags) {
    for (uint8_t t : {0x80, 0x81, 0x82}) EXPECT_TRUE((Varbind{"1.3", t, {}}.Exception())) << int(t);
    // 0x83 lies just past the range. The cast to int makes a failure print a number, not a
    // character.
    for (uint8_t t : {0x00, 0x05, 0x02, 0x83}) EXPECT_FALSE((Varbind{"1.3", t, {}}.Exception())) << int(t);
}

}  // namespace
}  // namespace orvo::snmpcodec
