// Recordings that satisfy a device profile.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "fixturegen/fixturegen.h"
#include "profile/set.h"
#include "profile/symbols.h"

namespace orvo::fixturegen {
namespace {

// Allocated once and never freed, so the returned reference stays valid even while other statics
// are being destroyed at exit. The initialisers are positional, so reordering ProfileSpec's
// members would shift values between fields. A port count of 0 asks for the default that Options()
// fills in.
const std::vector<ProfileSpec>& profileSpecs() {
    static const auto* devices = new std::vector<ProfileSpec>{
        {"generic", "generic", "1.3.6.1.4.1.8072.3.2.255", "orvo generic fixture", 0, "ge-0/0/%d", "", "lo"},
        {"juniper-junos", "mx204-lab", "1.3.6.1.4.1.2636.1.1.1.2.21",
         "Juniper Networks, Inc. mx204 internet router, kernel JUNOS 21.4R3.15, Build date: 2022-09-21", 0, "ge-0/0/%d",
         "gr-0/0/0", "lo0"},
        {"cisco-ios", "c2960x-lab", "1.3.6.1.4.1.9.1.1745",
         "Cisco IOS Software, C2960X Software (C2960X-UNIVERSALK9-M), Version 15.2(7)E3, RELEASE SOFTWARE (fc3)", 0,
         "GigabitEthernet1/0/%d", "Tunnel0", "Loopback0"},
        {"cisco-nxos", "n9k-lab", "1.3.6.1.4.1.9.12.3.1.3.1",
         "Cisco NX-OS(tm) nxos.9.3.8.bin, Software (nxos), Version 9.3(8), RELEASE SOFTWARE", 0, "Ethernet1/%d",
         "Tunnel1", "loopback0"},
        {"arista-eos", "dcs7050-lab", "1.3.6.1.4.1.30065.1.3011.7050",
         "Arista Networks EOS version 4.28.3M running on an Arista Networks DCS-7050TX-64", 0, "Ethernet%d", "Tunnel1",
         "Loopback0"},
        {"mikrotik-routeros", "rb750-lab", "1.3.6.1.4.1.14988.1", "RouterOS RB750Gr3", 0, "ether%d", "gre-tunnel1",
         "lo"},
        {"ubiquiti-edgeos", "er-x-lab", "1.3.6.1.4.1.8072.3.2.10",
         "EdgeRouter X 5-Port v2.0.9-hotfix.2.5574651.220617.0658", 0, "eth%d", "tun0", "lo"},
        {"fortigate", "fgt60f-lab", "1.3.6.1.4.1.12356.101.1.1", "FortiGate-60F v7.2.4,build1396,230123 (GA)", 0,
         "port%d", "ssl.root", "lo"},
        {"pfsense", "pfsense-lab", "1.3.6.1.4.1.8072.3.2.8",
         "pfSense pfsense-lab.example.net 2.7.2-RELEASE pfSense FreeBSD 14.0-CURRENT amd64", 0, "igb%d", "gre0", "lo0"},
        {"linux-netsnmp", "linux-lab", "1.3.6.1.4.1.8072.3.2.10",
         "Linux linux-lab 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01) x86_64", 0, "eth%d",
         "gre0", "lo"},
        {"windows-snmp", "win-lab", "1.3.6.1.4.1.311.1.1.3.1.2",
         "Hardware: Intel64 Family 6 Model 85 Stepping 7 AT/AT COMPATIBLE - Software: Windows Version 6.3 (Build "
         "17763 Multiprocessor Free)",
         4, "Ethernet %d", "isatap.{ABC}", "Software Loopback Interface 1"},
        {"apc-ups", "ups-lab", "1.3.6.1.4.1.318.1.3.27",
         "APC Web/SNMP Management Card (MB:v4.1.0 PF:v6.9.6 PN:apc_hw05_aos_696.bin AF1:v6.9.6 "
         "AN1:apc_hw05_rpdu2g_696.bin MN:AP7921B HR:05)",
         1, "eth%d", "", "lo"},
        {"printer", "printer-lab", "1.3.6.1.4.1.11.2.3.9.1",
         "HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT,JD149,EEPROM JSI23200012,CIDATE 08/16/2019", 1, "eth%d", "",
         "lo"},
    };
    return *devices;
}

// Label texts by bare column name, where the first entry belongs to position 1. Columns or
// positions without an entry get generated text from labelText. The transparent comparator allows
// that lookup with a string_view.
const std::map<std::string, std::vector<std::string>, std::less<>>& labelNames() {
    static const auto* t = new std::map<std::string, std::vector<std::string>, std::less<>>{
        {"jnxOperatingDescr", {"Routing Engine 0", "Routing Engine 1", "FPC @ 0/*/*"}},
        {"ciscoMemoryPoolName", {"Processor", "I/O"}},
        {"laNames", {"Load-1", "Load-5", "Load-15"}},
        {"prtMarkerSuppliesDescription", {"Black Toner Cartridge", "Cyan Toner Cartridge"}},
        {"hrStorageDescr", {"Physical memory", "/"}},
        {"entPhysicalName", {"Temperature sensor 1", "Temperature sensor 2"}},
    };
    return *t;
}

// Gives a reading in engineering units, before the metric's scale is applied. An unknown unit
// yields 10 rather than an error, so its metric still gets a value.
double unitValue(std::string_view unit) {
    static const std::map<std::string, double, std::less<>> t = {
        {"percent", 23},   {"celsius", 38},    {"volts", 12},         {"amps", 2},       {"watts", 150},
        {"dbm", -2.5},     {"rpm", 4200},      {"bytes", 1000000000}, {"count", 100},    {"ratio", 0.5},
        {"minutes", 45},   {"seconds", 86400}, {"hertz", 50},         {"bits", 1000000}, {"octets", 1000000},
        {"packets", 1000}, {"errors", 0},      {"bps", 1000000000},
    };
    auto it = t.find(unit);
    return it == t.end() ? 10 : it->second;
}

constexpr std::string_view kEntityTable = "ENTITY-MIB::entPhysicalTable";
// Label columns that addTable leaves without rows; the metric's own rows are still written.
const std::set<std::string, std::less<>> kSkipLabels = {"1.3.6.1.2.1.33.1.3.3.1.1", "1.3.6.1.2.1.33.1.4.4.1.1"};

// Strips a module prefix, so "ENTITY-MIB::entPhysicalName" becomes "entPhysicalName". The result
// is a view into the argument and must not outlive it.
std::string_view bareName(std::string_view column) {
    auto sep = column.rfind("::");
    return sep == std::string_view::npos ? column : column.substr(sep + 2);
}

// Without an enum the value is 1; otherwise it is the enum's first key. The OID stays empty
// because add() fills it in.
simagent::Record statusValue(const profile::Metric& m) {
    int64_t v = 1;
    if (!m.Enum.empty()) {
        v = m.Enum.begin()->first;
        // Battery and output states prefer the first key of 2 or more: keys 1, 2, 3 give 2. An
        // enum holding only key 1 finds no match and keeps 1.
        if (m.Name.find("Battery") != std::string::npos || m.Name.find("Output") != std::string::npos)
            for (const auto& [k, _] : m.Enum)
                if (k >= 2) {
                    v = k;
                    break;
                }
    }
    return {"", simagent::kTagInteger, v, std::nullopt};
}

// Works back from an engineering value to the raw integer a device would report, then picks the
// SNMP type that can hold it.
simagent::Record gaugeValue(const profile::Metric& m) {
    double eng = unitValue(m.Unit);
    // An unset scale of 0 counts as 1, which avoids dividing by zero. With a scale of 0.01, 23
    // percent becomes a raw 2300.
    double scale = m.Scale == 0 ? 1 : m.Scale;
    // std::round takes halves away from zero, so -2.5 dBm is stored as -3 and a ratio of 0.5 as 1.
    double raw = std::round(eng / scale);
    // Values beyond what any SNMP integer carries are clamped before the
    // conversion rather than left to overflow.
    raw = std::clamp(raw, -9.2e18, 9.2e18);
    int64_t v = static_cast<int64_t>(raw);
    // A value equal to a "not available" marker would read as missing, so it moves up by one: with
    // 0 as the marker, an error count of 0 becomes 1.
    for (double na : m.NotAvailable)
        if (double(v) == na) ++v;
    // The clamp comes before the multiplication: 42949672 * 100 is 4294967200, which still fits in
    // 32 bits. The usual 86400 seconds becomes 8640000 ticks.
    if (m.Unit == "seconds" && m.Name.find("Remaining") != std::string::npos) {
        // Hundredths of a second, held within TimeTicks.
        int64_t t = std::clamp<int64_t>(v, 0, 42949672) * 100;
        return {"", simagent::kTagTimeTicks, uint32_t(t), std::nullopt};
    }
    // Gauge32 is unsigned, so negative values need Integer. Units that can go below zero use
    // Integer whatever the sign of this particular value.
    if (v < 0 || m.Unit == "dbm" || m.Unit == "celsius") return {"", simagent::kTagInteger, v, std::nullopt};
    return {"", simagent::kTagGauge32, uint32_t(std::min<int64_t>(v, 4294967295)), std::nullopt};
}

// Counters get fixed values whatever their unit; 5000000000 is above the 32-bit maximum, so it
// only fits a Counter64. Types other than status and the two counters go through gaugeValue.
simagent::Record valueFor(const profile::Metric& m) {
    if (m.Type == profile::kStatus) return statusValue(m);
    if (m.Type == profile::kCounter32) return {"", simagent::kTagCounter32, uint32_t(123456), std::nullopt};
    if (m.Type == profile::kCounter64) return {"", simagent::kTagCounter64, uint64_t(5000000000), std::nullopt};
    return gaugeValue(m);
}

// Starts from the generic recording for the device and adds what the profile's metrics need on
// top. recs_ holds the records and have_ their OIDs, and both change together. The builder keeps a
// reference to the resolved profile, which must outlive it.
class profileBuilder {
public:
    profileBuilder(const profile::Resolved& res, const ProfileSpec& device) : res_(res) {
        fixturegen::Options o = device.Options();
        auto base = Generic(o);
        // The base records go in first, so a metric cannot replace a value the generic device
        // already reports.
        for (const auto& r : base->Records()) {
            have_.insert(r.OID);
            recs_.push_back(r);
        }
        // Interface rows cover the ports plus one for a loopback, if named: 8 ports and a loopback
        // give 9.
        nIf_ = o.withDefaults().Ports + (device.Loopback.empty() ? 0 : 1);
    }

