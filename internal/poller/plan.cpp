// Poll plans: what to read from one device, at which interval, and how each
// answer becomes a sample.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>

#include "base/mutex.h"
#include "poller/internal.h"

namespace orvo::poller {

namespace {

constexpr std::string_view kIfHCInOctets = "1.3.6.1.2.1.31.1.1.1.6";
constexpr std::string_view kIfHCOutOctets = "1.3.6.1.2.1.31.1.1.1.10";

// Label lists shared by every item of one label value.
struct labelCache {
    // Must be set before the first get, because the lists built from it are cached and not
    // rebuilt.
    std::string slug;
    // The key holds a view of the label name, not a copy. The views come from item::lk(), which
    // returns string literals, so they outlive the map.
    std::map<std::pair<std::string_view, std::string>, metrics::LabelList> lists;

    // Builds a list on the first request for a name and value and hands out the cached one
    // afterwards. An empty name, as scalars have, gives a list with the device label alone.
    metrics::LabelList get(std::string_view lk, const std::string& lv) {
        auto [it, fresh] = lists.try_emplace({lk, lv});
        if (fresh) {
            if (lk.empty())
                it->second = metrics::LabelList(metrics::SortedLabels(std::vector<std::string>{"device", slug}));
            else
                it->second = metrics::LabelList(
                    metrics::SortedLabels(std::vector<std::string>{"device", slug, std::string(lk), lv}));
        }
        return it->second;
    }
};

struct groupBuilder {
    target* t = nullptr;
    labelCache* labels = nullptr;
    group g;
    std::set<std::string> seen;

    // Drops an item whose metric name and label value are already in this group, so the first one
    // added wins. The NUL between the two parts keeps "ab" with "c" apart from "a" with "bc".
    void add(item it, const std::string& lv) {
        std::string key = it.m->Name;
        key.push_back('\0');
        key += lv;
        if (!seen.insert(std::move(key)).second) return;
        std::string oid;
        // Reads it.n and, for components, t->compIdx, so both must be filled in before add is
        // called.
        appendOID(oid, *t, it);
        if (oid == kSysUpTime) it.role = Role::SysUpTime;
        if (oid == kHrSystemUptime) {
            it.role = Role::HrSystemUptime;
            t->hasHr = true;
        }
        // Compares the column's OID, since the full one ends in the interface number and would not
        // equal the constant.
        if (it.kind == item::Kind::Iface && it.m->OID == kIfCounterDiscontinuityTime)
            it.role = Role::IfCounterDiscontinuityTime;
        it.labels = labels->get(it.lk(), lv);
        if (it.m->Type == profile::kCounter32) {
            it.c32 = true;
            g.counters32++;
        }
        g.items.push_back(std::move(it));
    }
};

// Sorts a device's metrics into one group per effective interval. The target, label slug,
// interfaces, components and t->unreliable must be in place before addIntervalGroup, and finish
// comes last because it moves the groups out.
struct planBuilder {
    target* t = nullptr;
    std::vector<store::Interface> ifaces;
    std::map<std::string, std::vector<store::Component>> comps;
    const std::function<std::string(const profile::Metric&)>* tableKey = nullptr;
    Duration configured{0};
    std::map<Duration, groupBuilder> groups;
    labelCache labels;

    groupBuilder& groupFor(Duration d) {
        auto [it, fresh] = groups.try_emplace(d);
        if (fresh) {
            it->second.t = t;
            // Points into this builder, so the builder must stay where it is once a group exists.
            it->second.labels = &labels;
            it->second.g.base = d;
        }
        return it->second;
    }

    void addIntervalGroup(Duration interval, const std::vector<const profile::Metric*>& ms, const planMetrics& pm) {
        // Metrics at the base interval follow the configured one, halved for an unreliable device:
        // 60 s becomes 30 s. Other intervals stay as the profile gives them. If the result equals
        // another interval, both sets of metrics share one group.
        if (interval == kBaseInterval) {
            interval = configured;
            if (t->unreliable) interval = interval / 2;
        }
        auto& gb = groupFor(interval);
        for (const profile::Metric* m : ms) {
            switch (m->Kind()) {
            case profile::KindScalar: {
                item it;
                it.m = m;
                gb.add(std::move(it), "");
                break;
            }
            case profile::KindIface: {
                auto n = pm.narrowed.find(m);
                addInterfaceItems(gb, m, n == pm.narrowed.end() ? nullptr : n->second);
                break;
            }
            default: addComponentItems(gb, m); break;
            }
        }
    }

