/*
 * Runs Collect against a scripted FakeSession and compares the resulting Collection, field by
 * field, with what the scripted agent answered. Tests of the shared fixture load one YAML profile
 * set from a temporary directory and hand Collect a fake clock, so time limits expire only when a
 * test advances it. The object identifier given to addSystem steers the profile choice: without
 * one the device matches tdev and its limit of four rows, while the net-snmp identifiers fall
 * through to generic. Further tests call the internal helpers directly: profile choice, settings,
 * value decoders, index comparison, chassis serial and component-table descriptions.
 */
#include "discovery/collect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/tempdir_test.h"
#include "base/thread.h"
#include "discovery/collect_internal.h"
#include "discovery/env_test.h"
#include "discovery/fake_session_test.h"
#include "snmp/errors.h"

namespace orvo::discovery {
namespace {

using namespace testing;

// A profile of the test device: a row limit of four,
// storage with a label column, printer markers labelled by their own
// index, a vendor table with an index prefix, one with an unknown label.
constexpr const char* kProfile = R"(name: tdev
priority: 10
match:
  sysObjectID: [1.3.6.1.4.1.99999]
snmp:
  table_row_limit: 4
interfaces:
  exclude_ifname: ["^lo$"]
discovery_tables:
  - HOST-RESOURCES-MIB::hrStorageTable
  - Printer-MIB::prtMarkerSuppliesTable
  - Printer-MIB::prtMarkerTable
metrics:
  - name: hrStorageUsed
    oid: 1.3.6.1.2.1.25.2.3.1.6
    type: gauge
    unit: count
    interval: 5m
    index_label: {column: hrStorageDescr, as: component}
    table: HOST-RESOURCES-MIB::hrStorageTable
  - name: hrStorageSize
    oid: 1.3.6.1.2.1.25.2.3.1.5
    type: gauge
    unit: count
    interval: 5m
    index_label: {column: hrStorageDescr, as: component}
    table: HOST-RESOURCES-MIB::hrStorageTable
  - name: prtMarkerLifeCount
    oid: 1.3.6.1.2.1.43.10.2.1.4
    type: counter32
    unit: count
    interval: 15m
    index_label: {column: prtMarkerLifeCount, as: component}
    table: Printer-MIB::prtMarkerTable
  - name: psuName
    oid: 1.3.6.1.4.1.99999.3.1.1
    type: text
    unit: text
    interval: 15m
  - name: psuState
    oid: 1.3.6.1.4.1.99999.3.1.2
    type: status
    unit: enum
    interval: 5m
    index_prefix: "1"
    index_label: {column: psuName, as: component}
    enum: {1: ok, 2: failed}
)";

// Gives each test its own profile directory, profile set and clock. Nothing carries over between
// tests, so one may advance the clock without disturbing another.
class CollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before Load reads the directory.
        std::ofstream(dir_ / "tdev.yaml") << kProfile;
        auto s = profile::Load(dir_.path());
        // A fatal failure here keeps gtest from running the test body, so the tests can use
        // profiles_ without checking it for null.
        ASSERT_TRUE(s.ok()) << s.error().message();
        profiles_ = *s;
    }
    // Returns the Result unopened, so that failure tests can inspect the error; tests that expect
    // success unwrap it with must.
    Result<Collection> collect(FakeSession& s, std::string_view requested = "", const Context& ctx = bg()) {
        return Collect(ctx, s, clk_, profiles_, requested);
    }

    orvo::testing::TempDir dir_{"orvo-discovery-"};
    std::shared_ptr<const profile::Set> profiles_;
    std::shared_ptr<clock::FakeClock> clk_ = clock::FakeClock::New();
};

// The first table result of that name, or null when there is none, which tests also use to show
// that a table is absent. The pointer refers into r.Tables, so assigning a new Collection to r
// makes it stale.
const TableResult* table(const Collection& r, const std::string& name) {
    for (const auto& t : r.Tables)
        if (t.Name == name) return &t;
    return nullptr;
}

