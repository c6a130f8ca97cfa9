// A real `orvo serve` on a PostgreSQL inventory of its own, polling
// simulated devices, put through what a broken client or an attacker sends
// and what a stalled inventory does, each measured beside the same server
// idle in the same run:
//   - memory: waves of 50 parallel requests with 1 MiB JSON bodies; peak
//     RSS against the idle figure (goal: under +150 MB) and RSS a minute
//     later (goal: within 10% of idle), beside the idle server's own drift
//     over a minute;
//   - /api/v1/meta latency (p50, p99) idle, while 20,000 idle connections
//     are held, and while PostgreSQL is stopped by SIGSTOP with inventory
//     requests waiting on it;
//   - polling: the SNMP requests the poller sent in each phase against the
//     idle phase, and whether its log shows "Too many open files".
//
//   ORVO_BIN                 the orvo executable (default: the one built beside)
//   ORVO_LIMITS_DEVICES      simulated devices (default 100)
//   ORVO_LIMITS_PORTS        interfaces per device (default 8)
//   ORVO_LIMITS_CONNS        idle connections held (default 20000)
//   ORVO_LIMITS_SETTLE       seconds before the settled RSS (default 60)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agentproc.h"
#include "harness.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "procstat.h"
#include "sqldb/testdb.h"

#ifndef ORVO_BIN_PATH
#define ORVO_BIN_PATH ""
#endif

using namespace orvo;

namespace {

// The SNMP requests the poller has sent, from /metrics.
double pdus(httpclient::Client& hc, const std::string& api) {
    auto a = hc.Get(Context::Background(), api + "/metrics");
    if (!a || a->Status != 200) return -1;
    double sum = 0;
    std::istringstream in(a->Body);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("orvo_pdus_total", 0) == 0) sum += std::atof(line.substr(line.rfind(' ') + 1).c_str());
    return sum;
}

struct latency {
    int64_t n = 0, failed = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// conns keep-alive clients asking for /api/v1/meta for run.
latency metaLoad(const std::string& api, int conns, Duration run) {
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(conns));
    std::atomic<int64_t> failed{0};
    const int64_t until = MonoNow() + run.count();
    {
        std::vector<Thread> ths;
        for (int c = 0; c < conns; c++)
            ths.emplace_back("meta", [&, c] {
                httpclient::Client hc({.Timeout = 30 * kSecond, .MaxIdle = 1});
                while (MonoNow() < until) {
                    int64_t t0 = MonoNow();
                    auto a = hc.Get(Context::Background(), api + "/api/v1/meta");
                    if (!a || a->Status != 200)
                        failed++;
                    else
                        lat[size_t(c)].push_back(MonoNow() - t0);
                }
            });
    }
    std::vector<int64_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    latency r;
    r.n = int64_t(all.size());
    r.failed = failed;
    if (all.empty()) return r;
    auto q = [&](double p) { return double(all[size_t(p * double(all.size() - 1))]) / 1e6; };
    r.p50 = q(0.5);
    r.p99 = q(0.99);
    r.max = q(1);
    return r;
}

void printMeta(const char* what, const latency& l, double pduRate, double idleRate) {
    std::printf(
        "%-44s meta p50 %7.2f ms  p99 %8.2f ms  max %8.1f ms  (%lld answered, %lld failed)  polling %6.1f PDU/s (idle %6.1f)\n",
        what, l.p50, l.p99, l.max, (long long)l.n, (long long)l.failed, pduRate, idleRate);
    std::fflush(stdout);
}

