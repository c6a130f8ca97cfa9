// Outage section of the store faults benchmark: the hot store reached as a
// cluster is, behind vmauth with credentials, goes away for
// ORVO_BENCH_OUTAGE seconds (default 40) and comes back, while samples keep
// coming: 10,000 series every second, 10 s before the outage and 20 s after
// it. Two outages: the store stopped and started again (Arg 0), and the
// store's process frozen with SIGSTOP and let go (Arg 1), where requests
// hang instead of being refused.
//
// orvo writes through its hot queue (the default bounds of 2,000,000
// samples and 60 s) and the supervisor's watch of the external store. The
// peer, in the same run and the same outage, is vmagent (Debian's) taking
// the same samples and remote-writing them through the same vmauth, with a
// buffer on disk. Figures per side: samples written, stored, lost, and
// seconds from the last write until all were stored. Goal: nothing lost
// by orvo.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/port_test.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "metrics/sample.h"
#include "store_faults/rig.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"
#include "vmsup/vmauthrig_test.h"

namespace orvo::bench::storefaults {
namespace {

using vmsup::testing::VmauthRig;

constexpr int kSeries = 10000;
constexpr Duration kBefore = 10 * kSecond, kAfter = 20 * kSecond;
constexpr const char* kVmagent = "/usr/bin/vmagent";

Duration outage() {
    const char* s = std::getenv("ORVO_BENCH_OUTAGE");
    return (s && std::atoi(s) > 0 ? std::atoi(s) : 40) * kSecond;
}

void sleepFor(Duration d) {
    Latch never;
    never.WaitUntil(MonoAfter(d));
}

// vmagent taking imports on a port of its own and remote-writing them to
// the hot store through vmauth, with the hot store's credentials.
struct peer {
    std::unique_ptr<Subprocess> proc;
    int port = 0;