// Follows a complete device through the system group, the interface tables, the entity walk and
// one component table. The indexes 2 and 10 are chosen because text order would put "10" first;
// Ifaces[1] being 10 shows the numeric order.
TEST_F(CollectTest, GenericDeviceEndToEnd) {
    FakeSession s;
    addSystem(s, "1.3.6.1.4.1.8072.3.2.10");
    addPort(s, 2, "ge-0/0/1");
    addPort(s, 10, "ge-0/0/9");
    s.Set(vbInt("1.3.6.1.2.1.47.1.1.1.1.5.1", 3));
    // The blanks and the tab around the serial must go: the expected HWSerial is "ABC123". The row
    // counts as the chassis because its class, set on the line above, is 3.
    s.Set(vbBytes("1.3.6.1.2.1.47.1.1.1.1.11.1", "  ABC123 \t"));
    s.Set(vbBytes("1.3.6.1.2.1.47.1.1.1.1.7.1", "Chassis"));
    // Rows 1 and 5 both have a name, but only row 5 also has a sensor value. The component table
    // therefore holds row 5 alone, since a label without a measured value makes no component.
    s.Set(vbBytes("1.3.6.1.2.1.47.1.1.1.1.7.5", "Inlet temp"));
    s.Set(vbInt("1.3.6.1.2.1.99.1.1.1.4.5", 31));
    auto r = must(collect(s));
    EXPECT_EQ(r.SysDescr, "Test switch OS 1.0");
    EXPECT_EQ(r.SysObjectID, "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(r.SysName, "sw1.example.net");
    // SNMP TimeTicks are hundredths of a second, so 12345 ticks are 123450 ms.
    EXPECT_EQ(r.SysUpTime, 123450 * kMillisecond);
    ASSERT_TRUE(r.Profile);
    EXPECT_EQ(r.Profile->Name, "generic");
    EXPECT_EQ(r.MissingProfile, "");
    EXPECT_EQ(r.HWSerial, "ABC123");
    ASSERT_EQ(r.Ifaces.size(), 2u);
    const Iface& f = r.Ifaces[1];
    EXPECT_EQ(f.IfIndex, 10);
    EXPECT_EQ(f.Name, "ge-0/0/9");
    EXPECT_EQ(f.Descr, "Port ge-0/0/9");
    EXPECT_EQ(f.Alias, "uplink ge-0/0/9");
    EXPECT_EQ(f.PhysAddr, "00:1a:2b:3c:4d:0a");
    EXPECT_EQ(f.Speed, 1000000000);
    EXPECT_EQ(f.HighSpeed, 1000);
    EXPECT_EQ(f.Type, 6);
    EXPECT_EQ(f.Admin, 1);
    EXPECT_EQ(f.Oper, 2);
    EXPECT_TRUE(f.HasHC);
    // The first two places are fixed: interfaces, then the entity walk. Component tables follow,
    // and other tests index Tables[0] and Tables[1] on the strength of this order.
    ASSERT_GE(r.Tables.size(), 2u);
    EXPECT_EQ(r.Tables[0].Name, "interfaces");
    EXPECT_EQ(r.Tables[0].Status, "ok");
    EXPECT_EQ(r.Tables[0].Rows.size(), 2u);
    EXPECT_EQ(r.Tables[1].Name, "entPhysicalSerialNum");
    EXPECT_EQ(r.Tables[1].Status, "ok");
    auto* ent = table(r, "ENTITY-MIB::entPhysicalTable");
    ASSERT_TRUE(ent);
    EXPECT_TRUE(ent->Components);
    EXPECT_EQ(ent->Status, "ok");
    ASSERT_EQ(ent->Rows.size(), 1u);
    EXPECT_EQ(ent->Rows[0].Idx, "5");
    EXPECT_EQ(ent->Rows[0].Label, "Inlet temp");
    // Holds because nothing in this test advances the fake clock, so the time at the start is
    // still the current one.
    EXPECT_EQ(r.StartedAt, clk_->Now());
    EXPECT_FALSE(s.Closed);  // the caller's session stays open
}

// An interface exists as soon as one of the two tables has a row for it: index 1 comes from
// ifTable alone, index 7 from ifXTable alone. Fields of the table that lacks the row keep their
// defaults.
TEST_F(CollectTest, InterfaceTableShapes) {
    FakeSession s;
    addSystem(s, "1.3.6.1.4.1.8072.1");
    addPort(s, 1, "a", false);                             // no ifXTable
    s.Set(vbBytes("1.3.6.1.2.1.31.1.1.1.1.7", "only-x"));  // a row only in ifXTable
    s.Set(vbBytes("1.3.6.1.2.1.2.2.1.2.notanumber", "ignored"));
    // An address of zero octets has to decode to an empty string, with no stray separator.
    s.Set(vbBytes("1.3.6.1.2.1.2.2.1.6.1", ""));
    auto r = must(collect(s));
    ASSERT_EQ(r.Ifaces.size(), 2u);
    EXPECT_EQ(r.Ifaces[0].Name, "");
    EXPECT_EQ(r.Ifaces[0].Alias, "");
    EXPECT_EQ(r.Ifaces[0].HighSpeed, 0);
    EXPECT_FALSE(r.Ifaces[0].HasHC);
    EXPECT_EQ(r.Ifaces[0].PhysAddr, "");
    EXPECT_EQ(r.Ifaces[1].IfIndex, 7);
    EXPECT_EQ(r.Ifaces[1].Name, "only-x");
    EXPECT_EQ(r.Ifaces[1].Descr, "");
    EXPECT_EQ(r.HWSerial, "");
}

// Answers that cannot be the device's interfaces make the table partial
// (so that nothing is retired on them); rows whose index or identity has
// the wrong type are left out and counted. A mistyped value that only
// describes its row leaves that field unset, is counted, and the table
// stays trusted.
TEST_F(CollectTest, UntrustworthyInterfaceAnswers) {
    // The ifIndex and ifDescr columns, both of which get the echoed answer in the second case.
    const std::vector<std::string> ifTable = {"1.3.6.1.2.1.2.2.1.1", "1.3.6.1.2.1.2.2.1.2"};
    struct {
        const char* name;
        std::function<void(FakeSession&)> shape;
        std::string detail;  // empty: the table is ok
        std::vector<int64_t> ifaces;
        int64_t skipped;
        // This field and check come last with defaults, so that cases without mistyped values can
        // leave them out of the positional initialiser.
        int64_t mistyped = 0;
        std::function<void(const Collection&)> check = nullptr;
    } cases[] = {
        {"no row at all", [](FakeSession&) {}, "no rows", {}, 0},
        {"the requested OID repeated",
         [&](FakeSession& s) {
             // An echoed root leaves no index suffix, so no interface can be built from it. The
             // two columns count separately, which gives 2 values and 2 skipped rows.
             for (const auto& root : ifTable) s.EchoAt(root, vbInt("", 1));
         },
         "2 values of the wrong type, 2 rows skipped",
         {},
         2},
        {"an ifName that is a Counter64",
         [](FakeSession& s) {
             addPort(s, 1, "a");
             addPort(s, 2, "b");
             // ifName identifies the interface, so a wrong type there costs the whole row 2, while
             // row 1 is kept. The table turns partial, because a missing row could otherwise pass
             // for a removed interface.
             s.Set(vbC64("1.3.6.1.2.1.31.1.1.1.1.2", 77));
         },
         "1 value of the wrong type, 1 row skipped",
         {1},
         1},
        {"an ifDescr that is a number",
         [](FakeSession& s) {
             addPort(s, 1, "a");
             // The row is dropped although its ifName is a proper string: one good identifying
             // column does not make up for a bad one.
             s.Set(vbInt("1.3.6.1.2.1.2.2.1.2.1", 5));
         },
         "1 value of the wrong type, 1 row skipped",
         {},
         1},
        {"an ifType that is a string: the row stays, its type unset",
         [](FakeSession& s) {
             addPort(s, 1, "a");
             s.Set(vbBytes("1.3.6.1.2.1.2.2.1.3.1", "ethernet"));
         },
         "",
         {1},
         0,
         1,
         [](const Collection& r) { EXPECT_EQ(r.Ifaces[0].Type, 0); }},
        {"64-bit counters answered as Counter32: no 64-bit counters",
         [](FakeSession& s) {
             addPort(s, 1, "a");
             addPort(s, 2, "b");
             // The columns exist, but HasHC requires the Counter64 type and not mere presence.
             // Both rows stay with their names, the table stays ok, and one mistyped value per row
             // gives 2.
             s.Set({"1.3.6.1.2.1.31.1.1.1.6.1", snmp::kCounter32, uint32_t(7)});
             s.Set({"1.3.6.1.2.1.31.1.1.1.6.2", snmp::kCounter32, uint32_t(7)});
         },
         "",
         {1, 2},
         0,
         2,
         [](const Collection& r) {
             for (const auto& f : r.Ifaces) {
                 EXPECT_FALSE(f.HasHC);
                 EXPECT_EQ(f.Name, f.IfIndex == 1 ? "a" : "b");
             }
         }},
        {"a mistyped speed on a row whose name is junk: one row skipped, nothing unset",
         [](FakeSession& s) {
             addPort(s, 1, "a");
             addPort(s, 2, "b");
             // Three values are wrong: the name and speed of row 2 and the admin state of row 1.
             // The detail counts all 3, but the bad name drops row 2 together with its speed, so
             // Mistyped counts only the admin state of the surviving row 1.
             s.Set(vbC64("1.3.6.1.2.1.31.1.1.1.1.2", 77));
             s.Set(vbBytes("1.3.6.1.2.1.2.2.1.5.2", "fast"));
             s.Set(vbBytes("1.3.6.1.2.1.2.2.1.7.1", "up"));
         },
         "3 values of the wrong type, 1 row skipped",
         {1},
         1,
         1},
        {"an index that is no number",
         [](FakeSession& s) {
             addPort(s, 1, "a");
             // The suffix here is "1.5", two numbers where ifIndex has one. It must be skipped and
             // not read as interface 1 or 5.
             s.Set(vbInt("1.3.6.1.2.1.2.2.1.1.1.5", 5));
         },
         "1 value of the wrong type, 1 row skipped",
         {1},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession s;
        addSystem(s);
        c.shape(s);
        auto r = must(collect(s));
        EXPECT_EQ(r.IfacePartial, !c.detail.empty());
        ASSERT_FALSE(r.Tables.empty());
        EXPECT_EQ(r.Tables[0].Name, "interfaces");
        EXPECT_EQ(r.Tables[0].Status, c.detail.empty() ? "ok" : "partial");
        EXPECT_EQ(r.Tables[0].Detail, c.detail);
        EXPECT_EQ(r.Tables[0].Skipped, c.skipped);
        EXPECT_EQ(r.Tables[0].Mistyped, c.mistyped);
        std::vector<int64_t> got;
        for (const auto& f : r.Ifaces) got.push_back(f.IfIndex);
        EXPECT_EQ(got, c.ifaces);
        // The checks index into Ifaces, so they run only once the list is known to match;
        // otherwise Ifaces[0] could be out of range.
        if (c.check && got == c.ifaces) c.check(r);
    }
}

// A system group without a value of its type keeps the stored one; one
// without any usable value says so as a partial "system" table.
TEST_F(CollectTest, SystemValuesOfTheWrongTypeAreNotTaken) {
    FakeSession s;
    addSystem(s);
    addPort(s, 1, "a");
    // sysName arrives as a Counter64. Its field stays empty and the Keep flag tells the caller
    // that this empty string is not the device's answer.
    s.Set(vbC64("1.3.6.1.2.1.1.5.0", 9));
    auto r = must(collect(s));
    EXPECT_TRUE(r.KeepSysName);
    EXPECT_EQ(r.SysName, "");
    EXPECT_FALSE(r.KeepSysDescr || r.KeepSysObjectID);
    // Two usable values remain, so the group as a whole is not reported; the extra "system" entry
    // is for a group with none.
    EXPECT_EQ(table(r, "system"), nullptr);

    FakeSession empty;
    addPort(empty, 1, "a");
    empty.Set(vbInt("1.3.6.1.2.1.1.1.0", 1));  // sysDescr as a number
    r = must(collect(empty));
    EXPECT_TRUE(r.KeepSysDescr && r.KeepSysObjectID && r.KeepSysName);
    const TableResult* sys = table(r, "system");
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->Status, "partial");
    // The two outcomes are independent: a useless system group does not cast doubt on the
    // interfaces. With no object identifier to match, the choice falls to generic.
    EXPECT_FALSE(r.IfacePartial);
    ASSERT_TRUE(r.Profile);
    EXPECT_EQ(r.Profile->Name, "generic");
}

// The limit counts distinct index suffixes. With six ports, the fifth suffix of the ifIndex column
// exceeds the limit of four and ends the table before ifDescr is walked. The four rows already
// seen are kept, unlike in a component table, which gives up its rows.
TEST_F(CollectTest, RowLimitStopsTheTableAndKeepsTheFirstRows) {
    FakeSession s;
    addSystem(s);  // matches tdev: four rows per table
    for (int i = 1; i <= 6; i++) addPort(s, i, "p" + std::to_string(i));
    auto r = must(collect(s));
    EXPECT_EQ(r.Profile->Name, "tdev");
    EXPECT_TRUE(r.IfacePartial);
    ASSERT_EQ(r.Ifaces.size(), 4u);
    for (const auto& f : r.Ifaces) EXPECT_EQ(f.Descr, "") << f.IfIndex;  // stopped in the ifIndex column
    EXPECT_EQ(r.Tables[0].Status, "partial");
    EXPECT_EQ(r.Tables[0].Detail, "more than 4 rows");
}

TEST_F(CollectTest, TimeLimitMakesTheTablePartial) {
    FakeSession s;
    addSystem(s, "1.3.6.1.4.1.8072.1");
    addPort(s, 1, "a");
    s.StallAt("1.3.6.1.2.1.2.2.1.3");  // ifType never ends
    // Starts as an error, so that the assertion after the join would show "not run" if the thread
    // had not stored a result.
    Result<Collection> r = New("not run");
    Thread th("collect", [&] { r = collect(s); });
    // Waiting comes first because the table's deadline is set from the fake clock when its walk
    // starts. Advancing before the walk has stalled could move the time on before that deadline
    // exists, and the collection would then wait forever. The join must precede reading r, which
    // the thread writes.
    s.Stalled.Wait();
    clk_->Advance(30 * kSecond);
    th.Join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->IfacePartial);
    EXPECT_EQ(r->Tables[0].Status, "partial");
    EXPECT_EQ(r->Tables[0].Detail, "timeout after 30s");
    ASSERT_EQ(r->Ifaces.size(), 1u);
    EXPECT_EQ(r->Ifaces[0].Descr, "Port a");  // read before the limit
}

