// Poll plans: what to read from one device, at which interval, and how each
// answer becomes a sample.
#include <algorithm>
#include <map>
#include <set>

#include "poller/internal.h"

namespace orvo::poller {

namespace {

constexpr std::string_view kIfHCInOctets = "1.3.6.1.2.1.31.1.1.1.6";
constexpr std::string_view kIfHCOutOctets = "1.3.6.1.2.1.31.1.1.1.10";

struct groupBuilder {
    target* t = nullptr;
    group g;
    std::set<std::string> seen;

    void add(item it, const std::string& slug) {
        it.label = it.m.Name;
        std::string key = it.m.Name;
        key.push_back('\0');
        key += it.lv;
        if (!seen.insert(std::move(key)).second) return;
        if (it.oid == kSysUpTime) it.role = Role::SysUpTime;
        if (it.oid == kHrSystemUptime) {
            it.role = Role::HrSystemUptime;
            t->hasHr = true;
        }
        if (!it.ifID.empty() && it.m.OID == kIfCounterDiscontinuityTime) it.role = Role::IfCounterDiscontinuityTime;
        if (it.lk.empty())
            it.labels = metrics::LabelList(metrics::SortedLabels(std::vector<std::string>{"device", slug}));
        else
            it.labels = metrics::LabelList(metrics::SortedLabels(std::vector<std::string>{"device", slug, it.lk, it.lv}));
        g.oids.push_back(it.oid);
        g.items.push_back(std::move(it));
    }
};

// The copy of a 64-bit octet counter that an interface without 64-bit
// counters answers instead.
profile::Metric adaptInterfaceMetric(const profile::Metric& m, const store::Interface& ifc) {
    if (ifc.HasHCCounters) return m;
    profile::Metric c = m;
    if (m.Name == "ifHCInOctets" && m.OID == kIfHCInOctets) {
        c.Name = "ifInOctets";
        c.OID = "1.3.6.1.2.1.2.2.1.10";
        c.Type = std::string(profile::kCounter32);
    } else if (m.Name == "ifHCOutOctets" && m.OID == kIfHCOutOctets) {
        c.Name = "ifOutOctets";
        c.OID = "1.3.6.1.2.1.2.2.1.16";
        c.Type = std::string(profile::kCounter32);
    }
    return c;
}

struct planBuilder {
    target* t = nullptr;
    std::vector<store::Interface> ifaces;
    std::map<std::string, std::vector<store::Component>> comps;
    const std::function<std::string(const profile::Metric&)>* tableKey = nullptr;
    Duration configured{0};
    std::map<Duration, groupBuilder> groups;

    groupBuilder& groupFor(Duration d) {
        auto [it, fresh] = groups.try_emplace(d);
        if (fresh) {
            it->second.t = t;
            it->second.g.base = d;
        }
        return it->second;
    }

    void addIntervalGroup(Duration interval, const std::vector<profile::Metric>& ms) {
        if (interval == 60 * kSecond) {
            interval = configured;
            if (t->unreliable) interval = interval / 2;
        }
        auto& gb = groupFor(interval);
        for (const auto& m : ms) {
            switch (m.Kind()) {
            case profile::KindScalar: {
                item it;
                it.m = m;
                it.oid = m.OID;
                gb.add(std::move(it), t->dev.Slug);
                break;
            }
            case profile::KindIface:
                addInterfaceItems(gb, m);
                break;
            default:
                addComponentItems(gb, m);
                break;
            }
        }
    }

    void addInterfaceItems(groupBuilder& gb, const profile::Metric& m) {
        for (const auto& ifc : ifaces) {
            item it;
            it.m = adaptInterfaceMetric(m, ifc);
            it.oid = it.m.OID + ".";
            if (!m.IndexPrefix.empty()) it.oid += m.IndexPrefix + ".";
            it.oid += std::to_string(ifc.IfIndex);
            it.lk = "iface";
            it.lv = ifc.ID;
            it.ifID = ifc.ID;
            gb.add(std::move(it), t->dev.Slug);
        }
    }

    void addComponentItems(groupBuilder& gb, const profile::Metric& m) {
        auto rows = comps.find(*tableKey ? (*tableKey)(m) : m.TableKey());
        if (rows == comps.end()) return;
        auto labelOf = [](const store::Component& c) { return c.Label.empty() ? c.Idx : c.Label; };
        std::map<std::string, int> count;
        for (const auto& c : rows->second) count[labelOf(c)]++;
        for (const auto& c : rows->second) {
            item it;
            it.m = m;
            it.oid = m.OID + "." + c.Idx;
            it.lk = "component";
            it.lv = labelOf(c);
            if (count[it.lv] > 1) it.lv += "#" + c.Idx;
            gb.add(std::move(it), t->dev.Slug);
        }
    }

    void finish() {
        for (auto& [d, gb] : groups)
            if (!gb.g.oids.empty()) t->groups.push_back(std::move(gb.g));
        // The map keeps the intervals in ascending order already.
    }
};

}  // namespace

AddrPort core::address(const store::Device& d) const {
    AddrPort ap;
    if (auto ip = Addr::Parse(d.MgmtIP)) ap.IP = *ip;
    int64_t port = o.SNMPPort != 0 ? o.SNMPPort : d.SNMPPort;
    ap.Port = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 161;
    return ap;
}

Result<std::shared_ptr<const target>> core::buildTarget(const Context& ctx, const store::Device& d) {
    auto t = std::make_shared<target>();
    t->dev = d;
    t->addr = address(d);
    if (!d.SNMPCredentialID) return std::shared_ptr<const target>(t);
    auto cred = o.Store->GetCredential(ctx, *d.SNMPCredentialID);
    if (!cred) return Errorf("credential: {}", cred.error());
    t->cred = std::move(*cred);
    auto set = profiles();
    if (!set) return std::shared_ptr<const target>(t);
    auto prof = set->Get(d.Profile);
    if (!prof) {
        log.Error("no profile and no generic", {{"device", d.Slug}, {"profile", d.Profile}});
        return std::shared_ptr<const target>(t);
    }
    t->profile = prof->Name;
    if (prof->SNMP.Concurrency > 1) t->concurrency = 2;

    planBuilder b;
    b.t = t.get();
    b.tableKey = &o.TableKey;
    b.configured = o.Interval;
    auto ifs = o.Store->ListInterfaces(ctx, d.ID, false);
    if (!ifs) return Errorf("interfaces: {}", ifs.error());
    auto comps = o.Store->ListComponents(ctx, d.ID);
    if (!comps) return Errorf("components: {}", comps.error());
    for (auto& i : *ifs)
        if (!i.Excluded && !i.RetiredAt) b.ifaces.push_back(std::move(i));
    for (auto& c : *comps)
        if (!c.RetiredAt) b.comps[c.TableName].push_back(std::move(c));

    for (const auto& i : b.ifaces) {
        t->discBase[i.ID] = i.CounterDiscontinuity;
        if (i.Unreliable) t->unreliable = true;
    }
    t->ifaces = static_cast<int>(b.ifaces.size());
    for (const auto& ig : prof->PollableMetrics()) b.addIntervalGroup(ig.Interval, ig.Metrics);
    b.finish();
    return std::shared_ptr<const target>(t);
}

}  // namespace orvo::poller
