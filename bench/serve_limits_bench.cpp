// A real `orvo serve` on a PostgreSQL inventory of its own, polling
// simulated devices, put through what a broken client or an attacker sends
// and what a stalled inventory does, each measured beside the same server
// idle in the same run:
//   - memory: waves of 50 parallel requests with 1 MiB JSON bodies; peak
//     RSS against the idle figure (goal: under +150 MB) and RSS a minute
//     later (goal: within 10% of idle), beside the idle server's own drift
//     over a minute;
//   - bodies in flight: 800 connections that each send the header of
//     POST /api/v1/devices with Content-Length 1048576 and 1,048,575 bytes
//     of body, then stall; peak RSS against the idle figure (goal: under
//     +100 MB) and RSS once they are gone, how long each connection stays
//     open (goal: every one closed within the 30 s body deadline), what
//     each is answered, and /api/v1/meta meanwhile;
//   - slow bodies of one client: 100 connections that each declare a body
//     of 1 MiB, send ten bytes of it and then a byte a second, opened again
//     whenever the server closes one; honest device adds meanwhile, one
//     after another on fresh connections: how many succeed (goal: 99%) and
//     how long each takes (goal: every one within 2 s);
//   - headers in flight: 800 connections that each send all but the end
//     of a header of 1 MiB in fields of a kilobyte, then stall; peak RSS
//     against the idle figure (goal: under +100 MB) and how long each
//     connection stays open (goal: closed within the 10 s header deadline);
//   - one body trickled over 22 s: answered by its handler (goal: 201);
//   - a slowloris: 10,000 connections that send a request's header a line
//     every 5 s, each opened again as soon as the server closes it;
//     /api/v1/meta probes meanwhile, ten a second on fresh connections:
//     how many are answered (goal: 99%);
//   - /api/v1/meta latency (p50, p99) idle, while 20,000 idle connections
//     are held, and while PostgreSQL is stopped by SIGSTOP with inventory
//     requests waiting on it;
//   - PostgreSQL stopped and 1,000 parallel list-devices: each one's answer
//     time from its sending (goal: every one within 11 s, 503), and
//     /api/v1/query and /api/v1/meta p99 meanwhile (goal: under 100 ms)
//     beside their idle figures;
//   - polling: the SNMP requests the poller sent in each phase against the
//     idle phase, and whether its log shows "Too many open files".
//
//   ORVO_BIN                 the orvo executable (default: the one built beside)
//   ORVO_LIMITS_DEVICES      simulated devices (default 100)
//   ORVO_LIMITS_PORTS        interfaces per device (default 8)
//   ORVO_LIMITS_CONNS        idle connections held (default 20000)
//   ORVO_LIMITS_SETTLE       seconds before the settled RSS (default 60)
//   ORVO_LIMITS_BODIES       stalled bodies, and stalled headers (default 800)
//   ORVO_LIMITS_LISTS        parallel list-devices on the stopped inventory (default 1000)
//   ORVO_LIMITS_TRICKLERS    connections trickling bodies (default 100)
//   ORVO_LIMITS_LORIS        slowloris connections (default 10000)
//   ORVO_LIMITS_PHASES       the phases to run, of memory, stalled, headers,
//                            trickle, slowbody, slowloris, idleconns and inventory
//                            (default all)
//
// The slowloris and the idle connections need descriptors: run it with
// the hard limit raised (as root, `ulimit -Hn 1048576`); serve inherits it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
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
#include "procstat.h"
#include "sqldb/testdb.h"

#ifndef ORVO_BIN_PATH
#define ORVO_BIN_PATH ""
#endif

using namespace orvo;