// Separates the end of the caller's context from a table's own time limit: the latter gives a
// partial table, the former fails the whole collection with no Collection at all.
TEST_F(CollectTest, CancellingFailsWithTheContextsError) {
    FakeSession s;
    addSystem(s);
    s.StallAt("1.3.6.1.2.1.2.2.1.2");
    auto [ctx, cancel] = WithCancel(bg());
    Result<Collection> r = New("not run");
    // The context is copied into the lambda by name because C++ before C++20 does not allow
    // capturing a structured binding.
    Thread th("collect", [&, c = ctx] { r = collect(s, "", c); });
    s.Stalled.Wait();
    cancel();
    th.Join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrCanceled);
}

TEST_F(CollectTest, Failures) {
    struct Case {
        std::string name;
        std::function<void(FakeSession&)> setup;
        std::string want;  // empty: Collect succeeds
        std::string entity = "ok";
    };
    // A failed system or interface walk fails Collect, with a prefix naming the step, whereas a
    // failed entity walk only marks its table. The endless system group is stopped by the default
    // row limit, as no profile has been chosen yet at that point.
    std::vector<Case> cases = {
        {"system group times out", [](FakeSession& s) { s.FailAt("1.3.6.1.2.1.1", snmp::ErrTimeout); },
         "walk system group: snmp: timeout"},
        {"system group without end is bounded", [](FakeSession& s) { s.EndlessAt("1.3.6.1.2.1.1"); },
         "walk system group: row limit exceeded"},
        {"interface walk error",
         [](FakeSession& s) { s.FailAt("1.3.6.1.2.1.31.1.1.1.1", New("snmp: OID not increasing: 1.3 >= 1.3")); },
         "walk interface tables: snmp: OID not increasing: 1.3 >= 1.3"},
        {"entity walk error is only a status",
         [](FakeSession& s) { s.FailAt("1.3.6.1.2.1.47.1.1.1.1.11", snmp::ErrTimeout); }, "", "error"},
    };
    for (const auto& c : cases) {
        FakeSession s;
        addSystem(s, "1.3.6.1.4.1.8072.1");
        addPort(s, 1, "a");
        s.Set(vbInt("1.3.6.1.2.1.47.1.1.1.1.5.1", 3));
        s.Set(vbBytes("1.3.6.1.2.1.47.1.1.1.1.11.1", "SER"));
        c.setup(s);
        auto r = collect(s);
        if (!c.want.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
            // The message has gained a prefix, yet Is must still find the original timeout, so
            // that callers can tell it from other failures.
            if (c.name == "system group times out") {
                EXPECT_TRUE(Is(r.error(), snmp::ErrTimeout));
            }
            EXPECT_TRUE(r.error().message().find("\n") == std::string::npos);
            continue;
        }
        // Only cases with an empty want get this far. The detail expected below is fixed to the
        // entity case's timeout, so a further succeeding case would need its own expected detail.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->Tables[1].Status, c.entity) << c.name;
        EXPECT_EQ(r->Tables[1].Detail, "snmp: timeout") << c.name;
        EXPECT_EQ(r->HWSerial, "") << c.name;  // no serial from an incomplete walk
    }
}

