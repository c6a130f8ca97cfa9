/*
 * Tests the whole run against simulated agents and a real snmpd, and the report text against a
 * hand-made outcome. For the simulated cases, a fixture is generated from a built-in profile,
 * served by a local agent and handed to Run through the options that match this agent. The
 * profiles are loaded once and shared by the tests.
 */
#include "profiletest/profiletest.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "fixturegen/fixturegen.h"
#include "simagent/agent.h"
#include "snmptest/require_test.h"

namespace orvo::profiletest {
namespace {

std::shared_ptr<const profile::Set> builtins() {
    static auto set = *profile::Load("");
    return set;
}

// Holds the simulated agent, so a test keeps this object in scope until Run has returned.
struct agent {
    std::shared_ptr<simagent::Agent> a;
    RunOptions opts() const {
        RunOptions o;
        o.Addr = a->Addr();
        o.Cred.Version = "2c";
        o.Cred.Community = "kestor";
        o.Profiles = builtins();
        o.Timeout = std::chrono::milliseconds(500);
        // Zero would count as not set and leave the retries of the target in place; -1 gets
        // through to the dialer.
        o.Retries = -1;
        return o;
    }
};

agent serve(std::shared_ptr<const simagent::Recording> rec) {
    simagent::Config cfg;
    cfg.Recording = std::move(rec);
    auto a = simagent::Start(Context::Background(), cfg);
    EXPECT_TRUE(a) << a.error().message();
    return {*a};
}

std::shared_ptr<const simagent::Recording> fixtureFor(const std::string& name) {
    auto res = builtins()->Lookup(name);
    auto rec = fixturegen::FromProfile(*res, *fixturegen::SpecFor(name));
    EXPECT_TRUE(rec) << rec.error().message();
    return *rec;
}

// Counts entries with the prefix that Env::New gives its directories. An unset or empty TMPDIR
// falls back to /tmp, and a folder that cannot be opened counts as 0.
int tempDirs() {
    int n = 0;
    const char* t = std::getenv("TMPDIR");
    DIR* d = opendir(t && *t ? t : "/tmp");
    if (!d) return 0;
    while (dirent* e = readdir(d)) n += std::string(e->d_name).starts_with("orvo-profiletest-") ? 1 : 0;
    closedir(d);
    return n;
}

TEST(ProfileTest, GenericDeviceDiscoveredPolledAndReported) {
    agent ag = serve(fixtureFor("generic"));
    std::ostringstream out;
    RunOptions o = ag.opts();
    o.Out = &out;
    auto r = profiletest::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Profile, "generic");
    EXPECT_EQ(r->SysName, "generic");
    ASSERT_TRUE(r->Poll);
    EXPECT_EQ(r->Poll->Mismatches, 0);
    // Nothing on the poll path may walk: GETNEXT and GETBULK both add to this number.
    EXPECT_EQ(r->Poll->WalkPDUs, 0);
    ASSERT_FALSE(r->Poll->Groups.empty());
    EXPECT_GT(r->Poll->TotalPDUs, 0);
    for (const auto& s : r->Poll->Samples) EXPECT_FALSE(s.Name.starts_with("orvo_")) << s.Name;
    std::string text = out.str();
    EXPECT_TRUE(text.starts_with("sysName      generic\nsysObjectID  1.3.6.1.4.1.8072.3.2.255\n")) << text;
    EXPECT_NE(text.find("\nmetrics:\n  METRIC "), std::string::npos) << text;
    EXPECT_NE(text.find("\nPDUs per cycle:\n  1m0s  "), std::string::npos) << text;
    EXPECT_NE(text.find("  total "), std::string::npos);
    // The 32-bit copies of the 64-bit octet counters have no samples here.
    for (const auto& m : r->Poll->Metrics) EXPECT_NE(m.Name, "ifInOctets");
    for (const auto& m : r->Poll->Metrics)
        if (m.Name == "ifHCInOctets") {
            EXPECT_EQ(m.Kind, "iface");
            EXPECT_EQ(m.ExampleLabel, "ge-0/0/0");
        }
}

TEST(ProfileTest, EveryExpectedGroupCyclesOnAProfileWithSeveralIntervals) {
    auto set = builtins();
    for (const std::string name : {"linux-netsnmp", "apc-ups", "cisco-ios"}) {
        agent ag = serve(fixtureFor(name));
        auto r = profiletest::Run(Context::Background(), ag.opts());
        // Success alone does not prove that each group finished, since the wait also ends early on
        // a failed cycle. The check for empty Err below rules that case out.
        ASSERT_TRUE(r) << name << ": " << r.error().message();
        EXPECT_EQ(r->Profile, name);
        EXPECT_EQ(r->Poll->Mismatches, 0) << name << "\n" << r->MismatchSummary();
        // Strictly rising intervals show both that the groups are sorted and that no interval has
        // two rows.
        for (size_t i = 1; i < r->Poll->Groups.size(); ++i)
            EXPECT_LT(r->Poll->Groups[i - 1].Interval, r->Poll->Groups[i].Interval) << name;
        for (const auto& g : r->Poll->Groups) EXPECT_EQ(g.Err, "") << name;
    }
}

TEST(ProfileTest, TypeMismatchesAreCountedAndNamed) {
    auto base = fixtureFor("generic");
    // A copy, because the recording of the fixture is const and its records are changed here.
    std::vector<simagent::Record> recs = base->Records();
    // ifHCOutOctets answered as Counter32: discovery reads only ifHCInOctets
    // to learn that the 64-bit counters are there, so the poll meets it.
    for (auto& r : recs)
        if (r.OID.starts_with("1.3.6.1.2.1.31.1.1.1.10.")) {
            r.Type = simagent::kTagCounter32;
            r.V = uint32_t(7);
            r.Dyn.reset();
        }
    agent ag = serve(simagent::NewRecording(std::move(recs)));
    std::ostringstream out;
    RunOptions o = ag.opts();
    o.Out = &out;
    auto r = profiletest::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Interfaces.empty());
    EXPECT_GT(r->Poll->Mismatches, 0);
    // Without this flag the test would also pass if the metric were missing from the list and the
    // checks in the loop did not run.
    bool named = false;
    for (const auto& m : r->Poll->Metrics)
        if (m.Name == "ifHCOutOctets") {
            named = true;
            EXPECT_GT(m.Mismatches, 0);
            EXPECT_EQ(m.MismatchSNMPType, "Counter32");
        }
    EXPECT_TRUE(named);
    EXPECT_NE(out.str().find("TYPE MISMATCH x"), std::string::npos) << out.str();
}

