// The metric stores under faults. This file holds the crash sections; the
// sections in bench/store_faults/ join the same program, so that one run
// reports every figure.
//
// Crash sections: samples written to the hot queue and then missing from
// the hot store after a SIGKILL, of the process that runs the supervisor
// and its queues (as serve does) or of the hot store's child alone. A
// writer puts one sample per series every 10 ms, its time stamp fixed by
// its step, so that a count up to the last step written tells what is
// missing. Each kill falls at a random moment 6 to 12 s into the writing.
// The goal: at most 1 s of written samples missing after any kill, and
// whatever is lost counted in orvo_dropped_samples_total where a process
// survives to count it.
//
//   ORVO_BENCH_KILLS  kills per section (default 5)
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "base/sync.h"
#include "base/thread.h"
#include "metrics/sample.h"
#include "procstat.h"
#include "selfmon/registry.h"
#include "store_faults/rig.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"

using namespace orvo;
using namespace orvo::bench::storefaults;

namespace {

constexpr int kSeries = 10;
constexpr Duration kStep = 10ms;
constexpr const char* kRole = "serve-role";

int kills() {
    const char* s = std::getenv("ORVO_BENCH_KILLS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 5;
}

Time stepTime(Time t0, int64_t k) { return t0.Add(kStep * k); }

// Writes step after step on time until ctx ends; acked(k) follows each
// Write of step k.
void writeSteps(const Context& ctx, vmsup::Queue& q, Time t0, const std::function<void(int64_t)>& acked) {
    std::vector<metrics::Sample> batch;
    for (int s = 0; s < kSeries; s++)
        batch.push_back(metrics::New("orvo_bench_seq", 0, Time(), {"s", std::to_string(s)}));
    for (int64_t k = 0; !ctx.Err(); k++) {
        const Time at = stepTime(t0, k);
        if (Duration wait = at.Sub(WallNow()); wait > Duration(0) && ctx.SleepFor(wait)) return;
        for (auto& s : batch) {
            s.TS = at;
            s.Value = static_cast<double>(k);
        }
        (void)q.Write(ctx, batch);
        acked(k);
    }
}

// Samples of the writer's series in the hot store up to step last, once
// two counts a second apart agree (the store indexes on its own schedule);
// -1 when the store does not answer.
double storedUpTo(vmsup::Querier& q, Time t0, int64_t last) {
    double prev = -2;
    for (int i = 0; i < 30; i++) {
        auto r = q.Query(Context::Background(), "hot", "sum(count_over_time(orvo_bench_seq[1h]))", stepTime(t0, last));
        double n = -1;
        if (r) {
            auto j = nlohmann::json::parse(*r, nullptr, false);
            if (!j.is_discarded()) {
                const auto& res = j["data"]["result"];
                n = res.empty() ? 0 : std::stod(res[0]["value"][1].get<std::string>());
            }
        }
        if (n >= 0 && n == prev) return n;
        prev = n;
        (void)Context::Background().SleepFor(1s);
    }
    return prev;
}

struct lossReport {
    std::vector<double> lostSeconds;
    double lostSamples = 0, dropped = 0;
    bool failed = false;

    void add(int64_t last, double stored) {
        const double written = static_cast<double>((last + 1) * kSeries);
        const double lost = std::max(0.0, written - stored);
        lostSamples += lost;
        lostSeconds.push_back(lost / kSeries * std::chrono::duration<double>(kStep).count());
        std::fprintf(stderr, "  kill %zu: %.0f of %.0f samples missing (%.2f s)\n", lostSeconds.size(), lost, written,
                     lostSeconds.back());
    }
    void report(benchmark::State& state) const {
        if (failed || lostSeconds.empty()) {
            state.SkipWithError("a kill could not be measured");
            return;
        }
        double sum = 0;
        for (double s : lostSeconds) sum += s;
        state.counters["kills"] = static_cast<double>(lostSeconds.size());
        state.counters["lost_samples"] = lostSamples;
        state.counters["lost_s_mean"] = sum / static_cast<double>(lostSeconds.size());
        state.counters["lost_s_max"] = *std::max_element(lostSeconds.begin(), lostSeconds.end());
        state.counters["dropped_counted"] = dropped;
        // Lost and never counted: in a serve kill, what the dead process's
        // queue held (its counter died with it).
        state.counters["lost_uncounted"] = std::max(0.0, lostSamples - dropped);
        state.counters["goal_lost_s_max"] = 1;
    }
};

double droppedHot() {
    return selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", "hot"}).Value();
}

Duration warmUp(std::mt19937& rng) {
    return Duration(std::uniform_int_distribution<int64_t>(6000, 12000)(rng) * 1000000);
}

// The process that a serve kill ends: the supervisor, the hot queue's
// flush loop and the writer, as serve runs them. Tells its parent "ready"
// and t0, then each step written.
int serveRole(const std::string& dir) {
    auto sup = StartStores(dir, Context::Background());
    if (!sup) return 1;
    auto q = vmsup::NewQueue("hot", sup);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Thread flush("flush", [q, c = ctx] { q->Run(c); });
    const Time t0 = Time::FromUnixNano(WallNow().UnixMilli() * 1000000 + 1000000000);
    std::printf("ready %lld\n", static_cast<long long>(t0.UnixMilli()));
    std::fflush(stdout);
    writeSteps(ctx, *q, t0, [](int64_t k) {
        std::printf("%lld\n", static_cast<long long>(k));
        std::fflush(stdout);
    });
    return 0;
}

void BM_LostPerServeKill(benchmark::State& state) {
    if (!NeedStore(state)) return;
    std::mt19937 rng(23);
    lossReport rep;
    for (auto _ : state) {
        for (int n = 0; n < kills() && !rep.failed; n++) {
            Folder dir;
            SubprocessOptions o;
            o.Path = "/proc/self/exe";
            o.Args = {kRole, dir.path()};
            o.Stdout = Redirect::Pipe();
            o.Name = "serve-role";
            for (const char* v : {"ORVO_VM_BINARY", "ORVO_VM_BINARY_UNVERIFIED"})
                if (const char* val = std::getenv(v)) o.Env.push_back(std::string(v) + "=" + val);
            auto role = Subprocess::Start(o);
            if (!role) {
                rep.failed = true;
                break;
            }
            std::atomic<int64_t> t0ms{0}, last{-1};
            Latch ready;
            Thread reader("role-out", [&] {
                std::string pending;
                char buf[4096];
                for (ssize_t got; (got = ::read((*role)->Stdout(), buf, sizeof buf)) > 0;) {
                    pending.append(buf, static_cast<size_t>(got));
                    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                        std::string line = pending.substr(0, nl);
                        if (line.rfind("ready ", 0) == 0) {
                            t0ms = std::atoll(line.c_str() + 6);
                            ready.Set();
                        } else {
                            last = std::atoll(line.c_str());
                        }
                    }
                }
                ready.Set();
            });
            ready.WaitUntil(MonoNow() + Duration(120s).count());
            if (t0ms == 0)
                rep.failed = true;
            else
                (void)Context::Background().SleepFor(warmUp(rng));
            (*role)->Signal(SIGKILL);
            (void)(*role)->Reap();
            reader.Join();
            if (rep.failed) break;
            // Serve started again over the same folder, as its service
            // manager would.
            auto [sctx, cancel] = WithTimeout(Context::Background(), 120s);
            auto sup = StartStores(dir.path(), sctx);
            cancel();
            if (!sup) {
                rep.failed = true;
                break;
            }
            auto q = vmsup::NewQuerier(sup);
            const Time t0 = Time::FromUnixNano(t0ms.load() * 1000000);
            const double stored = storedUpTo(*q, t0, last.load());
            (void)sup->Stop(Context::Background());
            if (stored < 0) {
                rep.failed = true;
                break;
            }
            rep.add(last.load(), stored);
        }
    }
    rep.report(state);
}

// Waits (real time, at most limit) until pred holds.
bool waitUntil(const std::function<bool()>& pred, Duration limit) {
    for (int64_t end = MonoNow() + limit.count(); !pred();) {
        if (MonoNow() > end) return false;
        (void)Context::Background().SleepFor(20ms);
    }
    return true;
}

void BM_LostPerHotChildKill(benchmark::State& state) {
    if (!NeedStore(state)) return;
    std::mt19937 rng(2323);
    lossReport rep;
    for (auto _ : state) {
        for (int n = 0; n < kills() && !rep.failed; n++) {
            Folder dir;
            auto sup = StartStores(dir.path(), Context::Background());
            if (!sup) {
                rep.failed = true;
                break;
            }
            auto q = vmsup::NewQueue("hot", sup);
            auto [ctx, cancel] = WithCancel(Context::Background());
            Thread flush("flush", [q, c = ctx] { q->Run(c); });
            auto [wctx, stopWriting] = WithCancel(Context::Background());
            const Time t0 = WallNow().Add(1s);
            std::atomic<int64_t> last{-1};
            const double dropped0 = droppedHot();
            Thread writer("writer", [&, c = wctx] { writeSteps(c, *q, t0, [&](int64_t k) { last = k; }); });

            (void)Context::Background().SleepFor(warmUp(rng));
            const int pid = bench::StorePid(dir.path() + "/vm-hot");
            bool ok = pid > 0 && ::kill(pid, SIGKILL) == 0;
            // Down, then up again; then writing on for 3 s past the restart.
            ok = ok && waitUntil([&] { return !sup->Healthy("hot"); }, 30s) &&
                 waitUntil([&] { return sup->Healthy("hot"); }, 120s);
            if (ok) (void)Context::Background().SleepFor(3s);
            stopWriting();
            writer.Join();
            ok = ok && waitUntil([&] { return q->Depth() == 0; }, 60s);
            cancel();
            flush.Join();
            auto querier = vmsup::NewQuerier(sup);
            const double stored = ok ? storedUpTo(*querier, t0, last.load()) : -1;
            rep.dropped += droppedHot() - dropped0;
            (void)sup->Stop(Context::Background());
            if (stored < 0) {
                rep.failed = true;
                break;
            }
            rep.add(last.load(), stored);
        }
    }
    rep.report(state);
}

}  // namespace

BENCHMARK(BM_LostPerServeKill)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LostPerHotChildKill)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kRole) return serveRole(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
