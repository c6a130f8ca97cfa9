// The API at fleet scale while the poller runs: a real `orvo serve` (its own
// process, with the embedded hot and long stores) on SQLite or PostgreSQL,
// polling simulated devices of 48 interfaces (the generic fixture,
// animated, in processes of their own) added through add-device. A few of
// them stop answering once added and are down; a few interfaces get 29 days
// of history. Keep-alive connections then ask, one operation at a time, for
// each load of the table below, with one and with eight connections.
//
// Reported per load: requests per second, p50 and p99 latency, the answer's
// size, and the CPU of orvo and of its hot store during the run; before
// them a run with no requests (the poller alone). The peers, in the same
// run, are the hot store answering itself what orvo asks of it for that
// operation, written with orvo's own expressions, and the inventory
// answering orvo's reads of it through the store library on a connection
// of the benchmark's own. The goals of each load are checked at the end.
//
// A fleet larger than one hot store holds (50,000 devices of 48 ports are
// about 19 million series) keeps every device in the inventory while only
// ORVO_API_POLLED of them are polled: the others, written straight into the
// inventory with their interfaces before the adds, are disabled, so that
// lists, counts, searches and the state filter work over every row while
// the hot store holds the series of the polled part alone.
//
// One command line per configuration, from a Release build of its own
// (the benchmark runs the orvo built beside it):
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_BENCH=ON -DORVO_TESTS=OFF
//   ninja -C build/release api_bench orvo
//   eval "$(scripts/testdb.sh env)"                               for PostgreSQL
//   build/release/bench/api_bench                                  1,000 devices, SQLite
//   ORVO_API_DEVICES=10000 build/release/bench/api_bench           10,000, SQLite
//   ORVO_API_DEVICES=10000 ORVO_API_DB=postgres build/release/bench/api_bench
//   ORVO_API_DEVICES=50000 ORVO_API_POLLED=10000 build/release/bench/api_bench
//   ORVO_API_DEVICES=50000 ORVO_API_POLLED=10000 ORVO_API_DB=postgres build/release/bench/api_bench
//
//   ORVO_BIN            the orvo executable (default: the one built beside)
//   ORVO_API_DEVICES    devices in the inventory (default 1000)
//   ORVO_API_POLLED     of them, the devices added through add-device and polled
//                       (default all of them, at most 10,000)
//   ORVO_API_DOWN       of the polled ones, devices whose agents stop once added
//                       (default 1%, at least 1)
//   ORVO_API_PORTS      interfaces per device (default 48)
//   ORVO_API_DB         sqlite (default) or postgres: a fresh database on the
//                       server of ORVO_TEST_PG_DSN (eval "$(scripts/testdb.sh env)")
//   ORVO_API_INTERVAL   poll interval in seconds (default 60)
//   ORVO_API_SECONDS    how long each load runs (default 10)
//   ORVO_API_CONNS      keep-alive connections of each load, a list (default 1,8)
//   ORVO_API_GRAPHED    interfaces with 29 days of history (default 4)
//   ORVO_API_ONLY       run only the loads whose names hold one of these texts,
//                       separated by commas ("list-devices,/metrics")
//   ORVO_API_HOLD       seconds to keep orvo serve running after the loads, for
//                       profiling by hand (its addresses and pids are printed)
#include <signal.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agentproc.h"
#include "fleet.h"
#include "harness.h"
#include "api/peers.h"
#include "latency.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "procstat.h"
#include "sqldb/testdb.h"
#include "store/store.h"
#include "ulid/ulid.h"
#include "vmsup/supervisor.h"

#ifndef ORVO_BIN_PATH
#define ORVO_BIN_PATH ""
#endif

using namespace orvo;

