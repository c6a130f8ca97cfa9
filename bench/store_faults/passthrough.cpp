// Passthrough sections of the store faults benchmark, through orvo's HTTP
// server and API over a real hot store that holds a day of samples:
//
// Views under load: list-devices, get-device and an interface search, each
// asked again as soon as it answered, first with the store idle, then with
// 16 expensive passthrough range queries running (4 hosts x 4, each
// started again as soon as it ends). Goal: list-devices and get-device p99
// under 1 s with the load.
//
// Answer memory: a large range answer through /api/v1/query_range, read
// and thrown away by the client, one at a time and 8 at once; the rise of
// this process's peak resident memory per request against the answer's
// size. Goal: under 2x.
//
//   ORVO_BENCH_SECONDS  how long each views run lasts (default 10)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/fixture_test.h"
#include "apiserver.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "latency.h"
#include "procstat.h"
#include "store_faults/rig.h"
#include "ulid/ulid.h"
#include "vmsup/storerig_test.h"

namespace orvo::bench::storefaults {
namespace {

using vmsup::testing::StoreRig;

constexpr int kDevices = 20;
constexpr int kIfacesPerDevice = 8;

double runSeconds() {
    const char* s = std::getenv("ORVO_BENCH_SECONDS");
    return s && std::atof(s) > 0 ? std::atof(s) : 10;
}

struct reply {
    int status = 0;
    size_t bodyBytes = 0;
    std::string body;  // when asked to keep it
};

// One GET over a connection of its own from the loopback address src, so
// that each src is a client of its own to the admission; the body is
// counted and thrown away as it arrives.
std::optional<reply> get(const std::string& src, uint16_t port, const std::string& target, bool keep = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return std::nullopt;
    }
    reply r;
    std::string head;
    bool inBody = false;
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        if (inBody) {
            r.bodyBytes += static_cast<size_t>(n);
            if (keep) r.body.append(buf, static_cast<size_t>(n));
            continue;
        }
        head.append(buf, static_cast<size_t>(n));
        if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
            inBody = true;
            r.bodyBytes = head.size() - end - 4;
            if (keep) r.body = head.substr(end + 4);
            if (head.size() > 9) r.status = std::atoi(head.c_str() + 9);
        }
    }
    ::close(fd);
    if (r.status == 0) return std::nullopt;
    return r;
}

// The store with its day of samples and the views' own series, an
// inventory of devices with interfaces, and orvo's server.
struct rig {
    std::string err;
    StoreRig store;
    std::unique_ptr<api::testing::inventory> inv;
    std::vector<std::string> slugs;
    std::unique_ptr<httpserver::Server> srv;

    rig() {
        if (!vmsup::testing::HaveStore()) {
            err = "no store executable in this build";
            return;
        }
        if (Error e = store.Start()) {
            err = "store: " + e.message();
            return;
        }
        auto i = api::testing::inventory::open(sqldb::Dialect::SQLite);
        if (!i) {
            err = i.error().message();
            return;
        }
        inv = std::move(*i);
        std::string series;
        const int64_t now = WallNow().Unix();
        for (int d = 0; d < kDevices; d++) {
            auto dev = inv->device(fmt::format("edge-{:02}", d));
            if (!dev) {
                err = dev.error().message();
                return;
            }
            slugs.push_back(dev->Slug);
            std::vector<store::Interface> rows;
            for (int k = 1; k <= kIfacesPerDevice; k++) {
                store::Interface r;
                r.ID = ulid::New(WallNow());
                r.DeviceID = dev->ID;
                r.IfIndex = k;
                r.IfName = "xe-0/0/" + std::to_string(k);
                r.HasHCCounters = true;
                rows.push_back(r);
                for (int64_t t = now - 600; t <= now; t += 60)
                    series += fmt::format("ifHCInOctets{{device=\"{}\",iface=\"{}\"}} {} {}\n", dev->Slug, r.ID,
                                          (t - now + 600) * 125000, t * 1000);
            }
            if (Error e = inv->st->UpsertInterfaces(Context::Background(), dev->ID, rows)) {
                err = e.message();
                return;
            }
            for (int64_t t = now - 600; t <= now; t += 15)
                for (const char* m : {"orvo_icmp_up", "orvo_snmp_up"})
                    series += fmt::format("{}{{device=\"{}\"}} 1 {}\n", m, dev->Slug, t * 1000);
        }
        httpclient::Client hc({.Timeout = 60s});
        httpclient::Request r;
        r.Method = "POST";
        r.URL = store.Sup()->HotURL() + "/api/v1/import/prometheus";
        vmsup::Authorize(r, *store.Sup(), "hot");
        r.Body = series;
        auto resp = hc.Do(Context::Background(), r);
        if (!resp || resp->Status != 204) {
            err = "import of the views' series failed";
            return;
        }
        (void)store.Sup()->ForceFlush(Context::Background(), "hot");
        api::Deps deps;
        deps.Store = inv->st;
        deps.Querier = api::StoreQuerier(store.Querier());
        deps.Logger = Quiet();
        srv = bench::ServeAPI(api::New(deps));
        if (!srv) {
            err = "listen";
            return;
        }
    }
    ~rig() {
        if (srv) (void)srv->Shutdown(Context::Background());  // teardown
    }

