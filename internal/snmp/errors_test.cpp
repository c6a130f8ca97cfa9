/*
 * Pins the exact error texts of the SNMP layer, and checks that callers can still recognise a PDU
 * error or a sentinel after it has been wrapped.
 */
#include "snmp/errors.h"

#include <gtest/gtest.h>

namespace orvo::snmp {
namespace {

// The table covers both sides of the name table's end, 18 and 19, and the largest status a byte
// can hold. Wrapping with a prefix shows that As finds the PDUError beneath it.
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
    // Identity counts, not text: a new error with the same words is no match.
    EXPECT_FALSE(Is(New("snmp: timeout"), ErrTimeout));
}

}  // namespace
}  // namespace orvo::snmp