namespace {

// The SNMP requests the poller has sent, from /metrics.
double pdus(httpclient::Client& hc, const std::string& api) { return bench::ServeMetric(hc, api, "orvo_pdus_total"); }

struct latency {
    int64_t n = 0, failed = 0;
    double p50 = 0, p99 = 0, max = 0;
};

latency quantiles(std::vector<int64_t> all, int64_t failed) {
    bench::Quantiles q = bench::QuantilesOf(std::move(all));
    return {q.n, failed, q.p50, q.p99, q.max};
}

// The highest RSS of a process, sampled every 10 ms from construction to
// Stop, and at least floor.
class peakRSS {
public:
    peakRSS(pid_t pid, long floor)
        : peak_(floor), th_("rss", [this, pid] {
              while (sampling_) {
                  long r = bench::ReadProcStat(pid).rssKiB;
                  if (r > peak_) peak_ = r;
                  bench::SleepFor(10 * kMillisecond);
              }
          }) {}
    long Stop() {
        sampling_ = false;
        if (th_.Joinable()) th_.Join();
        return peak_;
    }
    ~peakRSS() { Stop(); }

private:
    std::atomic<bool> sampling_{true};
    std::atomic<long> peak_;
    Thread th_;
};

// conns keep-alive clients asking for url until done() holds.
latency loadUntil(const std::string& url, int conns, const std::function<bool()>& done) {
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(conns));
    std::atomic<int64_t> failed{0};
    {
        std::vector<Thread> ths;
        for (int c = 0; c < conns; c++)
            ths.emplace_back("load", [&, c] {
                httpclient::Client hc({.Timeout = 30 * kSecond, .MaxIdle = 1});
                while (!done()) {
                    int64_t t0 = MonoNow();
                    auto a = hc.Get(Context::Background(), url);
                    if (!a || a->Status != 200)
                        failed++;
                    else
                        lat[size_t(c)].push_back(MonoNow() - t0);
                }
            });
    }
    std::vector<int64_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return quantiles(std::move(all), failed);
}

// conns keep-alive clients asking for /api/v1/meta for run.
latency metaLoad(const std::string& api, int conns, Duration run) {
    const int64_t until = MonoNow() + run.count();
    return loadUntil(api + "/api/v1/meta", conns, [until] { return MonoNow() >= until; });
}

// What one stalled request was answered and how long its connection stayed
// open, from its first byte sent to the server's close.
struct stalledBody {
    int status = 0;  // 0: no answer
    int64_t open = 0;
    bool closed = false;  // by the server, before the client gave up
};

// n connections to the loopback port that each send head and then body,
// a request one byte short of whole, then wait (up to two minutes) for the
// answer and the server's close.
std::vector<stalledBody> stallRequests(int port, int n, const std::string& head, const std::string& body) {
    std::vector<stalledBody> out(static_cast<size_t>(n));
    std::vector<Thread> ths;
    for (int i = 0; i < n; i++)
        ths.emplace_back("stall", [&, i] {
            auto& r = out[size_t(i)];
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval tv{120, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int64_t t0 = MonoNow();
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                // A send the server refuses to take ends when it closes.
                (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                for (size_t sent = 0; sent < body.size();) {
                    ssize_t k = send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
                    if (k <= 0) break;
                    sent += size_t(k);
                }
                std::string got;
                char b[4096];
                for (;;) {
                    ssize_t k = recv(fd, b, sizeof b, 0);
                    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) r.closed = true;
                    if (k <= 0) break;
                    got.append(b, size_t(k));
                }
                if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12) r.status = std::atoi(got.substr(9, 3).c_str());
            }
            r.open = MonoNow() - t0;
            close(fd);
        });
    for (auto& t : ths) t.Join();
    return out;
}

// The header of a body of 1 MiB and all of it but its last byte.
std::vector<stalledBody> stallBodies(int port, int n) {
    return stallRequests(port, n,
                         "POST /api/v1/devices HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                         "Content-Length: 1048576\r\n\r\n",
                         std::string(1048575, 'x'));
}