    uint16_t port() const { return srv->Port(); }
    std::string rangeTarget(const std::string& expr) const {
        return fmt::format("/api/v1/query_range?q={}&from={}&to={}&step=3", httpclient::QueryEscape(expr),
                           store.End().Unix() - 86400, store.End().Unix());
    }
};

// The rig once it stands, or null with the benchmark skipped and why.
rig* readyRig(benchmark::State& state) {
    if (!NeedStore(state)) return nullptr;
    static rig r;
    if (!r.err.empty()) {
        state.SkipWithError(r.err.c_str());
        return nullptr;
    }
    return &r;
}

// Runs until stop: 16 clients from 4 hosts, each sending the expensive
// range query again as soon as the last one ended.
struct passthroughLoad {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;  // guarded by mu
    std::vector<Thread> clients;

    explicit passthroughLoad(rig& r) {
        const std::string target = r.rangeTarget(StoreRig::Expensive(4));
        for (int c = 0; c < 16; c++)
            clients.emplace_back("passthrough", [this, &r, target, c] {
                const std::string src = "127.0.0." + std::to_string(2 + c / 4);
                while (!stop.load()) {
                    auto got = get(src, r.port(), target);
                    std::lock_guard<std::mutex> l(mu);
                    statuses[got ? got->status : 0]++;
                }
            });
    }
    ~passthroughLoad() { finish(); }
    // Stops the clients once their queries end; what they got, by status.
    std::map<int, int> finish() {
        stop = true;
        for (auto& t : clients) t.Join();
        clients.clear();
        std::lock_guard<std::mutex> l(mu);
        return statuses;
    }
};

void BM_ViewsUnderPassthroughLoad(benchmark::State& state) {
    rig* rp = readyRig(state);
    if (!rp) return;
    rig& r = *rp;
    const bool loaded = state.range(0) > 0;
    std::unique_ptr<passthroughLoad> load;
    if (loaded) {
        load = std::make_unique<passthroughLoad>(r);
        // Measured once the store works on all of them.
        if (!StoreRig::WaitUntil([&] { return r.store.Running() >= 16; }, 60 * kSecond)) {
            state.SkipWithError("the store never ran 16 passthrough queries");
            return;
        }
    }
    std::vector<std::vector<int64_t>> list(1), one(1), search(1);
    // Device views whose reachability came from the store: the inventory's
    // devices were never polled, so without live data they read "unknown".
    std::atomic<int> live{0};
    std::atomic<bool> failed{false};
    std::atomic<int> running{0};
    double secs = 0;
    for (auto _ : state) {
        const int64_t start = MonoNow(), until = start + int64_t(runSeconds() * 1e9);
        auto drive = [&](std::vector<int64_t>& lat, auto target, bool device) {
            for (size_t n = 0; MonoNow() < until; n++) {
                running = std::max(running.load(), r.store.Running());
                const int64_t t0 = MonoNow();
                auto got = get("127.0.0.1", r.port(), target(n), true);
                if (!got || got->status != 200) {
                    std::fprintf(stderr, "view %s answered %d\n", target(n).c_str(), got ? got->status : -1);
                    failed = true;
                    return;
                }
                lat.push_back(MonoNow() - t0);
                if (device && got->body.find("\"reachability\":\"unknown\"") == std::string::npos) live++;
            }
        };
        Thread a("list", [&] {
            drive(
                list[0], [](size_t) { return std::string("/api/v1/devices"); }, true);
        });
        Thread b("get", [&] {
            drive(
                one[0], [&](size_t n) { return "/api/v1/devices/" + r.slugs[n % r.slugs.size()]; }, true);
        });
        Thread c("search", [&] {
            drive(
                search[0], [](size_t) { return std::string("/api/v1/interfaces?q=xe-0%2F0%2F1"); }, false);
        });
        a.Join();
        b.Join();
        c.Join();
        secs = double(MonoNow() - start) / 1e9;
    }
    auto q = [](std::vector<int64_t> v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : double(v[size_t(p * double(v.size() - 1))]) / 1e6;
    };
    if (failed || list[0].empty() || one[0].empty() || search[0].empty()) {
        state.SkipWithError("a view failed");
        return;
    }
    state.counters["list_p50_ms"] = q(list[0], 0.5);
    state.counters["list_p99_ms"] = q(list[0], 0.99);
    state.counters["list_max_ms"] = q(list[0], 1);
    state.counters["get_p50_ms"] = q(one[0], 0.5);
    state.counters["get_p99_ms"] = q(one[0], 0.99);
    state.counters["get_max_ms"] = q(one[0], 1);
    state.counters["search_p50_ms"] = q(search[0], 0.5);
    state.counters["search_p99_ms"] = q(search[0], 0.99);
    const double views = double(list[0].size() + one[0].size() + search[0].size());
    state.counters["views_per_s"] = views / secs;
    state.counters["device_views_live_pct"] = 100.0 * live.load() / double(list[0].size() + one[0].size());
    state.counters["store_queries_running_max"] = running.load();
    if (load) {
        // What the passthrough clients got over the run, by status (0: no
        // answer).
        for (const auto& [status, n] : load->finish()) state.counters[fmt::format("passthrough_{}", status)] = n;
        load.reset();
    }
    state.counters["goal_p99_ms"] = 1000;
}

