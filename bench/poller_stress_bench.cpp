// The poller under stress for as long as asked: a whole `orvo serve` (build
// it with AddressSanitizer, as the test build is, to stress every way its
// cycles end) polls simulated devices of which some lose a share of their
// requests, some answer only after the time-out and some stall for a while
// and then answer what they were asked long before, while the serve itself
// is paused now and then for longer than its cycles' deadline, its devices
// are reloaded, and its in-flight limit makes cycles wait for their slots.
// A share of every kind counts in 32-bit counters, so that the wraps'
// continuation runs too.
//
// Reported at the end: whether serve still ran and stopped cleanly, the
// sanitizer reports it left (none is the goal), and what its poller did:
// primary cycles and those that failed (read back from the orvo_snmp_up
// samples in its store), time-outs, request-size halvings, deadline misses,
// and the request sizes and states the devices ended at.
//
//   ORVO_BIN              the orvo executable (default: the one built beside it)
//   ORVO_STRESS_DEVICES   devices (default 10000)
//   ORVO_STRESS_PORTS     interfaces per device (default 8)
//   ORVO_STRESS_SECONDS   how long (default 3600)
//   ORVO_STRESS_INTERVAL  poll interval in seconds (default 10)
//   ORVO_STRESS_INFLIGHT  serve's --max-inflight (default 64)
//   ORVO_STRESS_SEED      the faults' random seed (default 1)
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "httpclient/client.h"
#include "store/store.h"
#include "agentproc.h"
#include "fleet.h"
#include "harness.h"

using namespace orvo;