    // Call once per builder, since the records are moved out at the end. A bad label column does
    // not stop the loop, so one failure reports the problems of all metrics together.
    Result<std::shared_ptr<const Recording>> run() {
        std::vector<std::string> msgs;
        for (const auto& m : res_.Metrics) {
            if (!m.Pollable()) continue;
            simagent::Record v = valueFor(m);
            switch (m.Kind()) {
            case profile::KindScalar: addScalar(m, v); break;
            case profile::KindIface: addInterface(m, v); break;
            default:
                if (std::string msg = addTable(m, v); !msg.empty()) msgs.push_back(std::move(msg));
            }
        }
        if (!msgs.empty()) {
            // Sorting makes the message independent of the order of metrics in the profile.
            std::sort(msgs.begin(), msgs.end());
            std::string joined;
            for (const auto& s : msgs) joined += (joined.empty() ? "" : "; ") + s;
            return New(fmt::format("fixturegen: profile {}: {}", res_.Name, joined));
        }
        return NewRecording(std::move(recs_));
    }

private:
    // The first record for an OID wins and later ones are dropped silently. Metrics sharing a
    // label column rely on this, as they all try to add the same label rows.
    void add(std::string oid, simagent::Record v) {
        if (!have_.insert(oid).second) return;
        v.OID = std::move(oid);
        recs_.push_back(std::move(v));
    }

