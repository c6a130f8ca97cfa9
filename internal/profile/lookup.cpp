/*
 * Picks a shared, read-only profile for a device and answers what to poll from it. Match ranks the
 * set's entries by OID prefix and description text, while Get goes by name and falls back to a
 * marked copy of the generic profile. Match and Lookup hand out pointers held in order_, and
 * byName_ stores positions in that list, so the two members have to stay in step. The metric tests
 * build on each other: Pollable needs Active, and PollableMetrics and TableMetrics need Pollable.
 */
#include <re2/re2.h>

#include <algorithm>

#include "profile/set.h"
#include "profile/symbols.h"
#include "profile/text.h"

namespace orvo::profile {

// A set Enabled wins in both directions; Optional decides only while Enabled is unset.
bool Metric::Active() const { return Enabled ? *Enabled : !Optional; }

bool Metric::Pollable() const { return Active() && Type != kText && Type != kUnverified; }

MetricKind Metric::Kind() const {
    if (!IndexLabel) return KindScalar;
    return IndexLabel->As == "iface" ? KindIface : KindComponent;
}

std::string Metric::TableKey() const {
    if (!Table.empty()) return Table;
    if (!IndexLabel) return {};
    // A known column becomes MIB::Name, so ifIndex and IF-MIB::ifIndex give one key. An unknown
    // column serves as its own key.
    if (const profile::Symbol* s = LookupSymbol(IndexLabel->Column)) {
        std::string key(s->MIB);
        key += "::";
        key += s->Name;
        return key;
    }
    return IndexLabel->Column;
}

bool Resolved::Excluded(std::string_view ifName) const {
    for (const auto& re : exclude_)
        if (RE2::PartialMatch(ifName, *re)) return true;
    return false;
}

std::vector<IntervalGroup> Resolved::PollableMetrics() const {
    std::vector<IntervalGroup> groups;
    for (const auto& m : Metrics) {
        if (!m.Pollable()) continue;
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const IntervalGroup& x) { return x.Interval == m.Interval; });
        if (g == groups.end()) g = groups.insert(groups.end(), IntervalGroup{m.Interval, {}});
        g->Metrics.push_back(m);
    }
    // Intervals are unique across groups, so an unstable sort is enough. Metrics inside a group
    // keep their profile order.
    std::sort(groups.begin(), groups.end(),
              [](const IntervalGroup& a, const IntervalGroup& b) { return a.Interval < b.Interval; });
    return groups;
}

const profile::Metric* Resolved::Metric(std::string_view name) const {
    for (const auto& m : Metrics)
        if (m.Name == name) return &m;
    return nullptr;
}

std::vector<profile::Metric> Resolved::TableMetrics() const {
    std::vector<profile::Metric> out;
    for (const auto& m : Metrics)
        if (m.Pollable() && m.Kind() == KindComponent) out.push_back(m);
    return out;
}

std::shared_ptr<const Resolved> Set::Lookup(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : order_[it->second].res;
}

std::shared_ptr<const Resolved> Set::Get(std::string_view name) const {
    if (auto r = Lookup(name)) return r;
    auto generic = Lookup("generic");
    if (!generic) return nullptr;
    // The shared generic must not carry one caller's name or warning, so these go on a new object
    // per call.
    auto copy = std::make_shared<Resolved>(*generic);
    copy->Warnings = {std::string(kProfileMissing)};
    copy->Requested = std::string(name);
    return copy;
}

namespace {

// The length of the longest own prefix that matches oid at an arc
// boundary, or -1.
int prefixScore(const Set::entry& e, std::string_view oid) {
    int best = -1;
    for (const auto& p : e.oids) {
        if (oid.size() < p.size() || oid.substr(0, p.size()) != p) continue;
        // With prefix 1.3.6.1.4.1.9, OID 1.3.6.1.4.1.90 has a 0 where a dot is needed and is
        // passed over, while 1.3.6.1.4.1.9.1 scores 13, the prefix length in characters.
        if (oid.size() > p.size() && oid[p.size()] != '.') continue;
        best = std::max(best, static_cast<int>(p.size()));
    }
    return best;
}

}  // namespace

std::shared_ptr<const Resolved> Set::Match(std::string_view sysObjectID, std::string_view sysDescr) const {
    const std::string_view oid = matchOID(sysObjectID);
    const entry* best = nullptr;
    int bestScore = 0;
    for (const auto& e : order_) {
        int score = prefixScore(e, oid);
        if (score < 0) {
            bool descr = std::any_of(e.descr.begin(), e.descr.end(),
                                     [&](const auto& re) { return RE2::PartialMatch(sysDescr, *re); });
            if (descr || e.res->Name == "generic")
                score = 0;
            else
                continue;
        }
        // Strict comparisons keep the earlier entry of order_ on a full tie. The first candidate
        // enters through !best, since a score of 0 would not exceed bestScore.
        if (!best || e.res->Priority > best->res->Priority ||
            (e.res->Priority == best->res->Priority && score > bestScore)) {
            best = &e;
            bestScore = score;
        }
    }
    return best ? best->res : nullptr;
}

std::vector<std::string> Set::Names() const {
    std::vector<std::string> out;
    out.reserve(order_.size());
    for (const auto& e : order_) out.push_back(e.res->Name);
    return out;
}

}  // namespace orvo::profile