// Discovery fails before anything is printed, so the output must stay empty, and the early return
// from Run must still remove the temporary directory.
TEST(ProfileTest, ASilentDeviceFailsInDiscoveryAndLeavesNothingBehind) {
    agent ag = serve(fixtureFor("generic"));
    RunOptions o = ag.opts();
    o.Cred.Community = "wrong";  // the agent drops requests it cannot authorise
    o.Timeout = std::chrono::milliseconds(100);
    int before = tempDirs();
    std::ostringstream out;
    o.Out = &out;
    auto r = profiletest::Run(Context::Background(), o);
    EXPECT_FALSE(r);
    EXPECT_EQ(out.str(), "");
    // Compared with the count from before and not with zero, as other runs may have directories
    // there.
    EXPECT_EQ(tempDirs(), before);
}

// Timeout and Retries stay at zero here, so the values of the SNMP target apply and not the short
// ones used with the simulated agents.
TEST(ProfileTest, NetSNMPAgent) {
    REQUIRE_NETSNMP();
    auto d = snmptest::Snmpd::Start(Context::Background(), {});
    ASSERT_TRUE(d) << d.error().message();
    RunOptions o;
    o.Addr = *AddrPort::Parse((*d)->Addr4());
    o.Cred.Version = "2c";
    o.Cred.Community = "public";
    o.Profiles = builtins();
    std::ostringstream out;
    o.Out = &out;
    auto r = profiletest::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().message();
    // The device is stored with the profile "generic", so this name shows that discovery chose
    // another one and that Run read the row again.
    EXPECT_EQ(r->Profile, "linux-netsnmp") << out.str();
    EXPECT_EQ(r->Poll->WalkPDUs, 0);
    EXPECT_FALSE(r->Poll->Samples.empty());
}

// Fixes the report layout without a device. Each entry is there for one feature: eth0 is
// unreliable and gives the line with its speed, eth1 is excluded and only counted, and of the two
// tables only the partial one is listed.
TEST(ReportText, MetricsTableAndGroups) {
    Outcome r;
    r.SysName = "sw1";
    r.Profile = "p";
    r.Interfaces = {{"eth0", 1, false, true, false, 1000000000, false}, {"eth1", 2, true, false, true, 0, false}};
    r.Report.Tables = {{"hrStorage", "partial", 3, "row limit 3 reached"}, {"interfaces", "ok", 2, ""}};
    r.Warnings = {"counter_32bit_fast_link"};
    PollResult p;
    // The first metric has samples and shows a value with its label. The second has none, so its
    // example is a dash, followed by the mismatch note. The intervals of 60 seconds and 5 minutes
    // print as 1m0s and 5m0s.
    p.Metrics = {{"ifHCInOctets", "octets", "counter64", "iface", std::chrono::seconds(60), 2, 1.5e9, "eth0", 0, ""},
                 {"cpu", "percent", "gauge", "", std::chrono::minutes(5), 0, 0, "", 1, "Counter32"}};
    p.Groups = {{std::chrono::seconds(60), 2, 10, 4, 0, 0, 40, ""},
                {std::chrono::minutes(5), 1, 1, 0, 0, 1, 40, "snmp: timeout"}};
    p.TotalPDUs = 3;
    p.Mismatches = 1;
    r.Poll = p;
    std::ostringstream out;
    // An Error is true when set, so false means that the report was written.
    ASSERT_FALSE(r.Print(out));
    // Compared to the last character: the final column is padded as well, so the trailing spaces
    // in the table rows matter.
    EXPECT_EQ(out.str(),
              "sysName      sw1\n"
              "sysObjectID  \n"
              "sysDescr     \n"
              "profile      p\n"
              "interfaces   2 (1 excluded)\n"
              "components   0\n"
              "table hrStorage: partial row limit 3 reached\n"
              "warning      counter_32bit_fast_link\n"
              "unreliable   eth0 (32-bit counters at 1000000000 bit/s)\n"
              "\n"
              "metrics:\n"
              "  METRIC        UNIT     TYPE       EVERY  SAMPLES  EXAMPLE                                      \n"
              "  ifHCInOctets  octets   counter64  1m0s   2        1.5e+09 {iface=eth0}                         \n"
              "  cpu           percent  gauge      5m0s   0        -  TYPE MISMATCH x1 (device sent Counter32)  \n"
              "\n"
              "PDUs per cycle:\n"
              "  1m0s  2 PDU(s) for 10 varbinds, 4 samples, 0 skipped, 0 mismatched\n"
              "  5m0s  1 PDU(s) for 1 varbinds, 0 samples, 0 skipped, 1 mismatched, ERROR: snmp: timeout\n"
              "  total 3 PDUs; 0 GETBULK/GETNEXT on the poll path; 1 type mismatches\n");
}

}  // namespace
}  // namespace orvo::profiletest
