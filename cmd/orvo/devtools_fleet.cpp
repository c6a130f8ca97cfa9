// The demonstration fleet: ten recordings, animated so that the poller
// sees traffic.
#include "base/quote.h"
#include "fixturegen/fixturegen.h"
#include "profile/set.h"
#include "devtools.h"
#include "simagent/recording.h"

// The counters recording, carried in the executable so that seed-demo runs
// from any folder.
extern "C" const unsigned char orvo_counters_snmprec_begin[], orvo_counters_snmprec_end[];

namespace orvo::cmd {
namespace {

// The trailing dot keeps a longer column number from matching and leaves the row index as the part
// after the last dot.
constexpr std::string_view kIfHCIn = "1.3.6.1.2.1.31.1.1.1.6.";
constexpr std::string_view kIfHCOut = "1.3.6.1.2.1.31.1.1.1.10.";
constexpr uint64_t kCounterBase = 100000000000000ull;  // 10^14: far from zero, as on a long-running device

// One device built from a profile. With ports at 0 the fixture keeps its own port count.
struct profileRow {
    const char *name, *site, *role, *kind, *profile;
    int ports;
};

// Looks the profile up twice, for its fixture spec and in the loaded set, and fails if either is
// absent. The row's name and port count are put into the spec before the recording is made from
// it, and animate then sets its counters moving. The version stays empty, which addDevice sends as
// v2c.
Result<demoDevice> profileDevice(const profile::Set& set, const profileRow& row) {
    auto fixture = fixturegen::SpecFor(row.profile);
    if (!fixture) return Errorf("no fixture for profile {}", Quote(row.profile));
    auto res = set.Lookup(row.profile);
    if (!res) return Errorf("no profile {}", Quote(row.profile));
    fixture->Name = row.name;
    if (row.ports > 0) fixture->Ports = row.ports;
    auto rec = fixturegen::FromProfile(*res, *fixture);
    if (!rec) return Errorf("{}: {}", row.name, rec.error());
    return demoDevice{row.name, row.site, row.role, row.kind, animate(**rec), "kestor", "", true};
}

}  // namespace

// Turns a still counter into one that grows from its row index. For ...31.1.1.1.6.2, k is 2 and d
// is 1, so the pace is (2 * 38) % 90 + 1 = 77 Mbit/s, starting at 2 * 10^9 + 10^14.
simagent::Record animateCounter(const simagent::Record& r) {
    simagent::Record out = r;
    // A record that already moves keeps its pace; just its starting value is raised.
    if (r.Dyn) {
        out.Dyn->Initial += kCounterBase;
        return out;
    }
    const std::string_view oid = r.OID;
    uint64_t k = 0;
    const std::string_view last = oid.substr(oid.rfind('.') + 1);
    for (char c : last) {
        // A last part that is not a number, or is close to overflowing, counts as row 0 and gives
        // 1 Mbit/s.
        if (c < '0' || c > '9' || k > UINT64_MAX / 10 - 10) {
            k = 0;
            break;
        }
        k = k * 10 + static_cast<uint64_t>(c - '0');
    }
    // The factor makes the two directions of one port differ: row 2 gets 77 Mbit/s in but (2 * 45)
    // % 90 + 1 = 1 out.
    const uint64_t d = oid.starts_with(kIfHCOut) ? 2 : 1;
    const uint64_t mbps = (k * (7 * d + 31)) % 90 + 1;
    out.V = std::monostate{};
    out.Dyn = simagent::Dynamic{.Rate = static_cast<double>(mbps * 125000), .Initial = k * 1000000000 + kCounterBase};
    return out;
}

// Works on a copy of the records, so the recording passed in stays as it was.
std::shared_ptr<const simagent::Recording> animate(const simagent::Recording& rec) {
    std::vector<simagent::Record> recs = rec.Records();
    for (auto& r : recs) {
        if (r.Type == simagent::kTagCounter64 && (r.OID.starts_with(kIfHCIn) || r.OID.starts_with(kIfHCOut))) {
            r = animateCounter(r);
        } else if (r.OID == "1.3.6.1.2.1.1.3.0" && !r.Dyn) {
            if (const uint32_t* v = std::get_if<uint32_t>(&r.V)) {
                // sysUpTime counts hundredths of a second, so 100 per second is real time.
                r.Dyn = simagent::Dynamic{.Rate = 100, .Initial = *v};
                r.V = std::monostate{};
            }
        }
    }
    return simagent::NewRecording(std::move(recs));
}

std::string_view embeddedCountersRec() {
    return {reinterpret_cast<const char*>(orvo_counters_snmprec_begin),
            size_t(orvo_counters_snmprec_end - orvo_counters_snmprec_begin)};
}

// The order of the fleet matters: addAll pairs device i with agent i, and stopDown and writeEnv
// rely on the same order.
Result<std::vector<demoDevice>> buildFleet(const profile::Set& set, const std::string& countersRec) {
    std::vector<demoDevice> fleet;
    auto counters = countersRec.empty() ? simagent::ParseRecording(embeddedCountersRec())
                                        : simagent::LoadRecording(countersRec);
    if (!counters) return counters.error();
    fleet.push_back({"yyz1-edge1", "yyz1", "edge", "counters", animate(**counters), "kestor", "", true});
    static const profileRow rows[] = {
        {"yyz1-acc01", "yyz1", "access", "big", "cisco-ios", 48},
        {"yyz1-acc02", "yyz1", "access", "router", "cisco-ios", 24},
        {"ott1-acc02", "ott1", "access", "down", "cisco-ios", 24},
        {"yyz1-core1", "yyz1", "core", "router", "juniper-junos", 0},
        {"yul1-core1", "yul1", "core", "router", "arista-eos", 0},
        {"ott1-gw1", "ott1", "gateway", "router", "mikrotik-routeros", 0},
        {"yyz1-fw1", "yyz1", "firewall", "router", "fortigate", 0},
        {"yyz1-ups1", "yyz1", "power", "ups", "apc-ups", 0},
    };
    for (const auto& row : rows) {
        auto d = profileDevice(set, row);
        if (!d) return d.error();
        fleet.push_back(std::move(*d));
    }
    // This one bypasses animate, as its generator is asked for moving values, and its last field
    // keeps it out of the back-fill.
    fleet.push_back({"yul1-acc03", "yul1", "access", "v1",
                     fixturegen::Generic({.Ports = 12, .Name = "yul1-acc03", .PortFormat = "Fa0/%d", .Animate = true}),
                     "kalb-v1", "v1", false});
    return fleet;
}

}  // namespace orvo::cmd
