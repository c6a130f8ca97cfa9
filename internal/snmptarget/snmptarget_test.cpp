/*
 * These tests check the mapping from a stored credential to an SNMP target, first field by field
 * and then by passing the result to snmp::Dial. The last test ties the two together: values left
 * at zero must become Dial's defaults, and a version that For passes on unchecked must be refused
 * there.
 */
#include "snmptarget/snmptarget.h"

#include <gtest/gtest.h>

namespace orvo::snmptarget {
namespace {

TEST(For, BuildsTheDialableTargetOfADevice) {
    store::SNMPCredential cred;
    cred.ID = 4;
    cred.Name = "core";
    cred.Version = "v3";
    // Copied even though version 3 has no use for a community: For does not pick fields by
    // version.
    cred.Community = "unused";
    cred.V3User = "ops";
    cred.V3AuthProto = "sha256";
    cred.V3AuthPass = "auth-phrase";
    cred.V3PrivProto = "aes";
    cred.V3PrivPass = "priv-phrase";
    cred.V3Context = "vrf-a";
    auto clk = clock::FakeClock::New();
    auto t = For(*Addr::Parse("2001:db8::7"), 0, cred, clk);
    // Port 0 was passed, so 161 must appear.
    EXPECT_EQ(t.Addr.String(), "[2001:db8::7]:161");
    EXPECT_EQ(t.Cred.Version, "3");
    EXPECT_EQ(t.Cred.Community, "unused");
    EXPECT_EQ(t.Cred.V3User, "ops");
    EXPECT_EQ(t.Cred.V3AuthProto, "sha256");
    EXPECT_EQ(t.Cred.V3AuthPass, "auth-phrase");
    EXPECT_EQ(t.Cred.V3PrivProto, "aes");
    EXPECT_EQ(t.Cred.V3PrivPass, "priv-phrase");
    EXPECT_EQ(t.Cred.V3Context, "vrf-a");
    EXPECT_EQ(t.Clock, clk);
    // Zero here means unset, which leaves the choice to Dial.
    EXPECT_EQ(t.Timeout, Duration::zero());
    EXPECT_EQ(t.Retries, 0);
    EXPECT_EQ(t.MaxVarbinds, 0);
}

TEST(For, DropsOneLeadingLowerCaseV) {
    struct Case {
        std::string stored, want;
    } cases[] = {{"v1", "1"}, {"v2c", "2c"}, {"2c", "2c"}, {"vv3", "v3"}, {"V2c", "V2c"}, {"", ""}};
    for (const auto& c : cases) {
        store::SNMPCredential cred;
        cred.Version = c.stored;
        EXPECT_EQ(For(*Addr::Parse("192.0.2.1"), 1161, cred, nullptr).Cred.Version, c.want) << c.stored;
    }
}

TEST(For, TargetDialsWithTheDefaults) {
    store::SNMPCredential cred;
    cred.Version = "v2c";
    cred.Community = "public";
    auto t = For(*Addr::Parse("127.0.0.1"), 1161, cred, nullptr);
    EXPECT_EQ(t.Addr.String(), "127.0.0.1:1161");
    // No agent is started in this test, so Dial has to succeed without an answer.
    auto s = snmp::Dial(Context::Background(), "discovery", t);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Timeout(), snmp::kDefaultTimeout);
    EXPECT_EQ((*s)->Retries(), snmp::kDefaultRetries);
    EXPECT_EQ((*s)->MaxVarbinds(), snmp::kDefaultMaxVarbinds);

    // Losing its "v" leaves "2", which is not "2c", so the error quotes the shortened text.
    cred.Version = "v2";
    auto bad = snmp::Dial(Context::Background(), "discovery", For(*Addr::Parse("127.0.0.1"), 0, cred, nullptr));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), R"(snmp: unsupported version "2")");
}

}  // namespace
}  // namespace orvo::snmptarget
