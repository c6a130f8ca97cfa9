/*
 * Exercises loading end to end by writing YAML into a temporary folder, calling Load on it and
 * checking either the resolved profiles or the exact error text. Most expectations build on the
 * built-in profiles, above all generic, so changes to those can alter the results here. The last
 * tests skip the folder and hand parsed profiles to newSet, which reaches sets that files cannot
 * produce.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tempdir_test.h"
#include "profile/set.h"

namespace orvo::profile {
namespace {

namespace fs = std::filesystem;

// Compared as a vector with Names(), so the byte order of the names matters as well as their
// presence.
const std::vector<std::string> kBuiltinNames{
    "apc-ups",       "arista-eos",        "cisco-ios", "cisco-nxos", "fortigate",       "generic",      "juniper-junos",
    "linux-netsnmp", "mikrotik-routeros", "pfsense",   "printer",    "ubiquiti-edgeos", "windows-snmp",
};

// A data directory's profiles folder, removed afterwards.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(dir_); }

    // Creates missing parent folders, so a name may contain a subfolder, and replaces the content
    // of an existing file.
    void write(const std::string& name, const std::string& content) {
        fs::path p = fs::path(dir_) / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }

    // Returns null after recording a failure, because a fatal assertion cannot be used in a
    // function that returns a value. Callers assert on the result before using it.
    std::shared_ptr<const Set> load() {
        auto s = Load(dir_);
        EXPECT_TRUE(s.ok()) << s.error().message();
        return s.ok() ? *s : nullptr;
    }

    // An unexpected success is recorded as a failure and gives an empty string, so the comparison
    // that follows can still run.
    std::string loadError() {
        auto s = Load(dir_);
        EXPECT_FALSE(s.ok());
        return s.ok() ? std::string() : s.error().message();
    }

    // Members are initialised in declaration order, so tmp_ must come before root_, and root_
    // before dir_.
    testing::TempDir tmp_{"orvo-profile-"};
    const std::string root_ = tmp_.path();
    const std::string dir_ = root_ + "/profiles";
};

std::vector<std::string> metricNames(const Resolved& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Metrics) out.push_back(m.Name);
    return out;
}

TEST_F(LoadTest, BuiltinAloneWithoutOperatorFiles) {
    // The three ways to have no operator files: no folder given, a folder that does not exist, and
    // an existing folder with nothing in it.
    for (const std::string& dir : {std::string(), root_ + "/missing", dir_}) {
        auto s = Load(dir);
        ASSERT_TRUE(s.ok()) << dir << ": " << s.error().message();
        EXPECT_EQ((*s)->Names(), kBuiltinNames) << dir;
    }
}

// acme sets no SNMP values, so the expected numbers are the defaults filled in after the merge.
// Its metric lands after all the inherited ones, and the exclusion patterns and tables arrive
// unchanged from generic.
TEST_F(LoadTest, OperatorProfileExtendsGeneric) {
    write("acme.yaml",
          "name: acme\nextends: generic\nmatch:\n  sysObjectID: 1.3.6.1.4.1.99999\n"
          "metrics:\n  - {name: acmeTemp, oid: 1.3.6.1.4.1.99999.1.0, type: gauge, unit: celsius, interval: 5m}\n");
    auto set = load();
    ASSERT_TRUE(set);
    auto acme = set->Lookup("acme");
    auto generic = set->Lookup("generic");
    ASSERT_TRUE(acme && generic);
    EXPECT_EQ(acme->Chain, (std::vector<std::string>{"acme", "generic"}));
    EXPECT_EQ(acme->Priority, 0);
    EXPECT_EQ(acme->SNMP.MaxRepetitions, 25);
    EXPECT_EQ(acme->SNMP.Concurrency, 1);
    EXPECT_EQ(acme->SNMP.TableRowLimit, 10000);
    EXPECT_EQ(acme->SNMP.TableTimeout, 30 * kSecond);
    EXPECT_EQ(acme->ExcludeIfName, generic->ExcludeIfName);
    EXPECT_EQ(acme->DiscoveryTables, generic->DiscoveryTables);
    auto want = metricNames(*generic);
    want.push_back("acmeTemp");
    EXPECT_EQ(metricNames(*acme), want);
    EXPECT_TRUE(acme->Excluded("Loopback0"));
    // The device's OID lies below the one that acme declares, so matching works by prefix rather
    // than by equality.
    EXPECT_EQ(set->Match("1.3.6.1.4.1.99999.3", "")->Name, "acme");
}

// Three children cover the forms of an override: a clears the exclusion list with an empty one, b
// extends a with a null list and so keeps a's, and c puts a list of its own in place of generic's.
TEST_F(LoadTest, ChildReplacesDropsAndOverridesInherited) {
    write("a.yaml",
          "name: a\nextends: generic\ninterfaces:\n  exclude_ifname: []\nsnmp:\n  max_repetitions: 50\n"
          "discovery_tables: [HOST-RESOURCES-MIB::hrStorageTable, X-MIB::xTable]\nmetrics:\n"
          "  - {name: ifInErrors, oid: 1.3.6.1.2.1.2.2.1.14, type: counter32, unit: errors, interval: 5m}\n"
          "  - {name: ifOperStatus, drop: true}\n"
          "  - {name: neverThere, drop: true}\n");
    write("b.yaml",
          "name: b\nextends: a\ninterfaces:\n  exclude_ifname: ~\nsnmp:\n  concurrency: 2\n  icmp_blocked: false\n");
    write("c.yaml", "name: c\nextends: generic\ninterfaces:\n  exclude_ifname: [\"^eth\"]\n");
    auto set = load();
    ASSERT_TRUE(set);
    auto generic = set->Lookup("generic");
    auto a = set->Lookup("a");
    ASSERT_TRUE(a);

    auto want = metricNames(*generic);
    // Only ifOperStatus goes missing: ifInErrors is replaced under the same name, and dropping
    // neverThere has no effect.
    want.erase(std::find(want.begin(), want.end(), "ifOperStatus"));
    EXPECT_EQ(metricNames(*a), want);
    const Metric* errs = a->Metric("ifInErrors");
    ASSERT_NE(errs, nullptr);
    EXPECT_EQ(errs->Interval, 5 * kMinute);
    EXPECT_FALSE(errs->IndexLabel) << "a replacement keeps none of the inherited keys";
    // Pointer difference gives the position in the merged list. Had the replacement been appended,
    // it would stand at the end instead of at index 2.
    EXPECT_EQ(errs - a->Metrics.data(), 2) << "replaced in place";

    EXPECT_TRUE(a->ExcludeIfName.empty());
    EXPECT_FALSE(a->Excluded("lo0"));
    EXPECT_EQ(a->SNMP.MaxRepetitions, 50);
    EXPECT_EQ(a->SNMP.Concurrency, 1);
    // hrStorageTable is listed by both a and generic but appears once, in its inherited place;
    // only xTable is added at the end.
    EXPECT_EQ(a->DiscoveryTables,
              (std::vector<std::string>{"ENTITY-MIB::entPhysicalTable", "HOST-RESOURCES-MIB::hrStorageTable",
                                        "LLDP-MIB::lldpRemTable", "X-MIB::xTable"}));

    auto b = set->Lookup("b");
    EXPECT_EQ(b->Chain, (std::vector<std::string>{"b", "a", "generic"}));
    EXPECT_TRUE(b->ExcludeIfName.empty()) << "null keeps the parent's (empty) list";
    // b takes 50 from a and sets only the concurrency itself, so single SNMP values are inherited
    // independently of each other.
    EXPECT_EQ(b->SNMP.MaxRepetitions, 50);
    EXPECT_EQ(b->SNMP.Concurrency, 2);
    EXPECT_FALSE(b->SNMP.ICMPBlocked);
    EXPECT_EQ(metricNames(*b), metricNames(*a));

    auto c = set->Lookup("c");
    EXPECT_EQ(c->ExcludeIfName, (std::vector<std::string>{"^eth"}));
    EXPECT_TRUE(c->Excluded("eth0"));
    EXPECT_FALSE(c->Excluded("lo0"));
}

TEST_F(LoadTest, OperatorFileReplacesBuiltinWhole) {
    // Nothing of the built-in generic remains, its tables included.
    write("generic.yaml", "name: generic\nmetrics:\n  - {name: up, oid: sysUpTime, interval: 60s}\n");
    // The replacement lists no tables, so the two Cisco profiles lose the one their own metrics
    // refer to. The 3 and 1 are positions in each file's own metrics, not in the merged lists.
    EXPECT_EQ(loadError(),
              "cisco-ios.yaml: metrics[3](entSensorValue).table: \"ENTITY-MIB::entPhysicalTable\" is not in "
              "discovery_tables\n"
              "cisco-nxos.yaml: metrics[1](entSensorValue).table: \"ENTITY-MIB::entPhysicalTable\" is not in "
              "discovery_tables");

    // Naming the table again is enough for the built-in children to load on top of the new
    // generic.
    write("generic.yaml",
          "name: generic\ndiscovery_tables: [ENTITY-MIB::entPhysicalTable]\n"
          "metrics:\n  - {name: up, oid: sysUpTime, interval: 60s}\n");
    auto set = load();
    ASSERT_TRUE(set);
    auto g = set->Lookup("generic");
    EXPECT_EQ(metricNames(*g), (std::vector<std::string>{"up"}));
    EXPECT_TRUE(g->ExcludeIfName.empty());
    auto cisco = set->Lookup("cisco-ios");
    // up is inherited and the four others are the profile's own, so entSensorValue, number 3 in
    // its file, is number 4 here.
    EXPECT_EQ(metricNames(*cisco), (std::vector<std::string>{"up", "cpmCPUTotal5minRev", "ciscoMemoryPoolUsed",
                                                             "ciscoMemoryPoolFree", "entSensorValue"}));
}

// Each of these contents would be refused if it were read, so a successful load shows that the
// files were skipped. The suffixes .yml and .YAML do not count, subfolders are not searched, and a
// directory is ignored even when its name ends in .yaml.
TEST_F(LoadTest, IgnoresFilesOutsideTheTopLevelYaml) {
    write("notes.yml", "not: a profile");
    write("UPPER.YAML", "not: a profile");
    write("sub/zzz.yaml", "not: a profile");
    fs::create_directory(fs::path(dir_) / "extra.yaml");
    auto set = load();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->Names(), kBuiltinNames);
}

// Each case compares the whole message, which pins down the order of the faults and the absence of
// further ones as well as their wording.
TEST_F(LoadTest, RefusesBadSetsWithEveryFault) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string want;
    };
    // An unfinished flow mapping; each case that uses it adds its remaining keys and the closing
    // brace.
    const std::string metric = "{name: t, oid: 1.3.6.1.4.1.1.1, type: gauge, unit: count, interval: 5m, ";
    // Several cases depend on name order. 0c sorts before a, so the cycle is first met from
    // outside and must still be reported without 0c. Likewise x is resolved before y, yet the
    // unknown parent is blamed on y.yaml, and just once although both profiles fail. A fault in an
    // earlier stage hides later ones: in the case with an empty a.yaml, b's unknown parent is not
    // mentioned.
    const Case cases[] = {
        {"two-profile cycle",
         {{"a.yaml", "name: a\nextends: b\n"}, {"b.yaml", "name: b\nextends: a\n"}},
         "a.yaml: extends: cycle: a -> b -> a"},
        {"self cycle", {{"a.yaml", "name: a\nextends: a\n"}}, "a.yaml: extends: cycle: a -> a"},
        {"a profile hanging off a cycle is not part of it",
         {{"0c.yaml", "name: 0c\nextends: a\n"},
          {"a.yaml", "name: a\nextends: b\n"},
          {"b.yaml", "name: b\nextends: a\n"}},
         "a.yaml: extends: cycle: a -> b -> a"},
        {"unknown parent", {{"x.yaml", "name: x\nextends: zzz\n"}}, "x.yaml: extends: unknown profile \"zzz\""},
        {"unknown parent reached through a chain",
         {{"x.yaml", "name: x\nextends: y\n"}, {"y.yaml", "name: y\nextends: zzz\n"}},
         "y.yaml: extends: unknown profile \"zzz\""},
        {"table not in discovery_tables",
         {{"x.yaml", "name: x\nextends: generic\nmetrics:\n  - " + metric +
                         "index_label: {column: hrStorageDescr, as: component}, table: Printer-MIB::prtAlertTable}\n"}},
         "x.yaml: metrics[0](t).table: \"Printer-MIB::prtAlertTable\" is not in discovery_tables"},
        {"unknown label column",
         {{"x.yaml",
           "name: x\nextends: generic\nmetrics:\n  - " + metric + "index_label: {column: tDescr, as: component}}\n"}},
         "x.yaml: metrics[0](t).index_label.column: unknown column \"tDescr\" (not a known symbol or a metric of this "
         "profile)"},
        {"faulty operator generic",
         {{"generic.yaml", "name: generic\npriority: -1\n"}},
         "generic.yaml: priority: must not be negative"},
        {"file faults of every file in name order, before resolution",
         {{"b.yaml", "name: b\nextends: nowhere\n"}, {"c.yaml", "name: c\ncolour: 1\n"}, {"a.yaml", ""}},
         "a.yaml: empty profile\nc.yaml: line 2: unknown key \"colour\" in profile"},
        {"resolution faults before reference faults",
         {{"b.yaml", "name: b\nextends: nowhere\n"},
          {"c.yaml", "name: c\nmetrics:\n  - " + metric + "index_label: {column: nope, as: component}}\n"}},
         "b.yaml: extends: unknown profile \"nowhere\""},
        {"reference faults of every profile",
         {{"b.yaml", "name: b\nmetrics:\n  - " + metric + "index_label: {column: nope, as: component}}\n"},
          {"c.yaml", "name: c\nmetrics:\n  - " + metric + "index_label: {column: ifIndex, as: iface}, table: T::t}\n"}},
         "b.yaml: metrics[0](t).index_label.column: unknown column \"nope\" (not a known symbol or a metric of this "
         "profile)\n"
         "c.yaml: metrics[0](t).table: \"T::t\" is not in discovery_tables"},
    };
    for (const auto& c : cases) {
        // Starts each case from an empty folder, since a file left by the previous one would join
        // the set.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        for (const auto& [name, content] : c.files) write(name, content);
        EXPECT_EQ(loadError(), c.want) << c.what;
    }
}

// x declares no tables, so the table of t can only be accepted through the chain of printer. The
// column of u is a metric declared beside it, and v names itself, which is accepted because the
// merged list includes the profile's own metrics.
TEST_F(LoadTest, ReferencesResolveThroughTheChain) {
    write("x.yaml",
          "name: x\nextends: printer\nmetrics:\n"
          "  - {name: t, oid: 1.3.6.1.4.1.1.1, type: gauge, unit: count, interval: 5m,\n"
          "     index_label: {column: prtMarkerSuppliesDescription, as: component}, table: Printer-MIB::prtAlertTable}\n"
          "  - {name: u, oid: 1.3.6.1.4.1.1.2, type: gauge, unit: count, interval: 5m,\n"
          "     index_label: {column: t, as: component}}\n"
          "  - {name: v, oid: 1.3.6.1.4.1.1.3, type: gauge, unit: count, interval: 5m,\n"
          "     index_label: {column: v, as: component}}\n");
    auto set = load();
    ASSERT_TRUE(set);
    // u has no table, and its key comes out as its label column.
    EXPECT_EQ(set->Lookup("x")->Metric("u")->TableKey(), "t");
}

// The joined error keeps its parts as separate FileError records, so callers can read file, path
// and message without taking the text apart. They come in file name order.
TEST_F(LoadTest, FaultsAreRecognisableRecords) {
    write("a.yaml", "name: a\npriority: -1\n");
    write("b.yaml", "name: z\n");
    auto s = Load(dir_);
    ASSERT_FALSE(s.ok());
    std::vector<const FileError*> faults;
    for (const auto& c : s.error().causes()) faults.push_back(As<FileError>(c));
    ASSERT_EQ(faults.size(), 2u);
    ASSERT_TRUE(faults[0] && faults[1]);
    EXPECT_EQ(faults[0]->File, "a.yaml");
    EXPECT_EQ(faults[0]->Path, "priority");
    EXPECT_EQ(faults[1]->File, "b.yaml");
    // The name in the file has to equal the file name without its suffix.
    EXPECT_EQ(faults[1]->Msg, "\"z\" must equal the file name \"b\"");
}

// Covers three different points of failure: listing the folder, the stat before it, and reading a
// single file.
TEST_F(LoadTest, FolderFailuresEndTheLoad) {
    write("plain", "a file");
    // stat succeeds on a plain file, so the failure only shows when the folder is opened for
    // listing.
    auto s = Load(dir_ + "/plain");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "open " + dir_ + "/plain: not a directory");

    // A path below a plain file gives ENOTDIR rather than ENOENT, so it does not pass for a
    // missing folder.
    s = Load(dir_ + "/plain/below");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "stat " + dir_ + "/plain/below: not a directory");

    fs::remove(fs::path(dir_) / "plain");
    fs::create_directory(fs::path(root_) / "elsewhere");
    // A link is not followed while listing, so it counts as a file and Read then refuses it. The
    // error names link.yaml because read failures are collected per file.
    fs::create_directory_symlink(fs::path(root_) / "elsewhere", fs::path(dir_) / "link.yaml");
    s = Load(dir_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "link.yaml: open " + dir_ + "/link.yaml: not a regular file");
}

// A failed parse is recorded and yields a blank profile, so the calling test can go on.
Profile parsed(const std::string& file, const std::string& content) {
    Parsed p = parse(file, content);
    EXPECT_TRUE(p.profile) << file;
    return p.profile.value_or(Profile{});
}

// Profiles from files cannot share a name, as each must match its own file name, so the duplicate
// is made by copying a parsed profile. The fault is placed on the later one and points to the
// first.
TEST(NewSet, RefusesDuplicateNames) {
    Profile a = parsed("a.yaml", "name: a\n");
    Profile b = a;
    b.File = "b.yaml";
    auto s = newSet({a, b});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "b.yaml: name: duplicate of a.yaml");
}

// With no generic in the set, an unknown name and an unmatched device both give null instead of
// some default profile, so callers have to check for it.
TEST(NewSet, WithoutGenericNothingFallsBack) {
    auto s = newSet({parsed("a.yaml", "name: a\nmatch:\n  sysDescr: ^A\n")});
    ASSERT_TRUE(s.ok()) << s.error().message();
    const Set& set = **s;
    EXPECT_EQ(set.Get("zzz"), nullptr);
    EXPECT_EQ(set.Get("a")->Name, "a");
    EXPECT_EQ(set.Match("1.3.6.1", "B"), nullptr);
    EXPECT_EQ(set.Match("1.3.6.1", "A box")->Name, "a");
}

}  // namespace
}  // namespace orvo::profile
