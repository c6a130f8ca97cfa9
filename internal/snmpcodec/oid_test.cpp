/*
 * These table tests pin the order of OID texts and the strict containment of one OID under
 * another, including inputs that plain text or fixed-width number comparison would get wrong.
 */
#include "snmpcodec/oid.h"

#include <gtest/gtest.h>

namespace orvo::snmpcodec {
namespace {

TEST(OIDOrder, ComparesComponentsAsNumbers) {
    // The twenty-digit components exceed 64 bits, so parsing into a machine integer would fail
    // them. 007 has more digits than 8 yet must sort first.
    struct Case {
        std::string a, b;
        bool less;
    } cases[] = {
        {"1.3.6.1.2.1.2.2.1.9", "1.3.6.1.2.1.2.2.1.10", true},
        {"1.3.6.1.2.1.2.2.1.10", "1.3.6.1.2.1.2.2.1.9", false},
        {"1.3.6.1.2", "1.3.6.1.2.1", true},
        {"1.3.6.1.2.1", "1.3.6.1.2", false},
        {"1.3.6.1", "1.3.6.1", false},
        {".1.3.6.1", "1.3.6.2", true},
        {"1.3.6.1", ".1.3.6.1", false},
        {"1.3.6.4294967296", "1.3.6.4294967297", true},
        {"1.3.6.99999999999999999999", "1.3.6.100000000000000000000", true},
        {"1.3.6.007", "1.3.6.8", true},
        {"", "1", true},
        {"1", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OIDLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(OIDOrder, BelowNeedsADotAfterTheRoot) {
    EXPECT_TRUE(OIDBelow("1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1"));
    EXPECT_FALSE(OIDBelow("1.3.6.1.2.1.1", "1.3.6.1.2.1.1"));
    // The root's text is a prefix here, but the next character is 0, not a dot.
    EXPECT_FALSE(OIDBelow("1.3.6.1.2.1.10.1", "1.3.6.1.2.1.1"));
    EXPECT_FALSE(OIDBelow("1.3.6.1.2.2", "1.3.6.1.2.1"));
}

}  // namespace
}  // namespace orvo::snmpcodec
