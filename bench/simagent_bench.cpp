// Simulated agents at scale: a pool of 10,000 agents (the generic fixture
// with 48 ports, animated, each on its own loopback address) started in a
// child process, then walked by our own session client; net-snmp's snmpd
// answers the same walk in the same run.
//
//   simagent_bench [--agents N] [--seconds S] [--threads T]
//
// Reports the pool's start time, resident memory and threads per agent,
// and varbinds answered per second and per CPU-second of the answering
// process, for our agents and for snmpd.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "procstat.h"
#include "base/fs.h"
#include "base/thread.h"
#include "fixturegen/fixturegen.h"
#include "simagent/pool.h"
#include "snmp/snmp.h"
#include "snmptest/process.h"
#include "snmptest/snmpd.h"

using namespace orvo;

namespace {

using bench::ProcStat;
ProcStat procStat(pid_t pid) { return bench::ReadProcStat(pid); }

std::string agentAddr(int k) { return "127.1." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1) + ":0"; }

// The child: starts the pool, writes its figures and addresses, and serves
// until it is killed.
int serveAgents(int n, const std::string& out) {
    // Lifts the soft descriptor limit to the hard one, which needs no privilege; thousands of
    // agents with an address each can outgrow the usual soft limit.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    auto rec = fixturegen::Generic({.Ports = 48, .HC = true, .Animate = true});
    // Read once the recording exists, so building it stays out of the per-agent memory; the config
    // list made next is counted.
    ProcStat before = procStat(getpid());
    std::vector<simagent::Config> cfgs;
    cfgs.reserve(n);
    for (int k = 0; k < n; k++) cfgs.push_back(simagent::Config{.Addr = agentAddr(k), .Recording = rec});
    simagent::Pool pool;
    auto t0 = std::chrono::steady_clock::now();
    Error err = pool.Start(Context::Background(), cfgs);
    double startS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err) {
        std::fprintf(stderr, "start: %s\n", err.message().c_str());
        return 1;
    }
    ProcStat after = procStat(getpid());
    {
        // Written under a temporary name and renamed, because the parent polls for the final name
        // and must not read half a file. The inner block closes the stream, and so flushes it,
        // before the rename.
        std::ofstream f(out + ".tmp");
        f << startS << " " << before.rssKiB << " " << after.rssKiB << " " << after.threads << "\n";
        for (const auto& a : pool.Agents()) f << a->Addr().String() << "\n";
    }
    std::rename((out + ".tmp").c_str(), out.c_str());
    // pause() returns after a handled signal, hence the loop. Staying here also keeps the local
    // pool alive.
    for (;;) pause();
}

// Totals over all threads of one drive. A failed dial adds to failures but not to walks, while a
// walk that breaks off adds to both and keeps the varbinds it received.
struct Load {
    uint64_t varbinds = 0;
    uint64_t walks = 0;
    uint64_t failures = 0;
};

// Walks ifTable on the targets round robin from `threads` threads for
// `seconds`, with our session client.
Load drive(const std::vector<AddrPort>& targets, int threads, double seconds) {
    std::atomic<uint64_t> vbs{0}, walks{0}, fails{0};
    // The deadline is checked only between walks, so a walk under way runs past it. Callers
    // therefore measure the elapsed time themselves.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<Thread> ts;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop changes it; the counters are captured by
        // reference, which holds because every thread is joined before they go out of scope.
        ts.emplace_back("drive", [&, t] {
            auto ctx = Context::Background();
            // Thread t starts at target t and steps by the thread count: with 8 threads, thread 3
            // takes 3, 11, 19 and so on, wrapping at the end of the list. The list must not be
            // empty, as the index is taken modulo its size.
            for (size_t i = size_t(t); std::chrono::steady_clock::now() < until; i += size_t(threads)) {
                snmp::Target tg;
                tg.Addr = targets[i % targets.size()];
                tg.Cred.Version = "2c";
                tg.Cred.Community = "kestor";
                tg.Timeout = std::chrono::seconds(5);
                tg.Retries = 1;
                // Each walk dials a new session, so the figures include that cost.
                auto s = snmp::Dial(ctx, snmp::kPathDiscovery, tg);
                if (!s) {
                    fails++;
                    continue;
                }
                // Counted locally and added once per walk, which spares the shared atomic an
                // update per varbind.
                uint64_t n = 0;
                Error err = (*s)->Walk(ctx, "1.3.6.1.2.1.2.2", 25, [&](const snmpcodec::Varbind&) {
                    n++;
                    return Error();
                });
                if (err) fails++;
                vbs += n;
                walks++;
            }
        });
    }
    for (auto& t : ts) t.Join();
    return {vbs, walks, fails};
}

