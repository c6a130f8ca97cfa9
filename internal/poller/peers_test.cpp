// Device loops against real agents: the simulated agent serving the generic
// fixture (on the test's fake clock, so its counters move as the test
// says), and net-snmp's snmpd.
#include "fixturegen/fixturegen.h"
#include "poller/fixture_test.h"
#include "simagent/agent.h"
#include "snmptest/relay.h"
#include "snmptest/require_test.h"
#include "snmptest/snmpd.h"

namespace orvo::poller {
namespace {

// Base OID of ifXTable's entries. A column and a row are appended to it: ".6.1" is ifHCInOctets of
// interface 1, ".19.2" is ifCounterDiscontinuityTime of interface 2.
constexpr const char* kIfX = "1.3.6.1.2.1.31.1.1.1";

// A test serves a recording or starts snmpd, stores a device for it, builds a rig with real() and
// steps it by hand with cycle(). What a cycle wrote is returned by cycle(); how it ended is
// appended to results_.
class PeersTest : public PollerTest {
protected:
    void TearDown() override {
        // The tests against snmpd never set agent_, so it can be null here.
        if (agent_) (void)agent_->Close();  // teardown
        PollerTest::TearDown();
    }

    // Starts the simulated agent on rec and stores a device polling it,
    // with the interfaces 1 to ports.
    store::Device serve(std::shared_ptr<const simagent::Recording> rec, int ports, const std::string& prof = "generic",
                        const std::string& version = "v2c", bool hc = true) {
        simagent::Config cfg;
        // Port 0 lets the system pick a free port; the device is then stored with the port the
        // agent reports.
        cfg.Addr = "127.0.0.1:0";
        cfg.Recording = std::move(rec);
        cfg.Clock = clk_;
        auto a = simagent::Start(bg(), cfg);
        EXPECT_TRUE(a.ok()) << a.error().message();
        // An agent already held is replaced here without being closed, so a test that serves again
        // closes the old one first.
        agent_ = *a;
        store::SNMPCredential c;
        // The number keeps names apart when one test serves several times ("sim-1", "sim-2"), as
        // the device takes its name from the credential too.
        c.Name = "sim-" + std::to_string(++served_);
        c.Version = version;
        c.Community = "kestor";
        auto d = polling(c, agent_->Addr().Port, prof);
        // ifaces_ is appended to and never cleared here. After a single call ifaces_[0] is
        // interface 1, "ge-0/0/0"; a test that serves again must clear it first, or the low
        // positions still mean the earlier device.
        for (int i = 1; i <= ports; i++) ifaces_.push_back(iface(d, i, "ge-0/0/" + std::to_string(i - 1), hc));
        return d;
    }

    // A device of the credential c (stored here, the device named after
    // it) whose agent answers on 127.0.0.1 at port.
    store::Device polling(store::SNMPCredential c, int port, const std::string& prof = "generic") {
        // The credential has to be stored before the device, which refers to it by the c.ID read
        // below.
        EXPECT_FALSE(store_->CreateCredential(bg(), c));
        store::Device d;
        d.Name = c.Name;
        d.Kind = "network";
        d.MgmtIP = "127.0.0.1";
        d.SNMPPort = port;
        d.Enabled = true;
        d.Profile = prof;
        d.SNMPCredentialID = c.ID;
        EXPECT_FALSE(store_->CreateDevice(bg(), d));
        return d;
    }

    // Builds the loop for d with the real SNMP dialer, so requests go to an agent over the
    // network. files adds profiles by name for devices that do not use a stock one.
    rig real(const store::Device& d, std::map<std::string, std::string> files = {}) {
        auto o = options();
        o.Dial = DialPoll;
        o.Profiles = profiles(files);
        // One entry per cycle, whichever group it was for: after two cycles of group 0 and one of
        // group 1, results_[2] is that of group 1.
        o.OnCycle = [this](const CycleResult& r) { results_.push_back(r); };
        return loop(d, std::move(o));
    }

    // Runs one cycle of group g and joins the batches it wrote into one list, so a test can look a
    // value up without knowing which write carried it. The flag is true for group 0 alone, the
    // group whose cycles the tests expect orvo_snmp_up from.
    std::vector<metrics::Sample> cycle(rig& r, size_t g) {
        r.cycle(r.t->groups[g], g == 0);
        auto calls = writer_->take();
        std::vector<metrics::Sample> out;
        for (auto& c : calls) out.insert(out.end(), c.begin(), c.end());
        return out;
    }