// The child's side of the idle connections: opens n to the loopback port,
// prints how many, and holds them until killed.
int holdConnections(int port, int n) {
    bench::RaiseFileLimit();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    std::printf("%zu\n", fds.size());
    std::fflush(stdout);
    Latch never;
    never.Wait();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = bench::EnvInt("ORVO_LIMITS_DEVICES", 100);
    const int ports = bench::EnvInt("ORVO_LIMITS_PORTS", 8);
    const int idleConns = bench::EnvInt("ORVO_LIMITS_CONNS", 20000);
    const int settle = bench::EnvInt("ORVO_LIMITS_SETTLE", 60);
    if (argc > 1 && std::string(argv[1]) == "agents") return bench::RunAgents(devices, ports);
    if (argc > 3 && std::string(argv[1]) == "hold") return holdConnections(std::atoi(argv[2]), std::atoi(argv[3]));
    bench::RaiseFileLimit();
    std::string bin = std::getenv("ORVO_BIN") ? std::getenv("ORVO_BIN") : ORVO_BIN_PATH;
    if (bin.empty()) {
        std::fprintf(stderr, "set ORVO_BIN to the orvo executable\n");
        return 1;
    }
    auto ctx = Context::Background();
    auto pg = sqldb::testdb::StoppablePG::Start();
    if (!pg) {
        std::fprintf(stderr, "postgres: %s\n", pg.error().message().c_str());
        return 1;
    }
    auto agents = bench::StartAgents(devices);
    if (!agents) {
        std::fprintf(stderr, "%s\n", agents.error().message().c_str());
        return 1;
    }
    const int interval = 10;
    auto serve = bench::Serve::Start(bin, "orvo-limits-bench-", interval,
                                     {"--db-driver", "postgres", "--db-dsn", (*pg)->dsn()});
    if (!serve) {
        std::fprintf(stderr, "%s\n", serve.error().message().c_str());
        agents->Kill();
        return 1;
    }
    auto stop = [&](int code) {
        (*pg)->Resume();
        agents->Kill();
        return (*serve)->Stop(code);
    };
    const std::string &log = (*serve)->log, &api = (*serve)->api;
    const pid_t orvoPid = (*serve)->proc->Pid();
    httpclient::Client hc({.Timeout = 60 * kSecond});

    for (int i = 0; i < devices; i++) {
        nlohmann::json body = {{"name", fmt::format("dev-{:04}", i)},
                               {"addresses", {agents->hosts[size_t(i)]}},
                               {"snmp",
                                {{"version", "v2c"}, {"community", "kestor"}, {"port", agents->ports[size_t(i)]}}}};
        auto a = hc.Post(ctx, api + "/api/v1/devices", "application/json", body.dump());
        if (!a || a->Status != 201) {
            std::fprintf(stderr, "add-device: %s\n", a ? a->Body.substr(0, 300).c_str() : a.error().message().c_str());
            return stop(1);
        }
    }
    std::fprintf(stderr, "%d devices added; polling for two intervals\n", devices);
    bench::SleepFor(2 * interval * kSecond);

    const Duration phase = 20 * kSecond;
    auto rate = [&](double before, double after, Duration d) { return (after - before) / (double(d.count()) / 1e9); };
    std::printf(
        "orvo serve on PostgreSQL: %d devices x %d interfaces polled every %d s; load on a %ld-core machine shared with other builds\n",
        devices, ports, interval, sysconf(_SC_NPROCESSORS_ONLN));

    // Idle.
    double p0 = pdus(hc, api);
    latency idle = metaLoad(api, 4, phase);
    const double idleRate = rate(p0, pdus(hc, api), phase);
    printMeta("idle", idle, idleRate, idleRate);
    // What the idle server's RSS does by itself over the settling time, for
    // the settled figure to be read against.
    const long idleEarly = bench::ReadProcStat(orvoPid).rssKiB;
    bench::SleepFor(settle * kSecond);
    const long idleRSS = bench::ReadProcStat(orvoPid).rssKiB;
    std::printf("%-44s RSS %6.1f MB, %d s later %6.1f MB (%+.1f%%)\n", "idle, no requests", idleEarly / 1024.0, settle,
                idleRSS / 1024.0, 100.0 * double(idleRSS - idleEarly) / double(idleEarly));

    // Memory: waves of 50 parallel 1 MiB bodies.
    {
        std::string body = R"({"name":"big","kind":"vm","addresses":[)";
        while (body.size() < (size_t(1) << 20) - 64) body += R"("192.0.2.1",)";
        body += R"("192.0.2.1"]})";
        std::atomic<bool> sampling{true};
        std::atomic<long> peak{idleRSS};
        Thread sampler("rss", [&] {
            while (sampling) {
                long r = bench::ReadProcStat(orvoPid).rssKiB;
                if (r > peak) peak = r;
                bench::SleepFor(10 * kMillisecond);
            }
        });
        std::map<int, int> statuses;
        std::mutex mu;
        const int64_t t0 = MonoNow();
        for (int wave = 0; wave < 3; wave++) {
            std::vector<Thread> ths;
            for (int c = 0; c < 50; c++)
                ths.emplace_back("big", [&] {
                    httpclient::Client one({.Timeout = 120 * kSecond, .MaxIdle = 0});
                    auto a = one.Post(ctx, api + "/api/v1/devices", "application/json", body);
                    std::lock_guard<std::mutex> l(mu);
                    statuses[a ? a->Status : -1]++;
                });
        }
        const double burst = double(MonoNow() - t0) / 1e9;
        sampling = false;
        sampler.Join();
        std::string st;
        for (auto [s, n] : statuses) st += fmt::format("{}{} x{}", st.empty() ? "" : ", ", s, n);
        std::fprintf(stderr, "bodies answered (%s) in %.1f s; settling %d s\n", st.c_str(), burst, settle);
        bench::SleepFor(settle * kSecond);
        const long settled = bench::ReadProcStat(orvoPid).rssKiB;
        std::printf(
            "%-44s idle RSS %6.1f MB  peak %6.1f MB (+%.1f MB, goal < +150)  %d s later %6.1f MB (%+.1f%% of idle, goal within 10%%)  answers: %s\n",
            "3 waves of 50 parallel 1 MiB bodies", idleRSS / 1024.0, peak / 1024.0, (peak - idleRSS) / 1024.0, settle,
            settled / 1024.0, 100.0 * double(settled - idleRSS) / double(idleRSS), st.c_str());
        std::fflush(stdout);
    }

    // Idle connections held, by children of our own: a process may hold
    // fewer descriptors than that.
    {
        const int per = std::max(1, std::min(idleConns, 10000));
        std::vector<std::unique_ptr<Subprocess>> holders;
        int held = 0;
        for (int left = idleConns; left > 0; left -= per) {
            SubprocessOptions ho;
            ho.Path = "/proc/self/exe";
            ho.Args = {"hold", api.substr(api.rfind(':') + 1), std::to_string(std::min(per, left))};
            for (char** e = environ; *e; e++) ho.Env.emplace_back(*e);
            ho.Stdout = Redirect::Pipe();
            ho.Name = "hold";
            auto h = Subprocess::Start(ho);
            if (!h) break;
            FILE* f = fdopen(dup((*h)->Stdout()), "r");
            char line[64] = {0};
            if (f && std::fgets(line, sizeof line, f)) held += std::atoi(line);
            if (f) std::fclose(f);
            holders.push_back(std::move(*h));
        }
        bench::SleepFor(2 * kSecond);
        const auto ps = bench::ReadProcStat(orvoPid);
        double before = pdus(hc, api);
        latency l = metaLoad(api, 4, phase);
        double r = rate(before, pdus(hc, api), phase);
        printMeta(fmt::format("{} idle connections opened", held).c_str(), l, r, idleRate);
        std::printf("%-44s orvo threads %ld, RSS %.1f MB\n", "", ps.threads, ps.rssKiB / 1024.0);
        for (auto& h : holders) {
            h->Signal(SIGKILL);
            (void)h->Reap();
        }
    }

    // The inventory stalled, with requests that need it waiting on it.
    {
        bench::SleepFor(2 * kSecond);
        (*pg)->Stop();
        std::atomic<bool> asking{true};
        std::map<int, int> statuses;
        std::mutex mu;
        std::vector<Thread> waiters;
        for (int c = 0; c < 20; c++)
            waiters.emplace_back("inv", [&] {
                httpclient::Client one({.Timeout = 60 * kSecond, .MaxIdle = 1});
                while (asking) {
                    auto a = one.Get(ctx, api + "/api/v1/devices");
                    std::lock_guard<std::mutex> l(mu);
                    statuses[a ? a->Status : -1]++;
                }
            });
        double before = pdus(hc, api);
        latency stalled = metaLoad(api, 4, phase);
        double r = rate(before, pdus(hc, api), phase);
        asking = false;
        for (auto& t : waiters) t.Join();
        (*pg)->Resume();
        std::string st;
        for (auto [s, n] : statuses) st += fmt::format("{}{} x{}", st.empty() ? "" : ", ", s, n);
        printMeta("PostgreSQL stopped, 20 clients listing devices", stalled, r, idleRate);
        std::printf("%-44s list-devices answers: %s\n", "", st.c_str());
    }
    const std::string text = ReadFile(log).value_or("");
    size_t emfile = 0;
    for (size_t at = 0; (at = text.find("Too many open files", at)) != std::string::npos; at++) emfile++;
    std::printf("%-44s \"Too many open files\" in serve's log: %zu\n", "", emfile);
    return stop(0);
}
