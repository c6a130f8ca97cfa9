// The hot write queue into the real store: N writer threads push batches of
// 400 samples (one poll cycle's worth) for a bounded time, at an offered
// rate or as fast as they can, while the queue's flush loop imports them.
// Reported: the latency of Write (p50, p99), the samples per second that
// reached the store (counted by the store itself), the samples the queue
// dropped, and the CPU time of this process and of the store's process.
//
// Arguments: writers, offered samples per second in thousands (0: no limit).
//
//   ORVO_BENCH_SECONDS  how long the writers run (default 10)
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "procstat.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "metrics/sample.h"
#include "selfmon/registry.h"
#include "vmsup/binary.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor.h"

using namespace orvo;

namespace {

constexpr size_t kBatch = 400;
constexpr int kDevicesPerWriter = 50;  // 50 devices x 400 series each

double cpuSeconds(int pid) { return bench::ReadProcStat(pid).cpuSeconds; }

struct target : vmsup::Target {
    std::shared_ptr<vmsup::Supervisor> sup;
    bool Healthy(std::string_view n) const override { return sup->Healthy(n); }
    std::string URL(std::string_view n) const override { return sup->URL(n); }
    std::string Authorization(std::string_view n) const override { return sup->Authorization(n); }
};

double storeCount(httpclient::Client& hc, vmsup::Supervisor& sup) {
    (void)sup.ForceFlush(Context::Background(), "hot");
    httpclient::Request req;
    req.Method = "POST";
    req.URL = sup.HotURL() + "/api/v1/query";
    req.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    vmsup::Authorize(req, sup, "hot");
    req.Body = "query=sum(count_over_time(orvo_bench_octets%5B1h%5D))&nocache=1";
    auto r = hc.Do(Context::Background(), req);
    if (!r || r->Status != 200) return -1;
    auto j = nlohmann::json::parse(r->Body, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].empty()) return 0;
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
}

