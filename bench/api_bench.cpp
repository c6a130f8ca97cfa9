// The API under load while the poller runs: a real `orvo serve` (its own
// process, with the embedded hot and long stores) polling 1,000 simulated
// devices of 48 interfaces (the generic fixture, animated, in another
// process), added through add-device. A day of history is written for the
// interfaces of a few devices, then keep-alive connections ask, one
// operation at a time, for list-devices (a page of 50), get-device,
// list-interfaces (a page of 50 hits for a port name, across devices) and
// a one-day get-graph (the raw tier).
//
// Reported per operation: requests per second, p50 and p99 latency, and
// the CPU of orvo and of its hot store during the run, each with one and
// with eight connections, beside a run with no requests (the poller alone,
// with orvo's threads and the rows its hot store took in per orvo CPU-second). The peers, in the same run, are the
// hot store answering itself what orvo asks of it: the page's two reachability queries for list-devices, the
// view's rates query for get-device, and the graph's two range queries for get-graph.
//
//   ORVO_BIN            the orvo executable (default: the one built beside)
//   ORVO_API_DEVICES    devices (default 1000)
//   ORVO_API_PORTS      interfaces per device (default 48)
//   ORVO_API_INTERVAL   poll interval in seconds (default 60)
//   ORVO_API_SECONDS    how long each load runs (default 10)
//   ORVO_API_CONNS      keep-alive connections of each load, a list (default 1,8)
//   ORVO_API_GRAPHED    devices whose interfaces get a day of history (default 4)
//   ORVO_API_ONLY       run only the loads whose names hold this text ("get-graph")
//   ORVO_API_HOLD       seconds to keep orvo serve running after the loads, for
//                       profiling by hand (its addresses and pids are printed)
#include <signal.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "agentproc.h"
#include "harness.h"
#include "latency.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "vmsup/supervisor.h"
#include "procstat.h"

#ifndef ORVO_BIN_PATH
#define ORVO_BIN_PATH ""
#endif

using namespace orvo;

namespace {

struct loadResult {
    int64_t requests = 0;
    double seconds = 0, p50ms = 0, p99ms = 0, maxms = 0;
    double orvoCPU = 0, storeCPU = 0;  // seconds used during the run
    std::string failure;
};

// conns keep-alive connections, each sending what request(conn, n) names
// until the run ends; the CPU of orvo and of its hot store over the run.
loadResult runLoad(int conns, Duration run, pid_t orvoPid, pid_t storePid,
                   const std::function<std::string(httpclient::Client&, int, size_t)>& request) {
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(conns));
    std::mutex mu;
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
                    std::string failed = request(hc, c, n);
                    if (!failed.empty()) {
                        std::lock_guard<std::mutex> l(mu);
                        if (r.failure.empty()) r.failure = failed;
                        return;
                    }
                    lat[size_t(c)].push_back(MonoNow() - t0);
                }
            });
    }
    r.seconds = double(MonoNow() - start) / 1e9;
    r.orvoCPU = bench::ReadProcStat(orvoPid).cpuSeconds - cpu0;
    r.storeCPU = bench::ReadProcStat(storePid).cpuSeconds - store0;
    std::vector<int64_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    bench::Quantiles q = bench::QuantilesOf(std::move(all));
    r.requests = q.n;
    r.p50ms = q.p50;
    r.p99ms = q.p99;
    r.maxms = q.max;
    return r;
}

// Whether the load named name runs (ORVO_API_ONLY).
bool wanted(const std::string& name) {
    const char* only = std::getenv("ORVO_API_ONLY");
    return !only || !*only || name.find(only) != std::string::npos;
}

void report(const std::string& name, const loadResult& r, double goalMs) {
    std::string goal = goalMs > 0 ? fmt::format("{} (goal p99 < {} ms)", r.p99ms < goalMs ? "met" : "MISSED", goalMs)
                                  : "";
    if (!r.failure.empty()) {
        std::printf("%-30s FAILED: %s\n", name.c_str(), r.failure.c_str());
        return;
    }
    std::printf(
        "%-30s %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.1f ms  orvo CPU %5.2f cores  hot store %5.2f cores  %s\n",
        name.c_str(), r.seconds > 0 ? double(r.requests) / r.seconds : 0.0, r.p50ms, r.p99ms, r.maxms,
        r.orvoCPU / r.seconds, r.storeCPU / r.seconds, goal.c_str());
    std::fflush(stdout);
}

