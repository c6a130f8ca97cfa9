// Discovery speed:
//   - one device with 2,000 interfaces (a simulated agent on loopback),
//     first run and rerun with nothing changed, on SQLite and PostgreSQL
//     (PostgreSQL skipped when ORVO_TEST_PG_DSN is unset). Counters: the
//     discovering thread's CPU time ("cpu_ms"; the agent's own threads are
//     not counted), and the shares of SNMP ("snmp_ms", the walks), matching
//     ("match_ms", the same Match timed on its own) and the store
//     ("store_ms", the apply less matching). A rerun also checks that it
//     opened no review, made no identity and wrote no audit entry.
//   - the scheduler over N devices (default 10,000, served by 500 agents
//     of the generic fixture) with eight workers on SQLite: the time until
//     every device was discovered once ("devices_per_s", and
//     "round_share_of_12h" for the share of one 12-hour period that a full
//     round takes).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "discovery/discovery.h"
#include "discovery/matcher.h"
#include "discovery/scheduler.h"
#include "fixturegen/fixturegen.h"
#include "profile/set.h"
#include "secrets/secrets.h"
#include "simagent/agent.h"
#include "simagent/pool.h"
#include "sqldb/testdb.h"
#include "store/store.h"
#include "ulid/ulid.h"

using namespace orvo;
using orvo::sqldb::Dialect;

namespace {

// Measures discovery in two ways. discover2000 builds an Env, points its devices at one simulated
// agent and times Discover, with each session wrapped in a TimedSession that adds its walk time to
// a local sum; it then runs Match by itself and gets the store's share by subtraction.
// BM_SchedulerRound spreads devices over a pool of agents and lets a Scheduler work until a latch
// set by its callbacks stops the clock. Setup goes through check and must, which end the process
// on a failure, so the code after them uses their results directly.
Context bg() { return Context::Background(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "discovery_bench: %s\n", what.c_str());
    std::exit(1);
}
void check(const Error& e, const char* what) {
    if (e) die(std::string(what) + ": " + e.message());
}
template <class T>
T must(orvo::Result<T> r, const char* what) {
    if (!r.ok()) die(std::string(what) + ": " + r.error().message());
    return std::move(*r);
}

double threadCPU() {
    // The clock counts the calling thread alone, so both readings of a difference must come from
    // one thread. 2 s and 500,000,000 ns give 2.5.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::shared_ptr<const profile::Set> profiles() {
    static auto p = must(profile::Load(""), "profiles");
    return p;
}

// A migrated inventory with one credential for the simulated agents.
struct Env {
    // Declared before st and so destroyed after it: Env lets go of the store while the database is
    // still there.
    std::unique_ptr<sqldb::testdb::Fresh> fresh;
    std::shared_ptr<store::Store> st;
    int64_t cred = 0;

    explicit Env(Dialect d) {
        fresh = must(sqldb::testdb::New(d), "database");
        auto kr = std::make_shared<const secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{1, {}}});
        st = must(store::Open(bg(), fresh->driver(), fresh->dsn(), kr, nullptr), "open");
        check(st->Migrate(bg()), "migrate");
        store::SNMPCredential c;
        c.Name = "sim";
        c.Version = "v2c";
        c.Community = "kestor";
        check(st->CreateCredential(bg(), c), "credential");
        cred = c.ID;
    }
    store::Device device(const std::string& name, uint16_t port) {
        store::Device d;
        d.Name = name;
        d.Kind = "network";
        d.MgmtIP = "::1";
        d.Enabled = true;
        d.SNMPCredentialID = cred;
        d.SNMPPort = port;
        check(st->CreateDevice(bg(), d), "device");
        return d;
    }
};

// The walks' time of the sessions it opens.
struct TimedSession : discovery::Session {
    std::unique_ptr<discovery::Session> s;
    double* spent;
    Error Walk(const Context& ctx, std::string_view root, int rep, const snmp::Visit& v) override {
        double t = now();
        // What the visitor v does during the walk is part of the time, and a walk that fails is
        // counted like one that succeeds.
        Error e = s->Walk(ctx, root, rep, v);
        *spent += now() - t;
        return e;
    }
    Error Close() override { return s->Close(); }
};

