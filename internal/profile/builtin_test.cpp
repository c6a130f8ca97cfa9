// The resolved built-in profiles against their golden dumps in testdata/,
// so that a changed OID, enumeration or not_available value shows in
// review. After an intended change, regenerate the dumps with
//
//   ORVO_UPDATE_GOLDEN=1 build/<dir>/internal/profile/profile_test --gtest_filter='Builtin.*'
//
// and review the diff of internal/profile/testdata/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/float.h"
#include "base/quote.h"
#include "profile/set.h"

namespace orvo::profile {
namespace {

namespace fs = std::filesystem;

// ORVO_SOURCE_DIR wins when set. Otherwise the directory is derived from this file's path as the
// compiler saw it, which works only while the sources are still there and, if that path is
// relative, from the same working directory.
fs::path testdata() {
    if (const char* src = std::getenv("ORVO_SOURCE_DIR")) return fs::path(src) / "internal/profile/testdata";
    return fs::path(__FILE__).parent_path() / "testdata";
}

std::string num(double v) { return FormatFloatF(v); }

// The separator goes before each item but the first, so a and b with " -> " give "a -> b" and an
// empty list gives empty text. With quote set, items that hold spaces stay distinguishable.
std::string join(const std::vector<std::string>& xs, const char* sep, bool quote = false) {
    std::string out;
    for (size_t i = 0; i < xs.size(); i++) out += (i ? sep : "") + (quote ? Quote(xs[i]) : xs[i]);
    return out;
}

// A stable text form of a resolved profile and of the match keys of its
// file, which only the file holds.
std::string dump(const Resolved& r, const Match& match) {
    std::ostringstream o;
    o << "name " << r.Name << "\n";
    o << "chain " << join(r.Chain, " -> ") << "\n";
    o << "priority " << r.Priority << "\n";
    // The blank after the label is written only when there are items, so an empty list leaves no
    // trailing space in the golden file.
    o << "match sysObjectID" << (match.SysObjectID.empty() ? "" : " ") << join(match.SysObjectID, " ") << "\n";
    o << "match sysDescr" << (match.SysDescr.empty() ? "" : " ") << join(match.SysDescr, " ", true) << "\n";
    o << "provenance " << Quote(r.Provenance) << "\n";
    o << "snmp max_repetitions=" << r.SNMP.MaxRepetitions << " concurrency=" << r.SNMP.Concurrency
      << " icmp_blocked=" << (r.SNMP.ICMPBlocked ? "true" : "false") << " table_row_limit=" << r.SNMP.TableRowLimit
      << " table_timeout=" << FormatDuration(r.SNMP.TableTimeout) << "\n";
    o << "exclude_ifname" << (r.ExcludeIfName.empty() ? "" : " ") << join(r.ExcludeIfName, " ", true) << "\n";
    o << "discovery_tables" << (r.DiscoveryTables.empty() ? "" : " ") << join(r.DiscoveryTables, " ") << "\n";
    for (const auto& m : r.Metrics) {
        o << "metric " << m.Name << "\n";
        o << "  oid " << m.OID << "\n";
        if (!m.Symbol.empty()) o << "  symbol " << m.Symbol << "\n";
        o << "  type " << m.Type << "\n";
        o << "  unit " << m.Unit << "\n";
        o << "  interval " << FormatDuration(m.Interval) << "\n";
        // A scale of 0 stands for no scaling, as in Convert(), and gets no line.
        if (m.Scale != 0) o << "  scale " << num(m.Scale) << "\n";
        if (m.IndexLabel) o << "  index_label " << m.IndexLabel->Column << " as " << m.IndexLabel->As << "\n";
        if (!m.IndexPrefix.empty()) o << "  index_prefix " << m.IndexPrefix << "\n";
        if (!m.Table.empty()) o << "  table " << m.Table << "\n";
        if (!m.NotAvailable.empty()) {
            o << "  not_available";
            for (double v : m.NotAvailable) o << " " << num(v);
            o << "\n";
        }
        if (!m.Enum.empty()) {
            o << "  enum";
            // The map iterates in ascending key order, so the order of the entries in the YAML
            // file does not affect the dump.
            for (const auto& [k, v] : m.Enum) o << " " << k << "=" << v;
            o << "\n";
        }
        // Tests that a value is present, not that it is nonzero: a threshold of 0 is still dumped.
        if (m.Threshold) o << "  threshold " << num(*m.Threshold) << "\n";
        if (!m.Imported.empty()) o << "  imported " << m.Imported << "\n";
        if (m.Optional) o << "  optional true\n";
        // Unset prints nothing, which keeps it apart from an explicit false.
        if (m.Enabled) o << "  enabled " << (*m.Enabled ? "true" : "false") << "\n";
        // Indexed by the value of Kind(), so the order must match it and a new kind needs a name
        // here.
        static const char* kinds[] = {"scalar", "iface", "component"};
        o << "  kind " << kinds[m.Kind()] << "\n";
        if (!m.TableKey().empty()) o << "  table_key " << m.TableKey() << "\n";
        o << "  pollable " << (m.Pollable() ? "true" : "false") << "\n";
    }
    for (const auto& g : r.PollableMetrics()) {
        o << "poll " << FormatDuration(g.Interval) << ":";
        for (const auto& m : g.Metrics) o << " " << m.Name;
        o << "\n";
    }
    return o.str();
}

TEST(Builtin, MatchesGoldenDumps) {
    auto set = Load("");
    ASSERT_TRUE(set.ok()) << set.error().message();
    // Only the presence of the variable counts: setting it to 0 also rewrites the dumps.
    const bool update = std::getenv("ORVO_UPDATE_GOLDEN") != nullptr;
    for (const auto& name : (*set)->Names()) {
        auto content = BuiltinLayer().Read(name + ".yaml");
        ASSERT_TRUE(content.ok()) << name;
        Parsed own = parse(name + ".yaml", *content);
        ASSERT_TRUE(own.profile) << name;
        const std::string got = dump(*(*set)->Lookup(name), own.profile->Match);
        const fs::path file = testdata() / (name + ".golden");
        if (update) {
            // The temporary stream is flushed and closed at the end of this statement. Nothing is
            // compared in this mode.
            std::ofstream(file) << got;
            continue;
        }
        std::ifstream in(file);
        ASSERT_TRUE(in) << "missing " << file << " (see the top of this file to generate it)";
        std::stringstream want;
        want << in.rdbuf();
        // Not fatal, so the loop goes on and one run can report several differing profiles.
        EXPECT_EQ(got, want.str()) << name;
    }
}

TEST(Builtin, EveryProfileExtendsGenericWithItsOwnMetrics) {
    auto set = Load("");
    ASSERT_TRUE(set.ok()) << set.error().message();
    auto generic = (*set)->Lookup("generic");
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic->Chain, (std::vector<std::string>{"generic"}));
    EXPECT_EQ(generic->Metrics.size(), 21u);
    // The number of metrics each profile adds to the 21 of generic: cisco-ios with 4 must resolve
    // to 25, and 0 means that it adds none.
    const std::map<std::string, size_t> own{
        {"apc-ups", 11},  {"arista-eos", 0},    {"cisco-ios", 4},       {"cisco-nxos", 2},
        {"fortigate", 4}, {"juniper-junos", 6}, {"linux-netsnmp", 4},   {"mikrotik-routeros", 3},
        {"pfsense", 0},   {"printer", 5},       {"ubiquiti-edgeos", 2}, {"windows-snmp", 0},
    };
    for (const auto& [name, n] : own) {
        auto r = (*set)->Lookup(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->Chain, (std::vector<std::string>{name, "generic"})) << name;
        // Fatal, because the loop below indexes the first 21 metrics.
        ASSERT_EQ(r->Metrics.size(), 21 + n) << name;
        // Inherited metrics come first and in generic's order; a profile's own follow them.
        for (size_t i = 0; i < 21; i++) EXPECT_EQ(r->Metrics[i].Name, generic->Metrics[i].Name) << name;
        // Every label column is a built-in symbol, so table keys are MIB-qualified.
        for (const auto& m : r->Metrics) {
            if (m.IndexLabel) {
                EXPECT_NE(m.TableKey().find("::"), std::string::npos) << name << " " << m.Name;
            }
        }
    }
}

}  // namespace
}  // namespace orvo::profile