    // Looks at records added by earlier metrics as well as the generic ones. The trailing dot
    // keeps column 1.1 from matching rows of column 1.10.
    bool underBase(const std::string& oid) const {
        std::string prefix = oid + ".";
        return std::any_of(recs_.begin(), recs_.end(),
                           [&](const simagent::Record& r) { return r.OID.starts_with(prefix); });
    }

    // A scalar instance ends in ".0"; a metric with any other OID adds nothing and raises no
    // error.
    void addScalar(const profile::Metric& m, const simagent::Record& v) {
        if (m.OID.size() >= 2 && m.OID.ends_with(".0")) add(m.OID, v);
    }

    // A column that already has rows is left as it is, without filling gaps, so its values do not
    // mix with invented ones.
    void addInterface(const profile::Metric& m, const simagent::Record& v) {
        if (underBase(m.OID)) return;
        for (int i = 1; i <= nIf_; ++i) add(m.OID + "." + std::to_string(i), v);
    }

    // Adds value rows and their labels, returning an empty string on success or a message if the
    // label column cannot be resolved. The metric must have an IndexLabel, which is dereferenced
    // unchecked.
    std::string addTable(const profile::Metric& m, const simagent::Record& v) {
        // Host resources rows from the base keep their own indexes; adding rows 1 and 2 beside
        // them would describe storage or processors that the base does not have.
        if (m.OID.starts_with("1.3.6.1.2.1.25.") && underBase(m.OID)) return {};
        const std::string& column = m.IndexLabel->Column;
        std::string colOID;
        // Known symbols take precedence over the profile's own metrics. When a metric supplies the
        // OID, sym stays null and addLabel writes text.
        const profile::Symbol* sym = profile::LookupSymbol(column);
        if (sym) {
            colOID = std::string(sym->OID);
        } else if (const profile::Metric* cm = res_.Metric(column)) {
            colOID = cm->OID;
        } else {
            return fmt::format("{}: label column {} is not a known symbol or metric", m.Name, column);
        }
        std::string_view bare = bareName(column);
        // Entity components use rows 2 and 3, keeping clear of row 1, where the device's serial
        // number is looked up. Load averages need three rows, and a metric that is its own label
        // gets one.
        bool entity = m.TableKey() == kEntityTable;
        std::vector<int> rows;
        if (entity)
            rows = {2, 3};
        else if (bare == "laNames")
            rows = {1, 2, 3};
        else if (bare == m.Name || m.Name == "prtAlertSeverityLevel")
            rows = {1};
        else
            rows = {1, 2};
        for (int r : rows) {
            add(m.OID + "." + std::to_string(r), v);
            // When the label column is the metric itself, the value just added already fills that
            // cell.
            if (colOID == m.OID || kSkipLabels.count(colOID)) continue;
            addLabel(entity, bare, colOID, sym, r);
        }
        return {};
    }