    std::shared_ptr<simagent::Agent> agent_;
    std::vector<store::Interface> ifaces_;
    std::vector<CycleResult> results_;
    int served_ = 0;
};

// Returns a copy, which a test may change or extend before it makes a recording of its own.
std::vector<simagent::Record> recordsOf(const fixturegen::Options& o) { return fixturegen::Generic(o)->Records(); }

TEST_F(PeersTest, GenericFixtureCountersAsTheDeviceReportsThem) {
    fixturegen::Options fo;
    fo.Ports = 4;
    fo.HC = true;
    fo.Animate = true;
    auto d = serve(fixturegen::Generic(fo), 4);
    auto r = real(d);
    ASSERT_EQ(r.t->groups.size(), 2u);

    // The clock has not moved since the agent started, so this cycle reads the fixture's starting
    // values.
    auto s0 = cycle(r, 0);
    ASSERT_EQ(results_.size(), 1u);
    ASSERT_FALSE(results_[0].Err) << results_[0].Err.message();
    EXPECT_EQ(valueOf(s0, "orvo_snmp_up"), 1);
    // TimeTicks are hundredths of a second, while the sample is in seconds: 8,640,000 ticks are
    // written as 86400.
    EXPECT_EQ(valueOf(s0, "sysUpTime"), 86400);
    // Each port starts from a different value, so samples assigned to the wrong interface would
    // show.
    EXPECT_EQ(valueOf(s0, "ifHCInOctets", ifaces_[0].ID), 1e9);
    EXPECT_EQ(valueOf(s0, "ifHCInOctets", ifaces_[2].ID), 3e9);
    EXPECT_EQ(valueOf(s0, "ifOperStatus", ifaces_[1].ID), 1);

    clk_->Advance(60 * kSecond);
    auto s1 = cycle(r, 0);
    ASSERT_FALSE(results_[1].Err);
    EXPECT_EQ(valueOf(s1, "sysUpTime"), 86460);
    // Raw counters, never rates: 38 * 125000 octets per second on port 1.
    EXPECT_EQ(*valueOf(s1, "ifHCInOctets", ifaces_[0].ID) - *valueOf(s0, "ifHCInOctets", ifaces_[0].ID),
              38 * 125000.0 * 60);

    // The clock stands still between the two groups, so the host uptime matches the sysUpTime read
    // just before.
    auto h = cycle(r, 1);
    ASSERT_FALSE(results_[2].Err);
    EXPECT_EQ(valueOf(h, "hrSystemUptime"), 86460);
    EXPECT_FALSE(valueOf(h, "orvo_snmp_up"));
    EXPECT_EQ(r.lp->reboots.Value(), 0);
}

TEST_F(PeersTest, TooBigAnswersHalveTheRequests) {
    fixturegen::Options fo;
    fo.Ports = 8;
    fo.HC = true;
    std::vector<simagent::Record> recs = recordsOf(fo);
    simagent::Config cfg;
    auto d = serve(fixturegen::Generic(fo), 8);
    // The port must be free before the second agent can take it; the stored device keeps polling
    // that port and needs no change.
    ASSERT_FALSE(agent_->Close());
    // The same agent's address again, now refusing large GETs.
    cfg.Addr = "127.0.0.1:" + std::to_string(d.SNMPPort);
    cfg.Recording = simagent::NewRecording(recs);
    cfg.Clock = clk_;
    cfg.Behaviour.TooBigAbove = 20;
    auto a = simagent::Start(bg(), cfg);
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent_ = *a;
    auto r = real(d);
    cycle(r, 0);
    ASSERT_FALSE(results_[0].Err) << results_[0].Err.message();
    EXPECT_EQ(results_[0].Varbinds, 20);
    // At least one GET was refused, so the size of 20 was reached by shrinking and was not simply
    // where the poller began.
    EXPECT_GE(agent_->Statistics().TooBig, 1u);
    // Held where it answered, not grown back toward what did not fit.
    cycle(r, 0);
    EXPECT_EQ(results_[1].Varbinds, 20);
}

TEST_F(PeersTest, RebootsFromTheFixtureUptimes) {
    struct tc {
        const char* name;
        // In each Dynamic the first number is the growth per second, the second the starting
        // value, and the last the period after which it returns to that start, zero meaning it
        // never does. The cycles run at 0, 90 and 110 s. In "confirmed", sysUpTime reads 1,000,
        // 1,090 and 1,010 s, the host uptime 5,000, 5,090 and 5,010 s. In "wrap" the drop comes
        // earlier: 9,000 ticks after the start the value is past 2^32 and reads 5,999.
        simagent::Dynamic sys, hr;
        int reboots;
    } cases[] = {
        // sysUpTime restarts near 0: a reboot by itself.
        {"restart", {100, 0, 0, 100 * kSecond}, {100, 500000, 0, Duration(0)}, 1},
        // sysUpTime drops to 1,010 s: the host uptime, dropping too, confirms.
        {"confirmed", {100, 100000, 0, 100 * kSecond}, {100, 500000, 0, 100 * kSecond}, 1},
        // The same drop while the host uptime goes on: no reboot.
        {"unconfirmed", {100, 100000, 0, 100 * kSecond}, {100, 500000, 0, Duration(0)}, 0},
        // The 32-bit TimeTicks wrap: no reboot.
        {"wrap", {100, 4294967295ull - 3000, 0, Duration(0)}, {100, 500000, 0, Duration(0)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts at zero on a clock of its own. It must be set before serve(), which
        // hands clk_ to the agent.
        clk_ = clock::FakeClock::New();
        fixturegen::Options fo;
        fo.Ports = 1;
        fo.SysUpTime = c.sys;
        fo.HrUptime = c.hr;
        ifaces_.clear();
        if (agent_) (void)agent_->Close();  // teardown
        auto d = serve(fixturegen::Generic(fo), 1);
        auto r = real(d);
        ASSERT_EQ(r.t->groups.size(), 2u);
        cycle(r, 0);
        cycle(r, 1);
        clk_->Advance(90 * kSecond);
        // Group 0 goes first at each step, so a drop in sysUpTime is seen before the host uptime
        // that confirms it or not. The count is therefore checked only after both groups have run.
        cycle(r, 0);
        cycle(r, 1);
        clk_->Advance(20 * kSecond);
        cycle(r, 0);
        cycle(r, 1);
        for (const auto& res : results_) ASSERT_FALSE(res.Err) << res.Err.message();
        // Otherwise the next case would check these six results again under its own name.
        results_.clear();
        EXPECT_EQ(r.lp->reboots.Value(), c.reboots);
    }
}

TEST_F(PeersTest, CounterDiscontinuitiesFromTheDiscontinuityColumn) {
    fixturegen::Options fo;
    fo.Ports = 2;
    fo.HC = true;
    auto recs = recordsOf(fo);
    // Port 1: a counter that restarts by itself, its discontinuity time
    // unchanged (123.45 s). Port 2: the discontinuity time moves.
    for (auto& rec : recs)
        if (rec.OID == std::string(kIfX) + ".6.1") rec.Dyn = simagent::Dynamic{1000, 5000, 0, 30 * kSecond};
    recs.push_back({std::string(kIfX) + ".19.1", simagent::kTagTimeTicks, uint32_t(12345), std::nullopt});
    // Starts at 5,000 ticks and gains 100 a second, so the cycles at 0 and 60 s read 5,000 and
    // 11,000.
    recs.push_back(
        {std::string(kIfX) + ".19.2", simagent::kTagTimeTicks, {}, simagent::Dynamic{100, 5000, 0, Duration(0)}});
    auto d = serve(simagent::NewRecording(recs), 2, "disc");
    // Both metrics share one interval and so one group: each cycle reads a counter together with
    // its discontinuity time. The name has to match the profile given to serve().
    auto r = real(d, {{"disc", R"(name: disc
metrics:
  - name: ifHCInOctets
    oid: 1.3.6.1.2.1.31.1.1.1.6
    type: counter64
    unit: octets
    interval: 60s
    index_label: {column: ifIndex, as: iface}
  - name: ifCounterDiscontinuityTime
    oid: 1.3.6.1.2.1.31.1.1.1.19
    type: gauge
    unit: seconds
    interval: 60s
    index_label: {column: ifIndex, as: iface}
)"}});
    cycle(r, 0);
    clk_->Advance(60 * kSecond);
    cycle(r, 0);
    for (const auto& res : results_) ASSERT_FALSE(res.Err) << res.Err.message();
    // Only port 2 counts, as its discontinuity time is the one that moved.
    EXPECT_EQ(r.lp->discontins.Value(), 1);
    // The interface keeps the time in raw ticks, though the profile's unit is seconds.
    EXPECT_EQ(store_->GetInterface(bg(), ifaces_[0].ID)->CounterDiscontinuity, 12345);
    EXPECT_EQ(store_->GetInterface(bg(), ifaces_[1].ID)->CounterDiscontinuity, 11000);
}

// An SNMPv1 agent with only 32-bit octet counters, wrapping within the
// first minutes: the series written grow by exactly the traffic of each
// minute; a reboot of the agent writes its own values again.
TEST_F(PeersTest, WrappingCountersOfAnSNMPv1Agent) {
    constexpr double kRate = 11e6, kWrap = 4294967296.0;
    // Makes a recording in which the in and out octets of every port start at initial and grow by
    // kRate, with sysUpTime starting at uptime ticks.
    auto recording = [&](uint64_t initial, uint64_t uptime) {
        fixturegen::Options fo;
        fo.Ports = 2;
        fo.SysUpTime = simagent::Dynamic{100, uptime, 0, Duration(0)};
        auto recs = recordsOf(fo);
        for (auto& rec : recs)
            if (rec.OID.starts_with("1.3.6.1.2.1.2.2.1.10.") || rec.OID.starts_with("1.3.6.1.2.1.2.2.1.16."))
                rec.Dyn = simagent::Dynamic{kRate, initial, 0, Duration(0)};
        return simagent::NewRecording(recs);
    };
    // The counters start 1.5e9 short of the wrap and gain 660e6 a minute, so they wrap between the
    // third and fourth polls: the agent then reports 480e6, while the series must go on to
    // 4,774,967,296.
    auto d = serve(recording(uint64_t(kWrap) - 1500000000, 8640000), 2, "generic", "v1", false);
    auto r = real(d);
    std::vector<double> in, out;
    // Polls first and moves the clock afterwards, so the next poll is already 60 s on when it
    // starts. A missing series becomes -1, which fails the checks on growth.
    auto poll = [&] {
        auto s = cycle(r, 0);
        EXPECT_FALSE(results_.back().Err) << results_.back().Err.message();
        in.push_back(valueOf(s, "ifInOctets", ifaces_[0].ID).value_or(-1));
        out.push_back(valueOf(s, "ifOutOctets", ifaces_[1].ID).value_or(-1));
        clk_->Advance(60 * kSecond);
    };
    for (int k = 0; k < 5; k++) poll();
    EXPECT_GT(in.back(), kWrap);
    for (size_t k = 1; k < in.size(); k++) {
        EXPECT_EQ(in[k] - in[k - 1], kRate * 60) << k;
        EXPECT_EQ(out[k] - out[k - 1], kRate * 60) << k;
    }

    // Rebooted: the uptime and the counters start again.
    const uint16_t port = static_cast<uint16_t>(d.SNMPPort);
    ASSERT_FALSE(agent_->Close());
    simagent::Config cfg;
    cfg.Addr = "127.0.0.1:" + std::to_string(port);
    cfg.Recording = recording(0, 0);
    cfg.Clock = clk_;
    auto a = simagent::Start(bg(), cfg);
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent_ = *a;
    // The new agent counts from its own start, so this poll reads 10 s of traffic, 110e6. The next
    // one, 60 s later, reads 770e6; anything carried over from before the reboot would make both
    // larger.
    clk_->Advance(10 * kSecond);
    poll();
    EXPECT_EQ(r.lp->reboots.Value(), 1);
    EXPECT_EQ(in.back(), kRate * 10);
    poll();
    EXPECT_EQ(in.back(), kRate * 70);
}

// net-snmp's agent behind a path that loses every GET of more than 10
// varbinds: the device polls at a size that passes within two cycles, and
// stays up. Real time-outs, kept short.
TEST_F(PeersTest, NetSnmpAgentBehindAPathThatLosesLargeRequests) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = WithTimeout(bg(), 60 * kSecond);
    auto sd = snmptest::Snmpd::Start(ctx, snmptest::Config{});
    // The limit covers only the start of snmpd, which goes on running after the cancel.
    cancel();
    ASSERT_TRUE(sd.ok()) << sd.error().message();
    auto relayed = snmptest::DropLargeGets::Start(static_cast<uint16_t>((*sd)->Port()), 10);
    ASSERT_TRUE(relayed.ok()) << relayed.error().message();
    auto& relay = **relayed;
    store::SNMPCredential c;
    c.Name = "behind-relay";
    c.Version = "v2c";
    c.Community = "public";
    auto d = polling(c, relay.Port());
    for (int i = 1; i <= 3; i++) iface(d, i, "if" + std::to_string(i));
    auto o = options();
    o.Dial = DialPoll;
    // snmpd and the relay run in real time, so the loop cannot use the test's fake clock.
    o.Clock = nullptr;
    o.Timeout = 150 * kMillisecond;
    o.Retries = 1;
    o.Profiles = profiles();
    o.OnCycle = [this](const CycleResult& r) { results_.push_back(r); };
    auto r = loop(d, std::move(o));
    // 25 varbinds cannot pass in one request; they need at least three of 10 or fewer.
    ASSERT_EQ(r.t->groups[0].items.size(), 25u);
    for (int k = 0; k < 8; k++) {
        auto s = cycle(r, 0);
        ASSERT_EQ(results_.size(), size_t(k + 1));
        // The first cycle may fail while a size that passes is still being sought, but it must
        // still report one result.
        if (k == 0) continue;
        EXPECT_FALSE(results_[k].Err) << "cycle " << k + 1 << ": " << results_[k].Err.message();
        EXPECT_EQ(valueOf(s, "orvo_snmp_up"), 1) << "cycle " << k + 1;
    }
    EXPECT_EQ(r.lp->status().State, "ok");
    // Shows that larger requests were really tried and lost; without it the test could pass with a
    // poller that only ever sent small ones.
    EXPECT_GT(relay.Dropped(), 0);
    EXPECT_LE(relay.LargestPassed(), 10u);
    EXPECT_EQ(store_->GetDeviceByID(bg(), d.ID)->PollState, "ok");
}

TEST_F(PeersTest, NetSnmpAgent) {
    REQUIRE_NETSNMP();
    snmptest::Config cfg;
    // The user is set up once, and the same snmpd serves both versions. The credential below
    // carries the community and the user's settings in both rounds; its version decides which
    // apply.
    cfg.Users = {{"pollv3", "SHA-256", "authpass123", "AES", "privpass123"}};
    auto [ctx, cancel] = WithTimeout(bg(), 60 * kSecond);
    auto sd = snmptest::Snmpd::Start(ctx, cfg);
    cancel();
    ASSERT_TRUE(sd.ok()) << sd.error().message();
    for (const char* version : {"v2c", "v3"}) {
        SCOPED_TRACE(version);
        store::SNMPCredential c;
        c.Name = std::string("snmpd-") + version;
        c.Version = version;
        c.Community = "public";
        c.V3User = "pollv3";
        c.V3AuthProto = "SHA256";
        c.V3AuthPass = "authpass123";
        c.V3PrivProto = "AES";
        c.V3PrivPass = "privpass123";
        auto d = polling(c, (*sd)->Port());
        auto lo = iface(d, 1, "lo");
        // Makes index 0 this version's first cycle.
        results_.clear();
        auto r = real(d);
        auto s = cycle(r, 0);
        ASSERT_EQ(results_.size(), 1u);
        ASSERT_FALSE(results_[0].Err) << results_[0].Err.message();
        EXPECT_EQ(valueOf(s, "orvo_snmp_up"), 1);
        // A real agent's uptime is not known beforehand, so only its presence is checked.
        EXPECT_TRUE(valueOf(s, "sysUpTime"));
        EXPECT_TRUE(valueOf(s, "ifOperStatus", lo.ID));
        EXPECT_TRUE(store_->GetDeviceByID(bg(), d.ID)->LastSeen);
        auto h = cycle(r, 1);
        EXPECT_TRUE(valueOf(h, "hrSystemUptime"));
    }
}

}  // namespace
}  // namespace orvo::poller
