// Discovery against simulated agents whose recordings change between runs,
// as real networks do, on every database.
#include <gtest/gtest.h>

#include <fstream>

#include "base/sync.h"
#include "base/tempdir_test.h"
#include "base/thread.h"
#include "discovery/discovery.h"
#include "discovery/env_test.h"
#include "simagent/agent.h"
#include "simagent/recording.h"

namespace orvo::discovery {
namespace {

using namespace testing;
using simagent::Octets;
using simagent::Record;

struct Port {
    int64_t ifIndex;
    std::string name;
    int mac;                // the last bytes of its address
    bool junkName = false;  // its ifName comes as a Counter64
    bool hc32 = false;      // its ifHCInOctets comes as a Counter32
};

// What an agent reports: the system group, ifTable, ifXTable and the
// chassis row of the entity table.
struct Box {
    std::string sysName = "edge1";
    std::string serial = "FOX1234";
    std::vector<Port> ports;
    // silent: an agent that is starting answers every walk with what lies
    // past the MIB-2 tables. junk: every value comes as a Counter64.
    enum { fine, silent, junk } state = fine;

    std::shared_ptr<const simagent::Recording> recording() const {
        std::vector<Record> r;
        r.push_back(Record{"1.3.6.1.4.1.55555.9.0", simagent::kTagInteger, int64_t(1), {}});
        if (state == silent) return simagent::NewRecording(std::move(r));
        auto counter = [&](std::string oid) {
            r.push_back(Record{std::move(oid), simagent::kTagCounter64, uint64_t(1234567), {}});
        };
        auto text = [&](std::string oid, std::string v) {
            if (state == junk) return counter(std::move(oid));
            r.push_back(Record{std::move(oid), simagent::kTagOctetString, Octets{std::move(v)}, {}});
        };
        auto integer = [&](std::string oid, int64_t v) {
            if (state == junk) return counter(std::move(oid));
            r.push_back(Record{std::move(oid), simagent::kTagInteger, v, {}});
        };
        text("1.3.6.1.2.1.1.1.0", "Edge router OS 7");
        if (state == junk) {
            counter("1.3.6.1.2.1.1.2.0");
            counter("1.3.6.1.2.1.1.3.0");
        } else {
            r.push_back(Record{"1.3.6.1.2.1.1.2.0", simagent::kTagOID, std::string("1.3.6.1.4.1.55555.1"), {}});
            r.push_back(Record{"1.3.6.1.2.1.1.3.0", simagent::kTagTimeTicks, uint32_t(500), {}});
        }
        text("1.3.6.1.2.1.1.5.0", sysName);
        for (const auto& p : ports) {
            std::string i = std::to_string(p.ifIndex);
            integer("1.3.6.1.2.1.2.2.1.1." + i, p.ifIndex);
            text("1.3.6.1.2.1.2.2.1.2." + i, "Ethernet " + p.name);
            integer("1.3.6.1.2.1.2.2.1.3." + i, 6);
            r.push_back(Record{"1.3.6.1.2.1.2.2.1.5." + i, simagent::kTagGauge32, uint32_t(1000000000), {}});
            text("1.3.6.1.2.1.2.2.1.6." + i,
                 std::string("\x02\x00\x5e\x10", 4) + char(p.mac >> 8) + char(p.mac & 0xff));
            integer("1.3.6.1.2.1.2.2.1.7." + i, 1);
            integer("1.3.6.1.2.1.2.2.1.8." + i, 1);
            if (p.junkName)
                counter("1.3.6.1.2.1.31.1.1.1.1." + i);
            else
                text("1.3.6.1.2.1.31.1.1.1.1." + i, p.name);
            if (p.hc32)
                r.push_back(Record{"1.3.6.1.2.1.31.1.1.1.6." + i, simagent::kTagCounter32, uint32_t(1), {}});
            else
                r.push_back(Record{"1.3.6.1.2.1.31.1.1.1.6." + i, simagent::kTagCounter64, uint64_t(1), {}});
            r.push_back(Record{"1.3.6.1.2.1.31.1.1.1.15." + i, simagent::kTagGauge32, uint32_t(1000), {}});
        }
        if (!serial.empty()) {
            integer("1.3.6.1.2.1.47.1.1.1.1.5.1", 3);
            text("1.3.6.1.2.1.47.1.1.1.1.7.1", "Chassis");
            text("1.3.6.1.2.1.47.1.1.1.1.11.1", serial);
        }
        return simagent::NewRecording(std::move(r));
    }
};

std::vector<Port> ports(int n, int64_t firstIndex = 1) {
    std::vector<Port> out;
    for (int i = 0; i < n; i++) out.push_back(Port{firstIndex + i, "et" + std::to_string(i + 1), i + 1});
    return out;
}

// A profile for the box: the generic one with a row limit of 10.
constexpr const char* kEdgeProfile = R"(name: edge
extends: generic
priority: 10
match:
  sysObjectID: [1.3.6.1.4.1.55555]
snmp:
  table_row_limit: 10
)";

class ScenarioTest : public StoreEnv {
protected:
    void SetUp() override {
        StoreEnv::SetUp();
        if (!store_) return;
        std::ofstream(dir_ / "edge.yaml") << kEdgeProfile;
        auto p = profile::Load(dir_.path());
        ASSERT_TRUE(p.ok()) << p.error().message();
        profiles_ = *p;
        store::SNMPCredential c;
        c.Name = "sim";
        c.Version = "v2c";
        c.Community = "sim-community";
        ASSERT_OK(store_->CreateCredential(bg(), c));
        dev_ = device("edge1");
        dev_.MgmtIP = "::1";
        dev_.SNMPCredentialID = c.ID;
        ASSERT_OK(store_->UpdateDevice(bg(), dev_));
    }

