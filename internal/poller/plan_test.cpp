/*
 * Checks how a stored device, its interfaces and components and a profile become a poll target,
 * and how the address and port are chosen. The tests put rows in the fixture's store, build a core
 * from the fixture's options and call buildTarget or address directly, without run. Rows have to
 * be stored before buildTarget, which reads them once and returns a finished plan. Expectations
 * then look at the groups in ascending order of interval.
 */
#include "poller/fixture_test.h"

namespace orvo::poller {
namespace {

// Each metric has an interval of its own, so each lands in a separate group. The set covers
// interface, component and scalar metrics, and vendorErr adds an index prefix and a 32-bit counter
// that does not count octets.
constexpr const char* kTestProfile = R"(name: tprof
snmp:
  concurrency: 2
discovery_tables: [HOST-RESOURCES-MIB::hrStorageTable]
metrics:
  - name: ifHCInOctets
    oid: 1.3.6.1.2.1.31.1.1.1.6
    type: counter64
    unit: octets
    interval: 60s
    index_label: {column: ifIndex, as: iface}
  - name: vendorErr
    oid: 1.3.6.1.4.1.9.9.1
    type: counter32
    unit: errors
    interval: 30s
    index_prefix: "1"
    index_label: {column: ifIndex, as: iface}
  - name: temp
    oid: 1.3.6.1.4.1.9.9.2
    type: gauge
    unit: celsius
    interval: 5m
    table: HOST-RESOURCES-MIB::hrStorageTable
    index_label: {column: hrStorageDescr, as: component}
  - name: sysUpTime
    oid: 1.3.6.1.2.1.1.3.0
    type: gauge
    unit: seconds
    interval: 15m
)";

constexpr const char* kTable = "HOST-RESOURCES-MIB::hrStorageTable";

// Joins name, full OID and label value into one string per item, so a single comparison checks all
// three and their order.
std::vector<std::string> names(const target& t, const group& g) {
    std::vector<std::string> out;
    for (const auto& it : g.items) {
        std::string oid;
        appendOID(oid, t, it);
        out.push_back(it.label() + "@" + oid + "=" + it.lv());
    }
    return out;
}

// Profiles are loaded here, yet the profile name stays empty, because buildTarget returns at the
// missing credential before it looks one up.
TEST_F(PollerTest, PlanWithoutCredentialHoldsTheAddressOnly) {
    auto d = device("edge", "generic", false);
    auto o = options();
    o.Profiles = profiles();
    core c(std::move(o));
    auto t = c.buildTarget(bg(), d);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE((*t)->addr.IsValid());
    EXPECT_FALSE((*t)->cred);
    EXPECT_TRUE((*t)->groups.empty());
    EXPECT_EQ((*t)->profile, "");
    EXPECT_FALSE((*t)->pollable());
}

TEST_F(PollerTest, PlanAddressesAndPorts) {
    struct tc {
        std::string ip;
        int64_t devPort;
        // Zero means no override, so the device's own port counts.
        int override_;
        bool valid;
        uint16_t port;
    } cases[] = {
        {"192.0.2.1", 1161, 0, true, 1161},
        {"fe80::1%eth0", 161, 0, true, 161},
        {"", 161, 0, false, 161},
        {"router.example", 161, 0, false, 161},
        {"192.0.2.1", 0, 0, true, 161},
        {"192.0.2.1", 70000, 0, true, 161},
        {"192.0.2.1", 1161, 10161, true, 10161},
    };
    for (const auto& c : cases) {
        auto o = options();
        o.SNMPPort = c.override_;
        core p(std::move(o));
        store::Device d;
        d.MgmtIP = c.ip;
        d.SNMPPort = c.devPort;
        auto a = p.address(d);
        EXPECT_EQ(a.IsValid(), c.valid) << c.ip;
        EXPECT_EQ(a.Port, c.port) << c.ip << " " << c.devPort;
        // The zone must survive parsing, as a link-local address cannot be reached without it.
        if (c.ip == "fe80::1%eth0") {
            EXPECT_EQ(a.IP.Zone(), "eth0");
        }
    }
}

TEST_F(PollerTest, PlanGroupsItemsAndLabels) {
    auto d = device("core", "tprof");
    auto hc = iface(d, 7, "ge-0/0/7", true);
    auto old = iface(d, 8, "ge-0/0/8", false);
    auto ex = iface(d, 9, "lo9");
    // The flags are set on a local copy and reach the store through the upsert below.
    ex.Excluded = true;
    ex.Unreliable = true;  // excluded: halves nothing
    ASSERT_OK(store_->UpsertInterfaces(bg(), d.ID, {ex}));
    // Two rows share a label, which forces the index suffix, and the third has none and falls back
    // to its index.
    ASSERT_OK(store_->ReplaceComponents(
        bg(), d.ID, kTable,
        {{d.ID, kTable, "1", "inlet", {}, {}}, {d.ID, kTable, "2", "inlet", {}, {}}, {d.ID, kTable, "3", "", {}, {}}}));
    auto o = options();
    o.Profiles = profiles({{"tprof", kTestProfile}});
    core c(std::move(o));
    auto t = c.buildTarget(bg(), d);
    ASSERT_TRUE(t.ok()) << t.error().message();
    const auto& tg = **t;
    EXPECT_EQ(tg.profile, "tprof");
    EXPECT_EQ(tg.concurrency, 2);
    // Three interfaces are stored and the excluded one does not count.
    EXPECT_EQ(tg.ifaces, 2);
    EXPECT_FALSE(tg.unreliable);
    // No metric of this profile reads hrSystemUptime.
    EXPECT_FALSE(tg.hasHr);
    ASSERT_EQ(tg.groups.size(), 4u);
    // The configured interval replaces the base interval alone, so this group's 30 s come straight
    // from the profile.
    EXPECT_EQ(tg.groups[0].base, 30 * kSecond);
    EXPECT_EQ(names(tg, tg.groups[0]), (std::vector<std::string>{"vendorErr@1.3.6.1.4.1.9.9.1.1.7=" + hc.ID,
                                                                 "vendorErr@1.3.6.1.4.1.9.9.1.1.8=" + old.ID}));
    EXPECT_EQ(tg.groups[1].base, 60 * kSecond);
    // The interface without 64-bit counters reads the 32-bit column under
    // its own name.
    EXPECT_EQ(names(tg, tg.groups[1]), (std::vector<std::string>{"ifHCInOctets@1.3.6.1.2.1.31.1.1.1.6.7=" + hc.ID,
                                                                 "ifInOctets@1.3.6.1.2.1.2.2.1.10.8=" + old.ID}));
    EXPECT_EQ(tg.groups[1].items[1].m->Type, "counter32");
    EXPECT_EQ(tg.groups[1].items[1].ifID(), old.ID);
    // A component's label value is not an interface ID, so ifID answers with an empty string.
    EXPECT_EQ(tg.groups[2].items[0].ifID(), "");
    EXPECT_EQ(tg.groups[2].base, 5 * kMinute);
    EXPECT_EQ(names(tg, tg.groups[2]),
              (std::vector<std::string>{"temp@1.3.6.1.4.1.9.9.2.1=inlet#1", "temp@1.3.6.1.4.1.9.9.2.2=inlet#2",
                                        "temp@1.3.6.1.4.1.9.9.2.3=3"}));
    EXPECT_EQ(tg.groups[3].base, 15 * kMinute);
    EXPECT_EQ(tg.groups[3].items[0].role, Role::SysUpTime);
    // A scalar carries the device label and no other.
    EXPECT_EQ(tg.groups[3].items[0].labels.size(), 1u);
    // The list is sorted by label name, so component comes before device.
    EXPECT_EQ(tg.groups[2].items[0].labels.vec(),
              (std::vector<metrics::Label>{{"component", "inlet#1"}, {"device", d.Slug}}));
}

// Covers a 64-bit interface, one with a plain speed, one whose speed is in the high-speed field
// and one without any.
TEST_F(PollerTest, PlanKnowsTheLinesOfThirtyTwoBitOctets) {
    auto d = device("edge", "tprof");
    auto hc = iface(d, 1, "ge-0/0/1", true);
    auto slow = iface(d, 2, "fe-0/0/2", false);
    auto high = iface(d, 3, "fe-0/0/3", false);
    auto unknown = iface(d, 4, "fe-0/0/4", false);
    hc.IfSpeed = 1000000000;
    slow.IfSpeed = 10000000;
    // This is the largest value ifSpeed can hold, so the speed comes from ifHighSpeed in Mbit/s:
    // 50,000,000 / 8 = 6,250,000 octets a second.
    high.IfSpeed = 4294967295;
    high.IfHighSpeed = 50;
    ASSERT_OK(store_->UpsertInterfaces(bg(), d.ID, {hc, slow, high, unknown}));
    auto o = options();
    o.Profiles = profiles({{"tprof", kTestProfile}});
    core c(std::move(o));
    auto t = c.buildTarget(bg(), d);
    ASSERT_TRUE(t.ok()) << t.error().message();
    // Octets a second; not of the 64-bit counters, nor of the 32-bit
    // error counter, nor where the speed is not known.
    EXPECT_EQ((*t)->lineRates, (std::map<std::string, float>{{slow.ID, 1.25e6f}, {high.ID, 6.25e6f}}));
}

// The group of the base interval drops from 60 s to 30 s, while the 5-minute group keeps its
// interval.
TEST_F(PollerTest, PlanUnreliableInterfaceHalvesTheConfiguredInterval) {
    auto d = device("flaky", "generic");
    auto i = iface(d, 1, "eth0");
    i.Unreliable = true;
    ASSERT_OK(store_->UpsertInterfaces(bg(), d.ID, {i}));
    auto o = options();
    o.Profiles = profiles();
    core c(std::move(o));
    auto t = c.buildTarget(bg(), d);
    ASSERT_TRUE(t.ok());
    ASSERT_GE((*t)->groups.size(), 2u);
    EXPECT_TRUE((*t)->unreliable);
    EXPECT_EQ((*t)->groups[0].base, 30 * kSecond);
    EXPECT_EQ((*t)->groups[1].base, 5 * kMinute);
    EXPECT_TRUE((*t)->hasHr);
}

TEST_F(PollerTest, PlanGenericDefaultGroupsAndIntervalOption) {
    auto d = device("srv", "generic");
    iface(d, 1, "eth0");
    iface(d, 2, "lo");  // stays: only discovery applies the exclusions
    {
        auto o = options();
        o.Profiles = profiles();
        core c(std::move(o));
        auto t = c.buildTarget(bg(), d);
        ASSERT_TRUE(t.ok());
        ASSERT_EQ((*t)->groups.size(), 2u);
        EXPECT_EQ((*t)->groups[0].base, 60 * kSecond);
        bool sys = false;
        // The flag gathers over the whole group, so the test does not depend on where the item
        // stands in it.
        for (const auto& it : (*t)->groups[0].items) sys |= it.role == Role::SysUpTime;
        EXPECT_TRUE(sys);
        EXPECT_TRUE((*t)->hasHr);
        EXPECT_EQ((*t)->groups[1].base, 5 * kMinute);
    }
    {
        // The 60 s metrics move to 5 min and share the group of the 5 min ones.
        auto o = options();
        o.Profiles = profiles();
        // Equal intervals meet in one entry of the builder's map, which is why a single group
        // remains.
        o.Interval = 5 * kMinute;
        core c(std::move(o));
        auto t = c.buildTarget(bg(), d);
        ASSERT_TRUE(t.ok());
        ASSERT_EQ((*t)->groups.size(), 1u);
        EXPECT_EQ((*t)->groups[0].base, 5 * kMinute);
    }
}

// The device keeps its unknown profile name in the store; the target reports the profile that was
// really used.
TEST_F(PollerTest, PlanMissingProfileFallsBackToGeneric) {
    auto d = device("odd", "no-such-profile");
    auto o = options();
    o.Profiles = profiles();
    core c(std::move(o));
    auto t = c.buildTarget(bg(), d);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->profile, "generic");
    EXPECT_FALSE((*t)->groups.empty());
}