// Peak resident memory of this process (the server) since the last reset.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}
bool resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    return f.good();
}

void BM_PassthroughAnswerMemory(benchmark::State& state) {
    rig* rp = readyRig(state);
    if (!rp) return;
    rig& r = *rp;
    const int at = static_cast<int>(state.range(0));
    // The day of every series at every 3 s, in copies told apart by a label,
    // as many as make an answer of about 60 MB (the store's cap is 64 MiB).
    auto expr = [](int copies) {
        std::string e = "union(";
        for (int i = 0; i < copies; i++) e += fmt::format("{}label_set(orvo_rig, \"copy\", \"{}\")", i ? ", " : "", i);
        return e + ")";
    };
    auto one = get("127.0.0.1", r.port(), r.rangeTarget(expr(1)));
    if (!one || one->status != 200) {
        state.SkipWithError("the range query failed");
        return;
    }
    const int copies = std::max(1, static_cast<int>(60e6 / double(one->bodyBytes)));
    const std::string target = r.rangeTarget(expr(copies));
    std::vector<double> ratios;
    double answer = 0;
    for (auto _ : state) {
        for (int round = 0; round < 3; round++) {
            const long before = ReadProcStat(0).rssKiB;
            if (!resetPeak()) {
                state.SkipWithError("cannot reset the peak of resident memory");
                return;
            }
            std::vector<size_t> sizes(static_cast<size_t>(at));
            std::atomic<bool> failed{false};
            {
                std::vector<Thread> ths;
                for (int c = 0; c < at; c++)
                    ths.emplace_back("answer", [&, c] {
                        // Four to a host, as the admission lets them in.
                        auto got = get("127.0.0." + std::to_string(10 + c / 4), r.port(), target);
                        if (!got || got->status != 200)
                            failed = true;
                        else
                            sizes[size_t(c)] = got->bodyBytes;
                    });
            }
            if (failed) {
                state.SkipWithError("a large answer failed");
                return;
            }
            answer = double(sizes[0]);
            const double rise = double(peakKiB() - before) * 1024;
            ratios.push_back(rise / (answer * at));
        }
    }
    state.counters["answer_mb"] = answer / 1e6;
    state.counters["at_once"] = at;
    state.counters["peak_rise_per_request_mb"] = *std::max_element(ratios.begin(), ratios.end()) * answer / 1e6;
    state.counters["peak_per_answer_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["peak_per_answer_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["goal_peak_per_answer"] = 2;
}

}  // namespace

BENCHMARK(BM_ViewsUnderPassthroughLoad)->Arg(0)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PassthroughAnswerMemory)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace orvo::bench::storefaults