    void addInterfaceItems(groupBuilder& gb, const profile::Metric* m, const profile::Metric* narrowed) {
        for (const auto& ifc : ifaces) {
            // No agent numbers an interface outside 1 to 2^31-1.
            if (ifc.IfIndex < 0 || ifc.IfIndex > UINT32_MAX) continue;
            item it;
            // Decided per interface, so one metric can read the 64-bit column on one port and the
            // 32-bit column on the next.
            it.m = !ifc.HasHCCounters && narrowed ? narrowed : m;
            it.kind = item::Kind::Iface;
            it.n = static_cast<uint32_t>(ifc.IfIndex);
            const int64_t bps = store::SpeedBPS(ifc.IfSpeed, ifc.IfHighSpeed);
            // Stored in octets a second: 10,000,000 bit/s gives 1,250,000. An interface of unknown
            // speed gets no entry.
            if (bps > 0 && it.m->Type == profile::kCounter32 && countsOctets(*it.m))
                t->lineRates[ifc.ID] = static_cast<float>(double(bps) / 8);
            gb.add(std::move(it), ifc.ID);
        }
    }

    void addComponentItems(groupBuilder& gb, const profile::Metric* m) {
        // The key must match the TableName under which buildTarget filed the components. The
        // TableKey option, when set, takes the place of the metric's own key.
        auto rows = comps.find(*tableKey ? (*tableKey)(*m) : m->TableKey());
        if (rows == comps.end()) return;
        auto labelOf = [](const store::Component& c) { return c.Label.empty() ? c.Idx : c.Label; };
        std::map<std::string, int> count;
        for (const auto& c : rows->second) count[labelOf(c)]++;
        for (const auto& c : rows->second) {
            item it;
            it.m = m;
            it.kind = item::Kind::Component;
            // Holds a position in t->compIdx rather than the row's index, which is a string;
            // appendOID looks it up there.
            it.n = static_cast<uint32_t>(t->compIdx.size());
            t->compIdx.push_back(c.Idx);
            std::string lv = labelOf(c);
            // Only labels that occur more than once get the suffix: two rows "inlet" with indexes
            // 1 and 2 become "inlet#1" and "inlet#2". Without it, add would drop the second as a
            // duplicate.
            if (count[lv] > 1) lv += "#" + c.Idx;
            gb.add(std::move(it), lv);
        }
    }

