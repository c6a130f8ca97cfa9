// One-day get-graph through the HTTP server against a real hot store that
// holds a day of one-minute counters for 48 interfaces: keep-alive
// connections asking for a random interface's last 24 hours (the raw tier,
// 721 slots per direction), plain and with max and p95. The peer is the
// store itself answering the same range queries the graph makes, over the
// same kind of connections, so the difference is what orvo adds.
//
//   build/bench/bench/graph_bench
//   ORVO_BENCH_SECONDS  how long each load runs (default 5)
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/fixture_test.h"
#include "api/graph.h"
#include "apiserver.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "latency.h"
#include "procstat.h"
#include "selfmon/registry.h"
#include "store/store.h"
#include "ulid/ulid.h"
#include "vmsup/binary.h"
#include "vmsup/query.h"
#include "vmsup/supervisor.h"

namespace orvo {
namespace {

// Compares the graph endpoint with bare store queries under the same load. The first benchmark to
// run builds the one shared rig: a store process, an inventory and an HTTP server, with fill
// importing samples and waiting until the store counts them all. Each benchmark gets the rig
// through readyRig, which skips it if a setup step failed, and hands load a function that makes
// one request. load repeats that function on several connections until the time is up and turns
// the latencies into counters.
constexpr int kIfaces = 48;

double runSeconds() {
    const char* s = std::getenv("ORVO_BENCH_SECONDS");
    return s ? std::atof(s) : 5;
}

// The store with a day of counters, the inventory and orvo's server.
struct rig {
    // err stays empty when the constructor gets to its end. A failed step leaves its reason there
    // and returns, so the members set after it remain null.
    std::string dir, err;
    std::shared_ptr<vmsup::Supervisor> sup;
    std::unique_ptr<api::testing::inventory> inv;
    std::vector<std::string> ifaces;
    std::unique_ptr<httpserver::Server> srv;
    int64_t now = 0;

    rig() {
        if (vmsup::EmbeddedArchive().empty() && !std::getenv("ORVO_VM_BINARY")) {
            err = "no store executable in this build";
            return;
        }
        auto made = MakeTempDir("orvo-graph-bench-");
        if (!made) {
            err = made.error().message();
            return;
        }
        dir = *made;
        vmsup::Options o;
        o.DataDir = dir;
        o.Logger = Logger(std::make_shared<CaptureHandler>(Level::Error));
        auto s = vmsup::New(o);
        if (!s || (*s)->Start(Context::Background())) {
            err = "the store did not start";
            return;
        }
        sup = *s;
        auto i = api::testing::inventory::open(sqldb::Dialect::SQLite);
        if (!i) {
            err = i.error().message();
            return;
        }
        inv = std::move(*i);
        auto d = inv->device("bench");
        if (!d) {
            err = d.error().message();
            return;
        }
        std::vector<store::Interface> rows;
        for (int k = 1; k <= kIfaces; k++) {
            store::Interface r;
            r.ID = ulid::New(WallNow());
            r.DeviceID = d->ID;
            r.IfIndex = k;
            r.IfName = "xe-0/0/" + std::to_string(k);
            r.HasHCCounters = true;
            rows.push_back(r);
            ifaces.push_back(r.ID);
        }
        if (inv->st->UpsertInterfaces(Context::Background(), d->ID, rows)) {
            err = "interfaces";
            return;
        }
        // Cut down to a whole minute, so 1,700,000,050 becomes 1,700,000,040. The samples and the
        // ranges asked for are all counted back from this one fixed time.
        now = WallNow().Unix() / 60 * 60;
        if (!fill()) return;
        api::Deps deps;
        deps.Store = inv->st;
        deps.Querier = api::StoreQuerier(vmsup::NewQuerier(sup));
        deps.Logger = Logger(std::make_shared<CaptureHandler>(Level::Error));
        srv = bench::ServeAPI(api::New(deps));
        if (!srv) {
            err = "listen";
            return;
        }
    }
    ~rig() {
        // The order matters: the server goes first, as it answers from the store and the
        // inventory, and the folder goes last, once the store that keeps its data there was told
        // to stop. The null checks serve a constructor that returned early.
        if (srv) (void)srv->Shutdown(Context::Background());  // teardown
        if (sup) (void)sup->Stop(Context::Background());
        inv.reset();
        if (!dir.empty()) (void)RemoveAll(dir);
    }

