// The poller under load: simulated agents (the generic fixture, animated,
// in a process of their own so that their CPU is measured apart) polled by
// one poller on a fixed interval for a few intervals, writing into the real
// hot queue and store (or into a counting sink when no store executable is
// at hand).
//
// Reported: cycles within their deadline, orvo's resident memory and
// threads, orvo's CPU per varbind fetched and converted, samples per second
// into the store and those its queue dropped, and how evenly cycle starts
// spread over the interval.
//
//   ORVO_LOAD_DEVICES    devices (default 10000)
//   ORVO_LOAD_PORTS      interfaces per device (default 48)
//   ORVO_LOAD_INTERVAL   poll interval in seconds (default 60)
//   ORVO_LOAD_INTERVALS  intervals measured after the first (default 3)
//   ORVO_LOAD_STORE      "0": count samples instead of importing them
//   ORVO_LOAD_SINGLE     ports: one device of that many ports instead, polled
//                        by orvo (every ORVO_LOAD_INTERVAL seconds, here 5 by
//                        default), by Prometheus's snmp_exporter and by
//                        net-snmp's snmpbulkwalk in turn, each for
//                        ORVO_LOAD_SECONDS (at least and by default 60),
//                        their varbinds per CPU-second side by side, every
//                        CPU time counted by the scheduler in nanoseconds.
//                        snmp_exporter is Debian's prometheus-snmp-exporter
//                        (apt-get install it first; without it that row is
//                        left out).
#include <signal.h>
#include <sys/resource.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/port_test.h"
#include "base/thread.h"
#include "poller/poller.h"
#include "profile/set.h"
#include "selfmon/registry.h"
#include "store/store.h"
#include "vmsup/binary.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor.h"
#include "agentproc.h"
#include "fleet.h"
#include "harness.h"
#include "procstat.h"

using namespace orvo;

namespace {

// This process's user and system CPU and context switches, from getrusage.
struct usage {
    double user = 0, sys = 0;
    long switches = 0;
    static usage now() {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        usage u;
        u.user = double(r.ru_utime.tv_sec) + double(r.ru_utime.tv_usec) / 1e6;
        u.sys = double(r.ru_stime.tv_sec) + double(r.ru_stime.tv_usec) / 1e6;
        u.switches = r.ru_nvcsw + r.ru_nivcsw;
        return u;
    }
};

struct storeTarget : vmsup::Target {
    std::shared_ptr<vmsup::Supervisor> sup;
    bool Healthy(std::string_view n) const override { return sup->Healthy(n); }
    std::string URL(std::string_view n) const override { return sup->URL(n); }
    std::string Authorization(std::string_view n) const override { return sup->Authorization(n); }
};

struct counting : metrics::Writer {
    std::atomic<int64_t> n{0};
    Error Write(const Context&, std::span<const metrics::Sample> s) override {
        n += static_cast<int64_t>(s.size());
        return {};
    }
};

// Fast local answers, so that the ICMP loops exist and run as in service.
struct quickPinger : poller::Pinger {
    struct probe : poller::Probe {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        ~probe() override { *alive = false; }
    };
    std::unique_ptr<poller::Probe> Ping(evloop::Loop& loop, const Addr&, Duration, Answer done) override {
        auto p = std::make_unique<probe>();
        loop.Post([alive = p->alive, done = std::move(done)] {
            if (*alive) done(100 * kMicrosecond);
        });
        return p;
    }
};

// Where the samples go: the hot queue into the real store in a child of
// its own (as in service, the queue's encoding and posting counted as
// orvo's CPU, the store's not), or, without a store executable or with
// ORVO_LOAD_STORE=0, a counter alone.
struct sink {
    std::shared_ptr<counting> counter = std::make_shared<counting>();
    std::shared_ptr<metrics::Writer> writer;
    std::shared_ptr<vmsup::Supervisor> sup;
    std::shared_ptr<vmsup::Queue> queue;
    CancelFunc stopFlush;
    Thread flusher;