    static std::string labelText(std::string_view column, int r) {
        // Entity rows start at 2, so row 2 maps to position 1, "Temperature sensor 1". Past the
        // end of a list, or for an unlisted column, the text is the column and position, such as
        // "poolName 2".
        int pos = column == "entPhysicalName" ? r - 1 : r;
        auto it = labelNames().find(column);
        if (it != labelNames().end() && pos >= 1 && size_t(pos) <= it->second.size())
            return it->second[size_t(pos - 1)];
        return fmt::format("{} {}", column, pos);
    }

    void addLabel(bool entity, std::string_view bare, const std::string& colOID, const profile::Symbol* sym, int r) {
        std::string row = std::to_string(r);
        // Entity rows get a name and a class together, whichever label column the metric names.
        if (entity) {
            add("1.3.6.1.2.1.47.1.1.1.1.7." + row,
                {"", simagent::kTagOctetString, simagent::Octets{labelText("entPhysicalName", r)}, std::nullopt});
            add("1.3.6.1.2.1.47.1.1.1.1.5." + row, {"", simagent::kTagInteger, int64_t(8), std::nullopt});
            return;
        }
        // A symbol that is not text gets the row number as an integer, so the label agrees with
        // the row's index.
        if (!sym || sym->Type == profile::kText)
            add(colOID + "." + row,
                {"", simagent::kTagOctetString, simagent::Octets{labelText(bare, r)}, std::nullopt});
        else
            add(colOID + "." + row, {"", simagent::kTagInteger, int64_t(r), std::nullopt});
    }

    const profile::Resolved& res_;
    std::vector<simagent::Record> recs_;
    std::set<std::string> have_;
    int nIf_ = 0;
};

}  // namespace

fixturegen::Options ProfileSpec::Options() const {
    fixturegen::Options o;
    o.Ports = Ports == 0 ? 8 : Ports;
    o.Name = Name;
    o.SysObjectID = SysObjectID;
    o.SysDescr = SysDescr;
    o.PortFormat = PortFormat;
    o.Tunnel = Tunnel;
    o.Loopback = Loopback;
    o.HC = true;
    // Only ASCII letters are raised, independent of locale: "cisco-ios" gives "SN-CISCO-IOS-0001".
    std::string upper = Profile;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    o.Serial = "SN-" + upper + "-0001";
    return o;
}

// The match is exact and case-sensitive. The caller gets its own copy and may change it without
// touching the shared table.
std::optional<ProfileSpec> SpecFor(std::string_view profile) {
    for (const auto& s : profileSpecs())
        if (s.Profile == profile) return s;
    return std::nullopt;
}

Result<std::shared_ptr<const Recording>> FromProfile(const profile::Resolved& res, const ProfileSpec& device) {
    return profileBuilder(res, device).run();
}

}  // namespace orvo::fixturegen
