/*
 * Runs the daemon harness and the tool runner against real processes, then checks the output
 * parser and the varbind formatter on fixed text. The daemon tests need net-snmp and ask for it
 * first; the tool-runner test makes do with sh. In these three a 60 s context bounds the work, a
 * guard cancels it on exit, and an ASSERT stands before a result is dereferenced.
 */
#include "snmptest/snmpd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/fs.h"
#include "snmptest/require_test.h"
#include "snmptest/toolout.h"

namespace orvo::snmptest {
namespace {

TEST(Snmpd, StartsAnswersRestartsAndCleansUp) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    CancelOnExit guard(cancel);
    Config cfg;
    cfg.EngineID = "harness-a";
    cfg.Extra = {"sysName harness"};
    // Both are declared outside the block because they are checked after the agent in it has been
    // destroyed.
    std::string dir;
    pid_t pid = 0;
    {
        auto d = Snmpd::Start(ctx, cfg);
        ASSERT_TRUE(d) << d.error().message();
        Snmpd& agent = **d;
        dir = agent.Dir();
        // A missing pid file reads as "0" and leaves pid at 0, which skips the last check: kill
        // with pid 0 would address the test's own process group and succeed.
        pid = static_cast<pid_t>(std::stoi(ReadFile(dir + "/snmpd.pid").value_or("0")));

        auto first = agent.Probe(ctx);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first->ID, EngineIDFor("harness-a"));
        EXPECT_GE(first->Boots, 1u);

        std::vector<std::string> args = kToolPrintOptions;
        // The value comes back as hex because of the print options: the 7 bytes of harness are 68
        // 61 72 6E 65 73 73.
        args.insert(args.end(), {"-v2c", "-c", "public", agent.Addr4(), "1.3.6.1.2.1.1.5.0"});
        auto out = agent.Tool(ctx, "snmpget", args);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(ParseToolOutput(*out),
                  (std::vector<ToolVar>{{"1.3.6.1.2.1.1.5.0", "Hex-STRING: 68 61 72 6E 65 73 73"}}));

        // Boots survive a restart in the persistent folder, and grow.
        ASSERT_FALSE(agent.Restart(ctx));
        auto second = agent.Probe(ctx);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->ID, first->ID);
        EXPECT_EQ(second->Boots, first->Boots + 1);

        cfg.EngineID = "harness-b";
        ASSERT_FALSE(agent.Restart(ctx, cfg));
        auto third = agent.Probe(ctx);
        ASSERT_TRUE(third) << third.error().message();
        EXPECT_EQ(third->ID, EngineIDFor("harness-b"));
        EXPECT_TRUE(agent.Log().find("Error") == std::string::npos) << agent.Log();
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    if (pid > 0) {
        // Signal 0 delivers nothing and just asks whether the process exists, so a nonzero return
        // is the wanted outcome.
        EXPECT_NE(kill(pid, 0), 0) << "snmpd still running";
    }
}

TEST(Snmpd, ProbeEndsWithItsContext) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    CancelOnExit guard(cancel);
    auto d = Snmpd::Start(ctx, Config{});
    ASSERT_TRUE(d) << d.error().message();
    // With the daemon stopped nothing answers, so the probe can end with its context alone.
    ASSERT_FALSE((*d)->Stop(ctx));
    auto [short_, c2] = WithTimeout(ctx, 50ms);
    CancelOnExit g2(c2);
    auto r = (*d)->Probe(short_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
}

TEST(RunTool, IsolatesEachRunAndReportsFailures) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    CancelOnExit guard(cancel);
    // The touch fails unless the persistent folder exists and is writable. ${MIBS-unset} without a
    // colon substitutes when the variable is unset but not when it is empty, so an empty field
    // proves that it was set to nothing.
    const std::string script =
        "touch \"$SNMP_PERSISTENT_DIR/state\" && printf '%s|%s|%s|%s' \"$SNMPCONFPATH\" \"$SNMP_PERSISTENT_DIR\" "
        "\"${MIBS-unset}\" \"${MIBDIRS-unset}\"";
    auto first = RunTool(ctx, "sh", {"-c", script});
    ASSERT_TRUE(first) << first.error().message();
    auto second = RunTool(ctx, "sh", {"-c", script});
    ASSERT_TRUE(second) << second.error().message();
    auto dir = first->substr(0, first->find('|'));
    EXPECT_EQ(*first, dir + "|" + dir + "||");
    EXPECT_NE(dir.find("orvo-snmptool-"), std::string::npos) << dir;
    EXPECT_NE(*second, *first);
    for (const auto& out : {*first, *second}) {
        std::string d = out.substr(0, out.find('|'));
        EXPECT_FALSE(std::filesystem::exists(d)) << d;
    }

    auto failed = RunTool(ctx, "sh", {"-c", "echo to-stdout; echo no-agent-here >&2; exit 3"});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("status 3"), std::string::npos) << failed.error().message();
    EXPECT_NE(failed.error().message().find("no-agent-here"), std::string::npos) << failed.error().message();
}

TEST(ToolOutput, ParsesVariablesAndJoinsHexLines) {
    // The first value wraps: its trailing space is trimmed and the next line joined, giving 34 34
    // 2D 66 63. The last line has no leading dot and is no hex, so it yields nothing.
    std::string out =
        ".1.3.6.1.2.1.1.1.0 = Hex-STRING: 4C 69 6E 75 78 20 76 6D 20 36 2E 31 38 2E 34 34 \n"
        "2D 66 63 \n"
        ".1.3.6.1.2.1.1.3.0 = 608\n"
        ".1.3.6.1.2.1.1.4.0 = \"\"\n"
        ".1.3.6.1.2.1.1.9.1.2.1 = OID: .1.3.6.1.6.3.10.3.1.1\n"
        "No more variables left in this MIB View (It is past the end of the MIB tree)\n";
    std::vector<ToolVar> want = {
        {"1.3.6.1.2.1.1.1.0", "Hex-STRING: 4C 69 6E 75 78 20 76 6D 20 36 2E 31 38 2E 34 34 2D 66 63"},
        {"1.3.6.1.2.1.1.3.0", "608"},
        {"1.3.6.1.2.1.1.4.0", "\"\""},
        {"1.3.6.1.2.1.1.9.1.2.1", "OID: .1.3.6.1.6.3.10.3.1.1"},
    };
    EXPECT_EQ(ParseToolOutput(out), want);
}

TEST(ToolOutput, FormsOurVarbindsAlike) {
    using namespace snmpcodec;
    // The Counter64 case, 1 << 40, needs more than 32 bits, so a narrowed value would show.
    struct Case {
        Varbind vb;
        std::string want;
    } cases[] = {
        {{"1.2", kInteger, int64_t{-3}}, "INTEGER: -3"},
        {{"1.2", kOctetString, std::string("lo")}, "Hex-STRING: 6C 6F"},
        {{"1.2", kOctetString, std::string()}, "\"\""},
        {{"1.2", kObjectIdentifier, std::string("1.3.6.1")}, "OID: .1.3.6.1"},
        {{"1.2", kIpAddress, std::string("127.0.0.1")}, "IpAddress: 127.0.0.1"},
        {{"1.2", kCounter32, uint32_t{7}}, "Counter32: 7"},
        {{"1.2", kGauge32, uint32_t{8}}, "Gauge32: 8"},
        {{"1.2", kTimeTicks, uint32_t{608}}, "608"},
        {{"1.2", kCounter64, uint64_t{1} << 40}, "Counter64: 1099511627776"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToolForm(c.vb).Value, c.want) << int(c.vb.Type);
}

}  // namespace
}  // namespace orvo::snmptest
