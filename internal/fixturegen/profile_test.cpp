/*
 * Checks that generated recordings satisfy the profiles they are made from. The first test runs
 * the built-in profiles through SpecFor, FromProfile and profile matching, so specs and profiles
 * have to agree. The other two build small profiles by hand, with OIDs mostly under
 * 1.3.6.1.4.1.9999, to pin down exact values, row numbers, labels and error text. Records are
 * looked up by full OID through a shared helper.
 */
#include <gtest/gtest.h>

#include "fixturegen/fixturegen.h"
#include "profile/set.h"

namespace orvo::fixturegen {
namespace {

// Loaded on first use and then shared, so the profiles are parsed once however many callers there
// are.
std::shared_ptr<const profile::Set> builtins() {
    static auto set = [] {
        auto s = profile::Load("");
        EXPECT_TRUE(s) << s.error().message();
        return *s;
    }();
    return set;
}

// The pointer refers into the recording, so use it only while the recording is alive. Null means
// there is no record with exactly this OID.
const simagent::Record* find(const Recording& rec, const std::string& oid) {
    size_t i = rec.exact(oid);
    return i == Recording::npos ? nullptr : &rec.Records()[i];
}

TEST(FromProfile, EveryBuiltinProfileIsChosenAndCovered) {
    auto set = builtins();
    // Matches the number of entries in profileSpecs(). A new built-in profile needs a spec there
    // and a new count here.
    ASSERT_EQ(set->Names().size(), 13u);
    for (const auto& name : set->Names()) {
        auto device = SpecFor(name);
        ASSERT_TRUE(device) << name;
        auto res = set->Lookup(name);
        auto rec = FromProfile(*res, *device);
        ASSERT_TRUE(rec) << name << ": " << rec.error().message();
        // A device's identity must lead back to its own profile. The OID alone cannot decide:
        // ubiquiti-edgeos and linux-netsnmp share 1.3.6.1.4.1.8072.3.2.10, so their descriptions
        // have to tell them apart.
        auto chosen = set->Match(device->SysObjectID, device->SysDescr);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->Name, name);
        for (const auto& m : res->Metrics) {
            if (!m.Pollable()) continue;
            if (m.Kind() == profile::KindScalar) {
                // Scalars without the ".0" instance are passed over because addScalar adds nothing
                // for them.
                if (m.OID.ends_with(".0")) {
                    EXPECT_TRUE(find(**rec, m.OID)) << name << " " << m.Name;
                }
                continue;
            }
            // Row numbers differ between tables, so the check takes the first record after the
            // column's OID and asks only that it lies beneath it.
            size_t at = (*rec)->next(m.OID);
            bool rows = at != Recording::npos && (*rec)->Records()[at].OID.starts_with(m.OID + ".");
            EXPECT_TRUE(rows) << name << " " << m.Name << " " << m.OID;
        }
        const auto* serial = find(**rec, "1.3.6.1.2.1.47.1.1.1.1.11.1");
        ASSERT_TRUE(serial) << name;
    }
    auto ios = SpecFor("cisco-ios");
    EXPECT_EQ(ios->Options().Serial, "SN-CISCO-IOS-0001");
    EXPECT_TRUE(ios->Options().HC);
    // Profile names are case-sensitive, so this spelling finds nothing.
    EXPECT_FALSE(SpecFor("Cisco-IOS"));
}

// Sets only the common fields; tests add scale, enum, index label or table where they need them.
profile::Metric metric(std::string name, std::string oid, std::string type, std::string unit) {
    profile::Metric m;
    m.Name = std::move(name);
    m.OID = std::move(oid);
    m.Type = std::move(type);
    m.Unit = std::move(unit);
    m.Interval = std::chrono::seconds(60);
    return m;
}

// One metric for each rule of value choice, given separate OIDs so that no record hides another.
TEST(FromProfile, ValuesByTypeAndUnit) {
    profile::Resolved res;
    res.Name = "t";
    auto pct = metric("cpu", "1.3.6.1.4.1.9999.1.0", "gauge", "percent");
    // 23 percent divided by 0.01 gives the raw 2300 expected below.
    pct.Scale = 0.01;
    auto dbm = metric("rx", "1.3.6.1.4.1.9999.2.0", "gauge", "dbm");
    auto ratio = metric("r", "1.3.6.1.4.1.9999.3.0", "gauge", "ratio");
    auto errs = metric("e", "1.3.6.1.4.1.9999.4.0", "gauge", "errors");
    // The errors unit yields 0, which is the marker here, so 1 is expected.
    errs.NotAvailable = {0};
    // A unit missing from the table, to reach the fallback of 10.
    auto other = metric("o", "1.3.6.1.4.1.9999.5.0", "gauge", "furlongs");
    // "Remaining" in the name together with seconds selects TimeTicks: 86400 seconds is 8640000
    // hundredths.
    auto left = metric("upsSecondsRemaining", "1.3.6.1.4.1.9999.6.0", "gauge", "seconds");
    auto mins = metric("m", "1.3.6.1.4.1.9999.7.0", "gauge", "minutes");
    auto batt = metric("upsBatteryStatus", "1.3.6.1.4.1.9999.8.0", "status", "enum");
    batt.Enum = {{1, "a"}, {2, "b"}, {3, "c"}};
    auto st = metric("state", "1.3.6.1.4.1.9999.9.0", "status", "enum");
    st.Enum = {{1, "a"}, {2, "b"}, {3, "c"}};
    // A battery metric with no key of 2 or more must fall back to its first key, 1.
    auto battOne = metric("xBatteryOne", "1.3.6.1.4.1.9999.10.0", "status", "enum");
    battOne.Enum = {{1, "a"}};
    auto noEnum = metric("plain", "1.3.6.1.4.1.9999.11.0", "status", "enum");
    auto c32 = metric("c", "1.3.6.1.4.1.9999.12.0", "counter32", "packets");
    // No ".0" at the end, so no record may appear for it.
    auto notScalar = metric("ns", "1.3.6.1.4.1.9999.13", "gauge", "percent");
    auto iface = metric("ifx", "1.3.6.1.4.1.9999.20", "counter64", "octets");
    iface.IndexLabel = profile::IndexLabel{"ifIndex", "iface"};
    auto hc = metric("ifHCInOctets", "1.3.6.1.2.1.31.1.1.1.6", "counter64", "octets");
    hc.IndexLabel = profile::IndexLabel{"ifIndex", "iface"};
    res.Metrics = {pct, dbm, ratio, errs, other, left, mins, batt, st, battOne, noEnum, c32, notScalar, iface, hc};
    auto device = *SpecFor("generic");
    auto rec = FromProfile(res, device);
    ASSERT_TRUE(rec) << rec.error().message();
    // The integer casts matter: the comparison of values also compares which variant alternative
    // is held, so int64_t(1) and uint32_t(1) are not equal.
    struct {
        std::string oid;
        uint8_t tag;
        simagent::Value v;
    } want[] = {
        {"1.3.6.1.4.1.9999.1.0", simagent::kTagGauge32, uint32_t(2300)},
        {"1.3.6.1.4.1.9999.2.0", simagent::kTagInteger, int64_t(-3)},
        {"1.3.6.1.4.1.9999.3.0", simagent::kTagGauge32, uint32_t(1)},
        {"1.3.6.1.4.1.9999.4.0", simagent::kTagGauge32, uint32_t(1)},
        {"1.3.6.1.4.1.9999.5.0", simagent::kTagGauge32, uint32_t(10)},
        {"1.3.6.1.4.1.9999.6.0", simagent::kTagTimeTicks, uint32_t(8640000)},
        {"1.3.6.1.4.1.9999.7.0", simagent::kTagGauge32, uint32_t(45)},
        {"1.3.6.1.4.1.9999.8.0", simagent::kTagInteger, int64_t(2)},
        {"1.3.6.1.4.1.9999.9.0", simagent::kTagInteger, int64_t(1)},
        {"1.3.6.1.4.1.9999.10.0", simagent::kTagInteger, int64_t(1)},
        {"1.3.6.1.4.1.9999.11.0", simagent::kTagInteger, int64_t(1)},
        {"1.3.6.1.4.1.9999.12.0", simagent::kTagCounter32, uint32_t(123456)},
    };
    for (const auto& w : want) {
        const auto* r = find(**rec, w.oid);
        ASSERT_TRUE(r) << w.oid;
        EXPECT_EQ(r->Type, w.tag) << w.oid;
        EXPECT_EQ(r->V, w.v) << w.oid;
    }
    EXPECT_FALSE(find(**rec, "1.3.6.1.4.1.9999.13"));
    // 8 ports and the loopback.
    EXPECT_TRUE(find(**rec, "1.3.6.1.4.1.9999.20.9"));
    // The generic spec has 8 ports and a loopback, so row 9 is the last one.
    EXPECT_FALSE(find(**rec, "1.3.6.1.4.1.9999.20.10"));
}

TEST(FromProfile, ComponentTablesAndTheirLabels) {
    profile::Resolved res;
    res.Name = "t";
    auto temp = metric("entSensorValue", "1.3.6.1.2.1.99.1.1.1.4", "gauge", "celsius");
    temp.IndexLabel = profile::IndexLabel{"entPhysicalName", "component"};
    // The table marks this as an entity metric, which moves its rows to 2 and 3.
    temp.Table = "ENTITY-MIB::entPhysicalTable";
    auto named = metric("poolName", "1.3.6.1.4.1.9999.30.1.2", "text", "text");
    auto used = metric("poolUsed", "1.3.6.1.4.1.9999.30.1.3", "gauge", "bytes");
    // The label column names another metric of the same profile, so the label rows appear under
    // that metric's OID, 1.3.6.1.4.1.9999.30.1.2.
    used.IndexLabel = profile::IndexLabel{"poolName", "component"};
    auto bad1 = metric("zeta", "1.3.6.1.4.1.9999.31.1.3", "gauge", "bytes");
    bad1.IndexLabel = profile::IndexLabel{"nowhere", "component"};
    auto bad2 = metric("alpha", "1.3.6.1.4.1.9999.32.1.3", "gauge", "bytes");
    bad2.IndexLabel = profile::IndexLabel{"elsewhere", "component"};
    res.Metrics = {temp, named, used};
    auto rec = FromProfile(res, *SpecFor("generic"));
    ASSERT_TRUE(rec) << rec.error().message();
    auto text = [&](const std::string& oid) {
        const auto* r = find(**rec, oid);
        return r ? std::get<simagent::Octets>(r->V).Bytes : std::string("<none>");
    };
    EXPECT_TRUE(find(**rec, "1.3.6.1.2.1.99.1.1.1.4.2"));
    EXPECT_TRUE(find(**rec, "1.3.6.1.2.1.99.1.1.1.4.3"));
    // Row 2 carries the first sensor name, as entity labels are counted from row 2.
    EXPECT_EQ(text("1.3.6.1.2.1.47.1.1.1.1.7.2"), "Temperature sensor 1");
    EXPECT_EQ(text("1.3.6.1.2.1.47.1.1.1.1.7.3"), "Temperature sensor 2");
    EXPECT_EQ(find(**rec, "1.3.6.1.2.1.47.1.1.1.1.5.2")->V, simagent::Value(int64_t(8)));
    EXPECT_EQ(text("1.3.6.1.4.1.9999.30.1.2.1"), "poolName 1");
    EXPECT_EQ(text("1.3.6.1.4.1.9999.30.1.2.2"), "poolName 2");

    // The metrics are given as zeta then alpha, while the message must list alpha first. This
    // shows both that the errors are sorted and that the first one does not end the run.
    res.Metrics = {bad1, bad2};
    auto failed = FromProfile(res, *SpecFor("generic"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "fixturegen: profile t: alpha: label column elsewhere is not a known symbol or metric; zeta: label column "
              "nowhere is not a known symbol or metric");
}

}  // namespace
}  // namespace orvo::fixturegen
