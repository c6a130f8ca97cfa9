// What the API asks of the hot store and of the inventory, written as the
// API writes it, for benchmarks that measure the stores answering the same
// themselves. Test helpers: never part of orvo.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "store/store.h"

namespace orvo::api::peers {

// get-device's live rates query of the device.
std::string DeviceRatesQuery(const std::string& slug);
// list-interfaces' live rates queries of a page of interfaces, by id.
std::vector<std::string> InterfaceRatesQueries(const std::vector<std::string>& ids);
// The up series queries of the reachability of a page of the device list.
std::vector<std::string> ReachabilityQueries(const std::vector<std::string>& slugs);
// The queries that name the failing devices for the state filter.
std::vector<std::string> FailingQueries();
// The devices the state filter reads for state besides the failing ones,
// at now under the poll interval.
store::DeviceSubset StateCandidates(const std::string& state, Time now, Duration pollInterval);
// A range query of the hot store, its times in Unix seconds.
struct RangeQuery {
    std::string expr;
    int64_t from = 0, to = 0, step = 0;
};
// get-graph's queries of the hot store for a 64-bit interface over the
// range with its percentile: each direction's rates, then their 5-minute
// rates over the raw stretch (the long store's stretch left out).
std::vector<RangeQuery> GraphQueries(const std::string& iface, Time from, Time to, Time hotBoundary);

}  // namespace orvo::api::peers
