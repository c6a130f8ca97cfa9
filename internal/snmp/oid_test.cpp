/*
 * Pins down the OID comparisons that a table walk depends on, then the error values the session
 * layer hands to its callers. The OID tests call OIDLess and OIDBelow directly, and the error
 * tests build errors by hand, so no agent or socket is involved.
 */
#include "snmp/oid.h"

#include <gtest/gtest.h>

#include "snmp/errors.h"

namespace orvo::snmp {
namespace {

// Text order would put "10" before "9", and the 20-digit components exceed 64 bits, so the
// comparison can rest neither on plain text nor on a 64-bit number. "007" sorts below "8" although
// it is longer.
TEST(OIDOrder, ComparesComponentsAsNumbers) {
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

// "1.3.6.1.2.1.1" is a textual prefix of "1.3.6.1.2.1.10.1" without being its ancestor. The root
// is not below itself either.
TEST(OIDOrder, BelowNeedsADotAfterTheRoot) {
    EXPECT_TRUE(OIDBelow("1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1"));
    EXPECT_FALSE(OIDBelow("1.3.6.1.2.1.1", "1.3.6.1.2.1.1"));
    EXPECT_FALSE(OIDBelow("1.3.6.1.2.1.10.1", "1.3.6.1.2.1.1"));
    EXPECT_FALSE(OIDBelow("1.3.6.1.2.2", "1.3.6.1.2.1"));
}

TEST(PDUErrorText, NamesTheStatusAndKeepsTheIndex) {
    struct Case {
        uint8_t status;
        int index;
        std::string text;
    } cases[] = {
        {5, 2, "snmp: GenErr (index 2)"},
        {2, 1, "snmp: NoSuchName (index 1)"},
        {0, 0, "snmp: NoError (index 0)"},
        {16, 3, "snmp: AuthorizationError (index 3)"},
        {18, 0, "snmp: InconsistentName (index 0)"},
        {19, 1, "snmp: SNMPError(19) (index 1)"},
        {255, 7, "snmp: SNMPError(255) (index 7)"},
    };
    for (const auto& c : cases) {
        // Wrapped once, so that As has to find the PDUError inside another error.
        Error e = Errorf("discovery: {}", NewPDUError(c.status, c.index));
        EXPECT_EQ(e.message(), "discovery: " + c.text);
        auto* p = As<PDUError>(e);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Status, c.status);
        EXPECT_EQ(p->Index, c.index);
    }
}

TEST(Sentinels, KeepTheirTextsAndIdentity) {
    EXPECT_EQ(ErrTimeout.message(), "snmp: timeout");
    EXPECT_EQ(ErrResponseTooBig.message(), "snmp: response too big");
    EXPECT_EQ(ErrWalkOnPollPath.message(), "snmp: table walks are not allowed on the poll path");
    Error wrapped = Errorf("{}: {}", ErrTimeout, New("request timeout"));
    EXPECT_TRUE(Is(wrapped, ErrTimeout));
    // The same text in a different error is no match: identity decides.
    EXPECT_FALSE(Is(New("snmp: timeout"), ErrTimeout));
}

}  // namespace
}  // namespace orvo::snmp