// cpu is the CPU time of the answering process, not of this client. For 2,000,000 varbinds in 10 s
// on 4 CPU-seconds it prints 200000 per second, 500000 per CPU-second and 2.000 µs each. Zero CPU
// time or zero varbinds prints 0 instead of dividing.
void report(const char* who, const Load& l, double seconds, double cpu) {
    std::printf(
        "%-8s %10.0f varbinds/s  %12.0f varbinds per CPU-second  %7.3f µs CPU per varbind  (%llu walks, %llu "
        "failed)\n",
        who, double(l.varbinds) / seconds, cpu > 0 ? double(l.varbinds) / cpu : 0.0,
        l.varbinds ? cpu * 1e6 / double(l.varbinds) : 0.0, (unsigned long long)l.walks, (unsigned long long)l.failures);
}

}  // namespace

int main(int argc, char** argv) {
    int agents = 10000, threads = 8;
    double seconds = 10;
    // Options are read as name and value pairs; a last argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        // Child mode, used by the Start call below: the agent count comes next, then the path of
        // the ready file.
        if (a == "--serve-agents") return serveAgents(std::atoi(argv[i + 1]), argv[i + 2 < argc ? i + 2 : i + 1]);
        if (a == "--agents") agents = std::atoi(argv[i + 1]);
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        if (a == "--threads") threads = std::atoi(argv[i + 1]);
    }
    auto dir = MakeTempDir("orvo-simagent-bench-");
    if (!dir) return std::fprintf(stderr, "%s\n", dir.error().message().c_str()), 1;
    std::string ready = *dir + "/ready";
    // Runs this same binary again, so that the agents' CPU time and memory can be read apart from
    // the client's.
    auto child = snmptest::Process::Start(snmptest::Command{"/proc/self/exe",
                                                            {"--serve-agents", std::to_string(agents), ready},
                                                            snmptest::Environ({}, {}),
                                                            *dir + "/child.log"});
    if (!child) return std::fprintf(stderr, "%s\n", child.error().message().c_str()), 1;
    // Waits for the renamed file with no time limit; the child's exit is the only other way out,
    // and then its log is shown.
    while (access(ready.c_str(), R_OK) != 0) {
        if ((*child)->Exited()) {
            auto log = ReadFile(*dir + "/child.log");
            std::fprintf(stderr, "agents ended: %s\n", log ? log->c_str() : "");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ready);
    double startS;
    long rssBefore, rssAfter, threadsAfter;
    in >> startS >> rssBefore >> rssAfter >> threadsAfter;
    std::vector<AddrPort> targets;
    std::string line;
    // Lines that do not parse are skipped, including the empty rest of the figures line that >>
    // leaves behind.
    while (std::getline(in, line))
        if (auto a = AddrPort::Parse(line)) targets.push_back(*a);
    // Memory per agent is the growth during the start, while the total is the whole process: from
    // 20000 to 420000 KiB with 10000 agents gives 40.0 KiB each and 410 MiB in all.
    std::printf(
        "agents   %d started in %.2f s; resident %.1f KiB per agent (%.0f MiB in all), %.4f threads per agent "
        "(%ld threads)\n",
        agents, startS, double(rssAfter - rssBefore) / agents, double(rssAfter) / 1024, double(threadsAfter) / agents,
        threadsAfter);

    pid_t pid = (*child)->Pid();
    // CPU time is cumulative, so readings on both sides of the load leave the start-up cost out.
    ProcStat c0 = procStat(pid);
    auto t0 = std::chrono::steady_clock::now();
    Load ours = drive(targets, threads, seconds);
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ProcStat c1 = procStat(pid);
    report("orvo", ours, el, c1.cpuSeconds - c0.cpuSeconds);
    ProcStat loaded = procStat(pid);
    std::printf("         resident after the load %.0f MiB\n", double(loaded.rssKiB) / 1024);

    auto ctx = Context::Background();
    auto snmpd = snmptest::Snmpd::Start(ctx, snmptest::Config{.Community = "kestor"});
    // The comparison is optional: without snmpd the agents' figures are already printed and the
    // run still succeeds.
    if (!snmpd) {
        std::printf("snmpd    not run: %s\n", snmpd.error().message().c_str());
        return 0;
    }
    auto pidText = ReadFile((*snmpd)->Dir() + "/snmpd.pid");
    pid_t spid = pidText ? std::atoi(pidText->c_str()) : 0;
    auto sp = AddrPort::Parse((*snmpd)->Addr4());
    ProcStat s0 = procStat(spid);
    t0 = std::chrono::steady_clock::now();
    // All threads walk this single daemon, whereas the earlier load was spread over the pool.
    Load theirs = drive({*sp}, threads, seconds);
    el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ProcStat s1 = procStat(spid);
    report("snmpd", theirs, el, s1.cpuSeconds - s0.cpuSeconds);
    // Compares work per CPU-second, not per second of wall time: 500000 against 250000 prints 2.0.
    double oursPer = double(ours.varbinds) / (c1.cpuSeconds - c0.cpuSeconds);
    double theirsPer = double(theirs.varbinds) / (s1.cpuSeconds - s0.cpuSeconds);
    std::printf("ratio    %.1f× snmpd's varbinds per CPU-second\n", oursPer / theirsPer);
    (void)RemoveAll(*dir);
    return 0;
}