    // False when the store would not start.
    bool open(const std::string& dir, bool realStore) {
        if (!realStore || (vmsup::EmbeddedArchive().empty() && !std::getenv("ORVO_VM_BINARY"))) {
            std::fprintf(stderr, "no store: samples are counted only\n");
            writer = counter;
            return true;
        }
        vmsup::Options vo;
        vo.DataDir = dir;
        auto made = vmsup::New(vo);
        if (!made || (*made)->Start(Context::Background())) {
            std::fprintf(stderr, "the store did not start\n");
            return false;
        }
        sup = *made;
        auto t = std::make_shared<storeTarget>();
        t->sup = sup;
        queue = vmsup::NewQueue("hot", t);
        Context ctx = Context::Background();
        std::tie(ctx, stopFlush) = WithCancel(Context::Background());
        flusher = Thread("flush", [q = queue, ctx] { q->Run(ctx); });
        struct both : metrics::Writer {
            std::shared_ptr<vmsup::Queue> q;
            std::shared_ptr<counting> c;
            Error Write(const Context& ctx, std::span<const metrics::Sample> s) override {
                (void)c->Write(ctx, s);  // counting only
                return q->Write(ctx, s);
            }
        };
        auto b = std::make_shared<both>();
        b->q = queue;
        b->c = counter;
        writer = b;
        return true;
    }
    void close() {
        if (stopFlush) stopFlush();
        if (flusher.Joinable()) flusher.Join();
        if (sup) (void)sup->Stop(Context::Background());
        sup.reset();
    }
    ~sink() { close(); }
};

// The columns the generic profile polls per interface, and its scalar.
constexpr const char* kColumns[] = {"1.3.6.1.2.1.31.1.1.1.6", "1.3.6.1.2.1.31.1.1.1.10", "1.3.6.1.2.1.2.2.1.14",
                                    "1.3.6.1.2.1.2.2.1.20",   "1.3.6.1.2.1.2.2.1.13",    "1.3.6.1.2.1.2.2.1.19",
                                    "1.3.6.1.2.1.2.2.1.8",    "1.3.6.1.2.1.2.2.1.7"};
constexpr const char* kSysUpTime = "1.3.6.1.2.1.1.3.0";

struct peerRow {
    std::string name;
    long long varbinds = 0;
    double cpu = 0;
    double seconds = 0;  // the window measured
};

// Lines of a file.
long long linesOf(const std::string& path) {
    std::ifstream f(path);
    long long n = 0;
    std::string line;
    while (std::getline(f, line)) n++;
    return n;
}

// The CPU seconds of the children reaped so far: the scheduler's count of
// each, to the microsecond. A peer of a few milliseconds mostly reads as
// none in /proc, which counts in clock ticks.
double reapedCPU() {
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs a short-lived peer to its end and reaps it: its output lines.
long long runPeer(const std::string& path, std::vector<std::string> args, const std::string& out) {
    ::unlink(out.c_str());  // files are appended to
    SubprocessOptions so;
    so.Path = path;
    so.Args = std::move(args);
    so.Stdout = Redirect::File(out);
    so.Stderr = Redirect::Null();
    auto c = Subprocess::Start(so);
    if (!c) return 0;
    (void)(*c)->Reap();
    return linesOf(out);
}

// One device of many ports polled by orvo, snmp_exporter and snmpbulkwalk.
int single(int ports, Duration interval, int seconds, bool realStore) {
    auto agents = bench::StartAgents(1);
    if (!agents) {
        std::fprintf(stderr, "%s\n", agents.error().message().c_str());
        return 1;
    }
    const int port = agents->ports[0];
    auto dir = MakeTempDir("orvo-single-");
    if (!dir) return 1;
    std::vector<peerRow> rows;

    {  // orvo
        auto inv = bench::NewInventory(*dir + "/inventory.db", *dir + "/secret.key");
        if (!inv || bench::AddFleet(*inv->st, inv->cred, *agents, "big", ports, true)) return 1;
        sink out;
        if (!out.open(*dir + "/store", realStore)) return 1;
        // The window runs from the end of one cycle to the end of the first
        // cycle after `seconds`, so that it holds whole cycles only.
        struct window {
            std::mutex mu;
            bool armed = false, measuring = false;
            int64_t until = 0, t0 = 0, t1 = 0;
            double c0 = 0, c1 = 0;
            long long varbinds = 0, failed = 0;
        } w;
        Latch measured;
        poller::Options po;
        po.Store = inv->st;
        po.Writer = out.writer;
        po.Interval = interval;
        po.Pinger = std::make_shared<quickPinger>();
        po.OnCycle = [&](const poller::CycleResult& r) {
            std::lock_guard<std::mutex> l(w.mu);
            if (!w.armed) return;
            if (!w.measuring) {
                w.measuring = true;
                w.c0 = bench::CPUSeconds(0);
                w.t0 = MonoNow();
                w.until = w.t0 + (seconds * kSecond).count();
                return;
            }
            w.varbinds += r.Samples + r.Skipped;
            if (r.Err) w.failed++;
            if (MonoNow() < w.until) return;
            w.c1 = bench::CPUSeconds(0);
            w.t1 = MonoNow();
            w.armed = w.measuring = false;
            measured.Set();
        };
        poller::Poller p(po);
        auto [ctx, stop] = WithCancel(Context::Background());
        Thread run("poller", [&, ctx = ctx] { (void)p.Run(ctx); });
        p.Started().Wait();
        (void)Context::Background().SleepFor(interval * 2);
        {
            std::lock_guard<std::mutex> l(w.mu);
            w.armed = true;
        }
        measured.Wait();
        stop();
        run.Join();
        out.close();
        (void)inv->st->Close();
        if (w.failed) std::fprintf(stderr, "orvo: %lld cycles failed\n", w.failed);
        if (!out.queue) std::fprintf(stderr, "orvo wrote into a counting sink\n");
        rows.push_back({"orvo", w.varbinds, w.c1 - w.c0, double(w.t1 - w.t0) / 1e9});
    }

    auto web = orvo::testing::FreeTCPPort();
    if (!web) std::fprintf(stderr, "snmp_exporter: %s\n", web.error().message().c_str());
    if (web && ::access("/usr/bin/prometheus-snmp-exporter", X_OK) == 0) {
        std::ofstream y(*dir + "/snmp.yml");
        y << "orvo:\n  version: 2\n  max_repetitions: 25\n  auth:\n    community: kestor\n  get:\n  - " << kSysUpTime
          << "\n  walk:\n";
        for (const char* c : kColumns) y << "  - " << c << "\n";
        y << "  metrics:\n  - name: sysUpTime\n    oid: 1.3.6.1.2.1.1.3\n    type: gauge\n";
        int i = 0;
        for (const char* c : kColumns)
            y << "  - name: col" << i++ << "\n    oid: " << c
              << "\n    type: counter\n    indexes:\n    - labelname: ifIndex\n      type: gauge\n";
        y.close();
        SubprocessOptions so;
        so.Path = "/usr/bin/prometheus-snmp-exporter";
        so.Args = {"--config.file=" + *dir + "/snmp.yml", "--web.listen-address=127.0.0.1:" + std::to_string(*web)};
        so.Stdout = Redirect::Null();
        so.Stderr = Redirect::File(*dir + "/exporter.log");
        auto ex = Subprocess::Start(so);
        if (ex) {
            const std::string url = "http://127.0.0.1:" + std::to_string(*web) +
                                    "/snmp?module=orvo&target=127.0.0.1:" + std::to_string(port);
            // Listening once a scrape answers.
            for (int t = 0; t < 100 && runPeer("/usr/bin/curl", {"-sf", url}, *dir + "/scrape") == 0; t++)
                (void)Context::Background().SleepFor(100 * kMillisecond);
            const double c0 = bench::CPUSeconds((*ex)->Pid());
            const int64_t t0 = MonoNow(), until = t0 + (seconds * kSecond).count();
            long long vbs = 0;
            while (MonoNow() < until) {
                ::unlink((*dir + "/scrape").c_str());
                runPeer("/usr/bin/curl", {"-sf", url, "-o", *dir + "/scrape"}, *dir + "/none");
                std::ifstream f(*dir + "/scrape");
                std::string line;
                while (std::getline(f, line))
                    if (line.rfind("col", 0) == 0 || line.rfind("sysUpTime", 0) == 0) vbs++;
            }
            const double cpu = bench::CPUSeconds((*ex)->Pid()) - c0;
            const double took = double(MonoNow() - t0) / 1e9;
            (*ex)->Signal(SIGKILL);
            (void)(*ex)->Reap();
            rows.push_back({"snmp_exporter", vbs, cpu, took});
        }
    }

    {  // snmpbulkwalk, one column per run as an operator would
        const int64_t t0 = MonoNow(), until = t0 + (seconds * kSecond).count();
        long long vbs = 0;
        const double c0 = reapedCPU();
        const std::string agent = "127.0.0.1:" + std::to_string(port);
        while (MonoNow() < until) {
            for (const char* c : kColumns)
                vbs += runPeer("/usr/bin/snmpbulkwalk", {"-v2c", "-c", "kestor", "-Cr25", "-On", agent, c},
                               *dir + "/walk");
            vbs += runPeer("/usr/bin/snmpget", {"-v2c", "-c", "kestor", "-On", agent, kSysUpTime}, *dir + "/walk");
        }
        rows.push_back({"snmpbulkwalk", vbs, reapedCPU() - c0, double(MonoNow() - t0) / 1e9});
    }
    agents->Kill();
    (void)RemoveAll(*dir);

    std::printf("one device of %d ports (%d varbinds a round), orvo every %s\n", ports, ports * 8 + 1,
                FormatDuration(interval).c_str());
    for (const auto& r : rows)
        std::printf("%-14s %.1f s: varbinds %lld, CPU %.6f s, %.0f varbinds per CPU-second\n", r.name.c_str(),
                    r.seconds, r.varbinds, r.cpu, r.cpu > 0 ? double(r.varbinds) / r.cpu : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = bench::EnvInt("ORVO_LOAD_DEVICES", 10000);
    const int ports = bench::EnvInt("ORVO_LOAD_PORTS", 48);
    const int big = bench::EnvInt("ORVO_LOAD_SINGLE", 0);
    const Duration interval = bench::EnvInt("ORVO_LOAD_INTERVAL", big > 0 ? 5 : 60) * kSecond;
    const int intervals = bench::EnvInt("ORVO_LOAD_INTERVALS", 3);
    const bool realStore = bench::EnvInt("ORVO_LOAD_STORE", 1) != 0;
    if (argc > 1 && std::string(argv[1]) == "agents")
        return big > 0 ? bench::RunAgents(1, big) : bench::RunAgents(devices, ports);
    bench::RaiseFileLimit();
    Logger::SetDefault(Logger(TextHandler::Stderr(Level::Warn)));
    if (big > 0) return single(big, interval, std::max(60, bench::EnvInt("ORVO_LOAD_SECONDS", 60)), realStore);

    // The agents, apart.
    auto agents = bench::StartAgents(devices);
    if (!agents) {
        std::fprintf(stderr, "%s\n", agents.error().message().c_str());
        return 1;
    }

    // The inventory.
    auto dir = MakeTempDir("orvo-load-");
    if (!dir) return 1;
    auto inv = bench::NewInventory(*dir + "/inventory.db", *dir + "/secret.key");
    if (!inv) {
        std::fprintf(stderr, "%s\n", inv.error().message().c_str());
        return 1;
    }
    auto& s = *inv->st;
    const int64_t t0 = MonoNow();
    if (Error e = bench::AddFleet(s, inv->cred, *agents, "dev-", ports, true)) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    std::fprintf(stderr, "inventory of %d devices in %.1f s\n", devices, double(MonoNow() - t0) / 1e9);

    sink out;
    if (!out.open(*dir, realStore)) return 1;
    auto counter = out.counter;
    auto [runCtx, stopRun] = WithCancel(Context::Background());

    // The poller, measured from the end of its first interval on.
    std::mutex mu;
    int64_t measureFrom = 0;
    int64_t cycles = 0, missed = 0, failed = 0, varbinds = 0;
    std::vector<int64_t> starts(60, 0);
    poller::Options po;
    po.Store = inv->st;
    po.Writer = out.writer;
    po.Interval = interval;
    po.Pinger = std::make_shared<quickPinger>();
    po.OnCycle = [&](const poller::CycleResult& r) {
        const int64_t now = MonoNow();
        std::lock_guard<std::mutex> l(mu);
        if (measureFrom == 0 || now < measureFrom) return;
        cycles++;
        if (r.Missed) missed++;
        if (r.Err) failed++;
        varbinds += r.Samples + r.Skipped;
        if (r.Group == interval) {
            const int64_t w = WallNow().UnixNano() % interval.count();
            starts[static_cast<size_t>(w * 60 / interval.count())]++;
        }
    };
    poller::Poller p(po);
    Thread run("poller", [&, ctx = runCtx] { (void)p.Run(ctx); });
    p.Started().Wait();
    {
        const struct mallinfo2 mi = mallinfo2();
        std::fprintf(stderr, "loaded: heap in use %.0f MiB, resident %.0f MiB\n",
                     double(mi.uordblks + mi.hblkhd) / 1048576, double(bench::ReadProcStat(0).rssKiB) / 1024);
    }
    std::fprintf(stderr, "poller started; warming up for one interval\n");
    (void)Context::Background().SleepFor(interval);
    const double cpu0 = bench::ReadProcStat(0).cpuSeconds, agents0 = agents->CPUSeconds();
    const usage u0 = usage::now();
    const int64_t samples0 = counter->n;
    {
        std::lock_guard<std::mutex> l(mu);
        measureFrom = MonoNow();
    }
    long rssMax = 0, threadsMax = 0;
    size_t heapUsed = 0, heapHeld = 0;
    for (int i = 0; i < intervals * 6; i++) {
        (void)Context::Background().SleepFor(interval / 6);
        const bench::ProcStat ps = bench::ReadProcStat(0);
        rssMax = std::max(rssMax, ps.rssKiB);
        threadsMax = std::max(threadsMax, ps.threads);
    }
    const double secs = double(MonoNow() - measureFrom) / 1e9;
    const double cpu = bench::ReadProcStat(0).cpuSeconds - cpu0, agentsCPU = agents->CPUSeconds() - agents0;
    const usage u1 = usage::now();
    const double kernelShare = (u1.user + u1.sys - u0.user - u0.sys) > 0
                                   ? (u1.sys - u0.sys) / (u1.user + u1.sys - u0.user - u0.sys)
                                   : 0.0;
    const double switchesPerSec = double(u1.switches - u0.switches) / double(MonoNow() - measureFrom) * 1e9;
    const int64_t samples = counter->n - samples0;
    const double dropped = selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", "hot"}).Value();
    const double highWater = selfmon::DefaultRegistry().Gauge(selfmon::kWriteQueueHighWater, {"queue", "hot"}).Value();
    // Read once, after the CPU: it walks every arena under its lock.
    {
        const struct mallinfo2 mi = mallinfo2();
        heapUsed = mi.uordblks + mi.hblkhd;
        heapHeld = mi.arena + mi.hblkhd;
    }
    Duration longest{0};
    for (const auto& ds : p.Status()) longest = std::max(longest, ds.LastCycleDuration);
    stopRun();
    run.Join();
    out.close();
    agents->Kill();
    (void)inv->st->Close();
    (void)RemoveAll(*dir);

    std::lock_guard<std::mutex> l(mu);
    int64_t lo = starts[0], hi = starts[0];
    double mean = 0, var = 0;
    for (auto c : starts) {
        lo = std::min(lo, c);
        hi = std::max(hi, c);
        mean += double(c) / 60;
    }
    for (auto c : starts) var += (double(c) - mean) * (double(c) - mean) / 60;
    std::printf("devices %d, %d ports, interval %s, measured %.0f s\n", devices, ports,
                FormatDuration(interval).c_str(), secs);
    std::printf("cycles %lld, within deadline %.3f%%, failed %lld\n", (long long)cycles,
                cycles ? 100.0 * double(cycles - missed) / double(cycles) : 0.0, (long long)failed);
    std::printf("resident memory %.0f MiB (max), threads %ld (max); heap in use %.0f MiB of %.0f MiB held at the end\n",
                double(rssMax) / 1024, threadsMax, double(heapUsed) / 1048576, double(heapHeld) / 1048576);
    std::printf("varbinds %lld, %.0f per orvo CPU-second (%.2f us each); orvo CPU %.1f s, agents CPU %.1f s\n",
                (long long)varbinds, cpu > 0 ? double(varbinds) / cpu : 0.0,
                varbinds ? cpu * 1e6 / double(varbinds) : 0.0, cpu, agentsCPU);
    std::printf("kernel share of orvo CPU %.0f%%, context switches %.0f per second\n", 100 * kernelShare,
                switchesPerSec);
    std::printf("longest last primary cycle %s (deadline %s)\n", FormatDuration(longest).c_str(),
                FormatDuration(interval / 2).c_str());
    std::printf("samples %lld, %.0f per second into the %s\n", (long long)samples, double(samples) / secs,
                out.queue ? "hot queue" : "counting sink");
    if (out.queue)
        std::printf("hot queue: samples dropped %.0f, most held %.0f of %lld\n", dropped, highWater,
                    (long long)out.queue->Capacity());
    std::printf("primary cycle ends per second of the interval: min %lld, max %lld, mean %.1f, stddev %.1f\n",
                (long long)lo, (long long)hi, mean, std::sqrt(var));
    return 0;
}
