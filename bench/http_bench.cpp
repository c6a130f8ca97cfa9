// The HTTP stack under load on loopback: 64 keep-alive connections asking
// for get-meta or /metrics, with and without 16 slow store queries from
// four client addresses admitted at the same time. The peer is the store
// executable's own HTTP server (Go's net/http) answering /health under the
// same load, when it is installed.
//
//   build/bench/bench/http_bench --benchmark_min_time=1x
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/port_test.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "latency.h"
#include "selfmon/registry.h"

namespace orvo {
namespace {

// Measures requests per second and latency of an HTTP server on loopback, driven by blocking
// client sockets. Each benchmark brings up a server, then hands its port to load, which runs one
// thread per connection, each sending its next request only after the last answer is complete. The
// in-process server is wrapped by service, which can also park queries inside a querier that
// answers only on release or cancellation. Those queries must be parked before load starts and
// released before their threads are joined. The peer server runs as a child process and goes
// through the same load function.
constexpr int kConns = 64;
constexpr Duration kRun = 3 * kSecond;

// Returns a blocking connected socket that the caller closes; any bind or connect failure aborts
// the whole benchmark. With from set, the socket is bound to that source address and, the port
// being left zero, the kernel picks the port.
int dial(uint16_t port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Small requests leave at once instead of waiting for earlier data to be acknowledged, which
    // would distort the latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, from, &b.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) std::abort();
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

// Sends one request and reads its whole answer; false when the
// connection failed.
bool roundTrip(int fd, const std::string& req, std::string& buf) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would kill the process. A partial send counts as failure too.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    buf.clear();
    size_t need = std::string::npos;
    char b[65536];
    for (;;) {
        // The total size is worked out once, when the blank line ending the headers has arrived.
        // For a 17-byte status line followed by Content-Length: 5, end is 34, so need is 34 + 4 +
        // 5 = 43 bytes.
        if (need == std::string::npos) {
            size_t end = buf.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Leaving out the first letter matches it in either case; 15 is the length of the
                // searched text. Without the header the body counts as empty.
                size_t cl = buf.find("ontent-Length: ");
                size_t len = cl == std::string::npos ? 0 : std::strtoull(buf.c_str() + cl + 15, nullptr, 10);
                need = end + 4 + len;
            }
        }
        if (need != std::string::npos && buf.size() >= need) return true;
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        buf.append(b, size_t(n));
    }
}

// kConns connections asking for path for kRun; requests per second and
// latency quantiles as counters.
void load(benchmark::State& state, uint16_t port, const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // One vector per connection, so the threads record without a lock; they are merged only after
    // the run.
    std::vector<std::vector<int64_t>> lat(kConns);
    // A single failed round trip on any connection turns the whole run into an error instead of
    // figures.
    std::atomic<bool> failed{false};
    int64_t start = MonoNow();
    int64_t until = start + kRun.count();
    {
        std::vector<Thread> ths;
        for (int i = 0; i < kConns; i++)
            ths.emplace_back("load", [&, i] {
                int fd = dial(port);
                std::string buf;
                // The deadline is checked between requests only, so one in flight at that moment
                // is finished and counted.
                while (MonoNow() < until) {
                    int64_t t0 = MonoNow();
                    if (!roundTrip(fd, req, buf)) {
                        failed = true;
                        break;
                    }
                    lat[i].push_back(MonoNow() - t0);
                }
                ::close(fd);
            });
    }
    // Taken after the thread block has closed, so the rate covers connection setup and the last
    // requests past the deadline, not just kRun.
    double secs = double(MonoNow() - start) / 1e9;
    bench::ReportLatency(state, lat, secs, failed);
}

// A store whose queries last until released.
class slowQuerier : public api::Querier {
public:
    Result<std::string> Query(const Context& ctx, std::string_view, std::string_view, Time) override {
        return wait(ctx);
    }
    Result<std::string> QueryRange(const Context& ctx, std::string_view, std::string_view, Time, Time,
                                   Duration) override {
        return wait(ctx);
    }
    Latch release;
    // Queries now waiting in wait(); startSlowQueries polls it to know when all are parked.
    std::atomic<int> inside{0};

private:
    Result<std::string> wait(const Context& ctx) {
        inside++;
        // Wakes on release or on the request's cancellation; both paths give the same empty
        // successful result.
        Select({release, ctx.Done()});
        inside--;
        return std::string(R"({"status":"success","data":{"resultType":"vector","result":[]}})");
    }
};

struct service {
    explicit service() : q(std::make_shared<slowQuerier>()) {
        // Gives /metrics fifty series to render, labelled type 0 to 49 with the label's number as
        // value.
        for (int i = 0; i < 50; i++) reg.Counter("orvo_pdus_total", {"path", "poll", "type", std::to_string(i)}).Add(i);
        api::Deps d;
        d.Querier = q;
        d.Registry = &reg;
        d.Logger = Logger();
        h = api::New(d);
        httpserver::Options o;
        o.Route = [h = h](std::string_view m, std::string_view p) { return h->Route(m, p); };
        // The parameter q is the request and hides the member q, the querier, inside this lambda.
        srv = std::make_unique<httpserver::Server>([h = h](httpserver::Request& q,
                                                           httpserver::Response& w) { h->Serve(q, w); },
                                                   o);
        // Port 0 lets the kernel choose a free port, read back later through Port().
        if (srv->Listen("127.0.0.1:0")) std::abort();
        srv->Start();
    }
    ~service() {
        // Must come before the joins: each slow thread is blocked reading an answer that the
        // querier holds back until release.
        q->release.Set();
        for (auto& t : slow) t.Join();
        (void)srv->Shutdown(Context::Background());  // teardown
    }
    // Sixteen admitted queries, four from each of four client addresses.
    void startSlowQueries() {
        for (int host = 2; host <= 5; host++)
            for (int i = 0; i < 4; i++)
                slow.emplace_back("slow", [this, host] {
                    std::string from = "127.0.0." + std::to_string(host);
                    int fd = dial(srv->Port(), from.c_str());
                    std::string buf;
                    roundTrip(fd, "GET /api/v1/query?q=up HTTP/1.1\r\nHost: localhost\r\n\r\n", buf);
                    ::close(fd);
                });
        while (q->inside.load() < 16) (void)Context::Background().SleepFor(kMillisecond);
    }
    // Declared first and so destroyed last, since the handler is given a plain pointer to it.
    selfmon::Registry reg;
    std::shared_ptr<slowQuerier> q;
    std::shared_ptr<api::Handler> h;
    std::unique_ptr<httpserver::Server> srv;
    std::vector<Thread> slow;
};

void BM_Orvo(benchmark::State& state, const std::string& path, bool slowQueries) {
    service s;
    if (slowQueries) s.startSlowQueries();
    for (auto _ : state) load(state, s.srv->Port(), path);
    // Read while the queries are still held, so it shows whether all sixteen lasted through the
    // load.
    if (slowQueries) state.counters["slow_in_flight"] = s.q->inside.load();
}
// One iteration is already a full run of kRun. Wall time is used because the work happens on
// threads other than the benchmark's own.
BENCHMARK_CAPTURE(BM_Orvo, meta, std::string("/api/v1/meta"), false)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Orvo, meta_with_slow_queries, std::string("/api/v1/meta"), true)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Orvo, metrics_with_slow_queries, std::string("/metrics"), true)->Iterations(1)->UseRealTime();

