/*
 * Checks how a profile is chosen for a device and what the chosen profile then reports about its
 * metrics and interfaces. Most tests read one built-in set that is loaded once and shared, so they
 * must not depend on changing it. Ranking and sorting rules that need exact priorities are tested
 * on small sets built from inline YAML, which goes through parse and then newSet. Expected names
 * and counts for built-in profiles follow the profile data, so an edit to that data can require an
 * edit here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "profile/set.h"

namespace orvo::profile {
namespace {

std::shared_ptr<const Set> builtin() {
    // The static makes the load happen once per test process. The lambda uses EXPECT because
    // gtest's ASSERT macros return without a value and do not compile in a function that returns
    // one. After a failed load the result is nullptr, which callers have to check or they will
    // dereference it.
    static auto set = [] {
        auto s = Load("");
        EXPECT_TRUE(s.ok()) << s.error().message();
        return s.ok() ? *s : nullptr;
    }();
    return set;
}

// Keeps the order of the input, so comparisons against it check sequence as well as membership.
std::vector<std::string> names(const std::vector<Metric>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Name);
    return out;
}

TEST(Match, ChoosesTheBuiltinProfile) {
    struct Case {
        const char* oid;
        const char* descr;
        const char* want;
    };
    // Several rows share one OID and differ only in description: 1.3.6.1.4.1.8072.3.2.10 gives
    // linux-netsnmp, ubiquiti-edgeos or generic depending on the text. The rows with a leading dot
    // or surrounding blanks hold matchOID to normalising its input, since prefixScore compares
    // characters from the first position. An empty OID with an empty description still has to give
    // generic.
    const Case cases[] = {
        {"1.3.6.1.4.1.318.1.3.27", "APC Web/SNMP Management Card", "apc-ups"},
        {"1.3.6.1.4.1.30065.1.3011.7048.427.3648", "Arista Networks EOS version 4.28.3M", "arista-eos"},
        {".1.3.6.1.4.1.9.1.1208", "Cisco IOS Software, C2960S", "cisco-ios"},
        {"1.3.6.1.4.1.9", "", "cisco-ios"},  // the prefix itself
        {"  1.3.6.1.4.1.9.1.1 \n", "", "cisco-ios"},
        {"1.3.6.1.4.1.9.12.3.1.3.1084", "Cisco NX-OS(tm) n9000, Software (n9000-dk9)", "cisco-nxos"},
        {"1.3.6.1.4.1.9.1.2", "cisco nx-os", "cisco-nxos"},
        {"1.3.6.1.4.1.12356.101.1.3004", "FortiGate-60F", "fortigate"},
        {"1.3.6.1.4.1.90.1", "", "generic"},  // 9 is not a prefix of 90
        {"", "", "generic"},
        {"1.3.6.1.4.1.2636.1.1.1.2.29", "Juniper Networks, Inc. mx480 internet router", "juniper-junos"},
        {"1.3.6.1.4.1.4444.1", "Juniper Networks, Inc. ex4300-48t", "juniper-junos"},  // by sysDescr alone
        {"1.3.6.1.4.1.8072.3.2.10", "Linux web1 6.1.0-18-amd64 #1 SMP x86_64", "linux-netsnmp"},
        {"1.3.6.1.4.1.8072.3.2.10", "EdgeOS v2.0.9-hotfix.7", "ubiquiti-edgeos"},
        {"1.3.6.1.4.1.8072.3.2.10", "edgerouter lite", "ubiquiti-edgeos"},
        {"1.3.6.1.4.1.8072.3.2.10", "FreeBSD fw 13.2", "generic"},
        {"1.3.6.1.4.1.8072.3.2.10", "linux box", "generic"},  // the pattern is case-sensitive
        {"1.3.6.1.4.1.14988.1", "RouterOS CCR1036-8G-2S+", "mikrotik-routeros"},
        {"1.3.6.1.4.1.12325.1.1.2.1.1", "pfSense fw.example.net 2.7.0-RELEASE FreeBSD 14.0", "pfsense"},
        {"1.3.6.1.4.1.2435.2.3.9.1", "Brother NC-8300h", "printer"},
        {"1.3.6.1.4.1.11.2.3.9.1", "HP ETHERNET MULTI-ENVIRONMENT", "printer"},
        {"1.3.6.1.4.1.11.2.3.7.11.1", "ProCurve J9019B", "generic"},
        {"1.3.6.1.4.1.1248.1.2.2.1", "", "printer"},
        {"1.3.6.1.4.1.99999", "HP LaserJet Pro M404", "printer"},
        // Priority outranks score: a sysDescr match of priority 20 beats
        // a 21-character prefix of priority 5, and a Cisco prefix of
        // priority 10 beats a printer pattern.
        {"1.3.6.1.4.1.11.2.3.9.1", "pfSense", "pfsense"},
        {"1.3.6.1.4.1.9.1.1", "Cisco printer gateway", "cisco-ios"},
        {"1.3.6.1.4.1.311.1.1.3.1.2", "Hardware: Intel64 Family 6 - Software: Windows Version 6.3", "windows-snmp"},
        {"1.3.6.1.4.1.4444.2", "Microsoft Windows Server", "windows-snmp"},
    };
    auto set = builtin();
    ASSERT_TRUE(set);
    for (const auto& c : cases) {
        auto r = set->Match(c.oid, c.descr);
        // Match can return nullptr when a set has no generic, so this stops the test before r is
        // dereferenced.
        ASSERT_TRUE(r) << c.oid << " / " << c.descr;
        EXPECT_EQ(r->Name, c.want) << c.oid << " / " << c.descr;
    }
}

TEST(Set, ACopyAnswersAfterTheOriginalIsGone) {
    std::optional<Set> copy;
    {
        // The inner scope releases the loaded result before the copy is asked anything. A copy
        // that still referred to storage inside its source would fail in the lookups below.
        auto s = Load("");
        ASSERT_TRUE(s.ok()) << s.error().message();
        copy.emplace(**s);
    }
    auto r = copy->Lookup("cisco-ios");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name, "cisco-ios");
    // The fallback works on the copy too, because it finds generic through the copy's own index.
    EXPECT_EQ(copy->Get("acme")->Name, "generic");
}

Profile parsed(const std::string& name, const std::string& body) {
    // The name line is added here and the file name is built from the same string, because parse
    // refuses a profile whose name differs from its file. Bodies passed in must therefore not
    // contain a name of their own.
    Parsed p = parse(name + ".yaml", "name: " + name + "\n" + body);
    EXPECT_TRUE(p.profile) << name;
    // A failed parse is recorded above and an empty Profile is returned, so the caller goes on
    // without reading an empty optional.
    return p.profile.value_or(Profile{});
}

TEST(Match, RanksByPriorityThenScoreThenName) {
    // The scores are prefix lengths: j1 has 16 characters and j2 has 20, so j2 wins wherever both
    // match. t1 and t2 both score 13 on 1.3.6.1.4.1.5 with equal priority, which leaves only their
    // order to decide. The set has no generic, so a device that matches nothing stays without a
    // profile.
    auto s = newSet({
        parsed("j1", "priority: 10\nmatch:\n  sysObjectID: 1.3.6.1.4.1.2636\n"),
        parsed("j2", "priority: 10\nmatch:\n  sysObjectID: 1.3.6.1.4.1.2636.1.1\n"),
        parsed("t1", "priority: 10\nmatch:\n  sysObjectID: [1.3.6.1.4.1.5, 1.3.6.1.4.1.77]\n"),
        parsed("t2", "priority: 10\nmatch:\n  sysObjectID: 1.3.6.1.4.1.5\n"),
        parsed("hi", "priority: 20\nmatch:\n  sysDescr: hi-box\n"),
        parsed("lo", "priority: 10\nmatch:\n  sysObjectID: 1.3.6.1.4.1.6\n  sysDescr: never\n"),
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
    struct Case {
        const char* oid;
        const char* descr;
        const char* want;  // nullptr: none
    };
    // In the hi-box row, lo matches by prefix with score 13 and hi matches by description with
    // score 0, yet hi wins on priority 20 against 10. In the last row, 66 starts with lo's final
    // arc 6 but is a different arc, so the prefix does not count.
    const Case cases[] = {
        {"1.3.6.1.4.1.2636.1.1.5", "", "j2"},                                  // longer prefix
        {"1.3.6.1.4.1.2636.1.2", "", "j1"},    {"1.3.6.1.4.1.5.1", "", "t1"},  // a tie goes to the first by name
        {"1.3.6.1.4.1.6.1", "a hi-box", "hi"}, {"1.3.6.1.4.1.6.1", "", "lo"},
        {"1.3.6.1.4.1.66", "", nullptr},  // no generic: nothing
    };
    for (const auto& c : cases) {
        auto r = (*s)->Match(c.oid, c.descr);
        if (!c.want) {
            // The expected nullptr is handled first, because the checks after it dereference r.
            EXPECT_EQ(r, nullptr) << c.oid;
            continue;
        }
        ASSERT_TRUE(r) << c.oid;
        EXPECT_EQ(r->Name, c.want) << c.oid << " / " << c.descr;
    }
}

TEST(Get, FallsBackToACopyOfGeneric) {
    auto set = builtin();
    auto g = set->Get("generic");
    // Shared pointers compare by address, so this demands the stored object itself and not an
    // equal copy.
    EXPECT_EQ(g, set->Lookup("generic"));
    EXPECT_TRUE(g->Warnings.empty());
    EXPECT_EQ(g->Requested, "");

    auto a = set->Get("acme");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Name, "generic");
    EXPECT_EQ(a->Warnings, (std::vector<Warning>{"profile_missing"}));
    EXPECT_EQ(a->Requested, "acme");
    // The copy differs from generic in its Requested name and its warning, while the metrics stay
    // the same.
    EXPECT_EQ(names(a->Metrics), names(g->Metrics));
    // The compiled exclusion patterns have to come along with the copy, or interface filtering
    // would stop working for unknown profiles.
    EXPECT_TRUE(a->Excluded("lo0"));
    auto again = set->Get("acme");
    // A second request for the same unknown name builds another object; fallback copies are not
    // cached.
    EXPECT_NE(again, a);
    EXPECT_TRUE(set->Get("")->Warnings.size() == 1);
    EXPECT_TRUE(g->Warnings.empty()) << "the shared generic is never changed";
    // Asking for an unknown name does not register it, so Lookup still finds nothing afterwards.
    EXPECT_EQ(set->Lookup("acme"), nullptr);

    // The fall-back copies share generic's lists (the poller asks for every
    // device with an unknown profile on every plan).
    for (const auto& c : {a, again}) {
        // Comparing data() addresses proves that the storage is shared. Comparing contents would
        // also pass for a deep copy, which is the cost this test guards against.
        EXPECT_EQ(c->Metrics.data(), g->Metrics.data());
        EXPECT_EQ(c->Chain.data(), g->Chain.data());
        EXPECT_EQ(c->ExcludeIfName.data(), g->ExcludeIfName.data());
        EXPECT_EQ(c->DiscoveryTables.data(), g->DiscoveryTables.data());
        EXPECT_EQ(c->exclude_.data(), g->exclude_.data());
    }

    // A copy changed by hand (tests, tools) gets lists of its own first.
    Resolved mine = *g;
    mine.Metrics.push_back(Metric{});
    mine.Chain.clear();
    // The added metric shows up in mine alone. Writing through to the shared list would make both
    // sizes grow together and break this difference of one.
    EXPECT_EQ(mine.Metrics.size(), g->Metrics.size() + 1);
    EXPECT_EQ(g->Chain, (std::vector<std::string>{"generic"}));
    EXPECT_EQ(set->Lookup("generic")->Metrics.size(), a->Metrics.size());
    Resolved blank, other;
    blank.DiscoveryTables.push_back("x");
    EXPECT_TRUE(other.DiscoveryTables.empty()) << "the shared empty list is never changed";
}

TEST(Resolved, ExcludesInterfacesByPattern) {
    struct Case {
        const char* profile;
        const char* ifName;
        bool want;
    };
    // Excluded searches for a pattern anywhere in the name, so the false rows show that the
    // patterns themselves are anchored: lo0.5 and "Gi0/1 Loopback" contain loopback-like text but
    // stay included. Null0 is excluded under generic and kept under juniper-junos, so a profile
    // with its own list does not also get generic's patterns.
    const Case cases[] = {
        {"generic", "lo", true},
        {"generic", "lo0", true},
        {"generic", "Loopback0", true},
        {"generic", "Null0", true},
        {"generic", "NULL0", true},
        {"generic", "InLoopBack0", true},
        {"generic", "eth0", false},
        {"generic", "lo0.5", false},
        {"generic", "Gi0/1 Loopback", false},
        {"juniper-junos", "lo0.0", true},
        {"juniper-junos", "pime.32769", true},
        {"juniper-junos", "em1.local..2", true},
        {"juniper-junos", "ge-0/0/0", false},
        {"juniper-junos", "Null0", false},
        {"cisco-ios", "Loopback0", true},
    };
    auto set = builtin();
    for (const auto& c : cases)
        EXPECT_EQ(set->Lookup(c.profile)->Excluded(c.ifName), c.want) << c.profile << " " << c.ifName;
}

TEST(Resolved, GroupsPollableMetricsByInterval) {
    auto set = builtin();
    auto groups = set->Lookup("generic")->PollableMetrics();
    // The size is asserted first because the lines below index into the vector.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].Interval, 60 * kSecond);
    // The names are expected in profile order, which grouping must preserve; only the groups
    // themselves are sorted.
    EXPECT_EQ(names(groups[0].Metrics),
              (std::vector<std::string>{"ifHCInOctets", "ifHCOutOctets", "ifInErrors", "ifOutErrors", "ifInDiscards",
                                        "ifOutDiscards", "ifOperStatus", "ifAdminStatus", "sysUpTime"}));
    EXPECT_EQ(groups[1].Interval, 5 * kMinute);
    EXPECT_EQ(names(groups[1].Metrics),
              (std::vector<std::string>{"hrSystemUptime", "hrProcessorLoad", "hrStorageUsed", "hrStorageSize",
                                        "hrStorageAllocationUnits", "memTotalReal", "memAvailReal",
                                        "entPhySensorValue"}));

    auto junos = set->Lookup("juniper-junos")->PollableMetrics();
    ASSERT_EQ(junos.size(), 3u);
    EXPECT_EQ(junos[0].Metrics.size(), 9u);
    EXPECT_EQ(junos[1].Metrics.size(), 11u);
    EXPECT_EQ(junos[2].Interval, 15 * kMinute);
    EXPECT_EQ(names(junos[2].Metrics),
              (std::vector<std::string>{"jnxDomCurrentRxLaserPower", "jnxDomCurrentTxLaserOutputPower",
                                        "jnxDomCurrentModuleTemperature"}));

    auto printer = set->Lookup("printer")->PollableMetrics();
    ASSERT_EQ(printer.size(), 3u);
    EXPECT_EQ(names(printer[2].Metrics),
              (std::vector<std::string>{"prtMarkerSuppliesLevel", "prtMarkerSuppliesMaxCapacity", "prtMarkerLifeCount",
                                        "prtAlertSeverityLevel"}));

    // A 30 s metric sorts first even when it comes last in the file.
    auto s = newSet(
        {parsed("x",
                "metrics:\n  - {name: a, oid: sysUpTime, interval: 5m}\n"
                "  - {name: b, oid: sysUpTime, interval: 30s}\n  - {name: c, oid: sysDescr, interval: 30s}\n")});
    ASSERT_TRUE(s.ok());
    auto x = (*s)->Lookup("x")->PollableMetrics();
    ASSERT_EQ(x.size(), 2u);
    // The group for a is created first, at 5m, and sorting moves the 30s group ahead of it. Metric
    // c shares b's interval but is absent, because sysDescr resolves to a text metric and is
    // dropped before grouping.
    EXPECT_EQ(names(x[0].Metrics), (std::vector<std::string>{"b"}));
    EXPECT_EQ(names(x[1].Metrics), (std::vector<std::string>{"a"}));
    // A profile without metrics gives no groups at all, not one empty group.
    EXPECT_TRUE(newSet({parsed("y", "")}).value()->Lookup("y")->PollableMetrics().empty());
}

TEST(Metric, ActivePollableAndKind) {
    struct Case {
        const char* what;
        bool optional;
        std::optional<bool> enabled;
        const char* type;
        std::optional<IndexLabel> label;
        bool active, pollable;
        MetricKind kind;
    };
    // Enabled is tried unset, true and false to show that it overrides Optional. The text and
    // unverified rows are active yet not pollable, so the two answers must not be merged. Kind
    // depends on the index label alone and is checked for inactive metrics as well.
    const Case cases[] = {
        {"plain gauge", false, std::nullopt, "gauge", std::nullopt, true, true, KindScalar},
        {"optional", true, std::nullopt, "gauge", std::nullopt, false, false, KindScalar},
        {"optional switched on", true, true, "counter64", IndexLabel{"ifIndex", "iface"}, true, true, KindIface},
        {"switched off", false, false, "gauge", std::nullopt, false, false, KindScalar},
        {"text", false, std::nullopt, "text", IndexLabel{"x", "component"}, true, false, KindComponent},
        {"unverified", false, true, "unverified", std::nullopt, true, false, KindScalar},
    };
    for (const auto& c : cases) {
        Metric m;
        m.Optional = c.optional;
        m.Enabled = c.enabled;
        m.Type = c.type;
        m.IndexLabel = c.label;
        EXPECT_EQ(m.Active(), c.active) << c.what;
        EXPECT_EQ(m.Pollable(), c.pollable) << c.what;
        EXPECT_EQ(m.Kind(), c.kind) << c.what;
    }
}

TEST(Metric, TableKey) {
    auto set = builtin();
    struct Case {
        const char* profile;
        const char* metric;
        const char* want;
    };
    // A metric without an index label, such as sysUpTime, has an empty key. hrStorageUsed is keyed
    // by a table name, while ifHCInOctets is keyed by its index column.
    const Case cases[] = {
        {"printer", "prtAlertSeverityLevel", "Printer-MIB::prtAlertTable"},
        {"generic", "hrStorageUsed", "HOST-RESOURCES-MIB::hrStorageTable"},
        {"generic", "hrProcessorLoad", "HOST-RESOURCES-MIB::hrDeviceIndex"},
        {"generic", "ifHCInOctets", "IF-MIB::ifIndex"},
        {"generic", "sysUpTime", ""},
        {"cisco-ios", "cpmCPUTotal5minRev", "CISCO-PROCESS-MIB::cpmCPUTotalPhysicalIndex"},
        {"apc-ups", "upsInputVoltage", "UPS-MIB::upsInputVoltage"},
        {"linux-netsnmp", "laLoadInt", "UCD-SNMP-MIB::laNames"},
    };
    for (const auto& c : cases) {
        const Metric* m = set->Lookup(c.profile)->Metric(c.metric);
        ASSERT_NE(m, nullptr) << c.metric;
        EXPECT_EQ(m->TableKey(), c.want) << c.metric;
    }
    // A qualified column gives the same key; a metric column is kept as written.
    Metric m;
    m.IndexLabel = IndexLabel{"IF-MIB::ifIndex", "iface"};
    // The result is the same whether the symbol lookup succeeds and rebuilds the text or fails and
    // returns the column unchanged.
    EXPECT_EQ(m.TableKey(), "IF-MIB::ifIndex");
    m.IndexLabel = IndexLabel{"myColumn", "component"};
    EXPECT_EQ(m.TableKey(), "myColumn");
}

TEST(Resolved, TableMetricsAreThePollableComponentMetrics) {
    auto set = builtin();
    // Interface metrics such as ifHCInOctets and scalars such as sysUpTime are pollable for this
    // profile but missing here, because only the component kind is kept.
    EXPECT_EQ(names(set->Lookup("generic")->TableMetrics()),
              (std::vector<std::string>{"hrProcessorLoad", "hrStorageUsed", "hrStorageSize", "hrStorageAllocationUnits",
                                        "entPhySensorValue"}));
    EXPECT_EQ(set->Lookup("generic")->Metric("nope"), nullptr);
}

}  // namespace
}  // namespace orvo::profile
