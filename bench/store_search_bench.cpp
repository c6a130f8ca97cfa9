// Interface search at fleet scale: SearchInterfaceHits on ORVO_BENCH_DEVICES
// devices (10,000 by default) of 48 interfaces each, named as the generic
// fixture names them ("ge-0/0/0" ... "ge-0/0/47", aliased "uplink to
// core-N" and "port 2" ... "port 48"), on SQLite, PostgreSQL and MariaDB,
// beside the peer: the database running the two statements the search made
// before it had an index (the count and the sorted page of every live row
// tested with LIKE), on the same connection. Terms:
//   common   "ge-0/0/1"   11 interfaces of every device
//   device   "ge-0/0/25"  one interface of every device
//   rare     "core-3"     one interface of every seventh device
//   none     "zz-none"    nothing
//   short    "ge"         every interface; two characters, under a trigram
// A page is the first 50. Each row reports the store's and the peer's p50
// and p99 in milliseconds (p50_ms, p99_ms, peer_p50_ms, peer_p99_ms) and
// the total; ORVO_BENCH_RUNS (40) and ORVO_BENCH_PEER_RUNS (5) runs each.
// The setup row reports the time the search index took to build
// (index_s) over the interfaces inserted before it.
//
// SQLite runs on a temporary file; PostgreSQL and MariaDB on a database of
// their own on the servers named by ORVO_TEST_PG_DSN and ORVO_TEST_MYSQL_DSN
// (each skipped when unset). Millions of rows: give it servers of its own
// (scripts/testdb.sh env).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "clock/clock.h"
#include "sqldb/schema.h"
#include "sqldb/testdb.h"
#include "store/older_builds_test.h"
#include "store/sql_store.h"

using namespace orvo;
using orvo::sqldb::Dialect;