// "" when the answer is a 200 whose body is at least min bytes.
std::string check(const Result<httpclient::Response>& a, const std::string& what, size_t min = 2) {
    if (!a) return what + ": " + a.error().message();
    if (a->Status != 200) return fmt::format("{}: {} {}", what, a->Status, a->Body.substr(0, 300));
    if (a->Body.size() < min) return fmt::format("{}: a body of {} bytes", what, a->Body.size());
    return "";
}

struct device {
    std::string slug;
    std::vector<std::string> ifaces;  // with 64-bit counters
};

}  // namespace

int main(int argc, char** argv) {
    const int devices = bench::EnvInt("ORVO_API_DEVICES", 1000);
    const int ports = bench::EnvInt("ORVO_API_PORTS", 48);
    const int interval = bench::EnvInt("ORVO_API_INTERVAL", 60);
    const Duration run = bench::EnvInt("ORVO_API_SECONDS", 10) * kSecond;
    std::vector<int> conns;
    {
        std::stringstream list(std::getenv("ORVO_API_CONNS") ? std::getenv("ORVO_API_CONNS") : "1,8");
        for (std::string c; std::getline(list, c, ',');)
            if (std::atoi(c.c_str()) > 0) conns.push_back(std::atoi(c.c_str()));
        if (conns.empty()) conns = {1, 8};
    }
    const int graphed = std::min(bench::EnvInt("ORVO_API_GRAPHED", 4), devices);
    if (argc > 1 && std::string(argv[1]) == "agents") return bench::RunAgents(devices, ports);
    bench::RaiseFileLimit();
    std::string bin = std::getenv("ORVO_BIN") ? std::getenv("ORVO_BIN") : ORVO_BIN_PATH;
    if (bin.empty()) {
        std::fprintf(stderr, "set ORVO_BIN to the orvo executable\n");
        return 1;
    }
    auto ctx = Context::Background();

    auto agents = bench::StartAgents(devices);
    if (!agents) {
        std::fprintf(stderr, "%s\n", agents.error().message().c_str());
        return 1;
    }
    auto serve = bench::Serve::Start(bin, "orvo-api-bench-", interval);
    if (!serve) {
        std::fprintf(stderr, "%s\n", serve.error().message().c_str());
        agents->Kill();
        return 1;
    }
    auto stop = [&](int code) {
        agents->Kill();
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

    // The devices, through add-device (each one discovered as it is added).
    std::vector<device> devs(static_cast<size_t>(devices));
    {
        const int64_t t0 = MonoNow();
        std::atomic<int> next{0};
        std::mutex mu;
        std::string failure;
        std::vector<Thread> ths;
        for (int w = 0; w < 16; w++)
            ths.emplace_back("add", [&] {
                httpclient::Client hc({.Timeout = 60 * kSecond, .MaxIdle = 1});
                for (int i; (i = next++) < devices;) {
                    nlohmann::json body = {
                        {"name", fmt::format("bench-{:04}", i)},
                        {"addresses", {agents->hosts[size_t(i)]}},
                        {"site", fmt::format("site-{}", i % 20)},
                        {"role", i % 10 == 0 ? "core" : "access"},
                        {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", agents->ports[size_t(i)]}}},
                    };
                    auto a = hc.Post(ctx, api + "/api/v1/devices", "application/json", body.dump());
                    std::string why;
                    if (!a)
                        why = a.error().message();
                    else if (a->Status != 201 && a->Status != 200)
                        why = fmt::format("{} {}", a->Status, a->Body.substr(0, 300));
                    if (why.empty()) {
                        auto j = nlohmann::json::parse(a->Body, nullptr, false);
                        if (j.is_object() && j["slug"].is_string())
                            devs[size_t(i)].slug = j["slug"].get<std::string>();
                        else
                            why = "no slug in " + a->Body.substr(0, 300);
                    }
                    if (!why.empty()) {
                        std::lock_guard<std::mutex> l(mu);
                        if (failure.empty()) failure = "add-device: " + why;
                        return;
                    }
                }
            });
        for (auto& t : ths) t.Join();
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return stop(1);
        }
        std::fprintf(stderr, "%d devices of %d interfaces added in %.1f s\n", devices, ports,
                     double(MonoNow() - t0) / 1e9);
    }
    httpclient::Client hc({.Timeout = 60 * kSecond});
    for (int i = 0; i < graphed; i++) {
        auto a = hc.Get(ctx, api + "/api/v1/devices/" + devs[size_t(i)].slug);
        auto j = a && a->Status == 200 ? nlohmann::json::parse(a->Body, nullptr, false) : nlohmann::json();
        if (j.is_object() && j["interfaces"].is_array())
            for (const auto& f : j["interfaces"])
                if (f.is_object() && f.value("has_hc_counters", false))
                    devs[size_t(i)].ifaces.push_back(f.value("id", ""));
        if (devs[size_t(i)].ifaces.empty()) {
            std::fprintf(stderr, "get-device %s: no interfaces with 64-bit counters\n", devs[size_t(i)].slug.c_str());
            return stop(1);
        }
    }

    // Two intervals, so that every device has the two samples a rate needs,
    // then a day of history behind them for the graphed devices.
    std::fprintf(stderr, "polling; waiting two intervals (%d s)\n", 2 * interval);
    bench::SleepFor(2 * interval * kSecond + 5 * kSecond);
    std::vector<std::string> graphIfaces;
    for (int i = 0; i < graphed; i++) {
        const device& d = devs[size_t(i)];
        std::string list;
        for (const auto& f : d.ifaces) list += (list.empty() ? "" : ",") + f;
        graphIfaces.insert(graphIfaces.end(), d.ifaces.begin(), d.ifaces.end());
        SubprocessOptions bo;
        bo.Path = bin;
        bo.Args = {"devtools",
                   "backfill",
                   "--hot-url",
                   hot,
                   "--hot-credentials-file",
                   vmsup::CredentialsFile(data),
                   "--device",
                   d.slug,
                   "--iface",
                   list,
                   "--days",
                   "1"};
        bo.Stdout = Redirect::File(tmp + "/backfill.log");
        bo.Stderr = Redirect::ToStdout();
        auto b = Subprocess::Start(bo);
        if (!b || (*b)->Reap() != 0) {
            std::fprintf(stderr, "backfill of %s failed (see %s/backfill.log)\n", d.slug.c_str(), tmp.c_str());
            return stop(1);
        }
    }
    {
        httpclient::Request ff;
        ff.Method = "POST";
        ff.URL = hot + "/internal/force_flush";
        ff.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", storeAuth}};
        const std::string key = httpclient::EncodeForm({{"authKey", creds->Password}});
        ff.Body = key;
        (void)hc.Do(ctx, ff);
    }
    std::fprintf(stderr, "a day of history for %zu interfaces\n", graphIfaces.size());

    const int64_t now = WallNow().Unix();
    const std::string from = FormatRFC3339(Time::FromUnix(now - 86400)), to = FormatRFC3339(Time::FromUnix(now));
    const int pages = std::max(1, devices / 50);
    auto slugOf = [&](int c, size_t n) -> const std::string& {
        return devs[(size_t(c) * 7919 + n * 104729) % devs.size()].slug;
    };
    auto ifaceOf = [&](int c, size_t n) -> const std::string& {
        return graphIfaces[(size_t(c) * 7 + n) % graphIfaces.size()];
    };

    std::printf("orvo serve: %d devices x %d interfaces polled every %d s; xN: N keep-alive connections; %s per load\n",
                devices, ports, interval, FormatDuration(run).c_str());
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
        std::printf(
            "%-30s %9s                                                     orvo CPU %5.2f cores  hot store %5.2f cores  "
            "(agents %.2f cores)\n",
            "poller alone", "", cpu / secs, (bench::ReadProcStat(storePid).cpuSeconds - s0) / secs,
            (agents->CPUSeconds() - a0) / secs);
        std::printf("%-30s orvo threads %ld (max), %.0f rows into the hot store per orvo CPU-second\n", "", threads,
                    cpu > 0 ? rows / cpu : 0.0);
    }
    // The slugs in the list's order (by name), for the peer of a page;
    // and an instant query of the hot store at the current time.
    std::vector<std::string> sorted;
    {
        std::vector<std::pair<std::string, std::string>> byName;
        for (int i = 0; i < devices; i++) byName.emplace_back(fmt::format("bench-{:04}", i), devs[size_t(i)].slug);
        std::sort(byName.begin(), byName.end());
        for (auto& [name, slug] : byName) sorted.push_back(slug);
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
    using requestFn = std::function<std::string(httpclient::Client&, int, size_t)>;
    struct load {
        std::string name;
        double goalMs;  // p99; 0: none
        requestFn request;
    };
    const std::vector<load> loads = {
        {"list-devices (50)", 10,
         [&](httpclient::Client& c, int k, size_t n) {
             return check(c.Get(ctx, fmt::format("{}/api/v1/devices?per_page=50&page={}", api,
                                                 1 + (size_t(k) * 13 + n) % size_t(pages))),
                          "list-devices", 1000);
         }},
        {"list-devices peer: hot store", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             // The page's two reachability queries, one after the other.
             const size_t page = (size_t(k) * 13 + n) % size_t(pages);
             std::string alt;
             for (size_t i = page * 50; i < std::min(devs.size(), page * 50 + 50); i++)
                 alt += (alt.empty() ? "" : "|") + sorted[i];
             for (const char* m : {"orvo_icmp_up", "orvo_snmp_up"}) {
                 std::string e = check(instant(c, fmt::format("last_over_time({}{{device=~\"{}\"}}[5m])", m, alt)),
                                       "query", 60);
                 if (!e.empty()) return e;
             }
             return std::string();
         }},
        {"get-device", 10,
         [&](httpclient::Client& c, int k, size_t n) {
             return check(c.Get(ctx, api + "/api/v1/devices/" + slugOf(k, n)), "get-device", 1000);
         }},
        {"get-device peer: hot store", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             // The view's rates query, as orvo writes it.
             const std::string sel = "device=\"" + slugOf(k, n) + "\"";
             std::string e;
             for (const auto& [key, series, bits] : {std::tuple{"in_hc", "ifHCInOctets", true},
                                                     {"out_hc", "ifHCOutOctets", true},
                                                     {"in_32", "ifInOctets", true},
                                                     {"out_32", "ifOutOctets", true},
                                                     {"in_err", "ifInErrors", false},
                                                     {"out_err", "ifOutErrors", false}})
                 e += fmt::format("{}label_set(rate({}{{{}}}[5m]){}, \"k\", \"{}\")", e.empty() ? "" : " or ", series,
                                  sel, bits ? "*8" : "", key);
             e += fmt::format(" or label_set(last_over_time(sysUpTime{{{}}}[10m]), \"k\", \"uptime\")", sel);
             return check(instant(c, e), "query", 60);
         }},
        {"list-interfaces (50)", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             return check(c.Get(ctx, fmt::format("{}/api/v1/interfaces?q=ge-0/0/{}&per_page=50", api,
                                                 (size_t(k) * 5 + n) % size_t(std::max(1, ports - 2)))),
                          "list-interfaces", 100);
         }},
        {"get-graph (1 day, raw)", 50,
         [&](httpclient::Client& c, int k, size_t n) {
             return check(c.Get(ctx, api + "/api/v1/graph", {{"iface", ifaceOf(k, n)}, {"from", from}, {"to", to}}),
                          "get-graph", 10000);
         }},
        {"get-graph peer: hot store", 0,
         [&](httpclient::Client& c, int k, size_t n) {
             for (const char* m : {"ifHCInOctets", "ifHCOutOctets"}) {
                 httpclient::Request r;
                 r.URL = hot + "/api/v1/query_range";
                 r.Query = {{"query", fmt::format("rate({}{{iface=\"{}\"}}[120s])*8", m, ifaceOf(k, n))},
                            {"start", std::to_string(now - 86400)},
                            {"end", std::to_string(now)},
                            {"step", "120"}};
                 r.Headers = {{"Authorization", storeAuth}};
                 std::string e = check(c.Do(ctx, r), "query_range", 1000);
                 if (!e.empty()) return e;
             }
             return std::string();
         }},
        {"poller-health", 0,
         [&](httpclient::Client& c, int, size_t) {
             // A row of some 300 bytes per device.
             return check(c.Get(ctx, api + "/api/v1/poller/health"), "poller-health", size_t(devices) * 200);
         }},
    };
    for (const auto& l : loads) {
        if (!wanted(l.name)) continue;
        for (int c : conns)
            report(fmt::format("{} x{}", l.name, c), runLoad(c, run, orvoPid, storePid, l.request), l.goalMs);
    }
    if (const int hold = bench::EnvInt("ORVO_API_HOLD", 0); hold > 0) {
        std::printf("holding %d s: api %s (pid %d), hot store %s (pid %d), slugs bench-0000..., serve log %s\n", hold,
                    api.c_str(), int(orvoPid), hot.c_str(), int(storePid), log.c_str());
        std::fflush(stdout);
        bench::SleepFor(hold * kSecond);
    }
    return stop(0);
}