// The peer: the store executable's HTTP server under the same load.
void BM_PeerStoreHealth(benchmark::State& state) {
    const char* bin = "/usr/bin/victoria-metrics";
    if (!std::filesystem::exists(bin)) {
        state.SkipWithError("victoria-metrics is not installed");
        return;
    }
    auto dir = std::filesystem::temp_directory_path() / ("orvo-http-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto free = orvo::testing::FreeTCPPort();
    if (!free) {
        state.SkipWithError(free.error().message().c_str());
        return;
    }
    const int port = *free;
    SubprocessOptions o;
    o.Path = bin;
    o.Args = {"-httpListenAddr=127.0.0.1:" + std::to_string(port), "-storageDataPath=" + dir.string(),
              "-loggerLevel=ERROR"};
    o.Name = "victoria-metrics";
    auto child = Subprocess::Start(o);
    if (!child) {
        state.SkipWithError("cannot start victoria-metrics");
        return;
    }
    httpclient::Client hc;
    bool up = false;
    // Up to 200 attempts with 50 ms pauses, about 10 seconds of waiting, for the child to start
    // answering.
    for (int i = 0; i < 200 && !up; i++) {
        auto r = hc.Get(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/health");
        up = r && r->Status == 200;
        if (!up) (void)Context::Background().SleepFor(50 * kMillisecond);
    }
    if (up)
        for (auto _ : state) load(state, port, "/health");
    else
        state.SkipWithError("victoria-metrics did not answer /health");
    // The child's handle is dropped before the data directory it was using is deleted.
    child->reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PeerStoreHealth)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace orvo

BENCHMARK_MAIN();
