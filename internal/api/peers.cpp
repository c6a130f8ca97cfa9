/*
 * Builds the query texts and the device selection that the API would use, without sending anything
 * to a store. Each function passes its arguments to the expression and planning helpers the API
 * has for rates, reachability, state and graphs, and collects what they return. Long lists of
 * names are spread over several queries.
 */
#include "api/peers.h"

#include "api/graph.h"
#include "api/internal.h"

namespace orvo::api::peers {

std::string DeviceRatesQuery(const std::string& slug) { return ratesExpr("device=" + quote(slug), true); }

std::vector<std::string> InterfaceRatesQueries(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& sel : ratesSelectors("iface", ids, false)) out.push_back(ratesExpr(sel, false));
    return out;
}

std::vector<std::string> ReachabilityQueries(const std::vector<std::string>& slugs) {
    std::vector<std::string> out;
    // Works in slices of kNamedDevices, the last one cut short: with a limit of 20, 45 slugs give
    // slices of 20, 20 and 5.
    for (size_t at = 0; at < slugs.size(); at += kNamedDevices) {
        const std::vector<std::string> part(slugs.begin() + long(at),
                                            slugs.begin() + long(std::min(slugs.size(), at + kNamedDevices)));
        for (const char* name : {"orvo_icmp_up", "orvo_snmp_up"})
            for (const auto& sel : altSelectors("device", part, upExpr(name, "").size(), 1))
                out.push_back(upExpr(name, sel));
    }
    return out;
}

std::vector<std::string> FailingQueries() {
    return {upExpr("orvo_icmp_up", "") + kFailing, upExpr("orvo_snmp_up", "") + kFailing};
}

store::DeviceSubset StateCandidates(const std::string& state, Time now, Duration pollInterval) {
    // The cutoff lies three poll intervals back: at an interval of 60 s, 180 s before now.
    return {planState(state, now.Add(-3 * pollInterval)).candidates, {}, {}};
}

std::vector<RangeQuery> GraphQueries(const std::string& iface, Time from, Time to, Time hotBoundary) {
    std::vector<RangeQuery> out;
    auto plan = planGraph(from, to, hotBoundary, 0);
    // A range that cannot be planned gives no queries.
    if (!plan) return out;
    const graphQuery q{iface, true, {"in", "out"}, false};
    for (const auto& t : plan->tiers) {
        if (t.tier != "raw") continue;
        for (const auto& dir : q.dirs) out.push_back({exprFor(q, dir, false, t), t.from, t.last, t.step});
        // Both ends move inward to multiples of 300: a stretch from 1000 to 2000 is asked for from
        // 1200 to 1800.
        for (const auto& dir : q.dirs)
            out.push_back({bitsRate(octets(dir, true) + "{iface=" + quote(iface) + "}", 300), ceilTo(t.from, 300),
                           floorTo(t.bound, 300), 300});
    }
    return out;
}

}  // namespace orvo::api::peers
