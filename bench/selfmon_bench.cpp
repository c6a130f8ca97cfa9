// /metrics' text: the registry of a poller of 10,000 and of 50,000 devices
// (six series each, as the poller keeps them) written out, beside the same
// text built from a snapshot, each sample's line encoded and its timestamp
// cut off again, as the registry built it before.
//
//   build/release/bench/selfmon_bench
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "metrics/sample.h"
#include "selfmon/registry.h"

using namespace orvo;

namespace {

std::unique_ptr<selfmon::Registry> fleet(int devices) {
    auto r = std::make_unique<selfmon::Registry>();
    for (int i = 0; i < devices; i++) {
        const std::string d = fmt::format("bench-{:05}-k3x9", i);
        for (auto name :
             {selfmon::kPollDurationSeconds, selfmon::kPollDeadlineMissedTotal, selfmon::kPollSkippedVarbindsTotal,
              selfmon::kPollTypeMismatchTotal, selfmon::kRebootsTotal, selfmon::kCounterDiscontinuitiesTotal})
            r->Gauge(name, {"device", d}).Set(i * 0.001);
    }
    return r;
}

void BM_PrometheusText(benchmark::State& state) {
    auto r = fleet(int(state.range(0)));
    size_t bytes = r->PrometheusText().size();  // the first one lays the text out
    for (auto _ : state) benchmark::DoNotOptimize(bytes = r->PrometheusText().size());
    state.counters["MB"] = double(bytes) / 1e6;
}

// The peer: every line made from a snapshot.
void BM_SnapshotLines(benchmark::State& state) {
    auto r = fleet(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string buf;
        for (const auto& s : r->Snapshot(Time())) {
            metrics::AppendPromText(buf, s);
            buf.resize(buf.rfind(' ', buf.size() - 2));
            buf += '\n';
        }
        benchmark::DoNotOptimize(bytes = buf.size());
    }
    state.counters["MB"] = double(bytes) / 1e6;
}

BENCHMARK(BM_PrometheusText)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotLines)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