void discover2000(benchmark::State& state, Dialect d, bool rerun) {
    if (!sqldb::testdb::Unavailable(d).empty()) {
        state.SkipWithError(sqldb::testdb::Unavailable(d).c_str());
        return;
    }
    Env env(d);
    auto agent = must(simagent::Start(bg(), {.Recording = fixturegen::Generic({.Ports = 2000, .HC = true})}), "agent");
    // Seconds of walking, summed over the sessions opened through deps.Dial. The variable does not
    // hide the namespace in snmp::Dial below, because a name before :: is looked up among
    // namespaces and types only.
    double snmp = 0;
    discovery::Deps deps;
    deps.Store = env.st;
    deps.Profiles = profiles();
    deps.Dial = [&snmp](const Context& ctx, const snmp::Target& t,
                        std::string_view path) -> orvo::Result<std::unique_ptr<discovery::Session>> {
        auto s = snmp::Dial(ctx, path, t);
        if (!s) return s.error();
        auto ts = std::make_unique<TimedSession>();
        ts->s = discovery::SNMPSession(std::move(*s));
        ts->spent = &snmp;
        return std::unique_ptr<discovery::Session>(std::move(ts));
    };
    const uint16_t port = agent->Addr().Port;
    store::Device fixed = env.device("big", port);
    // A rerun needs stored interfaces to match against, so the device is discovered once before
    // the loop. The loop's reset of snmp drops the walk time of this run.
    if (rerun) must(discovery::Discover(bg(), fixed, deps), "first discovery");
    int n = 0;
    double cpu = 0, wall = 0, match = 0, ifaces = 0;
    bool clean = true;
    for (auto _ : state) {
        state.PauseTiming();
        // A first run needs a device with nothing stored, so each iteration creates another (big1,
        // big2, big3) behind the same agent. The timer is paused, and the audit total is read only
        // afterwards, so creating the device is in neither figure.
        store::Device dev = rerun ? fixed : env.device("big" + std::to_string(++n), port);
        int64_t audits = must(env.st->ListAudit(bg(), store::Page{0, 1}), "audit").Total;
        snmp = 0;
        state.ResumeTiming();
        double c0 = threadCPU(), w0 = now();
        auto rep = must(discovery::Discover(bg(), dev, deps), "discover");
        wall += now() - w0;
        cpu += threadCPU() - c0;
        state.PauseTiming();
        // Matching on its own, on what the apply saw.
        auto stored = must(env.st->ListInterfaces(bg(), dev.ID, true), "interfaces");
        std::vector<discovery::Iface> found;
        for (const auto& i : stored)
            found.push_back(discovery::Iface{i.IfIndex, i.IfName, i.IfDescr, i.IfAlias, i.IfPhysAddr});
        const Time t = WallNow();
        double m0 = now();
        // A new device has nothing stored, so a first run matches against an empty list; a rerun
        // matches the stored rows against a list built from those same rows.
        auto res = discovery::Match(rerun ? stored : std::vector<store::Interface>{}, found, {},
                                    [t] { return ulid::New(t); });
        match += now() - m0;
        benchmark::DoNotOptimize(res);
        ifaces += double(stored.size());
        if (rerun) {
            int64_t after = must(env.st->ListAudit(bg(), store::Page{0, 1}), "audit").Total;
            // One bad run leaves clean false for good, so rerun_clean is 1 only if every iteration
            // passed. With 2,000 stored interfaces, Matched must be 2,000, the four change counts
            // must add up to 0 and the audit total must not have moved.
            clean = clean && rep.New + rep.Split + rep.Unretired + rep.Retired == 0 && rep.Reviews.empty() &&
                    after == audits && rep.Matched == int64_t(stored.size());
        }
        state.counters["snmp_ms"] += snmp * 1000;
        state.ResumeTiming();
    }
    double it = double(state.iterations());
    // Up to here the counter is a sum over the iterations: 900, 930 and 960 ms over three runs
    // become 930. The division has to come before store_ms reads it.
    state.counters["snmp_ms"] = state.counters["snmp_ms"] / it;
    state.counters["cpu_ms"] = cpu / it * 1000;
    state.counters["wall_ms"] = wall / it * 1000;
    state.counters["match_ms"] = match / it * 1000;
    // The remainder of the wall time, so work in Discover outside the walks and the matching, such
    // as opening a session, falls in here too. Means of 1.2 s wall, 800 ms walking and 0.05 s
    // matching give 350 ms.
    state.counters["store_ms"] = (wall / it - state.counters["snmp_ms"] / 1000 - match / it) * 1000;
    state.counters["interfaces"] = ifaces / it;
    if (rerun) state.counters["rerun_clean"] = clean ? 1 : 0;
    (void)agent->Close();  // teardown
}