// A header of fields of a kilobyte each, all of it but its end, just
// under serve's 1 MiB limit of a header.
std::vector<stalledBody> stallHeaders(int port, int n) {
    std::string fields;
    for (int i = 0; fields.size() < 1040000; i++) fields += fmt::format("X-Pad-{}: {}\r\n", i, std::string(1000, 'a'));
    return stallRequests(port, n, "GET /api/v1/meta HTTP/1.1\r\nHost: localhost\r\n", fields);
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


// A socket connected to the loopback port, from the loopback address src
// ("" for any); -1 when it cannot connect.
int dialFrom(int port, const std::string& src) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!src.empty()) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, src.c_str(), &s.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed fd or answered on it (either ends what
// the client meant to hold); the answer's status goes to status.
bool endedByServer(int fd, int* status) {
    char b[512];
    ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (k < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (k > 12 && std::string_view(b, 9) == "HTTP/1.1 ") *status = std::atoi(std::string(b + 9, 3).c_str());
    return true;
}

// Connections that each hold their request open by sending head, then
// step every `every`, and are opened again as soon as the server closes
// one; counts what ended them.
class holders {
public:
    holders(int port, int n, std::string head, std::string step, Duration every, std::string src = "")
        : th_("holders", [=, this] {
              std::vector<pollfd> fds(static_cast<size_t>(n), pollfd{-1, POLLIN, 0});
              int64_t next = MonoNow() + every.count();
              while (running_) {
                  for (auto& p : fds) {
                      int status = 0;
                      if (p.fd >= 0 && p.revents && endedByServer(p.fd, &status)) {
                          std::lock_guard<std::mutex> l(mu_);
                          ended_[status]++;
                          close(p.fd);
                          p.fd = -1;
                      }
                      if (p.fd < 0) {
                          p.fd = dialFrom(port, src);
                          if (p.fd >= 0 && send(p.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                              close(p.fd);
                              p.fd = -1;
                          }
                          if (p.fd >= 0) opened_++;
                      }
                      p.revents = 0;
                  }
                  if (MonoNow() >= next) {
                      next = MonoNow() + every.count();
                      for (auto& p : fds)
                          if (p.fd >= 0) (void)send(p.fd, step.data(), step.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                  }
                  // Negative descriptors are left out of the poll.
                  (void)poll(fds.data(), fds.size(), 200);
              }
              for (auto& p : fds)
                  if (p.fd >= 0) close(p.fd);
          }) {}
    ~holders() { Stop(); }
    void Stop() {
        running_ = false;
        if (th_.Joinable()) th_.Join();
    }
    int64_t Opened() const { return opened_; }
    // "408 x31, 503 x2, closed x7".
    std::string Ended() {
        std::lock_guard<std::mutex> l(mu_);
        std::string out;
        for (auto [s, k] : ended_)
            out += fmt::format("{}{} x{}", out.empty() ? "" : ", ", s ? std::to_string(s) : "closed", k);
        return out.empty() ? "none" : out;
    }

private:
    std::atomic<bool> running_{true};
    std::atomic<int64_t> opened_{0};
    std::mutex mu_;
    std::map<int, int> ended_;
    Thread th_;
};

// The child's side of the slowloris: n connections from the loopback
// address src, each sending a request's header a line every 5 s; prints
// how many it opened, then holds them until killed.
int slowloris(int port, int n, const std::string& src) {
    bench::RaiseFileLimit();
    holders h(port, n, "GET /api/v1/meta HTTP/1.1\r\nHost: localhost\r\n", "X-Slow: 1\r\n", 5 * kSecond, src);
    while (h.Opened() < n) bench::SleepFor(100 * kMillisecond);
    std::printf("%d\n", n);
    std::fflush(stdout);
    Latch never;
    never.Wait();
    return 0;
}

// The add-device body of a new device named name on an honest agent.
std::string addBody(const std::string& name, const std::string& host, int port) {
    return nlohmann::json{{"name", name},
                          {"addresses", {host}},
                          {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", port}}}}
        .dump();
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = bench::EnvInt("ORVO_LIMITS_DEVICES", 100);
    const int ports = bench::EnvInt("ORVO_LIMITS_PORTS", 8);
    const int idleConns = bench::EnvInt("ORVO_LIMITS_CONNS", 20000);
    const int settle = bench::EnvInt("ORVO_LIMITS_SETTLE", 60);
    const int bodies = bench::EnvInt("ORVO_LIMITS_BODIES", 800);
    const int lists = bench::EnvInt("ORVO_LIMITS_LISTS", 1000);
    if (argc > 1 && std::string(argv[1]) == "agents") return bench::RunAgents(devices, ports);
    if (argc > 3 && std::string(argv[1]) == "hold") return holdConnections(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc > 4 && std::string(argv[1]) == "loris") return slowloris(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    const int tricklers = bench::EnvInt("ORVO_LIMITS_TRICKLERS", 100);
    const int loris = bench::EnvInt("ORVO_LIMITS_LORIS", 10000);
    const std::string phases = std::getenv("ORVO_LIMITS_PHASES") ? std::getenv("ORVO_LIMITS_PHASES") : "";
    auto runs = [&](std::string_view name) {
        return phases.empty() || ("," + phases + ",").find("," + std::string(name) + ",") != std::string::npos;
    };
    // Agents for the honest device adds, beside the fleet's.
    constexpr int kHonest = 20;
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
    auto agents = bench::StartAgents(devices + kHonest);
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
    const int64_t queryUntil = MonoNow() + phase.count();
    latency idleQuery = loadUntil(api + "/api/v1/query?q=1", 2, [&] { return MonoNow() >= queryUntil; });
    std::printf("%-44s query p50 %7.2f ms  p99 %8.2f ms  max %8.1f ms  (%lld answered, %lld failed)\n", "idle",
                idleQuery.p50, idleQuery.p99, idleQuery.max, (long long)idleQuery.n, (long long)idleQuery.failed);
    // What the idle server's RSS does by itself over the settling time, for
    // the settled figure to be read against.
    const long idleEarly = bench::ReadProcStat(orvoPid).rssKiB;
    bench::SleepFor(settle * kSecond);
    const long idleRSS = bench::ReadProcStat(orvoPid).rssKiB;
    std::printf("%-44s RSS %6.1f MB, %d s later %6.1f MB (%+.1f%%)\n", "idle, no requests", idleEarly / 1024.0, settle,
                idleRSS / 1024.0, 100.0 * double(idleRSS - idleEarly) / double(idleEarly));

    // Memory: waves of 50 parallel 1 MiB bodies.
    if (runs("memory")) {
        std::string body = R"({"name":"big","kind":"vm","addresses":[)";
        while (body.size() < (size_t(1) << 20) - 64) body += R"("192.0.2.1",)";
        body += R"("192.0.2.1"]})";
        peakRSS sampler(orvoPid, idleRSS);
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
        const long peak = sampler.Stop();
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

    // Requests in flight, stalled one byte short of whole: bodies, and
    // headers (which no budget of bodies holds).
    auto stallPhase = [&](const std::string& what, const std::function<std::vector<stalledBody>(int)>& stall,
                          Duration deadline) {
        const long before = bench::ReadProcStat(orvoPid).rssKiB;
        peakRSS sampler(orvoPid, before);
        std::atomic<bool> stalling{true};
        latency meta;
        Thread metaMeanwhile("meta", [&] { meta = loadUntil(api + "/api/v1/meta", 2, [&] { return !stalling; }); });
        const int port = std::atoi(api.substr(api.rfind(':') + 1).c_str());
        const double p1 = pdus(hc, api);
        const int64_t t1 = MonoNow();
        auto stalled = stall(port);
        const double stalledRate = rate(p1, pdus(hc, api), Duration(MonoNow() - t1));
        stalling = false;
        metaMeanwhile.Join();
        const long peak = sampler.Stop();
        std::map<int, int> statuses;
        std::vector<int64_t> open;
        int notClosed = 0;
        for (const auto& b : stalled) {
            statuses[b.status]++;
            open.push_back(b.open);
            notClosed += !b.closed;
        }
        latency o = quantiles(open, 0);
        std::string st;
        for (auto [s, n] : statuses) st += fmt::format("{}{} x{}", st.empty() ? "" : ", ", s, n);
        bench::SleepFor(settle * kSecond);
        const long settled = bench::ReadProcStat(orvoPid).rssKiB;
        std::printf(
            "%-44s idle RSS %6.1f MB  before %6.1f MB  peak %6.1f MB (+%.1f MB over idle, goal < +100)  %d s after %6.1f MB\n",
            what.c_str(), idleRSS / 1024.0, before / 1024.0, peak / 1024.0, (peak - idleRSS) / 1024.0, settle,
            settled / 1024.0);
        std::printf("%-44s open p50 %6.2f s  max %6.2f s (goal <= %s)  not closed by the server: %d  answers: %s\n", "",
                    o.p50 / 1e3, o.max / 1e3, FormatDuration(deadline).c_str(), notClosed, st.c_str());
        printMeta("  meanwhile", meta, stalledRate, idleRate);
    };
    if (runs("stalled"))
        stallPhase(
            fmt::format("{} stalled 1 MiB bodies", bodies), [&](int port) { return stallBodies(port, bodies); },
            30 * kSecond);
    if (runs("headers"))
        stallPhase(
            fmt::format("{} stalled 1 MiB headers", bodies), [&](int port) { return stallHeaders(port, bodies); },
            10 * kSecond);

    // One client trickling bodies, honest device adds meanwhile.
    int honestAdded = 0;
    if (runs("trickle")) {
        const int port = std::atoi(api.substr(api.rfind(':') + 1).c_str());
        const std::string head =
            "POST /api/v1/devices HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 1048576\r\n\r\n{\"name\": \"";
        holders trickling(port, tricklers, head, "x", kSecond);
        bench::SleepFor(3 * kSecond);
        const Duration run = 60 * kSecond;
        const int64_t until = MonoNow() + run.count();
        std::vector<int64_t> took;
        std::map<int, int> statuses;
        int slow = 0;
        httpclient::Client one({.Timeout = 60 * kSecond, .MaxIdle = 0});
        while (MonoNow() < until) {
            const int h = devices + honestAdded % kHonest;
            const std::string body = addBody(fmt::format("honest-{:04}", honestAdded), agents->hosts[size_t(h)],
                                             agents->ports[size_t(h)]);
            honestAdded++;
            const int64_t t0 = MonoNow();
            auto a = one.Post(ctx, api + "/api/v1/devices", "application/json", body);
            const int64_t d = MonoNow() - t0;
            took.push_back(d);
            statuses[a ? a->Status : -1]++;
            slow += d > 2 * kSecond.count();
            bench::SleepFor(200 * kMillisecond);
        }
        trickling.Stop();
        latency t = quantiles(took, 0);
        std::string st;
        for (auto [s, n] : statuses) st += fmt::format("{}{} x{}", st.empty() ? "" : ", ", s, n);
        std::printf(
            "%-44s honest adds %d: %.1f%% created (goal 99%%), p50 %6.1f ms  p99 %8.1f ms  max %8.1f ms, %d over 2 s (goal 0)  answers: %s\n",
            fmt::format("{} connections trickling bodies", tricklers).c_str(), honestAdded,
            100.0 * statuses[201] / std::max(1, honestAdded), t.p50, t.p99, t.max, slow, st.c_str());
        std::printf("%-44s trickling connections opened %lld, ended by the server: %s\n", "",
                    (long long)trickling.Opened(), trickling.Ended().c_str());
        std::fflush(stdout);
    }

    // One body trickled over 22 s on an otherwise idle server.
    if (runs("slowbody")) {
        const int port = std::atoi(api.substr(api.rfind(':') + 1).c_str());
        const int h = devices + kHonest - 1;
        const std::string body = addBody("slow-body", agents->hosts[size_t(h)], agents->ports[size_t(h)]);
        int fd = dialFrom(port, "");
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string head =
            "POST /api/v1/devices HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        const int64_t t0 = MonoNow();
        (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const Duration gap = 22 * kSecond / int64_t(body.size());
        for (char c : body) {
            bench::SleepFor(gap);
            if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        }
        const int64_t sent = MonoNow() - t0;
        std::string got;
        char b[4096];
        for (ssize_t k; (k = recv(fd, b, sizeof b, 0)) > 0;) got.append(b, size_t(k));
        close(fd);
        const int status = got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
        std::string detail = got.substr(got.find("\r\n\r\n") == std::string::npos ? got.size()
                                                                                  : got.find("\r\n\r\n") + 4);
        std::printf("%-44s sent over %.1f s, answered %d after %.1f s (goal 201)  %s\n", "one body trickled over 22 s",
                    double(sent) / 1e9, status, double(MonoNow() - t0) / 1e9,
                    status == 201 ? "" : detail.substr(0, 120).c_str());
        std::fflush(stdout);
    }

    // A slowloris, by children of our own, each from a loopback address of
    // its own for the ports; meta probes meanwhile on fresh connections.
    if (runs("slowloris")) {
        constexpr int kPer = 1000;
        std::vector<std::unique_ptr<Subprocess>> children;
        int held = 0;
        for (int k = 0; k * kPer < loris; k++) {
            SubprocessOptions lo;
            lo.Path = "/proc/self/exe";
            lo.Args = {"loris", api.substr(api.rfind(':') + 1), std::to_string(std::min(kPer, loris - k * kPer)),
                       fmt::format("127.0.{}.{}", 100 + k / 200, 2 + k % 200)};
            for (char** e = environ; *e; e++) lo.Env.emplace_back(*e);
            lo.Stdout = Redirect::Pipe();
            lo.Name = "loris";
            auto c = Subprocess::Start(lo);
            if (!c) break;
            children.push_back(std::move(*c));
        }
        for (auto& c : children) {
            FILE* f = fdopen(dup(c->Stdout()), "r");
            char line[64] = {0};
            if (f && std::fgets(line, sizeof line, f)) held += std::atoi(line);
            if (f) std::fclose(f);
        }
        bench::SleepFor(5 * kSecond);
        const auto ps = bench::ReadProcStat(orvoPid);
        const double before = pdus(hc, api);
        const int64_t t0 = MonoNow();
        std::vector<int64_t> took;
        std::map<int, int> statuses;
        std::vector<Thread> probes;
        std::mutex mu;
        for (int i = 0; i < 300; i++) {
            probes.emplace_back("probe", [&] {
                httpclient::Client one({.Timeout = 10 * kSecond, .MaxIdle = 0});
                const int64_t p0 = MonoNow();
                auto a = one.Get(ctx, api + "/api/v1/meta");
                std::lock_guard<std::mutex> l(mu);
                statuses[a ? a->Status : -1]++;
                if (a && a->Status == 200) took.push_back(MonoNow() - p0);
            });
            bench::SleepFor(100 * kMillisecond);
        }
        for (auto& t : probes) t.Join();
        const double r = rate(before, pdus(hc, api), Duration(MonoNow() - t0));
        for (auto& c : children) {
            c->Signal(SIGKILL);
            (void)c->Reap();
        }
        latency t = quantiles(took, 0);
        std::string st;
        for (auto [s, n] : statuses) st += fmt::format("{}{} x{}", st.empty() ? "" : ", ", s, n);
        std::printf(
            "%-44s meta probes answered %.1f%% (goal 99%%), p50 %7.2f ms  p99 %8.2f ms  max %8.1f ms  answers: %s  polling %6.1f PDU/s (idle %6.1f)\n",
            fmt::format("slowloris of {} connections", held).c_str(), 100.0 * statuses[200] / 300.0, t.p50, t.p99,
            t.max, st.c_str(), r, idleRate);
        std::printf("%-44s orvo threads %ld, RSS %.1f MB\n", "", ps.threads, ps.rssKiB / 1024.0);
        std::fflush(stdout);
    }

    // Idle connections held, by children of our own: a process may hold
    // fewer descriptors than that.
    if (runs("idleconns")) {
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
    if (runs("inventory")) {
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
    // The inventory stalled, with a thousand list-devices at once; the
    // metric queries and meta beside them.
    if (runs("inventory")) {
        bench::SleepFor(2 * kSecond);
        (*pg)->Stop();
        std::atomic<bool> listing{true};
        latency query, meta;
        Thread queries("query", [&] { query = loadUntil(api + "/api/v1/query?q=1", 2, [&] { return !listing; }); });
        Thread metas("meta", [&] { meta = loadUntil(api + "/api/v1/meta", 2, [&] { return !listing; }); });
        std::vector<int64_t> took(static_cast<size_t>(lists));
        std::vector<int> status(static_cast<size_t>(lists));
        {
            std::vector<Thread> ths;
            for (int i = 0; i < lists; i++)
                ths.emplace_back("list", [&, i] {
                    httpclient::Client one({.Timeout = 120 * kSecond, .MaxIdle = 0});
                    const int64_t t0 = MonoNow();
                    auto a = one.Get(ctx, api + "/api/v1/devices");
                    took[size_t(i)] = MonoNow() - t0;
                    status[size_t(i)] = a ? a->Status : -1;
                });
        }
        listing = false;
        queries.Join();
        metas.Join();
        (*pg)->Resume();
        std::map<int, int> statuses;
        int late = 0;
        for (int i = 0; i < lists; i++) {
            statuses[status[size_t(i)]]++;
            late += took[size_t(i)] > 11 * kSecond.count();
        }
        latency t = quantiles(took, 0);
        std::string st;
        for (auto [s, n] : statuses) st += fmt::format("{}{} x{}", st.empty() ? "" : ", ", s, n);
        std::printf("%-44s list-devices answered p50 %6.2f s  max %6.2f s (goal <= 11 s; %d later)  answers: %s\n",
                    fmt::format("inventory stopped, {} list-devices", lists).c_str(), t.p50 / 1e3, t.max / 1e3, late,
                    st.c_str());
        std::printf(
            "%-44s query p50 %7.2f ms  p99 %8.2f ms  max %8.1f ms  (%lld answered, %lld failed; idle p99 %.2f ms)\n",
            "", query.p50, query.p99, query.max, (long long)query.n, (long long)query.failed, idleQuery.p99);
        std::printf(
            "%-44s meta  p50 %7.2f ms  p99 %8.2f ms  max %8.1f ms  (%lld answered, %lld failed; idle p99 %.2f ms)\n",
            "", meta.p50, meta.p99, meta.max, (long long)meta.n, (long long)meta.failed, idle.p99);
        std::fflush(stdout);
    }
    const std::string text = ReadFile(log).value_or("");
    size_t emfile = 0;
    for (size_t at = 0; (at = text.find("Too many open files", at)) != std::string::npos; at++) emfile++;
    std::printf("%-44s \"Too many open files\" in serve's log: %zu\n", "", emfile);
    return stop(0);
}
