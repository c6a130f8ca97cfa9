// Poller health against the size of the inventory: 1,000 polled devices
// while the inventory holds 1,000, 10,000 or 50,000, the answer served by
// the API's handler in this process (no network) over a real inventory.
// The peer, in the same run, is the inventory's own read of what the
// answer needs of it: the names of the polled devices. The answer should
// cost the same whatever the number of devices that are not polled.
//
// SQLite runs on a temporary file; with ORVO_BENCH_DB=postgres or mysql, a
// fresh schema or database on the server of ORVO_TEST_PG_DSN or
// ORVO_TEST_MYSQL_DSN (eval "$(scripts/testdb.sh env)").
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_BENCH=ON -DORVO_TESTS=OFF
//   ninja -C build/release poller_health_bench
//   nice build/release/bench/poller_health_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "clock/clock.h"
#include "httpserver/server.h"
#include "sqldb/testdb.h"
#include "store/store.h"

using namespace orvo;

namespace {

constexpr int kPolled = 1000;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "poller_health_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r.ok()) die(std::string(what) + ": " + r.error().message());
    return std::move(*r);
}

// An inventory of n devices, every (n / kPolled)-th of them polled, and the
// API over it.
struct fleet {
    std::unique_ptr<sqldb::testdb::Fresh> db;
    std::shared_ptr<store::Store> st;
    std::vector<std::string> polled;  // slugs, in byte order
    std::shared_ptr<api::Handler> h;

    explicit fleet(int n) {
        const std::string which = std::getenv("ORVO_BENCH_DB") ? std::getenv("ORVO_BENCH_DB") : "sqlite";
        const auto dialect = which == "postgres" ? sqldb::Dialect::Postgres
                             : which == "mysql"  ? sqldb::Dialect::MySQL
                                                 : sqldb::Dialect::SQLite;
        db = must(sqldb::testdb::New(dialect), "database");
        st = must(store::Open(Context::Background(), db->driver(), db->dsn(), nullptr, nullptr), "open");
        if (Error e = st->Migrate(Context::Background())) die("migrate: " + e.message());
        std::vector<std::string> slugs;
        if (Error e = st->WithTx(Context::Background(), [&](store::Store& tx) -> Error {
                for (int i = 0; i < n; i++) {
                    store::Device d;
                    d.Name = "device " + std::to_string(i);
                    d.Kind = "network";
                    d.Enabled = true;
                    if (Error e = tx.CreateDevice(Context::Background(), d)) return e;
                    if (i % (n / kPolled) == 0) slugs.push_back(d.Slug);
                }
                return {};
            }))
            die("devices: " + e.message());
        std::sort(slugs.begin(), slugs.end());
        polled = slugs;
        auto status = std::make_shared<std::vector<poller::DeviceStatus>>();
        for (const auto& s : slugs) {
            poller::DeviceStatus ds;
            ds.Device = s;
            ds.State = "ok";
            ds.Interval = ds.BaseInterval = std::chrono::seconds(60);
            ds.Varbinds = 40;
            ds.Profile = "generic";
            status->push_back(ds);
        }
        api::Deps d;
        d.Store = st;
        d.EachPollerStatus = [status](const std::function<void(const poller::DeviceStatus&)>& fn) {
            for (const auto& s : *status) fn(s);
        };
        h = api::New(d);
    }
};

fleet& fleetOf(int n) {
    // Kept to the end of the process: the API refers to process-wide
    // parts (the registry) that are gone by the time statics are destroyed.
    static auto* all = new std::map<int, std::unique_ptr<fleet>>;
    auto& f = (*all)[n];
    if (!f) f = std::make_unique<fleet>(n);
    return *f;
}

void BM_PollerHealth(benchmark::State& state) {
    fleet& f = fleetOf(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        httpserver::Request r;
        r.Method = "GET";
        r.Target = r.Path = "/api/v1/poller/health";
        r.RemoteAddr = "127.0.0.1:5000";
        httpserver::Response w;
        f.h->Serve(r, w);
        if (w.Status != 200) die("poller health: " + std::to_string(w.Status) + " " + w.Body);
        bytes = w.Body.size();
    }
    state.counters["answer_bytes"] = double(bytes);
}

// The peer: the inventory reading the names of the polled devices.
void BM_InventoryNames(benchmark::State& state) {
    fleet& f = fleetOf(int(state.range(0)));
    for (auto _ : state) {
        auto names = must(f.st->DeviceNames(Context::Background(), f.polled), "names");
        benchmark::DoNotOptimize(names);
    }
}

BENCHMARK(BM_PollerHealth)->ArgName("devices")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InventoryNames)->ArgName("devices")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