void BM_HotQueueIntoStore(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    const double perWriter = static_cast<double>(state.range(1)) * 1000 / writers;  // samples/s; 0: no limit
    double seconds = 10;
    if (const char* s = std::getenv("ORVO_BENCH_SECONDS")) seconds = std::atof(s);
    if (vmsup::EmbeddedArchive().empty() && !std::getenv("ORVO_VM_BINARY")) {
        state.SkipWithError("no store executable in this build");
        return;
    }
    auto made = MakeTempDir("orvo-bench-");
    if (!made) {
        state.SkipWithError(made.error().message().c_str());
        return;
    }
    const std::string dir = *made;

    for (auto _ : state) {
        vmsup::Options o;
        o.DataDir = dir;
        o.Logger = Logger(std::make_shared<CaptureHandler>(Level::Error));
        auto sup = vmsup::New(o);
        if (!sup || (*sup)->Start(Context::Background())) {
            state.SkipWithError("the store did not start");
            break;
        }
        auto t = std::make_shared<target>();
        t->sup = *sup;
        auto q = vmsup::NewQueue("hot", t);
        auto [runCtx, stopRun] = WithCancel(Context::Background());
        Thread flusher("flush", [&, ctx = runCtx] { q->Run(ctx); });

        const int hotPid = bench::StorePid(dir + "/vm-hot");
        const double dropped0 =
            selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", "hot"}).Value();
        const double cpu0 = cpuSeconds(0), store0 = cpuSeconds(hotPid);
        const int64_t start = MonoNow(), until = start + static_cast<int64_t>(seconds * 1e9);
        std::atomic<int64_t> written{0};
        std::vector<std::vector<int64_t>> lat(static_cast<size_t>(writers));
        std::vector<Thread> ts;
        for (int w = 0; w < writers; w++) {
            ts.emplace_back("writer", [&, w] {
                // Label lists are made once, as a poller keeps them per
                // interface; each batch is one device's poll cycle.
                std::vector<std::vector<metrics::Sample>> devices(kDevicesPerWriter);
                for (int d = 0; d < kDevicesPerWriter; d++)
                    for (size_t i = 0; i < kBatch; i++)
                        devices[static_cast<size_t>(d)].push_back(
                            metrics::New("orvo_bench_octets", 0, Time(),
                                         {"device", "dev-" + std::to_string(w) + "-" + std::to_string(d), "iface",
                                          std::to_string(i)}));
                auto& mine = lat[static_cast<size_t>(w)];
                double v = 1e9 * (w + 1);
                Latch never;
                for (size_t n = 0; MonoNow() < until; n++) {
                    if (perWriter > 0) {
                        // Offered load: batch n is due at n batches' worth of time.
                        int64_t due = start + static_cast<int64_t>(static_cast<double>(n * kBatch) / perWriter * 1e9);
                        if (due > MonoNow()) never.WaitUntil(due);
                    }
                    auto& batch = devices[n % kDevicesPerWriter];
                    const Time now = WallNow();
                    for (auto& s : batch) {
                        s.TS = now;
                        s.Value = (v += 12345.678);
                    }
                    int64_t t0 = MonoNow();
                    (void)q->Write(Context::Background(), batch);
                    mine.push_back(MonoNow() - t0);
                    written += static_cast<int64_t>(batch.size());
                }
            });
        }
        for (auto& th : ts) th.Join();
        const double wrote = static_cast<double>(MonoNow() - start) / 1e9;
        // Let the flush loop empty the queue before it stops: a post cut off
        // by the stop would be sent again, and counted twice by the store.
        {
            Latch never;
            for (int64_t limit = MonoNow() + Duration(120s).count(); q->Depth() > 0 && MonoNow() < limit;)
                never.WaitUntil(MonoNow() + Duration(10ms).count());
        }
        stopRun();
        flusher.Join();
        (void)q->Flush(Context::Background());
        const double cpu1 = cpuSeconds(0), store1 = cpuSeconds(hotPid);
        const double drained = static_cast<double>(MonoNow() - start) / 1e9;

        httpclient::Client hc({.Timeout = 60s});
        double stored = 0;
        for (int i = 0; i < 100; i++) {  // the store indexes new series on its own schedule
            double c = storeCount(hc, **sup);
            if (c >= static_cast<double>(written.load()) || (c > 0 && c == stored)) {
                stored = c;
                break;
            }
            stored = c;
            (void)Context::Background().SleepFor(200ms);
        }
        std::vector<int64_t> all;
        for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        auto pct = [&](double p) {
            return all.empty() ? 0.0 : static_cast<double>(all[static_cast<size_t>(p * (all.size() - 1))]) / 1e3;
        };
        state.counters["written"] = static_cast<double>(written.load());
        state.counters["stored"] = stored;
        state.counters["dropped"] =
            selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", "hot"}).Value() - dropped0;
        state.counters["stored_per_s"] = stored / drained;
        state.counters["write_p50_us"] = pct(0.50);
        state.counters["write_p99_us"] = pct(0.99);
        state.counters["orvo_cpu_s"] = cpu1 - cpu0;
        state.counters["store_cpu_s"] = store1 - store0;
        state.counters["cpu_ratio"] = (store1 - store0) > 0 ? (cpu1 - cpu0) / (store1 - store0) : 0;
        // Per sample that reached the store, so that an overload's dropped
        // samples do not flatter either side.
        state.counters["orvo_us_per_stored"] = stored > 0 ? (cpu1 - cpu0) * 1e6 / stored : 0;
        state.counters["store_us_per_stored"] = stored > 0 ? (store1 - store0) * 1e6 / stored : 0;
        state.counters["write_s"] = wrote;
        state.counters["drain_s"] = drained;
        state.SetIterationTime(drained);
        (void)(*sup)->Stop(Context::Background());
    }
    (void)RemoveAll(dir);
}

}  // namespace

BENCHMARK(BM_HotQueueIntoStore)
    ->Args({4, 1000})
    ->Args({8, 1000})
    ->Args({4, 1500})
    ->Args({8, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