// The system group has no partial outcome for a timeout: where a stalled interface table keeps its
// rows, this fails the collection. The limit is the default 30 seconds, and the error still
// matches ErrDeadlineExceeded behind its message.
TEST_F(CollectTest, SystemGroupThatNeverEndsIsBoundedInTime) {
    FakeSession s;
    s.StallAt("1.3.6.1.2.1.1");
    Result<Collection> r = New("not run");
    Thread th("collect", [&] { r = collect(s); });
    s.Stalled.Wait();
    clk_->Advance(30 * kSecond);
    th.Join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "walk system group: timeout after 30s");
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST_F(CollectTest, UptimeOfABrokenAgentSaturates) {
    FakeSession s;
    addSystem(s);
    // The largest 64-bit tick count, at 10 ms a tick, does not fit a Duration. The result must
    // stop at the maximum and not wrap round to a small or negative uptime.
    s.Set(vbC64("1.3.6.1.2.1.1.3.0", 18446744073709551615ull));
    EXPECT_EQ(must(collect(s)).SysUpTime, Duration::max());
    s.Set(vbInt("1.3.6.1.2.1.1.3.0", -5));  // not an unsigned number
    EXPECT_EQ(must(collect(s)).SysUpTime, Duration(0));
    // The text looks like an identifier, but the type decides: an octet string leaves SysObjectID
    // empty. Set replaces the value at the same OID, so one session serves all three steps.
    s.Set(vbBytes("1.3.6.1.2.1.1.2.0", "1.3.6.1.4.1.9"));  // a byte string is no OID
    EXPECT_EQ(must(collect(s)).SysObjectID, "");
}