    Error start(const VmauthRig& rig) {
        auto p = orvo::testing::FreeTCPPort();
        if (!p) return p.error();
        port = *p;
        const std::string pw = rig.Dir() + "/vmagent.pw";
        std::ofstream(pw) << rig.HotCredentials().Password;
        SubprocessOptions o;
        o.Path = kVmagent;
        o.Args = {fmt::format("-httpListenAddr=127.0.0.1:{}", port),
                  "-remoteWrite.url=" + rig.HotURL() + "/api/v1/write",
                  "-remoteWrite.basicAuth.username=" + rig.HotCredentials().User,
                  "-remoteWrite.basicAuth.passwordFile=" + pw,
                  "-remoteWrite.tmpDataPath=" + rig.Dir() + "/vmagent",
                  "-loggerLevel=ERROR"};
        o.Stdout = Redirect::File(rig.Dir() + "/vmagent.log");
        o.Stderr = Redirect::ToStdout();
        auto s = Subprocess::Start(o);
        if (!s) return s.error();
        proc = std::move(*s);
        httpclient::Client hc({.Timeout = 2 * kSecond});
        for (int i = 0; i < 300; i++) {
            if (auto r = hc.Get(Context::Background(), fmt::format("http://127.0.0.1:{}/health", port));
                r && r->Status == 200)
                return {};
            sleepFor(100 * kMillisecond);
        }
        return orvo::New("vmagent did not answer");
    }
};

// The samples of name the store holds.
int64_t stored(vmsup::Querier& q, const std::string& name) {
    auto r = q.Query(Context::Background(), "hot", "sum(count_over_time(" + name + "[15m]))", Time());
    if (!r) return -1;
    auto j = nlohmann::json::parse(*r, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].empty()) return 0;
    return std::stoll(j["data"]["result"][0]["value"][1].get<std::string>());
}

void BM_OutageBehindVmauth(benchmark::State& state) {
    if (!VmauthRig::Have() || ::access(kVmagent, X_OK) != 0) {
        state.SkipWithError("no vmauth, vmagent and VictoriaMetrics (Debian's victoria-metrics)");
        return;
    }
    const bool hang = state.range(0) == 1;
    for (auto _ : state) {
        VmauthRig rig;
        if (Error e = rig.Start()) {
            state.SkipWithError(e.message().c_str());
            return;
        }
        peer agent;
        if (Error e = agent.start(rig)) {
            state.SkipWithError(e.message().c_str());
            return;
        }
        auto log = std::make_shared<CaptureHandler>(Level::Info);
        vmsup::Options o{.HotURL = rig.HotURL(),
                         .LongURL = rig.LongURL(),
                         .HotCredentials = rig.HotCredentials(),
                         .LongCredentials = rig.LongCredentials(),
                         .Logger = Logger(log)};
        auto sup = vmsup::New(o);
        if (!sup || (*sup)->Start(Context::Background())) {
            state.SkipWithError("the stores behind vmauth did not start");
            return;
        }
        auto q = vmsup::NewQueue("hot", *sup);
        auto querier = vmsup::NewQuerier(*sup);
        auto [ctx, cancel] = WithCancel(Context::Background());
        Thread flusher("queue-hot", [&, ctx = ctx] { q->Run(ctx); });

        // One batch a second to each side, stamped when it is made.
        httpclient::Client hc({.Timeout = 30 * kSecond});
        const std::string agentImport = fmt::format("http://127.0.0.1:{}/api/v1/import/prometheus", agent.port);
        std::atomic<bool> writing{true};
        int64_t batches = 0;
        Thread writer("writer", [&] {
            std::vector<metrics::Sample> ours, theirs;
            std::string text;
            for (int64_t k = 0; writing; k++) {
                const Time now = WallNow();
                ours.clear();
                theirs.clear();
                text.clear();
                for (int s = 0; s < kSeries; s++) {
                    ours.push_back(metrics::New("orvo_outage_orvo", double(k), now, {"s", std::to_string(s)}));
                    metrics::AppendPromText(text, metrics::New("orvo_outage_vmagent", double(k), now,
                                                               {"s", std::to_string(s)}));
                }
                (void)q->Write(Context::Background(), ours);  // never fails
                httpclient::Request r;
                r.Method = "POST";
                r.URL = agentImport;
                r.Body = text;
                if (auto resp = hc.Do(Context::Background(), r); !resp || resp->Status >= 300)
                    std::fprintf(stderr, "vmagent refused an import\n");
                batches = k + 1;
                sleepFor(kSecond - (WallNow().Sub(now)));
            }
        });

        sleepFor(kBefore);
        const int64_t downAt = MonoNow();
        if (hang)
            rig.PauseHot(true);
        else
            rig.StopHot(SIGTERM);
        sleepFor(outage() - Duration(MonoNow() - downAt));
        if (hang) {
            rig.PauseHot(false);
        } else if (Error e = rig.StartHot()) {
            state.SkipWithError(e.message().c_str());
            writing = false;
            writer.Join();
            cancel();
            flusher.Join();
            return;
        }
        const int64_t backAt = MonoNow();
        const double outS = double(backAt - downAt) / 1e9;
        sleepFor(kAfter);
        writing = false;
        writer.Join();
        const int64_t lastWrite = MonoNow();
        const int64_t want = batches * kSeries;

        // Until both sides have stored everything, or two minutes passed.
        double oursAt = -1, theirsAt = -1;
        int64_t ours = 0, theirs = 0;
        const int64_t until = MonoAfter(120 * kSecond);
        while (MonoNow() < until && (oursAt < 0 || theirsAt < 0)) {
            ours = stored(*querier, "orvo_outage_orvo");
            theirs = stored(*querier, "orvo_outage_vmagent");
            const double since = double(MonoNow() - lastWrite) / 1e9;
            if (oursAt < 0 && ours >= want) oursAt = since;
            if (theirsAt < 0 && theirs >= want) theirsAt = since;
            sleepFor(500 * kMillisecond);
        }
        cancel();
        flusher.Join();

        bool down = false, up = false;
        int64_t droppedLogged = 0;
        for (const auto& r : log->Records()) {
            down = down || r.msg == "store down";
            if (r.msg == "store up") {
                up = true;
                droppedLogged += std::atoll(r.Attr("dropped").c_str());
            }
        }
        std::fprintf(stderr,
                     "%s outage of %.1f s: orvo stored %lld of %lld (dropped %lld, store down/up logged %d/%d, all "
                     "stored %.1f s after the last write); vmagent stored %lld of %lld (%.1f s)\n",
                     hang ? "hang" : "stop", outS, (long long)ours, (long long)want, (long long)q->Dropped(), down, up,
                     oursAt, (long long)theirs, (long long)want, theirsAt);
        state.counters["outage_s"] = outS;
        state.counters["written"] = double(want);
        state.counters["orvo_lost"] = double(std::max<int64_t>(0, want - ours));
        state.counters["orvo_dropped"] = double(q->Dropped());
        state.counters["orvo_dropped_logged"] = double(droppedLogged);
        state.counters["orvo_stored_s_after_last"] = oursAt;
        state.counters["vmagent_lost"] = double(std::max<int64_t>(0, want - theirs));
        state.counters["vmagent_stored_s_after_last"] = theirsAt;
        state.counters["goal_orvo_lost"] = 0;
        (void)(*sup)->Stop(Context::Background());
    }
}

}  // namespace

BENCHMARK(BM_OutageBehindVmauth)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace orvo::bench::storefaults
