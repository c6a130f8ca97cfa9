// Request latencies of a load run as Google Benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvo::bench {

// req_per_s, p50_ms, p99_ms and max_ms from the latencies (nanoseconds) of
// every connection over secs. A failed run, or one without a single answer,
// is marked as an error instead; returns whether the counters were set.
inline bool ReportLatency(benchmark::State& state, const std::vector<std::vector<int64_t>>& lat, double secs,
                          bool failed) {
    std::vector<int64_t> all;
    for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (failed || all.empty()) {
        state.SkipWithError("a request failed");
        return false;
    }
    auto q = [&](double p) { return double(all[size_t(p * double(all.size() - 1))]) / 1e6; };
    state.counters["req_per_s"] = double(all.size()) / secs;
    state.counters["p50_ms"] = q(0.50);
    state.counters["p99_ms"] = q(0.99);
    state.counters["max_ms"] = q(1.0);
    return true;
}

}  // namespace orvo::bench