void BM_Discover2000_SQLite_First(benchmark::State& s) { discover2000(s, Dialect::SQLite, false); }
void BM_Discover2000_SQLite_Rerun(benchmark::State& s) { discover2000(s, Dialect::SQLite, true); }
void BM_Discover2000_Postgres_First(benchmark::State& s) { discover2000(s, Dialect::Postgres, false); }
void BM_Discover2000_Postgres_Rerun(benchmark::State& s) { discover2000(s, Dialect::Postgres, true); }
BENCHMARK(BM_Discover2000_SQLite_First)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Discover2000_SQLite_Rerun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Discover2000_Postgres_First)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Discover2000_Postgres_Rerun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SchedulerRound(benchmark::State& state) {
    const int devices = int(state.range(0));
    constexpr int kAgents = 500;
    Env env(Dialect::SQLite);
    auto rec = fixturegen::Generic({.HC = true});
    simagent::Pool pool;
    std::vector<simagent::Config> cfgs(kAgents, simagent::Config{.Recording = rec});
    check(pool.Start(bg(), cfgs), "agents");
    auto agents = pool.Agents();
    std::vector<int64_t> ids;
    // Devices go round the agents in turn: device 503 uses the port of agent 3, and 10,000 devices
    // put 20 on each agent.
    for (int i = 0; i < devices; i++)
        ids.push_back(env.device("d" + std::to_string(i), agents[size_t(i % kAgents)]->Addr().Port).ID);
    discovery::Deps deps;
    deps.Store = env.st;
    deps.Profiles = profiles();
    for (auto _ : state) {
        // The callbacks below hold references to these and run on the scheduler's threads, so
        // th->Wait() must return before they go out of scope at the end of the iteration.
        std::atomic<int> done{0}, failed{0};
        Latch all;
        discovery::SchedulerConfig cfg;
        cfg.Devices = [&](const Context&) -> orvo::Result<std::vector<int64_t>> { return ids; };
        cfg.Run = [&](const Context& ctx, int64_t id) {
            Error e = deps.DiscoverID(ctx, id);
            if (e) {
                std::fprintf(stderr, "device %lld: %s\n", (long long)id, e.message().c_str());
                // Failures count towards the end of the round as well: 9,990 done and 10 failed
                // release all.Wait() just as 10,000 done would.
                if (++failed + done >= devices) all.Set();
            }
            return e;
        };
        cfg.OnDone = [&](int64_t) {
            if (++done + failed >= devices) all.Set();
        };
        cfg.Rand = [](int64_t) { return int64_t(0); };  // every device due at the first scan
        cfg.Logger = orvo::Logger();
        discovery::Scheduler s(cfg);
        auto [ctx, cancel] = WithCancel(bg());
        double w0 = now();
        auto th = s.Start(ctx);
        all.Wait();
        double took = now() - w0;
        cancel();
        th->Wait();
        state.SetIterationTime(took);
        state.counters["devices_per_s"] = double(devices) / took;
        state.counters["round_share_of_12h"] = took / (12 * 3600);
        state.counters["failed"] = failed.load();
    }
    check(pool.Close(), "close agents");
}
// One iteration is a whole round over range(0) devices. Manual time reports the value given to
// SetIterationTime, which is taken before cancel, so stopping the scheduler is not part of it.
BENCHMARK(BM_SchedulerRound)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