namespace {

struct loadResult {
    int64_t requests = 0;
    double seconds = 0, p50ms = 0, p99ms = 0, maxms = 0;
    double orvoCPU = 0, storeCPU = 0;  // seconds used during the run
    double answerBytes = 0;            // per request, on average
    std::string failure;
};

// What one request of a load returns: "" or why it failed, and the size of
// what came back.
struct outcome {
    std::string failed;
    size_t bytes = 0;
};
using requestFn = std::function<outcome(httpclient::Client&, int, size_t)>;

// conns keep-alive connections, each sending what request(conn, n) names
// until the run ends; the CPU of orvo and of its hot store over the run.
loadResult runLoad(int conns, Duration run, pid_t orvoPid, pid_t storePid, const requestFn& request) {
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(conns));
    std::mutex mu;
    std::atomic<uint64_t> bytes{0};
    loadResult r;
    const double cpu0 = bench::ReadProcStat(orvoPid).cpuSeconds, store0 = bench::ReadProcStat(storePid).cpuSeconds;
    const int64_t start = MonoNow(), until = start + run.count();
    {
        std::vector<Thread> ths;
        for (int c = 0; c < conns; c++)
            ths.emplace_back("load", [&, c] {
                httpclient::Client hc({.Timeout = 60 * kSecond, .MaxIdle = 1});
                for (size_t n = 0; MonoNow() < until; n++) {
                    const int64_t t0 = MonoNow();
                    outcome o = request(hc, c, n);
                    if (!o.failed.empty()) {
                        std::lock_guard<std::mutex> l(mu);
                        if (r.failure.empty()) r.failure = o.failed;
                        return;
                    }
                    lat[size_t(c)].push_back(MonoNow() - t0);
                    bytes += o.bytes;
                }
            });
    }
    r.seconds = double(MonoNow() - start) / 1e9;
    r.orvoCPU = bench::ReadProcStat(orvoPid).cpuSeconds - cpu0;
    r.storeCPU = bench::ReadProcStat(storePid).cpuSeconds - store0;
    std::vector<int64_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    const size_t n = all.size();
    bench::Quantiles q = bench::QuantilesOf(std::move(all));
    r.requests = q.n;
    r.p50ms = q.p50;
    r.p99ms = q.p99;
    r.maxms = q.max;
    if (n) r.answerBytes = double(bytes.load()) / double(n);
    return r;
}

// Whether the load named name runs (ORVO_API_ONLY: texts separated by
// commas, one of which the name holds).
bool wanted(const std::string& name) {
    const char* only = std::getenv("ORVO_API_ONLY");
    if (!only || !*only) return true;
    std::stringstream list(only);
    for (std::string t; std::getline(list, t, ',');)
        if (!t.empty() && name.find(t) != std::string::npos) return true;
    return false;
}

std::string sizeText(double bytes) {
    if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
    if (bytes >= 1e3) return fmt::format("{:.1f} kB", bytes / 1e3);
    return fmt::format("{:.0f} B", bytes);
}

// The goals met and missed, for the summary.
std::vector<std::string> goals;

void goal(const std::string& what, double got, double limit) {
    goals.push_back(
        fmt::format("{:<7} {} ({:.2f} ms, goal < {:.0f} ms)", got < limit ? "met" : "MISSED", what, got, limit));
}