TEST_F(CollectTest, ProfileChoice) {
    struct Case {
        std::string requested, oid, want, missing;
    };
    // An empty or "generic" request lets the object identifier decide, so both find tdev. A named
    // profile that exists wins even when the identifier does not match it. A name the set lacks
    // gives generic, although tdev would match, and is reported as missing.
    std::vector<Case> cases = {
        {"", "1.3.6.1.4.1.99999.7", "tdev", ""},    {"generic", "1.3.6.1.4.1.99999.7", "tdev", ""},
        {"tdev", "1.3.6.1.4.1.8072.1", "tdev", ""}, {"gone-vendor", "1.3.6.1.4.1.99999.7", "generic", "gone-vendor"},
        {"", "1.3.6.1.4.1.8072.1", "generic", ""},
    };
    for (const auto& c : cases) {
        auto [p, missing] = pickProfile(profiles_.get(), c.requested, c.oid, "");
        ASSERT_TRUE(p) << c.requested;
        EXPECT_EQ(p->Name, c.want) << c.requested << " " << c.oid;
        EXPECT_EQ(missing, c.missing) << c.requested;
    }
    // Without a set there is no profile, and "x" is not reported as missing, since no set was
    // there to lack it.
    auto [none, m] = pickProfile(nullptr, "x", "1.3", "");
    EXPECT_FALSE(none);
    EXPECT_EQ(m, "");

    auto st = settingsFor(profiles_->Lookup("tdev").get());
    EXPECT_EQ(st.limit, 4);
    EXPECT_EQ(st.timeout, 30 * kSecond);
    // Each setting falls back on its own: the negative repetition count becomes 25 and the zero
    // row limit 10000, while the valid 90 seconds stay.
    profile::Resolved odd;
    odd.SNMP.MaxRepetitions = -4;
    odd.SNMP.TableRowLimit = 0;
    odd.SNMP.TableTimeout = 90 * kSecond;
    st = settingsFor(&odd);
    EXPECT_EQ(st.maxRep, 25);
    EXPECT_EQ(st.limit, 10000);
    EXPECT_EQ(st.timeout, 90 * kSecond);
}

