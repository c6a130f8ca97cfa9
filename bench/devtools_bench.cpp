// History back-fill into the real hot store: samples per second of
// backfillIface (export probes, pattern, text and imports), one interface
// at a time and with several at once as seed-demo runs them, beside the
// peer: the store importing the same text already built, so that the
// store's own ingestion ceiling shows next to ours.
//
// Argument: interfaces back-filled at once (each 31 days at 1m, 133,920
// samples).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"
#include "devtools.h"
#include "httpclient/client.h"
#include "vmsup/binary.h"
#include "vmsup/supervisor.h"

using namespace orvo;

namespace {

struct store {
    std::string dir;
    std::shared_ptr<vmsup::Supervisor> sup;
    std::string url;
};

store*& storeSlot() {
    static store* s = nullptr;
    return s;
}

store* theStore() {
    store*& s = storeSlot();
    if (!s)
        s = [] {
            auto* x = new store;
            if (vmsup::EmbeddedArchive().empty() && !std::getenv("ORVO_VM_BINARY")) return x;
            auto made = MakeTempDir("orvo-bench-");
            if (!made) return x;
            x->dir = *made;
            vmsup::Options o;
            o.DataDir = x->dir;
            o.Logger = Logger(std::make_shared<CaptureHandler>(Level::Error));
            auto sup = vmsup::New(o);
            if (!sup || (*sup)->Start(Context::Background())) return x;
            x->sup = *sup;
            x->url = x->sup->HotURL();
            return x;
        }();
    return s;
}

constexpr int64_t kPerSeries = 31 * 1440;  // 31 days at 1m

// Per iteration: prepare(run, ifaces) outside the timing, then one thread
// per interface running work(prepared, i); reports samples per second.
template <class Prepare, class Work>
void measure(benchmark::State& state, Prepare prepare, Work work) {
    if (theStore()->url.empty()) {
        state.SkipWithError("no store executable in this build");
        return;
    }
    const int ifaces = static_cast<int>(state.range(0));
    static std::atomic<int> run{0};
    int64_t samples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto prepared = prepare(run++, ifaces);
        state.ResumeTiming();
        std::vector<Thread> ts;
        std::atomic<bool> failed{false};
        for (int i = 0; i < ifaces; i++)
            ts.emplace_back("bf", [&, i] {
                if (!work(prepared, i)) failed = true;
            });
        for (auto& t : ts) t.Join();
        if (failed) state.SkipWithError("a write failed");
        samples += 3 * kPerSeries * ifaces;
    }
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

httpclient::Client& client() {
    static httpclient::Client hc({.Timeout = 120s});
    return hc;
}

void BM_Backfill(benchmark::State& state) {
    measure(
        state,
        [](int run, int) {
            return cmd::backfillConfig{.hotURL = theStore()->url,
                                       .hotAuth = theStore()->sup->Authorization("hot"),
                                       .device = "bench-" + std::to_string(run),
                                       .days = 31,
                                       .step = kMinute,
                                       .hc = &client()};
        },
        [](const cmd::backfillConfig& c, int i) {
            // Fresh interface ids each run: the probes must not find an
            // earlier run's series and export it.
            return !c.backfillIface(Context::Background(), "01JBENCH" + c.device + "-" + std::to_string(i));
        });
}
BENCHMARK(BM_Backfill)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Our side alone: one interface's samples and their import text, no store.
void BM_BackfillBuildOnly(benchmark::State& state) {
    const cmd::backfillConfig c{.device = "bench", .days = 31, .step = kMinute};
    const Time end = WallNow().Truncate(kMinute);
    std::string buf;
    int64_t samples = 0;
    for (auto _ : state) {
        std::vector<metrics::Sample> out;
        c.counter(out, "ifHCInOctets", "01JBUILD", 0x1111, {}, end, cmd::patternZone::Local, kPerSeries);
        c.counter(out, "ifHCOutOctets", "01JBUILD", 0x2222, {}, end, cmd::patternZone::Local, kPerSeries);
        buf.clear();
        buf.reserve(out.size() * 110);
        for (const auto& smp : out) metrics::AppendPromText(buf, smp);
        benchmark::DoNotOptimize(buf.data());
        samples += static_cast<int64_t>(out.size());
    }
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BackfillBuildOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The peer: the store importing bodies that are already built, sent the
// same way (50,000 samples a request, one request stream per interface).
void BM_PeerStoreImport(benchmark::State& state) {
    const int64_t endMs = WallNow().UnixMilli() / 60000 * 60000;
    measure(
        state,
        [endMs](int run, int ifaces) {
            std::vector<std::vector<std::string>> bodies(static_cast<size_t>(ifaces));
            for (int i = 0; i < ifaces; i++) {
                std::string cur;
                int64_t n = 0;
                for (const char* name : {"ifHCInOctets", "ifHCOutOctets", "ifOperStatus"})
                    for (int64_t k = 0; k < kPerSeries; k++) {
                        cur += fmt::format("{}{{device=\"peer-{}\",iface=\"01JPEER{}\"}} {} {}\n", name, run, i,
                                           k * 1000, endMs - (kPerSeries - k) * 60000);
                        if (++n % 50000 == 0) bodies[static_cast<size_t>(i)].push_back(std::move(cur)), cur.clear();
                    }
                if (!cur.empty()) bodies[static_cast<size_t>(i)].push_back(std::move(cur));
            }
            return bodies;
        },
        [](const std::vector<std::vector<std::string>>& bodies, int i) {
            for (const auto& b : bodies[static_cast<size_t>(i)]) {
                httpclient::Request req;
                req.Method = "POST";
                req.URL = theStore()->url + "/api/v1/import/prometheus";
                vmsup::Authorize(req, *theStore()->sup, "hot");
                req.Body = b;
                auto r = client().Do(Context::Background(), req);
                if (!r || r->Status / 100 != 2) return false;
            }
            return true;
        });
}
BENCHMARK(BM_PeerStoreImport)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (store* s = storeSlot()) {
        if (s->sup) (void)s->sup->Stop(Context::Background());  // teardown
        if (!s->dir.empty()) std::filesystem::remove_all(s->dir);
    }
    return 0;
}