namespace {

// One group of agents in processes of their own, and how they misbehave.
struct kind {
    const char* name;
    double share;  // of the devices
    std::vector<std::string> env;
    int processes = 1;  // the stalling ones are stopped a process at a time
    bool stalls = false;
};

long long countLines(const std::string& path, const std::string& needle) {
    auto text = ReadFile(path);
    if (!text) return 0;
    long long n = 0;
    for (size_t at = 0; (at = text->find(needle, at)) != std::string::npos; at += needle.size()) n++;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = bench::EnvInt("ORVO_STRESS_DEVICES", 10000);
    const int ports = bench::EnvInt("ORVO_STRESS_PORTS", 8);
    const int seconds = bench::EnvInt("ORVO_STRESS_SECONDS", 3600);
    const int interval = bench::EnvInt("ORVO_STRESS_INTERVAL", 10);
    const int inflight = bench::EnvInt("ORVO_STRESS_INFLIGHT", 64);
    std::mt19937_64 rng(static_cast<uint64_t>(bench::EnvInt("ORVO_STRESS_SEED", 1)));
    if (argc > 1 && std::string(argv[1]) == "agents") return bench::RunAgents(devices, ports);
    bench::RaiseFileLimit();
    Logger::SetDefault(Logger(TextHandler::Stderr(Level::Warn)));
    const std::string bin = std::getenv("ORVO_BIN") ? std::getenv("ORVO_BIN") : ORVO_BIN_PATH;
    auto ctx = Context::Background();

    // Requests are lost (one in 7 of each agent's), answered 2.5 s late
    // (after the 2 s time-out of an attempt) or 7 s late (after all three),
    // answered tooBig beyond 10 varbinds, or held while their process is
    // stopped; a share of most kinds counts in 32 bits.
    const std::vector<kind> kinds = {
        {"steady", 0.20, {}},
        {"steady, 32-bit", 0.15, {"ORVO_AGENTS_HC=0"}},
        {"lossy", 0.10, {"ORVO_AGENTS_DROP_EVERY=7"}},
        {"lossy, 32-bit", 0.05, {"ORVO_AGENTS_DROP_EVERY=7", "ORVO_AGENTS_HC=0"}},
        {"late", 0.10, {"ORVO_AGENTS_LATENCY_MS=2500"}},
        {"late, 32-bit", 0.05, {"ORVO_AGENTS_LATENCY_MS=2500", "ORVO_AGENTS_HC=0"}},
        {"too late", 0.05, {"ORVO_AGENTS_LATENCY_MS=7000"}},
        {"small answers", 0.05, {"ORVO_AGENTS_TOOBIG_ABOVE=10", "ORVO_AGENTS_HC=0"}},
        {"stalling", 0.15, {}, 4, true},
        {"stalling, 32-bit", 0.10, {"ORVO_AGENTS_HC=0"}, 2, true},
    };
    auto dir = MakeTempDir("orvo-stress-");
    if (!dir) return 1;
    const std::string data = *dir + "/data";
    if (auto e = MkdirAll(data, 0755)) return 1;
    auto inv = bench::NewInventory(data + "/inventory.db", *dir + "/secret.key");
    if (!inv) {
        std::fprintf(stderr, "%s\n", inv.error().message().c_str());
        return 1;
    }

    std::vector<bench::Agents> groups;
    std::vector<std::pair<size_t, bool>> procs;  // per group of agents: its kind, whether it stalls
    std::vector<std::string> slugs;
    size_t host = 0;
    int placed = 0;
    for (size_t k = 0; k < kinds.size(); k++) {
        const int n = k + 1 == kinds.size() ? devices - placed : static_cast<int>(devices * kinds[k].share);
        placed += n;
        for (int p = 0; p < kinds[k].processes; p++) {
            const int share = n / kinds[k].processes + (p < n % kinds[k].processes ? 1 : 0);
            if (share == 0) continue;
            auto a = bench::StartAgents(share, host, kinds[k].env);
            if (!a) {
                std::fprintf(stderr, "%s: %s\n", kinds[k].name, a.error().message().c_str());
                for (auto& g : groups) g.Kill();
                return 1;
            }
            host += a->procs.size();
            const bool hc = kinds[k].env.end() ==
                            std::find(kinds[k].env.begin(), kinds[k].env.end(), std::string("ORVO_AGENTS_HC=0"));
            if (Error e = bench::AddFleet(*inv->st, inv->cred, *a, fmt::format("{}-{}-", k, p), ports, hc, &slugs)) {
                std::fprintf(stderr, "%s\n", e.message().c_str());
                for (auto& g : groups) g.Kill();
                a->Kill();
                return 1;
            }
            groups.push_back(std::move(*a));
            procs.emplace_back(k, kinds[k].stalls);
        }
    }
    (void)inv->st->Close();  // serve's own from here
    std::fprintf(stderr, "%d devices of %d interfaces in %zu agent processes\n", devices, ports, groups.size());
    auto killAgents = [&] {
        for (auto& g : groups) g.Kill();
    };

    // Sanitizer reports go to files of the run's folder.
    const std::string asan = *dir + "/asan", ubsan = *dir + "/ubsan";
    ::setenv("ASAN_OPTIONS", ("detect_leaks=1:log_path=" + asan).c_str(), 1);
    ::setenv("UBSAN_OPTIONS", ("print_stacktrace=1:halt_on_error=1:log_path=" + ubsan).c_str(), 1);
    auto serve = bench::Serve::Start(bin, "", interval, {"--max-inflight", std::to_string(inflight)}, *dir);
    ::unsetenv("ASAN_OPTIONS");
    ::unsetenv("UBSAN_OPTIONS");
    if (!serve) {
        std::fprintf(stderr, "%s\n", serve.error().message().c_str());
        killAgents();
        return 1;
    }
    const std::string api = (*serve)->api, log = (*serve)->log;
    Subprocess& orvo = *(*serve)->proc;
    httpclient::Client hc({.Timeout = 60 * kSecond});
    std::fprintf(stderr, "serve %d polling every %d s for %d s; its folder: %s\n", orvo.Pid(), interval, seconds,
                 dir->c_str());

    // The faults, on a timeline of whole seconds.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int pauses = 0, stalls = 0, reloads = 0;
    int64_t nextPause = pick(60, 180), pausedUntil = -1;
    int64_t nextStall = pick(10, 30), nextReload = pick(30, 90);
    std::map<size_t, int64_t> stalled;  // agent group: until
    bool alive = true;
    const int64_t start = MonoNow();
    int64_t nextReport = 300;
    for (int64_t t = 0; t < seconds && alive;) {
        bench::SleepFor(kSecond);
        t = (MonoNow() - start) / kSecond.count();
        if (pausedUntil >= 0 && t >= pausedUntil) {
            orvo.Signal(SIGCONT);
            pausedUntil = -1;
        }
        for (auto it = stalled.begin(); it != stalled.end();) {
            if (it->second > t) {
                ++it;
                continue;
            }
            for (auto& p : groups[it->first].procs) p->Signal(SIGCONT);
            it = stalled.erase(it);
        }
        if (pausedUntil < 0 && t >= nextPause) {
            // Longer than a cycle's deadline: every cycle in flight comes
            // back past it, some before their slot.
            orvo.Signal(SIGSTOP);
            pausedUntil = t + pick(interval / 2 + 1, interval + 4);
            nextPause = t + pick(60, 180);
            pauses++;
        }
        if (t >= nextStall) {
            std::vector<size_t> can;
            for (size_t g = 0; g < procs.size(); g++)
                if (procs[g].second && !stalled.count(g)) can.push_back(g);
            if (!can.empty()) {
                const size_t g = can[static_cast<size_t>(pick(0, static_cast<int>(can.size()) - 1))];
                for (auto& p : groups[g].procs) p->Signal(SIGSTOP);
                stalled[g] = t + pick(5, 40);
                stalls++;
            }
            nextStall = t + pick(10, 30);
        }
        if (pausedUntil < 0 && t >= nextReload) {
            // An edit reloads every device's plan while cycles run.
            const std::string& slug = slugs[static_cast<size_t>(pick(0, static_cast<int>(slugs.size()) - 1))];
            nlohmann::json body = {{"site", fmt::format("site-{}", t)}};
            auto a = hc.Do(ctx, httpclient::Request{.Method = "PUT",
                                                    .URL = api + "/api/v1/devices/" + slug,
                                                    .Headers = {{"Content-Type", "application/json"}},
                                                    .Body = body.dump()});
            if (a && a->Status == 200) reloads++;
            nextReload = t + pick(30, 90);
        }
        if (t >= nextReport) {
            nextReport += 300;
            auto m = hc.Get(ctx, api + "/metrics");
            std::fprintf(stderr, "%lld s: %d pauses, %d stalls, %d reloads; time-outs %.0f, deadline misses %.0f\n",
                         static_cast<long long>(t), pauses, stalls, reloads,
                         m ? bench::SeriesSum(m->Body, "orvo_snmp_timeouts_total", "path=\"poll\"") : -1,
                         m ? bench::SeriesSum(m->Body, "orvo_poll_deadline_missed_total") : -1);
        }
        alive = !orvo.Ended().IsSet();
    }
    if (pausedUntil >= 0) orvo.Signal(SIGCONT);
    for (auto& [g, until] : stalled)
        for (auto& p : groups[g].procs) p->Signal(SIGCONT);

    // What the poller did.
    std::string metrics, health;
    double cycles = 0, up = 0;
    if (alive) {
        bench::SleepFor(2 * interval * kSecond);  // the cycles of the last pause end
        if (auto m = hc.Get(ctx, api + "/metrics"); m && m->Status == 200) metrics = m->Body;
        if (auto h = hc.Get(ctx, api + "/api/v1/poller/health"); h && h->Status == 200) health = h->Body;
        const std::string window = std::to_string(seconds + 3 * interval) + "s";
        for (auto [q, out] : {std::pair{"sum(count_over_time(orvo_snmp_up[" + window + "]))", &cycles},
                              std::pair{"sum(sum_over_time(orvo_snmp_up[" + window + "]))", &up}}) {
            auto a = hc.Get(ctx, api + "/api/v1/query", {{"q", q}});
            auto j = a && a->Status == 200 ? nlohmann::json::parse(a->Body, nullptr, false) : nlohmann::json();
            if (j.is_object() && j["data"]["result"].is_array() && !j["data"]["result"].empty())
                *out = std::atof(j["data"]["result"][0]["value"][1].get<std::string>().c_str());
        }
    }
    std::map<int, int> sizes;
    std::map<std::string, int> states;
    if (auto j = nlohmann::json::parse(health, nullptr, false); j.is_object() && j["devices"].is_array())
        for (const auto& d : j["devices"]) {
            sizes[d.value("varbinds", 0)]++;
            states[d.value("state", std::string("?"))]++;
        }
    // A leak is reported as serve ends.
    orvo.Signal(SIGTERM);
    const std::string ended = WaitStatusText(orvo.Reap());
    killAgents();

    std::vector<std::string> reports;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(*dir, ec)) {
        const std::string n = f.path().filename().string();
        if (n.rfind("asan", 0) == 0 || n.rfind("ubsan", 0) == 0) reports.push_back(f.path().string());
    }
    const long long halved = countLines(log, "msg=\"varbinds halved\"");
    std::printf(
        "%d devices of %d interfaces at %d s, --max-inflight %d, %d s: %d serve pauses, %d agent stalls, "
        "%d reloads\n",
        devices, ports, interval, inflight, seconds, pauses, stalls, reloads);
    std::printf("serve: %s, then stopped with %s; sanitizer reports: %zu\n", alive ? "ran to the end" : "DIED",
                ended.c_str(), reports.size());
    for (const auto& r : reports) std::printf("  %s\n", r.c_str());
    std::printf(
        "primary cycles %.0f, failed %.0f; SNMP time-outs (poll) %.0f; GETs %.0f; halvings %lld; "
        "deadline misses %.0f\n",
        cycles, cycles - up, bench::SeriesSum(metrics, "orvo_snmp_timeouts_total", "path=\"poll\""),
        bench::SeriesSum(metrics, "orvo_pdus_total", "path=\"poll\""), halved,
        bench::SeriesSum(metrics, "orvo_poll_deadline_missed_total"));
    std::printf("varbinds per request at the end:");
    for (const auto& [v, n] : sizes) std::printf(" %d:%d", v, n);
    std::printf("\nstates at the end:");
    for (const auto& [s, n] : states) std::printf(" %s:%d", s.c_str(), n);
    std::printf("\n");
    const bool ok = alive && reports.empty() && ended == "exit status 0";
    if (ok)
        (void)RemoveAll(*dir);  // a leftover temporary folder harms nothing
    else
        std::fprintf(stderr, "the run's folder stays: %s\n", dir->c_str());
    return ok ? 0 : 1;
}