void report(const std::string& name, const loadResult& r) {
    if (!r.failure.empty()) {
        std::printf("%-44s FAILED: %s\n", name.c_str(), r.failure.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf(
        "%-44s %7.0f req/s  p50 %8.2f ms  p99 %8.2f ms  max %8.1f ms  %9s  orvo CPU %5.2f  hot store %5.2f cores\n",
        name.c_str(), r.seconds > 0 ? double(r.requests) / r.seconds : 0.0, r.p50ms, r.p99ms, r.maxms,
        sizeText(r.answerBytes).c_str(), r.orvoCPU / r.seconds, r.storeCPU / r.seconds);
    std::fflush(stdout);
}

// "" when the answer is a 200 whose body is at least min bytes.
outcome check(const Result<httpclient::Response>& a, const std::string& what, size_t min = 2) {
    if (!a) return {what + ": " + a.error().message()};
    if (a->Status != 200) return {fmt::format("{}: {} {}", what, a->Status, a->Body.substr(0, 300))};
    if (a->Body.size() < min) return {fmt::format("{}: a body of {} bytes", what, a->Body.size())};
    return {"", a->Body.size()};
}

// Each check in turn; the first failure, or the bytes of all.
outcome all(std::initializer_list<std::function<outcome()>> steps) {
    outcome sum;
    for (const auto& s : steps) {
        outcome o = s();
        if (!o.failed.empty()) return o;
        sum.bytes += o.bytes;
    }
    return sum;
}

outcome fromError(const Error& e, const std::string& what) { return {e ? what + ": " + e.message() : ""}; }

struct device {
    std::string slug;
    std::vector<std::string> ifaces;  // with 64-bit counters
};

// Writes count disabled devices of ports interfaces each, named from first
// on, straight into the inventory, with workers transactions at once.
Error prefill(store::Store& st, int first, int count, int ports, int workers) {
    constexpr int kPerTx = 100;
    std::atomic<int> next{0};
    std::mutex mu;
    Error failed;
    std::vector<Thread> ths;
    for (int w = 0; w < workers; w++)
        ths.emplace_back("prefill", [&] {
            auto ctx = Context::Background();
            for (int b; (b = next.fetch_add(kPerTx)) < count;) {
                Error e = st.WithTx(ctx, [&](store::Store& tx) -> Error {
                    for (int i = b; i < std::min(count, b + kPerTx); i++) {
                        const int k = first + i;
                        store::Device d;
                        d.Name = fmt::format("bench-{:05}", k);
                        d.Kind = "network";
                        d.Enabled = false;
                        d.MgmtIP = fmt::format("10.{}.{}.{}", k / 65536, (k / 256) % 256, k % 256);
                        d.Site = fmt::format("site-{}", k % 20);
                        d.Role = k % 10 == 0 ? "core" : "access";
                        d.Profile = "generic";
                        d.SysName = d.Name;
                        if (Error e = tx.CreateDevice(ctx, d)) return e;
                        std::vector<store::Interface> ifs(static_cast<size_t>(ports));
                        for (int p = 0; p < ports; p++) {
                            store::Interface& f = ifs[size_t(p)];
                            f.ID = ulid::New(WallNow());
                            f.IfIndex = p + 1;
                            f.IfName = f.IfDescr = fmt::format("ge-0/0/{}", p);
                            f.IfAlias = fmt::format("port {}", p + 1);
                            f.IfType = 6;
                            f.IfSpeed = 1000000000;
                            f.IfHighSpeed = 1000;
                            f.AdminStatus = f.OperStatus = 1;
                            f.HasHCCounters = true;
                        }
                        if (Error e = tx.UpsertInterfaces(ctx, d.ID, std::move(ifs))) return e;
                    }
                    return {};
                });
                if (e) {
                    std::lock_guard<std::mutex> l(mu);
                    if (!failed) failed = e;
                    return;
                }
            }
        });
    for (auto& t : ths) t.Join();
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = bench::EnvInt("ORVO_API_DEVICES", 1000);
    const int polled = std::min(devices, bench::EnvInt("ORVO_API_POLLED", std::min(devices, 10000)));
    const int down = std::min(polled, bench::EnvInt("ORVO_API_DOWN", std::max(1, polled / 100)));
    const int ports = bench::EnvInt("ORVO_API_PORTS", 48);
    const int interval = bench::EnvInt("ORVO_API_INTERVAL", 60);
    const Duration run = bench::EnvInt("ORVO_API_SECONDS", 10) * kSecond;
    const int graphed = std::max(1, bench::EnvInt("ORVO_API_GRAPHED", 4));
    const std::string db = std::getenv("ORVO_API_DB") ? std::getenv("ORVO_API_DB") : "sqlite";
    std::vector<int> conns;
    {
        std::stringstream list(std::getenv("ORVO_API_CONNS") ? std::getenv("ORVO_API_CONNS") : "1,8");
        for (std::string c; std::getline(list, c, ',');)
            if (std::atoi(c.c_str()) > 0) conns.push_back(std::atoi(c.c_str()));
        if (conns.empty()) conns = {1, 8};
    }
    if (argc > 1 && std::string(argv[1]) == "agents") return bench::RunAgents(devices, ports);
    if (db != "sqlite" && db != "postgres") {
        std::fprintf(stderr, "ORVO_API_DB must be sqlite or postgres\n");
        return 1;
    }
    bench::RaiseFileLimit();
    std::string bin = std::getenv("ORVO_BIN") ? std::getenv("ORVO_BIN") : ORVO_BIN_PATH;
    if (bin.empty()) {
        std::fprintf(stderr, "set ORVO_BIN to the orvo executable\n");
        return 1;
    }
    auto ctx = Context::Background();

    // The inventory: a fresh PostgreSQL database, or serve's own SQLite file.
    std::unique_ptr<sqldb::testdb::Fresh> pg;
    std::vector<std::string> dbArgs;
    if (db == "postgres") {
        if (auto why = sqldb::testdb::Unavailable(sqldb::Dialect::Postgres); !why.empty()) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        auto f = sqldb::testdb::New(sqldb::Dialect::Postgres);
        if (!f) {
            std::fprintf(stderr, "a fresh PostgreSQL database: %s\n", f.error().message().c_str());
            return 1;
        }
        pg = std::move(*f);
        dbArgs = {"--db-driver", pg->driver(), "--db-dsn", pg->dsn()};
    }

    // The agents of the polled devices, and apart from them those that stop.
    auto agents = bench::StartAgents(polled - down);
    if (!agents) {
        std::fprintf(stderr, "%s\n", agents.error().message().c_str());
        return 1;
    }
    auto stopping = bench::StartAgents(down, agents->procs.size());
    if (!stopping) {
        std::fprintf(stderr, "%s\n", stopping.error().message().c_str());
        agents->Kill();
        return 1;
    }
    auto serve = bench::Serve::Start(bin, "orvo-api-bench-", interval, dbArgs);
    if (!serve) {
        std::fprintf(stderr, "%s\n", serve.error().message().c_str());
        agents->Kill();
        stopping->Kill();
        return 1;
    }
    std::shared_ptr<store::Store> inv;
    auto stop = [&](int code) {
        agents->Kill();
        stopping->Kill();
        if (inv) (void)inv->Close();  // the benchmark's own connection; its failure changes nothing
        return (*serve)->Stop(code);
    };
    const std::string &tmp = (*serve)->dir, &data = (*serve)->data, &log = (*serve)->log, &api = (*serve)->api,
                      &hot = (*serve)->hot;
    const pid_t orvoPid = (*serve)->proc->Pid();
    // The store's secret, for what the benchmark asks of the hot store
    // itself (its peers ask as orvo does).
    const auto creds = vmsup::ReadCredentials(vmsup::CredentialsFile(data));
    if (!creds) {
        std::fprintf(stderr, "the hot store's credentials: %s\n", creds.error().message().c_str());
        return stop(1);
    }
    const std::string storeAuth = creds->Authorization();
    const pid_t storePid = bench::StorePid(data + "/vm-hot");
    {
        auto o = pg ? store::Open(ctx, "postgres", pg->dsn(), nullptr, nullptr)
                    : store::Open(ctx, "sqlite", data + "/inventory.db", nullptr, nullptr);
        if (!o) {
            std::fprintf(stderr, "the inventory: %s\n", o.error().message().c_str());
            return stop(1);
        }
        inv = *o;
    }

    // The devices that are not polled, straight into the inventory.
    if (devices > polled) {
        const int64_t t0 = MonoNow();
        if (Error e = prefill(*inv, polled, devices - polled, ports, pg ? 8 : 1)) {
            std::fprintf(stderr, "prefill: %s\n", e.message().c_str());
            return stop(1);
        }
        std::fprintf(stderr, "%d disabled devices of %d interfaces written in %.1f s\n", devices - polled, ports,
                     double(MonoNow() - t0) / 1e9);
    }

    // The polled devices, through add-device (each one discovered as it is
    // added); the last `down` of them answer from the agents that stop.
    std::vector<device> devs(static_cast<size_t>(polled));
    {
        const int64_t t0 = MonoNow();
        auto added = bench::AddThroughAPI({api}, polled, [&](int i) {
            const bool stops = i >= polled - down;
            const size_t k = size_t(stops ? i - (polled - down) : i);
            const bench::Agents& from = stops ? *stopping : *agents;
            return nlohmann::json{
                {"name", fmt::format("bench-{:05}", i)},
                {"addresses", {from.hosts[k]}},
                {"site", fmt::format("site-{}", i % 20)},
                {"role", i % 10 == 0 ? "core" : "access"},
                {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", from.ports[k]}}},
            };
        });
        if (!added) {
            std::fprintf(stderr, "%s\n", added.error().message().c_str());
            return stop(1);
        }
        for (size_t i = 0; i < devs.size(); i++) devs[i].slug = (*added)[0][i];
        std::fprintf(stderr, "%d devices of %d interfaces added in %.1f s\n", polled, ports,
                     double(MonoNow() - t0) / 1e9);
    }
    stopping->Kill();
    std::vector<std::string> downSlugs;
    for (int i = polled - down; i < polled; i++) downSlugs.push_back(devs[size_t(i)].slug);
    httpclient::Client hc({.Timeout = 60 * kSecond});
    std::vector<std::string> graphIfaces;
    {
        auto a = hc.Get(ctx, api + "/api/v1/devices/" + devs[0].slug);
        auto j = a && a->Status == 200 ? nlohmann::json::parse(a->Body, nullptr, false) : nlohmann::json();
        if (j.is_object() && j["interfaces"].is_array())
            for (const auto& f : j["interfaces"])
                if (f.is_object() && f.value("has_hc_counters", false) && int(graphIfaces.size()) < graphed)
                    graphIfaces.push_back(f.value("id", ""));
        if (graphIfaces.empty()) {
            std::fprintf(stderr, "get-device %s: no interfaces with 64-bit counters\n", devs[0].slug.c_str());
            return stop(1);
        }
    }

    // Two intervals, so that every device has the two samples a rate needs
    // and those that stopped have missed their polls, then 29 days of
    // history behind the graphed interfaces.
    std::fprintf(stderr, "polling; waiting two intervals (%d s)\n", 2 * interval);
    bench::SleepFor(2 * interval * kSecond + 5 * kSecond);
    {
        std::string list;
        for (const auto& f : graphIfaces) list += (list.empty() ? "" : ",") + f;
        SubprocessOptions bo;
        bo.Path = bin;
        bo.Args = {"devtools",
                   "backfill",
                   "--hot-url",
                   hot,
                   "--hot-credentials-file",
                   vmsup::CredentialsFile(data),
                   "--device",
                   devs[0].slug,
                   "--iface",
                   list,
                   "--days",
                   "29"};
        bo.Stdout = Redirect::File(tmp + "/backfill.log");
        bo.Stderr = Redirect::ToStdout();
        auto b = Subprocess::Start(bo);
        if (!b || (*b)->Reap() != 0) {
            std::fprintf(stderr, "backfill of %s failed (see %s/backfill.log)\n", devs[0].slug.c_str(), tmp.c_str());
            return stop(1);
        }
        httpclient::Request ff;
        ff.Method = "POST";
        ff.URL = hot + "/internal/force_flush";
        ff.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", storeAuth}};
        const std::string form = httpclient::EncodeForm({{"authKey", creds->Password}});
        ff.Body = form;
        (void)hc.Do(ctx, ff);  // only hastens what the store does within seconds anyway
    }
    std::fprintf(stderr, "29 days of history for %zu interfaces\n", graphIfaces.size());

    std::printf(
        "orvo serve on %s: %d devices x %d interfaces in the inventory, %d of them polled every %d s, %d of those "
        "down; xN: N keep-alive connections; %s per load\n",
        db.c_str(), devices, ports, polled, interval, down, FormatDuration(run).c_str());
    {
        // The rows the hot store took in: the poll samples, with the few
        // of the probes and of self-monitoring.
        auto rowsIn = [&]() -> double {
            auto a = hc.Get(ctx, hot + "/metrics?" + httpclient::EncodeForm({{"authKey", creds->Password}}));
            if (!a || a->Status != 200) return 0;
            double sum = 0;
            std::istringstream in(a->Body);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("vm_rows_inserted_total{", 0) == 0) sum += std::atof(line.c_str() + line.rfind(' ') + 1);
            return sum;
        };
        const double c0 = bench::ReadProcStat(orvoPid).cpuSeconds, s0 = bench::ReadProcStat(storePid).cpuSeconds,
                     a0 = agents->CPUSeconds(), r0 = rowsIn();
        const int64_t t0 = MonoNow();
        long threads = 0;
        for (int64_t until = t0 + run.count(); MonoNow() < until;) {
            bench::SleepFor(std::min<Duration>(kSecond * 5, Duration(until - MonoNow())));
            threads = std::max(threads, bench::ReadProcStat(orvoPid).threads);
        }
        const double secs = double(MonoNow() - t0) / 1e9, cpu = bench::ReadProcStat(orvoPid).cpuSeconds - c0,
                     rows = rowsIn() - r0;
        std::printf("%-44s orvo CPU %5.2f cores  hot store %5.2f cores  (agents %.2f cores)\n", "poller alone",
                    cpu / secs, (bench::ReadProcStat(storePid).cpuSeconds - s0) / secs,
                    (agents->CPUSeconds() - a0) / secs);
        std::printf("%-44s orvo threads %ld (max), %.0f rows into the hot store per orvo CPU-second, RSS %.0f MiB\n",
                    "", threads, cpu > 0 ? rows / cpu : 0.0, double(bench::ReadProcStat(orvoPid).rssKiB) / 1024);
    }

    // What the peers need: the pages of the list in its order, the
    // interfaces of the search pages, and an instant query of the hot store
    // at the current time.
    const int pages = std::max(1, (devices + 999) / 1000);
    std::vector<std::vector<store::Device>> listPages;
    for (int p = 0; p < pages; p++) {
        auto r = inv->ListDevices(ctx, {}, {int64_t(p) * 1000, 1000});
        if (!r) {
            std::fprintf(stderr, "list the inventory: %s\n", r.error().message().c_str());
            return stop(1);
        }
        listPages.push_back(std::move(r->Items));
    }
    auto slugOf = [&](int c, size_t n) -> const std::string& {
        return devs[(size_t(c) * 7919 + n * 104729) % devs.size()].slug;
    };
    auto ifaceOf = [&](int c, size_t n) -> const std::string& {
        return graphIfaces[(size_t(c) * 7 + n) % graphIfaces.size()];
    };
    // Terms that many interfaces of every device hold, and one that none does.
    const std::vector<std::string> common = {"ge-0/0/1", "ge-0/0/2", "ge-0/0/3", "port 4", "GE-0/0/5"};
    const std::string rare = "xe-9/9/99";
    auto termOf = [&](int c, size_t n) -> const std::string& { return common[(size_t(c) + n) % common.size()]; };
    std::map<std::string, std::vector<std::string>> hitIDs;  // the first page's interfaces per term
    for (const auto& t : common) {
        auto r = inv->SearchInterfaceHits(ctx, t, {0, 100});
        if (!r) {
            std::fprintf(stderr, "search the inventory: %s\n", r.error().message().c_str());
            return stop(1);
        }
        for (const auto& h : r->Items) hitIDs[t].push_back(h.ID);
    }
    auto instant = [&](httpclient::Client& c, const std::string& expr) {
        const std::string form = httpclient::EncodeForm(
            {{"query", expr}, {"time", fmt::format("{:.3f}", double(WallNow().UnixMilli()) / 1e3)}});
        httpclient::Request r;
        r.Method = "POST";
        r.URL = hot + "/api/v1/query";
        r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", storeAuth}};
        r.Body = form;
        return c.Do(ctx, r);
    };
    auto range = [&](httpclient::Client& c, const std::string& expr, int64_t from, int64_t to, int64_t step) {
        httpclient::Request r;
        r.URL = hot + "/api/v1/query_range";
        r.Query = {{"query", expr},
                   {"start", std::to_string(from)},
                   {"end", std::to_string(to)},
                   {"step", std::to_string(step)}};
        r.Headers = {{"Authorization", storeAuth}};
        return c.Do(ctx, r);
    };
    // The queries given, one after the other (orvo asks some of them at
    // once).
    auto queries = [&](httpclient::Client& c, const std::vector<std::string>& exprs) {
        outcome sum;
        for (const auto& e : exprs) {
            outcome o = check(instant(c, e), "query", 60);
            if (!o.failed.empty()) return o;
            sum.bytes += o.bytes;
        }
        return sum;
    };
    // A page of the inventory's devices, and their interface tallies.
    auto withTallies = [&](const Result<store::Paged<store::Device>>& r) {
        if (!r) return fromError(r.error(), "list");
        std::vector<int64_t> ids;
        for (const auto& d : r->Items) ids.push_back(d.ID);
        auto counts = inv->InterfaceCounts(ctx, ids);
        return counts ? outcome{"", r->Items.size()} : fromError(counts.error(), "counts");
    };
    // The last 30 days, as of the request.
    struct span {
        int64_t from, to;
    };
    auto month = [] {
        const int64_t now = WallNow().Unix();
        return span{now - 30 * 86400, now};
    };

    struct load {
        std::string name;
        double goalMs;  // p99; 0: none
        requestFn request;
        double goalP50Ms = 0;  // 0: none
    };
    const double searchGoal = devices >= 50000 ? 100 : 50;
    const std::vector<load> loads = {
        {"get-device", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             return check(c.Get(ctx, api + "/api/v1/devices/" + slugOf(k, n)), "get-device", 1000);
         }},
        {"get-device peer: hot store", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             // The view's rates query, beside its two up queries.
             return all({[&] { return check(instant(c, api::peers::DeviceRatesQuery(slugOf(k, n))), "query", 60); },
                         [&] { return queries(c, api::peers::ReachabilityQueries({slugOf(k, n)})); }});
         }},
        {"list-interfaces, common term (100)", searchGoal,
         [&](httpclient::Client& c, int k, size_t n) {
             return check(c.Get(ctx, api + "/api/v1/interfaces", {{"q", termOf(k, n)}}), "list-interfaces", 100);
         }},
        {"list-interfaces, no hit", searchGoal,
         [&](httpclient::Client& c, int, size_t) {
             return check(c.Get(ctx, api + "/api/v1/interfaces", {{"q", rare}}), "list-interfaces", 10);
         }},
        {"list-interfaces peer: hot store", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             // The page's rates queries.
             return queries(c, api::peers::InterfaceRatesQueries(hitIDs[termOf(k, n)]));
         }},
        {"list-interfaces peer: inventory", 0,
         [&](httpclient::Client&, int k, size_t n) {
             auto r = inv->SearchInterfaceHits(ctx, termOf(k, n), {0, 100});
             return r ? outcome{"", r->Items.size()} : fromError(r.error(), "search");
         }},
        {"list-interfaces peer: inventory, no hit", 0,
         [&](httpclient::Client&, int, size_t) {
             auto r = inv->SearchInterfaceHits(ctx, rare, {0, 100});
             return r ? outcome{"", r->Items.size()} : fromError(r.error(), "search");
         }},
        {"list-devices (1000)", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             return check(c.Get(ctx, fmt::format("{}/api/v1/devices?per_page=1000&page={}", api,
                                                 1 + (size_t(k) * 13 + n) % size_t(pages))),
                          "list-devices", 1000);
         },
         40},
        {"list-devices peer: hot store", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             // The page's up series.
             const auto& page = listPages[(size_t(k) * 13 + n) % size_t(pages)];
             std::vector<std::string> slugs;
             for (const auto& d : page) slugs.push_back(d.Slug);
             return queries(c, api::peers::ReachabilityQueries(slugs));
         }},
        {"list-devices peer: inventory", 0,
         [&](httpclient::Client&, int k, size_t n) {
             // The page and its interface tallies.
             return withTallies(inv->ListDevices(ctx, {}, {int64_t((size_t(k) * 13 + n) % size_t(pages)) * 1000, 1000}));
         }},
        {"list-devices state=down (1000)", 0,
         [&](httpclient::Client& c, int, size_t) {
             return check(c.Get(ctx, api + "/api/v1/devices?per_page=1000&state=down"), "list-devices", 10);
         },
         100},
        {"list-devices state=down peer: hot store", 0,
         [&](httpclient::Client& c, int, size_t) {
             // Who fails, then the up series of the failing and the stale.
             return all({[&] { return queries(c, api::peers::FailingQueries()); },
                         [&] { return queries(c, api::peers::ReachabilityQueries(downSlugs)); }});
         }},
        {"list-devices state=down peer: inventory", 0,
         [&](httpclient::Client&, int, size_t) {
             // The candidates by their rows, the failing by slug, the page of
             // those found down and its tallies.
             for (const auto& sub : {api::peers::StateCandidates("down", WallNow(), interval * kSecond),
                                     store::DeviceSubset{std::nullopt, downSlugs, {}}})
                 if (auto r = inv->ListDevicesIn(ctx, {}, sub, {0, 1000}); !r) return fromError(r.error(), "list");
             return withTallies(inv->ListDevicesIn(ctx, {}, {std::nullopt, downSlugs, {}}, {0, 1000}));
         }},
        {"/metrics", 0,
         [&](httpclient::Client& c, int, size_t) { return check(c.Get(ctx, api + "/metrics"), "metrics", 100); },
         devices <= 10000 ? 30.0 : 0.0},
        {"get-graph 30 d, p95", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             const span m = month();
             return check(c.Get(ctx, api + "/api/v1/graph",
                                {{"iface", ifaceOf(k, n)},
                                 {"from", FormatRFC3339(Time::FromUnix(m.from))},
                                 {"to", FormatRFC3339(Time::FromUnix(m.to))},
                                 {"p95", "true"}}),
                          "get-graph", 1000);
         }},
        {"get-graph 30 d, p95 peer: hot store", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             // The two directions' rates at the graph's step, and their 5-minute
             // rates for the percentile.
             const span m = month();
             outcome sum;
             for (const auto& q : api::peers::GraphQueries(ifaceOf(k, n), Time::FromUnix(m.from), Time::FromUnix(m.to),
                                                           WallNow().Add(-720 * kHour))) {
                 outcome o = check(range(c, q.expr, q.from, q.to, q.step), "query_range", 100);
                 if (!o.failed.empty()) return o;
                 sum.bytes += o.bytes;
             }
             return sum;
         }},
        {"poller-health", 0,
         [&](httpclient::Client& c, int, size_t) {
             // A row of some 300 bytes per polled device.
             return check(c.Get(ctx, api + "/api/v1/poller/health"), "poller-health", size_t(polled) * 200);
         },
         polled <= 10000 ? 50.0 : 0.0},
    };
    std::map<std::string, loadResult> results;
    for (const auto& l : loads) {
        if (!wanted(l.name)) continue;
        for (int c : conns) {
            const std::string name = fmt::format("{} x{}", l.name, c);
            loadResult r = runLoad(c, run, orvoPid, storePid, l.request);
            report(name, r);
            results[name] = r;
            if (!r.failure.empty()) continue;
            if (l.goalMs > 0) goal(name + " p99", r.p99ms, l.goalMs);
            if (l.goalP50Ms > 0) goal(name + " p50", r.p50ms, l.goalP50Ms);
        }
    }
    // get-device within twice the hot store's own queries for it.
    for (int c : conns) {
        auto v = results.find(fmt::format("get-device x{}", c)),
             p = results.find(fmt::format("get-device peer: hot store x{}", c));
        if (v != results.end() && p != results.end() && v->second.failure.empty() && p->second.failure.empty())
            goal(fmt::format("get-device x{} p50 within 2x its peer's {:.2f} ms", c, p->second.p50ms), v->second.p50ms,
                 2 * p->second.p50ms);
    }
    std::printf("goals:\n");
    for (const auto& g : goals) std::printf("  %s\n", g.c_str());
    if (const int hold = bench::EnvInt("ORVO_API_HOLD", 0); hold > 0) {
        std::printf("holding %d s: api %s (pid %d), hot store %s (pid %d), slugs bench-00000..., serve log %s\n", hold,
                    api.c_str(), int(orvoPid), hot.c_str(), int(storePid), log.c_str());
        std::fflush(stdout);
        bench::SleepFor(hold * kSecond);
    }
    return stop(0);
}