TEST(Decoders, Table) {
    struct Case {
        snmp::Varbind vb;
        std::string text, mac;
        int64_t num;
    };
    // The first string holds "eth", two invalid bytes, "0" and a NUL. The length 7 is given
    // because the NUL would otherwise end it, and the literal is split so that "0" does not join
    // the hex escape. In text the invalid pair becomes a single "?" and the NUL disappears, while
    // mac keeps all seven octets. For num, 0 means not a number, but a Counter64 above the int64_t
    // range gives -1 and an empty text.
    std::vector<Case> cases = {
        {vbBytes("1", std::string("eth\xff\xfe"
                                  "0\x00",
                                  7)),
         "eth?0", "65:74:68:ff:fe:30:00", 0},
        {vbBytes("1", std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6)), "\x1a+<M^", "00:1a:2b:3c:4d:5e", 0},
        {vbBytes("1", ""), "", "", 0},
        {vbBytes("1", "caf\xc3\xa9 \xef\xbf\xbd"), "caf\xc3\xa9 \xef\xbf\xbd", "63:61:66:c3:a9:20:ef:bf:bd", 0},
        {vbOID("1", "1.3.6.1.4.1"), "1.3.6.1.4.1", "", 0},
        {snmp::Varbind{"1", snmp::kIpAddress, std::string("192.0.2.1")}, "192.0.2.1", "", 0},
        {vbInt("1", -42), "-42", "", -42},
        {vbGauge("1", 4294967295u), "4294967295", "", 4294967295},
        {vbC64("1", 18446744073709551615ull), "", "", -1},
        {vbC64("1", 9223372036854775807ull), "9223372036854775807", "", 9223372036854775807},
        {snmp::Varbind{"1", snmp::kNoSuchInstance, std::monostate{}}, "", "", 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        EXPECT_EQ(text(c.vb), c.text) << i;
        EXPECT_EQ(mac(c.vb), c.mac) << i;
        EXPECT_EQ(num(c.vb), c.num) << i;
    }
}

