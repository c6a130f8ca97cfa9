// Request latencies of a load run as Google Benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvo::bench {

// The answer times of a run: how many, and their median, 99th percentile
// and maximum in milliseconds, of latencies in nanoseconds.
struct Quantiles {
    int64_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
};
inline Quantiles QuantilesOf(std::vector<int64_t> all) {
    std::sort(all.begin(), all.end());
    Quantiles r;
    r.n = int64_t(all.size());
    if (all.empty()) return r;
    auto q = [&](double p) { return double(all[size_t(p * double(all.size() - 1))]) / 1e6; };
    r.p50 = q(0.50);
    r.p99 = q(0.99);
    r.max = q(1.0);
    return r;
}

// req_per_s, p50_ms, p99_ms and max_ms from the latencies (nanoseconds) of
// every connection over secs. A failed run, or one without a single answer,
// is marked as an error instead; returns whether the counters were set.
inline bool ReportLatency(benchmark::State& state, const std::vector<std::vector<int64_t>>& lat, double secs,
                          bool failed) {
    std::vector<int64_t> all;
    for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    if (failed || all.empty()) {
        state.SkipWithError("a request failed");
        return false;
    }
    Quantiles q = QuantilesOf(std::move(all));
    state.counters["req_per_s"] = double(q.n) / secs;
    state.counters["p50_ms"] = q.p50;
    state.counters["p99_ms"] = q.p99;
    state.counters["max_ms"] = q.max;
    return true;
}

}  // namespace orvo::bench