    // One discovery of the device against an agent serving box.
    Result<Report> discover(const Box& box, int stopAfterWalks = 0, std::string stallRoot = "") {
        auto agent = simagent::Start(bg(),
                                     simagent::Config{.Recording = box.recording(), .Community = "sim-community"});
        if (!agent) return agent.error();
        Deps d;
        d.Store = store_;
        d.Profiles = profiles_;
        d.SNMPPort = (*agent)->Addr().Port;
        d.Clock = clk_;
        auto a = *agent;
        d.Dial = [this, a, stopAfterWalks, stallRoot](const Context& ctx, const snmp::Target& t,
                                                      std::string_view path) -> Result<std::unique_ptr<Session>> {
            snmp::Target quick = t;
            quick.Timeout = 100 * kMillisecond;
            quick.Retries = -1;
            quick.Clock = nullptr;  // an agent that stopped answering is noticed in real time
            auto s = snmp::Dial(ctx, path, quick);
            if (!s) return s.error();
            auto inner = SNMPSession(std::move(*s));
            if (!stallRoot.empty())
                return std::unique_ptr<Session>(std::make_unique<stalling>(std::move(inner), stallRoot, &stalled_));
            if (stopAfterWalks <= 0) return inner;
            return std::unique_ptr<Session>(std::make_unique<stopping>(std::move(inner), a, stopAfterWalks));
        };
        store::Device rec = dev_;
        auto rep = Discover(bg(), rec, d);
        (void)a->Close();  // teardown
        return rep;
    }

    // Stops the agent once a number of walks are done: an agent that stops
    // answering half way.
    class stopping : public Session {
    public:
        stopping(std::unique_ptr<Session> s, std::shared_ptr<simagent::Agent> a, int after)
            : s_(std::move(s)), a_(std::move(a)), left_(after) {}
        Error Walk(const Context& ctx, std::string_view root, int rep, const snmp::Visit& v) override {
            if (left_-- == 0) (void)a_->Close();  // the agent dies mid-walk
            return s_->Walk(ctx, root, rep, v);
        }
        Error Close() override { return s_->Close(); }

    private:
        std::unique_ptr<Session> s_;
        std::shared_ptr<simagent::Agent> a_;
        int left_;
    };

    // An agent that answers everything but one column, which it holds
    // until the walk's time is up.
    class stalling : public Session {
    public:
        stalling(std::unique_ptr<Session> s, std::string root, Latch* stalled)
            : s_(std::move(s)), root_(std::move(root)), stalled_(stalled) {}
        Error Walk(const Context& ctx, std::string_view root, int rep, const snmp::Visit& v) override {
            if (root != root_) return s_->Walk(ctx, root, rep, v);
            stalled_->Set();
            ctx.Done().Wait();
            return ctx.Err();
        }
        Error Close() override { return s_->Close(); }