TEST(Decoders, CompareIdxAndChassisSerial) {
    // 9 and 10 both read as integers and compare as numbers. "1.10" and "1.9" do not, so they
    // compare byte by byte and '1' comes before '9'.
    EXPECT_EQ(compareIdx("9", "10"), -1);
    EXPECT_EQ(compareIdx("1.10", "1.9"), -1);
    EXPECT_EQ(compareIdx("-1", "1"), -1);
    EXPECT_EQ(compareIdx("7", "7"), 0);
    EXPECT_EQ(chassisSerial({{"1", {"3", "ABC"}}, {"2", {"9", "XYZ"}}}), "ABC");
    // Row 1 has class 3 but no serial, so the choice falls to the first row with one. The map
    // iterates "10" before "9", so NINE shows that numeric index order is used and not the map's
    // own.
    EXPECT_EQ(chassisSerial({{"10", {"9", "TEN"}}, {"9", {"9", "NINE"}}, {"1", {"3", ""}}}), "NINE");
    // Here the class decides: row 10 wins over the earlier row 9 because it is the class-3 row
    // with a serial.
    EXPECT_EQ(chassisSerial({{"10", {"3", "TEN"}}, {"9", {"9", "NINE"}}}), "TEN");
    EXPECT_EQ(chassisSerial({{"1", {"3", ""}}}), "");
}