namespace {

constexpr int kPorts = 48;

Context bg() { return Context::Background(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "store_search_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const Error& e, const std::string& what) {
    if (e) die(what + ": " + e.message());
}

template <class T>
T must(Result<T> r, const std::string& what) {
    if (!r.ok()) die(what + ": " + r.error().message());
    return std::move(*r);
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Env {
    std::unique_ptr<sqldb::testdb::Fresh> fresh;
    std::shared_ptr<store::Store> st;
    double indexSeconds = 0;
    store::SQLStore& sql() { return dynamic_cast<store::SQLStore&>(*st); }
};

std::map<Dialect, std::unique_ptr<Env>> envs;

// The fleet, inserted as the build before the search index stored it, so
// that the migrations of the search index and its fold build the index over
// all of it at once.
Env& env(Dialect d, int devices) {
    auto& e = envs[d];
    if (e) return *e;
    e = std::make_unique<Env>();
    e->fresh = must(sqldb::testdb::New(d), "fresh database");
    const Time stamp = Time::FromUnix(1792656000, 0);
    e->st = must(store::Open(bg(), e->fresh->driver(), e->fresh->dsn(), nullptr, clock::FakeClock::New(stamp)), "open");
    auto& root = e->sql().root();
    {
        sqldb::Migrator m(e->sql().rootDB(), store::migrationsOfBuild(store::kBuildBeforeSearchIndex));
        check(m.Init(bg()), "init");
        check(m.Migrate(bg()), "migrate");
    }
    std::vector<sqldb::Args> devs, ifs;
    for (int n = 0; n < devices; ++n) {
        // One device in 200 retired, its interfaces no hits.
        devs.push_back({int64_t{n + 1}, fmt::format("dev-{:05d}-{:04x}", (n * 7919) % devices, n % 65536),
                        fmt::format("Device {}", n), "network", "192.0.2.1", "generic", "lab", "", true,
                        n % 200 == 7 ? sqldb::Value(stamp) : sqldb::Value(), "", "", "", "", "", "ok", "[]", stamp});
    }
    check(sqldb::BulkInsert(bg(), root, "devices",
                            {"id", "slug", "name", "kind", "mgmt_ip", "profile", "site", "role", "enabled",
                             "retired_at", "external_id", "sys_name", "sys_object_id", "sys_descr", "hw_serial",
                             "poll_state", "warnings", "created_at"},
                            devs, 1000)
              .error(),
          "devices");
    int64_t id = 0;
    for (int n = 0; n < devices; ++n) {
        for (int p = 0; p < kPorts; ++p) {
            ++id;
            ifs.push_back({fmt::format("01j{:023d}", id), int64_t{n + 1}, int64_t{p + 1}, fmt::format("ge-0/0/{}", p),
                           fmt::format("GigabitEthernet0/0/{}", p),
                           p == 0 ? fmt::format("uplink to core-{}", n % 7) : fmt::format("port {}", p + 1),
                           "00:11:22:33:44:55", int64_t{1000000000}, int64_t{1000}, int64_t{6}, int64_t{1}, int64_t{1},
                           true, false, false, int64_t{0}, id % 100 == 3 ? sqldb::Value(stamp) : sqldb::Value(), stamp,
                           stamp});
        }
        if (ifs.size() >= 20000 || n + 1 == devices) {
            check(sqldb::BulkInsert(bg(), root, "interfaces",
                                    {"id", "device_id", "ifindex", "ifname", "ifdescr", "ifalias", "ifphysaddr",
                                     "ifspeed", "ifhighspeed", "iftype", "admin_status", "oper_status",
                                     "has_hc_counters", "excluded", "unreliable", "counter_discontinuity", "retired_at",
                                     "first_seen", "last_discovered"},
                                    ifs, 1000)
                      .error(),
                  "interfaces");
            ifs.clear();
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    check(e->st->Migrate(bg()), "migrate the search index");
    e->indexSeconds = seconds(t0);
    if (d == Dialect::Postgres) check(root.Exec(bg(), "VACUUM ANALYZE").error(), "analyze");
    if (d == Dialect::SQLite) check(root.Exec(bg(), "ANALYZE").error(), "analyze");
    if (d == Dialect::MySQL)
        for (const char* t : {"devices", "interfaces", "interface_grams"})
            check(root.Exec(bg(), std::string("ANALYZE TABLE ") + t).error(), "analyze");
    return *e;
}

int64_t beforeOn(sqldb::Querier& db, Dialect dialect, const std::string& q) {
    const std::string where =
        " FROM interfaces i JOIN devices d ON d.id = i.device_id WHERE i.retired_at IS NULL AND d.retired_at IS NULL "
        "AND d.purged_at IS NULL AND (LOWER(i.ifname) LIKE ? ESCAPE '!' OR LOWER(i.ifalias) LIKE ? ESCAPE '!')";
    const std::string pat = store::likePattern(q);
    auto n = must(must(db.QueryRow(bg(), "SELECT COUNT(*)" + where, {pat, pat}), "count").Get<int64_t>(0), "n");
    auto rows = must(db.Query(bg(),
                              "SELECT " + store::interfacesTable().SelectList(dialect) + where +
                                  " ORDER BY d.slug, i.ifindex, i.id LIMIT 50 OFFSET 0",
                              {pat, pat}),
                     "page");
    benchmark::DoNotOptimize(rows);
    return n;
}

// The search as it was: every live row tested, counted, then sorted. On
// PostgreSQL the planner would take the same statements to the trigram
// indexes, which only bitmap scans read: they are turned off.
int64_t before(store::SQLStore& s, const std::string& q) {
    if (s.dialect() == Dialect::Postgres) {
        int64_t n = 0;
        check(s.WithTx(bg(),
                       [&](store::Store& tx) -> Error {
                           auto& t = dynamic_cast<store::SQLStore&>(tx);
                           if (auto r = t.db().Exec(bg(), "SET LOCAL enable_bitmapscan = off"); !r) return r.error();
                           n = beforeOn(t.db(), t.dialect(), q);
                           return {};
                       }),
              "before");
        return n;
    }
    return beforeOn(s.root(), s.dialect(), q);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)] * 1000;
}

void BM_Search(benchmark::State& state, Dialect d, std::string q) {
    const int devices = bench::EnvInt("ORVO_BENCH_DEVICES", 10000);
    Env& e = env(d, devices);
    std::vector<double> mine, peer;
    int64_t total = 0, peerTotal = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = must(e.st->SearchInterfaceHits(bg(), q, {0, 50}), "search");
        double sec = seconds(t0);
        state.SetIterationTime(sec);
        mine.push_back(sec);
        total = r.Total;
    }
    for (int i = 0; i < bench::EnvInt("ORVO_BENCH_PEER_RUNS", 5); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        peerTotal = before(e.sql(), q);
        peer.push_back(seconds(t0));
    }
    if (peerTotal != total) die(fmt::format("{}: {} hits, {} before", q, total, peerTotal));
    state.counters["total"] = static_cast<double>(total);
    state.counters["p50_ms"] = percentile(mine, 0.5);
    state.counters["p99_ms"] = percentile(mine, 0.99);
    state.counters["peer_p50_ms"] = percentile(peer, 0.5);
    state.counters["peer_p99_ms"] = percentile(peer, 0.99);
    state.counters["index_s"] = e.indexSeconds;
}

void registerFor(Dialect d) {
    const std::string n(sqldb::DialectName(d));
    for (const auto& [what, q] : std::vector<std::pair<std::string, std::string>>{{"common", "ge-0/0/1"},
                                                                                  {"device", "ge-0/0/25"},
                                                                                  {"rare", "core-3"},
                                                                                  {"none", "zz-none"},
                                                                                  {"short", "ge"}}) {
        benchmark::RegisterBenchmark(("SearchInterfaceHits/" + what + "/" + n).c_str(),
                                     [d, q = q](benchmark::State& s) { BM_Search(s, d, q); })
            ->UseManualTime()
            ->Iterations(bench::EnvInt("ORVO_BENCH_RUNS", 40))
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerFor(Dialect::SQLite);
    for (Dialect d : {Dialect::Postgres, Dialect::MySQL}) {
        if (auto why = sqldb::testdb::Unavailable(d); !why.empty())
            std::fprintf(stderr, "store_search_bench: %s\n", why.c_str());
        else
            registerFor(d);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    envs.clear();
    return 0;
}