    private:
        std::unique_ptr<Session> s_;
        std::string root_;
        Latch* stalled_;
    };
    Latch stalled_;

    // Interface id by name, active interfaces only.
    std::map<std::string, std::string> byName() {
        std::map<std::string, std::string> m;
        for (const auto& i : ifaces(dev_.ID)) m[i.IfName] = i.ID;
        return m;
    }
    std::map<std::string, int64_t> indexByName() {
        std::map<std::string, int64_t> m;
        for (const auto& i : ifaces(dev_.ID)) m[i.IfName] = i.IfIndex;
        return m;
    }
    std::vector<std::string> actionsSince(size_t n) {
        auto all = auditActions();
        return std::vector<std::string>(all.begin() + long(std::min(n, all.size())), all.end());
    }

    orvo::testing::TempDir dir_{"orvo-scenario-"};
    std::shared_ptr<const profile::Set> profiles_;
    store::Device dev_;
};

TEST_P(ScenarioTest, ChangingNetwork) {
    Box box;
    box.ports = ports(4);
    auto rep = must(discover(box));
    EXPECT_EQ(rep.Profile, "edge");
    EXPECT_EQ(rep.New, 4);
    const auto ids = byName();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(must(store_->GetDeviceByID(bg(), dev_.ID)).HWSerial, "FOX1234");

    // A reboot renumbers every ifIndex: the same identities, audited.
    size_t mark = audit().size();
    box.ports = ports(4, 101);
    rep = must(discover(box));
    EXPECT_EQ(rep.Matched, 4);
    EXPECT_EQ(byName(), ids);
    EXPECT_EQ(indexByName()["et1"], 101);
    EXPECT_EQ(actionsSince(mark), std::vector<std::string>(4, "interface.matched"));

    // Two ports swap their ifIndex: each keeps its own identity.
    std::swap(box.ports[0].ifIndex, box.ports[1].ifIndex);
    rep = must(discover(box));
    EXPECT_EQ(rep.Matched, 4);
    EXPECT_EQ(byName(), ids);
    EXPECT_EQ(indexByName()["et1"], 102);
    EXPECT_EQ(indexByName()["et2"], 101);

    // Nothing changed: nothing written beside the discovery record.
    mark = audit().size();
    rep = must(discover(box));
    EXPECT_EQ(rep.Matched, 4);
    EXPECT_TRUE(actionsSince(mark).empty());
    EXPECT_TRUE(reviews().empty());

    // A line card with et3 and et4 is pulled, then put back.
    Box pulled = box;
    pulled.ports.resize(2);
    rep = must(discover(pulled));
    EXPECT_EQ(rep.Retired, 2);
    EXPECT_EQ(ifaces(dev_.ID).size(), 2u);
    rep = must(discover(box));
    EXPECT_EQ(rep.Unretired, 2);
    EXPECT_EQ(byName(), ids);

    // The chassis is replaced (new serial), every port continues.
    box.serial = "FOX9999";
    rep = must(discover(box));
    EXPECT_TRUE(rep.HardwareReplaced);
    EXPECT_EQ(byName(), ids);
    auto rv = reviews();
    ASSERT_EQ(rv.size(), 1u);
    EXPECT_EQ(rv[0].Kind, "hardware_replaced");
    EXPECT_EQ(must(store_->GetDeviceByID(bg(), dev_.ID)).HWSerial, "FOX9999");

    // A port is renamed in place (same ifIndex and address): a person
    // decides; the old identity stays, the new name gets its own.
    mark = audit().size();
    box.ports[3].name = "uplink";
    rep = must(discover(box));
    EXPECT_EQ(rep.Split, 1);
    EXPECT_EQ(rep.Retired, 0);
    rv = reviews();
    ASSERT_EQ(rv.size(), 2u);
    EXPECT_EQ(rv[1].Kind, "ambiguous_match");
    EXPECT_NE(rv[1].Evidence.find(R"("reasons":["renamed"])"), std::string::npos) << rv[1].Evidence;
    EXPECT_EQ(must(store_->GetInterface(bg(), ids.at("et4"))).RetiredAt, std::nullopt);
    EXPECT_EQ(actionsSince(mark), (std::vector<std::string>{"interface.split"}));
    // While it is under review the next discovery keeps the new row.
    rep = must(discover(box));
    EXPECT_EQ(rep.Matched, 4);
    EXPECT_EQ(reviews().size(), 2u);
}

TEST_P(ScenarioTest, HAPairFailsOver) {
    // The cluster's address now answers from the other node: same port
    // names, other addresses and serial. Names carry the identities; the
    // serial change is offered for review.
    Box primary;
    primary.ports = ports(3);
    must(discover(primary));
    auto ids = byName();
    Box secondary = primary;
    secondary.serial = "FOX5678";
    for (auto& p : secondary.ports) p.mac += 100;
    auto rep = must(discover(secondary));
    EXPECT_EQ(rep.Matched, 3);
    EXPECT_TRUE(rep.HardwareReplaced);
    EXPECT_EQ(byName(), ids);
}

TEST_P(ScenarioTest, TablesCutAndAgentsThatStopAnswering) {
    Box box;
    box.ports = ports(4);
    must(discover(box));
    auto ids = byName();
    size_t mark = audit().size();

    // Past the profile's row limit: a partial table changes no identity.
    Box big = box;
    big.ports = ports(12);
    auto rep = must(discover(big));
    EXPECT_TRUE(rep.Partial);
    EXPECT_EQ(rep.New + rep.Retired, 0);
    EXPECT_EQ(byName(), ids);
    EXPECT_TRUE(actionsSince(mark).empty());
    auto last = must(store_->LastDiscovery(bg(), dev_.ID));
    EXPECT_NE(last.TablesJSON.find(R"("interfaces":{"status":"partial","rows":10,"detail":"more than 10 rows"})"),
              std::string::npos)
        << last.TablesJSON;

    // The agent stops answering after the system group: the discovery
    // fails and the inventory is as it was.
    auto r = discover(box, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("walk interface tables: snmp: timeout"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(byName(), ids);

    // It stops answering once the interface tables are read: the entity
    // and component tables fail, the run is partial, the interfaces and
    // the serial stand.
    rep = must(discover(box, 1 + 11 + 1));
    EXPECT_TRUE(rep.Partial);
    EXPECT_EQ(rep.Matched, 4);
    EXPECT_FALSE(rep.HardwareReplaced);
    EXPECT_EQ(byName(), ids);
    EXPECT_EQ(must(store_->GetDeviceByID(bg(), dev_.ID)).HWSerial, "FOX1234");
}

TEST_P(ScenarioTest, TableCutByItsTimeLimit) {
    Box box;
    box.ports = ports(4);
    must(discover(box));
    auto ids = byName();
    size_t mark = audit().size();

    // ifAlias never finishes: the interface table runs out of its 30 s,
    // the run is partial, and no identity is touched.
    box.ports = ports(5, 50);
    Result<Report> rep = New("not run");
    Thread th("discover", [&] { rep = discover(box, 0, "1.3.6.1.2.1.31.1.1.1.18"); });
    stalled_.Wait();
    clk_->Advance(30 * kSecond);
    th.Join();
    ASSERT_TRUE(rep.ok()) << rep.error().message();
    EXPECT_TRUE(rep->Partial);
    EXPECT_EQ(rep->New + rep->Matched + rep->Retired, 0);
    EXPECT_EQ(byName(), ids);
    EXPECT_TRUE(actionsSince(mark).empty());
    auto last = must(store_->LastDiscovery(bg(), dev_.ID));
    EXPECT_NE(last.TablesJSON.find(R"("interfaces":{"status":"partial","rows":5,"detail":"timeout after 30s"})"),
              std::string::npos)
        << last.TablesJSON;
}

// An agent that is rebooting (a coldStart trap asks for a discovery just
// then) or broken answers with nothing or with values of the wrong type:
// no identity is retired or made from that, the stored sysName stays, and
// the next clean answer finds everything as it was.
TEST_P(ScenarioTest, EmptyOrMistypedAnswersRetireNothing) {
    Box box;
    box.ports = ports(4);
    must(discover(box));
    const auto ids = byName();
    const store::Device was = must(store_->GetDeviceByID(bg(), dev_.ID));
    ASSERT_EQ(was.SysName, "edge1");

    struct {
        const char* name;
        std::function<void(Box&)> breakIt;
        std::string interfaces;  // the table's entry in the discovery record
        std::vector<std::string> warnings;
    } cases[] = {
        {"nothing under any table",
         [](Box& b) { b.state = Box::silent; },
         R"("interfaces":{"status":"partial","rows":0,"detail":"no rows"})",
         {}},
        {"every value a Counter64",
         [](Box& b) { b.state = Box::junk; },
         R"("interfaces":{"status":"partial","rows":0,"detail":"28 values of the wrong type, 4 rows skipped"})",
         {"rows_skipped:ENTITY-MIB::entPhysicalTable:1", "rows_skipped:interfaces:4"}},
        {"one port named by a number",
         [](Box& b) { b.ports[2].junkName = true; },
         R"("interfaces":{"status":"partial","rows":3,"detail":"1 value of the wrong type, 1 row skipped"})",
         {"rows_skipped:interfaces:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = audit().size();
        Box broken = box;
        c.breakIt(broken);
        auto rep = must(discover(broken));
        EXPECT_TRUE(rep.Partial);
        EXPECT_EQ(rep.Retired, 0);
        EXPECT_EQ(rep.New + rep.Split + rep.Matched, 0);
        EXPECT_EQ(rep.Warnings, c.warnings);
        EXPECT_EQ(byName(), ids);
        EXPECT_TRUE(actionsSince(mark).empty()) << ::testing::PrintToString(actionsSince(mark));
        EXPECT_TRUE(reviews().empty());
        auto now = must(store_->GetDeviceByID(bg(), dev_.ID));
        EXPECT_EQ(now.SysName, was.SysName);
        EXPECT_EQ(now.SysDescr, was.SysDescr);
        EXPECT_EQ(now.SysObjectID, was.SysObjectID);
        EXPECT_EQ(now.Profile, "edge");
        EXPECT_EQ(now.HWSerial, "FOX1234");
        auto last = must(store_->LastDiscovery(bg(), dev_.ID));
        EXPECT_NE(last.TablesJSON.find(c.interfaces), std::string::npos) << last.TablesJSON;
        if (broken.state != Box::fine) {
            EXPECT_NE(last.TablesJSON.find(R"("system":{"status":"partial")"), std::string::npos) << last.TablesJSON;
        }

        // Answering properly again: the same identities, the warning gone.
        rep = must(discover(box));
        EXPECT_FALSE(rep.Partial);
        EXPECT_EQ(rep.Matched, 4);
        EXPECT_EQ(rep.Retired + rep.New, 0);
        EXPECT_TRUE(rep.Warnings.empty());
        EXPECT_EQ(byName(), ids);
        EXPECT_EQ(must(store_->LastDiscovery(bg(), dev_.ID)).TablesJSON.find("system"), std::string::npos);
    }
}

// An agent that answers its 64-bit counters as Counter32 still has its
// interfaces: a first discovery adds them without 64-bit counters and says
// so in the warnings, and a later proper answer gives them their counters
// back under the same identities.
TEST_P(ScenarioTest, CountersOfTheWrongTypeKeepTheInterfaces) {
    Box box;
    box.ports = ports(4);
    for (auto& p : box.ports) p.hc32 = true;
    auto rep = must(discover(box));
    EXPECT_FALSE(rep.Partial);
    EXPECT_EQ(rep.New, 4);
    EXPECT_EQ(rep.Warnings, (std::vector<std::string>{"counter_32bit_fast_link", "values_mistyped:interfaces:4"}));
    const auto ids = byName();
    ASSERT_EQ(ids.size(), 4u);
    for (const auto& i : ifaces(dev_.ID)) {
        EXPECT_FALSE(i.HasHCCounters) << i.IfName;
        EXPECT_TRUE(i.Unreliable) << i.IfName;
    }

    for (auto& p : box.ports) p.hc32 = false;
    rep = must(discover(box));
    EXPECT_FALSE(rep.Partial);
    EXPECT_EQ(rep.Matched, 4);
    EXPECT_EQ(rep.New + rep.Retired, 0);
    EXPECT_TRUE(rep.Warnings.empty()) << ::testing::PrintToString(rep.Warnings);
    EXPECT_EQ(byName(), ids);
    for (const auto& i : ifaces(dev_.ID)) EXPECT_TRUE(i.HasHCCounters) << i.IfName;
}

ORVO_STORE_ALL_DIALECTS(ScenarioTest);

}  // namespace
}  // namespace orvo::discovery