    void finish() {
        // The map keeps the intervals in ascending order already.
        for (auto& [d, gb] : groups) {
            // A group can be empty when its component metrics found no rows or its interface
            // metrics no interfaces.
            if (gb.g.items.empty()) continue;
            gb.g.items.shrink_to_fit();
            t->groups.push_back(std::move(gb.g));
        }
    }
};

// Gives the functions that return a reference something lasting to refer to when there is no
// value.
const std::string none;

// The 32-bit octet counter that an interface without 64-bit counters
// answers instead of a 64-bit one.
std::optional<profile::Metric> narrow(const profile::Metric& m) {
    profile::Metric c = m;
    // Name and OID must both match, so a profile that uses the name for another column keeps its
    // metric as it is.
    if (m.Name == "ifHCInOctets" && m.OID == kIfHCInOctets) {
        c.Name = "ifInOctets";
        c.OID = "1.3.6.1.2.1.2.2.1.10";
    } else if (m.Name == "ifHCOutOctets" && m.OID == kIfHCOutOctets) {
        c.Name = "ifOutOctets";
        c.OID = "1.3.6.1.2.1.2.2.1.16";
    } else {
        return std::nullopt;
    }
    // The changed type is what makes add count the item as 32-bit and addInterfaceItems record a
    // line rate.
    c.Type = std::string(profile::kCounter32);
    return c;
}

const std::string& labelValue(const item& it, std::string_view name) {
    for (const auto& l : it.labels)
        if (l.Name == name) return l.Value;
    return none;
}

}  // namespace

bool countsOctets(const profile::Metric& m) { return m.Unit == "octets" || m.Unit == "bytes"; }

std::string_view item::lk() const {
    switch (kind) {
    case Kind::Iface: return "iface";
    case Kind::Component: return "component";
    default: return {};
    }
}

const std::string& item::lv() const { return kind == Kind::Scalar ? none : labelValue(*this, lk()); }

const std::string& item::ifID() const { return kind == Kind::Iface ? labelValue(*this, lk()) : none; }

// Copies a profile's metrics once per loaded set and shares them between devices. Items point into
// the result, so a target must hold it for as long as it lives.
std::shared_ptr<const planMetrics> core::metricsOf(const std::shared_ptr<const profile::Set>& set,
                                                   const profile::Resolved& prof) {
    MutexLock l(&cacheMu_);
    // A different set object empties the cache. Holding the set here also keeps its address from
    // being reused by a later one.
    if (cachedSet_ != set) {
        cache_.clear();
        cachedSet_ = set;
    }
    auto& slot = cache_[prof.Name];
    if (slot) return slot;
    auto pm = std::make_shared<planMetrics>();
    for (const auto& ig : prof.PollableMetrics()) {
        std::vector<const profile::Metric*> ms;
        for (const auto& m : ig.Metrics) {
            // Pointers to elements of own are kept while more are appended, so its container must
            // not move elements as it grows.
            const profile::Metric* own = &pm->own.emplace_back(m);
            if (auto n = narrow(m)) pm->narrowed[own] = &pm->own.emplace_back(std::move(*n));
            ms.push_back(own);
        }
        pm->groups.emplace_back(ig.Interval, std::move(ms));
    }
    slot = pm;
    return pm;
}

// Appends the column, then the optional index prefix, then the row. Column 1.3.6.1.4.1.9.9.1 with
// prefix "1" and interface 7 gives 1.3.6.1.4.1.9.9.1.1.7. A scalar's OID is taken whole.
void appendOID(std::string& out, const target& t, const item& it) {
    out += it.m->OID;
    switch (it.kind) {
    case item::Kind::Scalar: return;
    case item::Kind::Iface: {
        out += '.';
        if (!it.m->IndexPrefix.empty()) {
            out += it.m->IndexPrefix;
            out += '.';
        }
        // A uint32_t has at most 10 digits, so the conversion cannot run out of room.
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, it.n);
        out.append(buf, r.ptr);
        return;
    }
    case item::Kind::Component:
        out += '.';
        out += t.compIdx[it.n];
        return;
    }
}

// An address that does not parse leaves the IP unset, which callers detect with IsValid. A nonzero
// SNMPPort option overrides the device's port, and a result outside 1 to 65535 becomes 161.
AddrPort core::address(const store::Device& d) const {
    AddrPort ap;
    if (auto ip = Addr::Parse(d.MgmtIP)) ap.IP = *ip;
    int64_t port = o.SNMPPort != 0 ? o.SNMPPort : d.SNMPPort;
    ap.Port = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 161;
    return ap;
}

// Without a credential or a profile the target still carries the address, so ICMP probing can go
// on with no groups to poll. A failed store read is an error instead, and apply then leaves a
// running loop on its old plan.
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
    // Any higher value in the profile is also held to 2.
    if (prof->SNMP.Concurrency > 1) t->concurrency = 2;

    planBuilder b;
    b.t = t.get();
    b.tableKey = &o.TableKey;
    b.configured = o.Interval;
    b.labels.slug = d.Slug;
    auto ifs = o.Store->ListInterfaces(ctx, d.ID, false);
    if (!ifs) return Errorf("interfaces: {}", ifs.error());
    auto comps = o.Store->ListComponents(ctx, d.ID);
    if (!comps) return Errorf("components: {}", comps.error());
    for (auto& i : *ifs)
        if (!i.Excluded && !i.RetiredAt) b.ifaces.push_back(std::move(i));
    for (auto& c : *comps)
        if (!c.RetiredAt) b.comps[c.TableName].push_back(std::move(c));

    // Has to run before the groups are built, since addIntervalGroup reads t->unreliable. One
    // unreliable interface is enough to set it for the device.
    for (const auto& i : b.ifaces) {
        if (i.CounterDiscontinuity != 0) t->discBase[i.ID] = i.CounterDiscontinuity;
        if (i.Unreliable) t->unreliable = true;
    }
    t->ifaces = static_cast<int>(b.ifaces.size());
    auto pm = metricsOf(set, *prof);
    // Keeps the metrics alive that the items point to, even after the cache has moved on to a
    // newer set.
    t->keep.push_back(pm);
    for (const auto& [interval, ms] : pm->groups) b.addIntervalGroup(interval, ms, *pm);
    b.finish();
    return std::shared_ptr<const target>(t);
}

}  // namespace orvo::poller
