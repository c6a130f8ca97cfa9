// Cross-check against libsmi's smidump: for every object of every module on
// the test search path, our OID, kind and base type equal what smidump reads
// from the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "base/require_test.h"
#include "mib/loader.h"

namespace orvo::mib {
namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The text between the first two double quotes after key.
std::string field(const std::string& line, const std::string& key) {
    auto k = line.find("\"" + key + "\"");
    if (k == std::string::npos) return "";
    auto a = line.find('"', line.find(':', k) + 1);
    auto b = line.find('"', a + 1);
    return a == std::string::npos || b == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
}

struct smiObject {
    std::string kind, oid, base;
};

// libsmi's base type of each object of one module, from its python dump:
// an inline type carries its basetype; a named one is looked up among the
// typedefs of every module dumped, or is an SMI application type.
std::map<std::string, std::string> smiBases(const std::string& dump, std::map<std::string, std::string>& typedefs) {
    std::map<std::string, std::string> named, bases;
    std::istringstream in(dump);
    std::string line, section, current, pendingType;
    bool inSyntax = false;
    while (std::getline(in, line)) {
        if (line.rfind("    \"", 0) == 0 && line.find(": {") != std::string::npos && line[5] != ' ') {
            section = line.substr(5, line.find('"', 5) - 5);
            continue;
        }
        if (line.rfind("        \"", 0) == 0 && line[9] != ' ' && line.find(": {") != std::string::npos) {
            current = line.substr(9, line.find('"', 9) - 9);
            inSyntax = false;
            continue;
        }
        if (section == "typedefs" && line.find("\"basetype\"") != std::string::npos &&
            line.rfind("            \"", 0) == 0)
            typedefs[current] = field(line, "basetype");
        if (section != "nodes") continue;
        if (line.find("\"syntax\" : {") != std::string::npos) {
            inSyntax = true;
            continue;
        }
        if (!inSyntax) continue;
        if (line.find("\"type\" : { \"module\"") != std::string::npos) {
            named[current] = field(line, "name");
            inSyntax = false;
        } else if (line.find("\"basetype\"") != std::string::npos) {
            bases[current] = field(line, "basetype");
            inSyntax = false;
        }
    }
    static const std::map<std::string, std::string> app = {
        {"Counter32", "Unsigned32"},       {"Gauge32", "Unsigned32"},
        {"TimeTicks", "Unsigned32"},       {"Counter64", "Unsigned64"},
        {"IpAddress", "OctetString"},      {"Opaque", "OctetString"},
        {"Counter", "Unsigned32"},         {"Gauge", "Unsigned32"},
        {"NetworkAddress", "OctetString"}, {"Integer32", "Integer32"},
        {"Unsigned32", "Unsigned32"},      {"INTEGER", "Integer32"},
        {"OCTET STRING", "OctetString"},   {"OBJECT IDENTIFIER", "ObjectIdentifier"},
    };
    for (auto& [obj, type] : named) {
        if (auto a = app.find(type); a != app.end())
            bases[obj] = a->second;
        else if (auto t = typedefs.find(type); t != typedefs.end())
            bases[obj] = t->second;
    }
    return bases;
}

// Our base type at libsmi's granularity.
std::string ours(const Object& o) {
    const std::string& b = o.BaseType;
    if (b == "INTEGER") return o.Enum ? "Enumeration" : "Integer32";
    if (b == "Integer32") return o.Enum ? "Enumeration" : "Integer32";
    if (b == "Unsigned32" || b == "Gauge32" || b == "Counter32" || b == "TimeTicks") return "Unsigned32";
    if (b == "Counter64") return "Unsigned64";
    if (b == "OCTET STRING" || b == "IpAddress" || b == "Opaque") return "OctetString";
    if (b == "OBJECT IDENTIFIER") return "ObjectIdentifier";
    if (b == "BITS") return "Bits";
    return b;
}

TEST(Smidump, OIDsKindsAndBaseTypesAgree) {
    const char* data = std::getenv("ORVO_MIB_TESTDATA");
    if (!data || run("command -v smidump").empty())
        SKIP_MISSING("set ORVO_MIB_TESTDATA (scripts/mib-testdata.sh) and install smitools");
    std::vector<std::string> dirs{data, "/usr/share/snmp/mibs"};
    std::string smipath = std::string(data) + ":/usr/share/snmp/mibs";
    std::set<std::string> modules;
    for (const auto& d : dirs) {
        auto files = scanDir(d);
        ASSERT_TRUE(files) << files.error().message();
        for (const auto& f : *files)
            for (const auto& n : f.names) modules.insert(n);
    }
    ASSERT_GE(modules.size(), 20u);

    Loader l(dirs);
    std::map<std::string, std::string> typedefs;
    size_t compared = 0, mods = 0;
    std::vector<std::string> diffs;
    for (const auto& mod : modules) {
        auto m = l.Load(mod);
        ASSERT_TRUE(m) << mod << ": " << m.error().message();
        ++mods;
        std::string env = "SMIPATH=" + smipath + " smidump -k -l 0 ";
        std::map<std::string, smiObject> smi;
        std::istringstream ids(run(env + "-f identifiers " + mod + " 2>/dev/null"));
        std::string line;
        while (std::getline(ids, line)) {
            std::istringstream ls(line);
            std::string mname, name, kind, oid;
            if (!(ls >> mname >> name >> kind) || mname != mod) continue;
            ls >> oid;
            smi[name] = {kind, oid, ""};
        }
        auto bases = smiBases(run(env + "-f python " + mod + " 2>/dev/null"), typedefs);
        for (const Object* o : (*m)->Objects) {
            if ((*m)->Lookup(o->Name) != o) continue;  // a name defined twice: the first counts
            auto it = smi.find(o->Name);
            if (it == smi.end()) {
                diffs.push_back(mod + "::" + o->Name + ": not listed by smidump");
                continue;
            }
            ++compared;
            std::string kind(String(o->Kind));
            if (it->second.kind != kind)
                diffs.push_back(mod + "::" + o->Name + ": kind " + kind + " vs " + it->second.kind);
            if (it->second.oid != o->OID)
                diffs.push_back(mod + "::" + o->Name + ": oid " + o->OID + " vs " + it->second.oid);
            if (auto b = bases.find(o->Name); b != bases.end() && ours(*o) != b->second)
                diffs.push_back(mod + "::" + o->Name + ": base " + o->BaseType + " vs " + b->second);
        }
    }
    // Intended differences, each for a reason the reader's rules give.
    const std::set<std::string> intended = {
        // SMIv1 tables without INDEX clauses: a row needs INDEX or AUGMENTS
        // here, where libsmi infers it from the SEQUENCE OF above it.
        "RFC1158-MIB::ifEntry: kind scalar vs row",
        "RFC1158-MIB::atEntry: kind scalar vs row",
        "RFC1158-MIB::ipAddrEntry: kind scalar vs row",
        "RFC1158-MIB::ipRouteEntry: kind scalar vs row",
        "RFC1158-MIB::ipNetToMediaEntry: kind scalar vs row",
        "RFC1158-MIB::tcpConnEntry: kind scalar vs row",
        "RFC1158-MIB::udpEntry: kind scalar vs row",
        "RFC1158-MIB::egpNeighEntry: kind scalar vs row",
        // RFC-1215 names ENTERPRISE snmp without importing it: a name that no
        // import gives is taken from any loaded module (RFC1213-MIB's snmp),
        // where libsmi leaves the enterprise at 0.
        "RFC-1215::coldStart: oid 1.3.6.1.2.1.11.0.0 vs 0.0.0",
        "RFC-1215::warmStart: oid 1.3.6.1.2.1.11.0.1 vs 0.0.1",
        "RFC-1215::linkDown: oid 1.3.6.1.2.1.11.0.2 vs 0.0.2",
        "RFC-1215::linkUp: oid 1.3.6.1.2.1.11.0.3 vs 0.0.3",
        "RFC-1215::authenticationFailure: oid 1.3.6.1.2.1.11.0.4 vs 0.0.4",
        "RFC-1215::egpNeighborLoss: oid 1.3.6.1.2.1.11.0.5 vs 0.0.5",
        // SnmpAdminString comes from SNMP-FRAMEWORK-MIB, which is not on the
        // search path: an unknown type has no base type here, while libsmi
        // carries its own definition.
        "NET-SNMP-VACM-MIB::nsVacmAuthType: base  vs OctetString",
        "NET-SNMP-VACM-MIB::nsVacmViewName: base  vs OctetString",
    };
    std::string all;
    size_t intendedSeen = 0;
    for (const auto& d : diffs) {
        if (intended.count(d))
            ++intendedSeen;
        else
            all += d + "\n";
    }
    EXPECT_EQ(intendedSeen, intended.size()) << "an intended difference is gone: update the table";
    diffs.clear();
    if (!all.empty()) diffs.push_back(all);
    std::cout << "compared " << compared << " objects of " << mods << " modules\n";
    EXPECT_TRUE(diffs.empty()) << all;
}

}  // namespace
}  // namespace orvo::mib