// The profile's one metric needs component rows and none are stored, so its group stays empty and
// finish drops it.
TEST_F(PollerTest, PlanComponentMetricsWithoutRowsGiveNoGroup) {
    auto d = device("bare", "comps");
    auto o = options();
    o.Profiles = profiles({{"comps", R"(name: comps
discovery_tables: [HOST-RESOURCES-MIB::hrStorageTable]
metrics:
  - name: temp
    oid: 1.3.6.1.4.1.9.9.2
    type: gauge
    unit: celsius
    interval: 60s
    table: HOST-RESOURCES-MIB::hrStorageTable
    index_label: {column: hrStorageDescr, as: component}
)"}});
    core c(std::move(o));
    auto t = c.buildTarget(bg(), d);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE((*t)->groups.empty());
    EXPECT_FALSE((*t)->pollable());
}

TEST_F(PollerTest, PlanFailsOnAnUnreadableCredential) {
    auto d = device("lost", "generic");
    // No credential with this ID is stored, so the lookup itself fails, unlike a device that has
    // no credential set.
    d.SNMPCredentialID = 9999;
    auto o = options();
    o.Profiles = profiles();
    core c(std::move(o));
    auto t = c.buildTarget(bg(), d);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(Is(t.error(), store::ErrNotFound)) << t.error().message();
    // Searching backwards from position 0 matches at the start alone, so this tests for a prefix.
    // The check above shows that the wrapping keeps the cause recognisable.
    EXPECT_EQ(t.error().message().rfind("credential: ", 0), 0u);
}

}  // namespace
}  // namespace orvo::poller