    // A day and a bit of one-minute counters per interface and direction.
    bool fill() {
        httpclient::Client hc({.Timeout = 120s});
        int64_t lines = 0;
        for (const auto& id : ifaces) {
            std::string text;
            double in = 1e12, out = 2e12;
            // 25 hours give 1,500 samples per series, the last a minute before now. The extra hour
            // lets the first slot of the day asked for take its rate from earlier samples.
            for (int64_t s = now - 25 * 3600; s < now; s += 60) {
                in += 60 * (1e6 + double(s % 7919));
                // The amount added is positive each time, so the counter only rises and no reset
                // shows: 60 s at 2,000,000 to 2,104,728 bytes a second.
                out += 60 * (2e6 + double(s % 104729));
                text += fmt::format("ifHCInOctets{{iface=\"{}\"}} {:.0f} {}\n", id, in, s * 1000);
                text += fmt::format("ifHCOutOctets{{iface=\"{}\"}} {:.0f} {}\n", id, out, s * 1000);
                lines += 2;
            }
            httpclient::Request req;
            req.Method = "POST";
            req.URL = sup->HotURL() + "/api/v1/import/prometheus";
            vmsup::Authorize(req, *sup, "hot");
            req.Body = text;
            auto r = hc.Do(Context::Background(), req);
            if (!r || r->Status != 204) {
                err = "import failed";
                return false;
            }
        }
        (void)sup->ForceFlush(Context::Background(), "hot");
        auto q = vmsup::NewQuerier(sup);
        Latch never;
        for (int i = 0; i < 600; i++) {
            // The 26 hours cover all 25 written. 48 interfaces with two series of 1,500 samples
            // each make 144,000, and the quotes around the number keep a longer one from matching.
            auto a = q->Query(Context::Background(), "hot", "sum(count_over_time({__name__=~\"ifHC.*\"}[26h]))",
                              Time::FromUnix(now));
            if (a && a->find(fmt::format("\"{}\"", lines)) != std::string::npos) return true;
            // Nothing sets this latch, so waiting on it is a pause of 100 ms, and 600 rounds give
            // the store at least a minute.
            never.WaitUntil(MonoNow() + Duration(100ms).count());
        }
        err = "the store never showed every sample";
        return false;
    }
};

rig& theRig() {
    static rig r;
    return r;
}

// The rig once it stands, or null with the benchmark skipped and why.
rig* readyRig(benchmark::State& state) {
    rig& r = theRig();
    if (!r.err.empty()) {
        state.SkipWithError(r.err.c_str());
        return nullptr;
    }
    return &r;
}

// conns connections, each with its own keep-alive client, sending what
// request(conn, n) names for the run; rates, quantiles and CPU as counters.
void load(benchmark::State& state, int conns, const std::function<bool(httpclient::Client&, int, size_t)>& request) {
    rig& r = theRig();
    // One list per connection, sized before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(conns));
    std::atomic<bool> failed{false};
    const int storeProc = bench::StorePid(r.dir + "/vm-hot");
    const double cpu0 = bench::ReadProcStat(0).cpuSeconds, store0 = bench::ReadProcStat(storeProc).cpuSeconds;
    int64_t start = MonoNow(), until = start + int64_t(runSeconds() * 1e9);
    {
        std::vector<Thread> ths;
        for (int c = 0; c < conns; c++)
            ths.emplace_back("load", [&, c] {
                httpclient::Client hc({.Timeout = 60s, .MaxIdle = 1});
                // The time is checked between requests, so the last one may end after until; secs
                // is therefore measured after the threads' block and not taken from the setting.
                for (size_t n = 0; MonoNow() < until; n++) {
                    int64_t t0 = MonoNow();
                    if (!request(hc, c, n)) {
                        // A failed request is not timed and ends only its own connection's loop;
                        // the others run on to the end.
                        failed = true;
                        break;
                    }
                    lat[size_t(c)].push_back(MonoNow() - t0);
                }
            });
    }
    double secs = double(MonoNow() - start) / 1e9;
    const double cpu1 = bench::ReadProcStat(0).cpuSeconds, store1 = bench::ReadProcStat(storeProc).cpuSeconds;
    if (!bench::ReportLatency(state, lat, secs, failed)) return;
    // This process also runs the load's clients.
    state.counters["bench_process_cpu_s"] = cpu1 - cpu0;
    state.counters["store_cpu_s"] = store1 - store0;
}

void BM_GetGraphDay(benchmark::State& state, bool extras) {
    rig* rp = readyRig(state);
    if (!rp) return;
    rig& r = *rp;
    const int conns = int(state.range(0));
    const std::string base = fmt::format("http://127.0.0.1:{}/api/v1/graph?from={}&to={}{}", r.srv->Port(),
                                         FormatRFC3339(Time::FromUnix(r.now - 86400)),
                                         FormatRFC3339(Time::FromUnix(r.now)), extras ? "&max=true&p95=true" : "");
    for (auto _ : state)
        load(state, conns, [&](httpclient::Client& hc, int c, size_t n) {
            // The choice is repeatable: connection c starts at 7c and steps by one, wrapping at
            // 48, so connection 7 starts at 49 % 48 = 1.
            auto a = hc.Get(Context::Background(), base + "&iface=" + r.ifaces[(size_t(c) * 7 + n) % kIfaces]);
            // A short body counts as a failure, so an answer with little data in it is not
            // measured as a fast one.
            return a && a->Status == 200 && a->Body.size() > 10000;
        });
}
BENCHMARK_CAPTURE(BM_GetGraphDay, plain, false)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetGraphDay, max_and_p95, true)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

// The peer: the store answering the two range queries of a plain one-day
// graph, straight.
void BM_PeerStoreDay(benchmark::State& state) {
    rig* rp = readyRig(state);
    if (!rp) return;
    rig& r = *rp;
    const int conns = int(state.range(0));
    const std::string url = r.sup->HotURL() + "/api/v1/query_range";
    for (auto _ : state)
        load(state, conns, [&](httpclient::Client& hc, int c, size_t n) {
            const std::string& id = r.ifaces[(size_t(c) * 7 + n) % kIfaces];
            for (const char* m : {"ifHCInOctets", "ifHCOutOctets"}) {
                // The step gives 86,400 / 120 + 1 = 721 points per series. Both directions are
                // asked in turn within one timed request, to match a graph that returns both.
                httpclient::Values v = {{"query", api::bitsRate(fmt::format("{}{{iface=\"{}\"}}", m, id), 120)},
                                        {"start", std::to_string(r.now - 86400)},
                                        {"end", std::to_string(r.now)},
                                        {"step", "120"}};
                httpclient::Request req;
                req.URL = url;
                req.Query = std::move(v);
                vmsup::Authorize(req, *r.sup, "hot");
                auto a = hc.Do(Context::Background(), req);
                if (!a || a->Status != 200) return false;
            }
            return true;
        });
}
// The same 1 and 8 connections as for the graph, so the results pair up. One iteration is enough,
// as load itself repeats requests for the whole run.
BENCHMARK(BM_PeerStoreDay)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace orvo

BENCHMARK_MAIN();