TEST_F(CollectTest, ComponentTables) {
    auto p = profiles_->Lookup("tdev");
    ASSERT_TRUE(p);
    auto tables = tableSpecs(*p);
    // The five metrics make three specs: the two storage metrics share a table, and psuName has no
    // index label and adds none. The supplies table, listed without a metric, becomes the fourth.
    // The other two listed tables are not repeated.
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_EQ(tables[0].key, "HOST-RESOURCES-MIB::hrStorageTable");
    EXPECT_EQ(tables[0].labelRoot, "1.3.6.1.2.1.25.2.3.1.3");
    // Both storage metrics restrict the one spec, in profile order; their values decide which
    // labelled rows count as components.
    EXPECT_EQ(tables[0].restrict, (std::vector<std::string>{"1.3.6.1.2.1.25.2.3.1.6", "1.3.6.1.2.1.25.2.3.1.5"}));
    EXPECT_EQ(tables[1].key, "Printer-MIB::prtMarkerTable");
    // The label column is the metric itself, which holds a counter and no name. An empty root
    // means that rows are labelled by their index.
    EXPECT_EQ(tables[1].labelRoot, "");
    // psuState names no table, so the label column serves as the key.
    EXPECT_EQ(tables[2].key, "psuName");
    EXPECT_EQ(tables[2].labelRoot, "1.3.6.1.4.1.99999.3.1.1");
    EXPECT_EQ(tables[2].prefix, "1");
    EXPECT_EQ(tables[3].key, "Printer-MIB::prtMarkerSuppliesTable");
    EXPECT_EQ(tables[3].skip, "no label column known for this table");
    // A label column that is neither a symbol nor a metric (operator files
    // are checked for it; a profile built otherwise may still carry one).
    profile::Resolved odd;
    profile::Metric fan;
    fan.Name = "fanSpeed";
    fan.OID = "1.3.6.1.4.1.99999.4.1.2";
    fan.Type = "gauge";
    fan.IndexLabel = profile::IndexLabel{"fanLabelNowhere", "component"};
    odd.Metrics.push_back(fan);
    auto oddSpecs = tableSpecs(odd);
    // The spec is kept with a reason in skip and not dropped, so that an unusable table can still
    // show up among the results.
    ASSERT_EQ(oddSpecs.size(), 1u);
    EXPECT_EQ(oddSpecs[0].key, "fanLabelNowhere");
    EXPECT_EQ(oddSpecs[0].skip, "unknown label column fanLabelNowhere");
    EXPECT_TRUE(tableSpecs(profile::Resolved{}).empty());

    FakeSession s;
    addSystem(s);
    // Storage: rows 1 and 2 with labels, 3 without a label, 4 only labelled.
    for (int i : {1, 2, 3}) s.Set(vbInt("1.3.6.1.2.1.25.2.3.1.6." + std::to_string(i), 10 * i));
    // Over its columns the storage table now has the suffixes 1, 2, 3 and 4, exactly the limit of
    // four. One more index here would make the table partial and empty its rows.
    s.Set(vbInt("1.3.6.1.2.1.25.2.3.1.5.2", 100));
    s.Set(vbBytes("1.3.6.1.2.1.25.2.3.1.3.1", "/"));
    s.Set(vbBytes("1.3.6.1.2.1.25.2.3.1.3.2", "/var"));
    s.Set(vbBytes("1.3.6.1.2.1.25.2.3.1.3.4", "/tmp"));
    // Markers labelled by index; 1.10 sorts before 1.9 as text.
    s.Set(vbInt("1.3.6.1.2.1.43.10.2.1.4.1.9", 5));
    s.Set(vbInt("1.3.6.1.2.1.43.10.2.1.4.1.10", 5));
    // PSUs under prefix 1; the 2.x rows belong to another prefix.
    s.Set(vbBytes("1.3.6.1.4.1.99999.3.1.1.1.10", "PSU B"));
    s.Set(vbBytes("1.3.6.1.4.1.99999.3.1.1.1.9", "PSU A"));
    s.Set(vbBytes("1.3.6.1.4.1.99999.3.1.1.2.5", "other"));
    s.Set(vbInt("1.3.6.1.4.1.99999.3.1.2.1.10", 1));
    s.Set(vbInt("1.3.6.1.4.1.99999.3.1.2.1.9", 1));
    s.Set(vbInt("1.3.6.1.4.1.99999.3.1.2.2.5", 1));
    auto r = must(collect(s));
    auto rows = [&](const std::string& name) {
        std::vector<std::string> out;
        auto* t = table(r, name);
        // Keeps an absent table apart from one that is present without rows.
        if (!t) return std::vector<std::string>{"missing"};
        for (const auto& c : t->Rows) out.push_back(c.Idx + "=" + c.Label);
        return out;
    };
    // A component needs both a metric value and a label: row 3 lacks the label and row 4 the
    // value.
    EXPECT_EQ(rows("HOST-RESOURCES-MIB::hrStorageTable"), (std::vector<std::string>{"1=/", "2=/var"}));
    EXPECT_EQ(rows("Printer-MIB::prtMarkerTable"), (std::vector<std::string>{"1.10=1.10", "1.9=1.9"}));
    // The prefix is removed before sorting, so "1.9" and "1.10" become 9 and 10 and compare as
    // numbers, the reverse of the marker order above. Suffix 2.5 does not start with the prefix
    // and is left out.
    EXPECT_EQ(rows("psuName"), (std::vector<std::string>{"9=PSU A", "10=PSU B"}));
    EXPECT_EQ(table(r, "Printer-MIB::prtMarkerSuppliesTable")->Status, "skipped");
    EXPECT_EQ(table(r, "Printer-MIB::prtMarkerSuppliesTable")->Detail, "no label column known for this table");
    // Interfaces, the entity walk and the four specs. The skipped table counts too, and so does
    // the interface table, although this device has no port.
    ASSERT_EQ(r.Tables.size(), 6u);
    for (size_t i = 2; i < r.Tables.size(); i++) EXPECT_TRUE(r.Tables[i].Components);

    // Over the row limit: partial and no rows.
    for (int i = 4; i <= 6; i++) s.Set(vbInt("1.3.6.1.2.1.25.2.3.1.6." + std::to_string(i), 1));
    // The new Collection replaces the old one, so the storage table has to be looked up again. Its
    // suffixes now run from 1 to 6, beyond the limit.
    r = must(collect(s));
    auto* st = table(r, "HOST-RESOURCES-MIB::hrStorageTable");
    EXPECT_EQ(st->Status, "partial");
    EXPECT_EQ(st->Detail, "more than 4 rows");
    EXPECT_TRUE(st->Rows.empty());
}

}  // namespace
}  // namespace orvo::discovery
