/*
 * Checks recording end to end: a simulated agent serves a small made-up device, profileRecord or
 * the built orvo walks it, and the resulting text is compared with what redaction should leave.
 * Most cases call the command in-process through record(); those that need exit status, standard
 * error or a terminal run the executable instead. One test walks a real Net-SNMP agent and then
 * replays that recording through the simulator. The last two tests cover the credential rules and
 * the report of profile test, using the same simulated device.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "fixturegen/fixturegen.h"
#include "profile.h"
#include "run_helper_test.h"
#include "simagent/agent.h"
#include "snmptest/require_test.h"

namespace orvo::cmd {
namespace {

// An agent serving a small recording, on the IPv6 loopback.
struct served {
    // Held so that the agent stays alive for as long as the test keeps this object.
    std::shared_ptr<simagent::Agent> agent;
    std::string host;
    std::string port;
};

// Starts the agent with community s3cret and, when given, v3 users, so one agent can be asked
// either way. The port is read back from the running agent, and host and port are strings because
// they go straight into argument lists.
served serve(const std::string& snmprec, std::vector<simagent::V3User> users = {}) {
    auto rec = simagent::ParseRecording(snmprec);
    EXPECT_TRUE(rec) << rec.error().message();
    simagent::Config cfg;
    cfg.Recording = *rec;
    cfg.Community = "s3cret";
    cfg.V3 = std::move(users);
    auto a = simagent::Start(Context::Background(), cfg);
    EXPECT_TRUE(a) << a.error().message();
    return {*a, (*a)->Addr().IP.String(), std::to_string((*a)->Addr().Port)};
}

// Each row is OID, type and value, with an x after the type for hex. The rows cover the redaction
// cases: contact, a location that is an integer, the community inside a longer string and alone,
// another community that must stay, an Opaque float of 10.0 and bytes that aren't text.
constexpr const char* kDevice =
    "1.3.6.1.2.1.1.1.0|4|box\n"
    "1.3.6.1.2.1.1.4.0|4|noc@example.net\n"
    "1.3.6.1.2.1.1.5.0|4|edge-1\n"
    "1.3.6.1.2.1.1.6.0|2|42\n"
    "1.3.6.1.2.1.2.2.1.10.1|65|1000\n"
    "1.3.6.1.2.1.25.4.2.1.5.7|4|--port 161 --community s3cret --out x.snmprec\n"
    "1.3.6.1.2.1.25.4.2.1.5.8|4|--community public\n"
    "1.3.6.1.4.1.2021.10.1.6.1|68x|9f780441200000\n"
    "1.3.6.1.4.1.9.9.1.0|4|s3cret\n"
    "1.3.6.1.4.1.9.9.2.0|4x|00ff\n";

// Runs the command in-process with its output captured; a failure comes back as the error, without
// any output.
Result<std::string> record(std::vector<std::string> args) {
    std::ostringstream out;
    if (Error e = profileRecord(Context::Background(), args, out)) return e;
    return out.str();
}

TEST(ProfileRecord, RedactedRecordingOfAllDefaultSubtrees) {
    served s = serve(kDevice);
    auto text = record({s.host, "--port", s.port, "--community", "s3cret"});
    ASSERT_TRUE(text) << text.error().message();
    // Four values change: contact, location, and the two that hold s3cret. The location's type
    // goes from 2 to 4. Rows come out in numeric OID order, so enterprise 9 precedes 2021 although
    // the device lists it later.
    EXPECT_EQ(*text,
              "1.3.6.1.2.1.1.1.0|4|box\n"
              "1.3.6.1.2.1.1.4.0|4|REDACTED\n"
              "1.3.6.1.2.1.1.5.0|4|edge-1\n"
              "1.3.6.1.2.1.1.6.0|4|REDACTED\n"
              "1.3.6.1.2.1.2.2.1.10.1|65|1000\n"
              "1.3.6.1.2.1.25.4.2.1.5.7|4|REDACTED\n"
              "1.3.6.1.2.1.25.4.2.1.5.8|4|--community public\n"
              "1.3.6.1.4.1.9.9.1.0|4|REDACTED\n"
              "1.3.6.1.4.1.9.9.2.0|4x|00ff\n"
              "1.3.6.1.4.1.2021.10.1.6.1|68x|9f780441200000\n");
    // What we write, our agent serves back.
    auto back = simagent::ParseRecording(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)->Len(), 10u);
}

TEST(ProfileRecord, OverlapsLimitsAndEmptyTrees) {
    served s = serve(kDevice);
    // The flags stand on both sides of the address to show that the order is free.
    auto once = record({"--subtree", "1.3.6.1.2.1.1", s.host, "--subtree", "1.3.6.1.2.1.1.5", "--port", s.port,
                        "--community", "s3cret"});
    ASSERT_TRUE(once) << once.error().message();
    // The first subtree yields four varbinds and the second yields sysName again: five are
    // received and four lines remain.
    EXPECT_EQ(std::count(once->begin(), once->end(), '\n'), 4);
    auto limited = record({s.host, "--port", s.port, "--community", "s3cret", "--max-records", "3"});
    ASSERT_FALSE(limited);
    // The first default subtree alone holds four varbinds, so the limit of 3 is hit there.
    EXPECT_EQ(limited.error().message(), "walk 1.3.6.1.2.1.1: more than 3 varbinds; narrow the walk with --subtree");
    auto empty = record(
        {s.host, "--port", s.port, "--community", "s3cret", "--subtree", "1.3.6.1.2.1.99,1.3.6.1.2.1.33"});
    ASSERT_FALSE(empty);
    // A single --subtree value with a comma counts as two subtrees, and the message lists them
    // separated by a blank.
    EXPECT_EQ(empty.error().message(), "the device returned nothing under [1.3.6.1.2.1.99 1.3.6.1.2.1.33]");
}

TEST(ProfileRecord, SNMPv3AndOutFile) {
    // Values that hold a pass phrase anywhere go whole.
    served s = serve(std::string(kDevice) +
                         "1.3.6.1.2.1.1.9.1.3.1|4|agent -A authpass1\n"
                         "1.3.6.1.2.1.1.9.1.3.2|4|keyprivpass1x\n"
                         "1.3.6.1.2.1.1.9.1.3.3|4|authpass\n",
                     {{"rec", snmpcodec::AuthProtocol::SHA256, "authpass1", snmpcodec::PrivProtocol::AES, "privpass1"}});
    // From here the built executable runs, since the test looks at its exit status, its standard
    // error and the file it leaves.
    exectest::TempDir dir;
    std::string path = dir / "dev.snmprec";
    exectest::Outcome r = exectest::orvo({"profile", "record", s.host, "--port", s.port, "--v3-user", "rec",
                                          "--v3-auth-proto", "SHA256", "--v3-auth-pass", "authpass1", "--v3-priv-proto",
                                          "AES", "--v3-priv-pass", "privpass1", "--out", path, "--subtree",
                                          "1.3.6.1.2.1.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Seven varbinds are the device's four system rows plus the three added above. The four
    // redacted are contact, location and the two rows that hold a whole pass phrase.
    EXPECT_EQ(r.err, "recorded 7 varbinds to " + path + " (4 redacted)\n");
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("1.3.6.1.2.1.1.5.0|4|edge-1\n"), std::string::npos);
    EXPECT_NE(text->find("1.3.6.1.2.1.1.9.1.3.1|4|REDACTED\n"), std::string::npos);
    EXPECT_NE(text->find("1.3.6.1.2.1.1.9.1.3.2|4|REDACTED\n"), std::string::npos);
    // authpass is one character short of the pass phrase, so it holds no secret and stays.
    EXPECT_NE(text->find("1.3.6.1.2.1.1.9.1.3.3|4|authpass\n"), std::string::npos);
    // Both pass phrases end in pass1, so one search rules out either of them.
    EXPECT_EQ(text->find("pass1"), std::string::npos);

    // On a terminal the count shows on one line while the walk goes, and
    // is cleared before the result line.
    exectest::Outcome tty = exectest::orvoOnTerminal({"profile", "record", s.host, "--port", s.port, "--community",
                                                      "s3cret", "--out", path, "--subtree", "1.3.6.1.2.1.1"});
    EXPECT_EQ(tty.status, 0) << tty.err;
    // The first update comes after the first varbind, hence the singular. The escape sequence
    // clears what an earlier, longer line may have left behind.
    EXPECT_TRUE(tty.err.starts_with("\rrecording [::1]:" + s.port + ": 1 varbind (walking 1.3.6.1.2.1.1)\x1b[K"))
        << tty.err;
    // The redacted count is left open because it differs from the first run: with a community
    // login the v3 pass phrases aren't among the secrets searched for.
    EXPECT_NE(tty.err.find("\r\x1b[Krecorded 7 varbinds to " + path + " ("), std::string::npos) << tty.err;
}

TEST(ProfileRecord, RefusedArguments) {
    // Each case is refused before any device is contacted, so no agent is needed.
    struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{}, "usage: orvo profile record <ip> [flags]"},
        {{"192.0.2.1", "192.0.2.2"}, "usage: orvo profile record <ip> [flags]"},
        {{"192.0.2.1"}, "--community is required for SNMP v2c"},
        {{"192.0.2.1", "--version", "1"}, "--community is required for SNMP v1"},
        {{"192.0.2.1", "--version", "3", "--community", "x"}, "--v3-user is required for SNMPv3"},
        {{"not-an-ip", "--community", "x"}, "bad address \"not-an-ip\": "},
        {{"192.0.2.1", "--community", "x", "--port", "70000"}, "--port 70000 is not a UDP port"},
    };
    for (const auto& c : cases) {
        auto r = record(c.args);
        ASSERT_FALSE(r) << c.want;
        // Compares the beginning alone, because the bad address message goes on with the parser's
        // own reason.
        EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    }
}

TEST(ProfileRecord, NetSNMPAgentWithOpaqueFloats) {
    REQUIRE_NETSNMP();
    snmptest::Config cfg;
    auto d = snmptest::Snmpd::Start(Context::Background(), cfg);
    ASSERT_TRUE(d) << d.error().message();
    // laLoadFloat (UCD-SNMP-MIB) is an Opaque-wrapped float.
    auto text = record({"127.0.0.1", "--port", std::to_string((*d)->Port()), "--community", "public", "--subtree",
                        "1.3.6.1.2.1.1,1.3.6.1.4.1.2021.10"});
    ASSERT_TRUE(text) << text.error().message();
    // Matches up to the length byte; the four bytes after it are the machine's load, which varies.
    EXPECT_NE(text->find("1.3.6.1.4.1.2021.10.1.6.1|68x|9f7804"), std::string::npos) << *text;
    EXPECT_NE(text->find("1.3.6.1.2.1.1.4.0|4|REDACTED\n"), std::string::npos);
    auto back = simagent::ParseRecording(*text);
    ASSERT_TRUE(back) << back.error().message();
    // Our agent serves the recording back as it was recorded.
    simagent::Config sim;
    sim.Recording = *back;
    sim.Community = "public";
    auto a = simagent::Start(Context::Background(), sim);
    ASSERT_TRUE(a) << a.error().message();
    auto again = record({(*a)->Addr().IP.String(), "--port", std::to_string((*a)->Addr().Port), "--community", "public",
                         "--subtree", "1.3.6.1.2.1.1,1.3.6.1.4.1.2021.10"});
    ASSERT_TRUE(again) << again.error().message();
    // The replay must give the same text byte for byte, floats included. Redacted values survive
    // it too, since redacting them again yields the same word.
    EXPECT_EQ(*again, *text);
}

}  // namespace
}  // namespace orvo::cmd

namespace orvo::cmd {
namespace {

// The fields of a case are version, community, user, expected error and resulting version. A
// leading v is accepted and dropped (v1 gives 1), and a user without a version selects 3.
TEST(ProfileTestCmd, CredentialsAndArguments) {
    struct {
        std::string version, community, user, want, got;
    } cases[] = {
        {"", "", "u", "", "3"},
        {"2c", "", "u", "--community is required for SNMP v2c", ""},
        {"2", "x", "", "--version must be v1, v2c or v3", ""},
        {"v1", "x", "", "", "1"},
        {"v3", "x", "", "--v3-user is required for SNMPv3", ""},
        {"", "", "", "--community is required for SNMP v2c", ""},
    };
    for (const auto& c : cases) {
        snmp::Credential cred;
        cred.Community = c.community;
        cred.V3User = c.user;
        Error e = resolveCredential(c.version, cred);
        EXPECT_EQ(e.message(), c.want) << c.version;
        // The resolved version is checked just for the cases that succeed.
        if (!e) {
            EXPECT_EQ(cred.Version, c.got);
        }
    }
    // Run through the executable to see the exit status and the prefix put before the error.
    exectest::Outcome none = exectest::orvo({"profile", "test"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "orvo profile: usage: orvo profile test <ip> [flags]\n");
    exectest::Outcome bad = exectest::orvo({"profile", "test", "host.example", "--community", "x"});
    EXPECT_EQ(bad.err.rfind("orvo profile: bad address \"host.example\": ", 0), 0u) << bad.err;
}

TEST(ProfileTestCmd, ReportAndStatusAgainstASimulatedDevice) {
    served s = serve(kDevice);
    std::ostringstream out;
    Error e = profileTest(Context::Background(),
                          {s.host, "--port", s.port, "--community", "s3cret", "--timeout", "500ms"}, out);
    EXPECT_FALSE(e) << e.message();
    // Checks the first line of the report alone; the name comes from the sysName row of kDevice.
    EXPECT_TRUE(out.str().starts_with("sysName      edge-1\n")) << out.str();
}

}  // namespace
}  // namespace orvo::cmd
