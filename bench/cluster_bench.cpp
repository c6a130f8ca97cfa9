// The metric stores as a VictoriaMetrics cluster, beside the embedded
// store, with one fleet: two `orvo serve` (their own processes) poll the
// same simulated devices of 48 interfaces (the generic fixture, animated,
// in processes of their own), one into its embedded stores, the other into
// a cluster behind vmauth as the README has operators run it: the cluster
// of ORVO_TEST_VMCLUSTER (two vmstorage, two vminsert with
// -replicationFactor=2), its imports through vmauth to the vminserts and
// its queries to two vmselects that keep no replication factor, as the
// outside trials ran them (so that a vmstorage node down makes a partial
// answer).
//
// Reported, for each serve in the same run:
//   views   device views and interface-search pages asked of both at the
//           same moments, spread over the seconds, and how many came back
//           with every live rate null (the cluster's counted where the
//           embedded store had rates for the same page)
//   outage  both vmselects killed for ORVO_CLUSTER_OUTAGE seconds: the hot
//           queue's dropped samples and failed sends over it, its high
//           water, and the samples each store holds for that stretch
//   partial a vmstorage node killed: the graph of an interface's last half
//           hour, and whether it lists the range in `partial`
//
// Without ORVO_TEST_VMCLUSTER it says that it skipped and ends. Run it
// from a Release build of its own (the benchmark runs the orvo built
// beside it), under nice on a shared machine:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_BENCH=ON -DORVO_TESTS=OFF
//   ninja -C build/release cluster_bench orvo
//   ORVO_TEST_VMCLUSTER=../shared/vmcluster nice build/release/bench/cluster_bench
//
//   ORVO_BIN               the orvo executable (default: the one built beside)
//   ORVO_CLUSTER_DEVICES   devices (default 1000)
//   ORVO_CLUSTER_PORTS     interfaces per device (default 48)
//   ORVO_CLUSTER_INTERVAL  poll interval in seconds (default 30)
//   ORVO_CLUSTER_VIEWS     device views and search pages asked of each serve (default 300)
//   ORVO_CLUSTER_OUTAGE    seconds both vmselects are down (default 90)
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agentproc.h"
#include "fleet.h"
#include "base/port_test.h"
#include "base/subprocess.h"
#include "base/thread.h"
#include "harness.h"
#include "httpclient/client.h"
#include "vmsup/supervisor.h"
#include "vmsup/vmclusterrig_test.h"

#ifndef ORVO_BIN_PATH
#define ORVO_BIN_PATH ""
#endif

using namespace orvo;
using vmsup::testing::ClusterRig;

namespace {

using njson = nlohmann::json;

// A vmselect over the cluster's vmstorage nodes that keeps no replication
// factor, on a port of its own.
struct trialSelect {
    std::unique_ptr<Subprocess> proc;
    int port = 0;
    std::vector<std::string> args;
    std::string log;

    Error start() {
        SubprocessOptions o;
        o.Path = args[0];
        o.Args.assign(args.begin() + 1, args.end());
        o.Stdout = Redirect::File(log);
        o.Stderr = Redirect::ToStdout();
        o.Name = "vmselect";
        auto p = Subprocess::Start(o);
        if (!p) return p.error();
        proc = std::move(*p);
        if (Error e = ClusterRig::WaitHealth(port)) {
            auto text = ReadFile(log);
            return Errorf("{}; its log ends: {}", e,
                          text ? text->substr(text->size() > 2000 ? text->size() - 2000 : 0) : "");
        }
        return {};
    }
    void kill() {
        if (proc) proc->Signal(SIGKILL);
        if (proc) (void)proc->Reap();
        proc.reset();
    }
};

// Whether every live rate of the items (a device's interfaces, or a search
// page's hits) is null; and whether there were any.
bool allRatesNull(const njson& items) {
    for (const auto& i : items)
        if (!i["in_bps"].is_null() || !i["out_bps"].is_null()) return false;
    return true;
}

// One instant query's single value, or -1.
double scalar(httpclient::Client& hc, const std::string& url, const std::string& auth, const std::string& expr,
              Time at) {
    httpclient::Request r;
    r.Method = "POST";
    r.URL = url + "/api/v1/query";
    r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", auth}};
    std::string body = httpclient::EncodeForm({{"query", expr}, {"time", fmt::format("{}", at.UnixMilli() / 1000.0)}});
    r.Body = body;
    auto a = hc.Do(Context::Background(), r);
    if (!a || a->Status != 200) return -1;
    auto j = njson::parse(a->Body, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].empty()) return 0;
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
}

int run(const std::string& bin) {
    const int devices = bench::EnvInt("ORVO_CLUSTER_DEVICES", 1000);
    const int interval = bench::EnvInt("ORVO_CLUSTER_INTERVAL", 30);
    const int views = bench::EnvInt("ORVO_CLUSTER_VIEWS", 300);
    const Duration outage = bench::EnvInt("ORVO_CLUSTER_OUTAGE", 90) * kSecond;
    bench::RaiseFileLimit();

    ClusterRig rig;
    if (Error e = rig.Start()) {
        std::fprintf(stderr, "cluster: %s\n", e.message().c_str());
        return 1;
    }
    // Two vmselects without a replication factor, and vmauth in front:
    // imports to the cluster's vminserts, queries to those vmselects.
    std::vector<trialSelect> selects(2);
    for (size_t i = 0; i < selects.size(); i++) {
        auto p = orvo::testing::FreeTCPPort();
        if (!p) return 1;
        selects[i].port = *p;
        selects[i].log = fmt::format("{}/log.trial-select{}", rig.Dir(), i);
        selects[i].args = {rig.Dir() + "/bin/vmselect",
                           fmt::format("-httpListenAddr=127.0.0.1:{}", *p),
                           "-storageNode=" + rig.StorageNodes(),
                           "-dedup.minScrapeInterval=1ms",
                           "-search.latencyOffset=0s",
                           fmt::format("-cacheDataPath={}/data/trial-select{}", rig.Dir(), i),
                           "-memory.allowedPercent=5"};
        if (Error e = selects[i].start()) {
            std::fprintf(stderr, "vmselect: %s\n", e.message().c_str());
            return 1;
        }
    }
    auto authPort = orvo::testing::FreeTCPPort();
    if (!authPort) return 1;
    auto routes = [&](int tenant) {
        return fmt::format(
            "  url_map:\n"
            "  - src_paths: [\"/api/v1/import/prometheus\"]\n"
            "    url_prefix: [\"{0}/insert/{2}/prometheus\", \"{1}/insert/{2}/prometheus\"]\n"
            "  - src_paths: [\"/api/v1/query\", \"/api/v1/query_range\", \"/api/v1/export\"]\n"
            "    url_prefix: [\"http://127.0.0.1:{3}/select/{2}/prometheus\", "
            "\"http://127.0.0.1:{4}/select/{2}/prometheus\"]\n",
            rig.InsertURL(1), rig.InsertURL(2), tenant, selects[0].port, selects[1].port);
    };
    {
        std::ofstream cfg(rig.Dir() + "/bench-auth.yml");
        cfg << "users:\n- username: \"" << rig.Hot().User << "\"\n  password: \"" << rig.Hot().Password << "\"\n"
            << routes(0) << "- bearer_token: \"" << rig.Long().Token << "\"\n"
            << routes(1);
    }
    SubprocessOptions ao;
    ao.Path = "/usr/bin/vmauth";
    ao.Args = {"-auth.config=" + rig.Dir() + "/bench-auth.yml", fmt::format("-httpListenAddr=127.0.0.1:{}", *authPort),
               "-loggerLevel=ERROR"};
    ao.Name = "vmauth";
    auto vmauth = Subprocess::Start(ao);
    if (!vmauth || ClusterRig::WaitHealth(*authPort)) {
        std::fprintf(stderr, "vmauth did not start\n");
        return 1;
    }
    const std::string clusterURL = fmt::format("http://127.0.0.1:{}", *authPort);

    auto agents = bench::StartAgents(devices);
    if (!agents) {
        std::fprintf(stderr, "%s\n", agents.error().message().c_str());
        return 1;
    }
    auto embedded = bench::Serve::Start(bin, "orvo-cluster-bench-embedded-", interval);
    auto onCluster = bench::Serve::Start(bin, "orvo-cluster-bench-cluster-", interval,
                                         {"--vm-hot-url", clusterURL, "--vm-hot-credentials-file",
                                          rig.Dir() + "/hot.creds", "--vm-long-url", clusterURL,
                                          "--vm-long-credentials-file", rig.Dir() + "/long.creds"});
    if (!embedded || !onCluster) {
        std::fprintf(stderr, "serve: %s\n", (!embedded ? embedded : onCluster).error().message().c_str());
        return 1;
    }
    bench::Serve* serves[2] = {embedded->get(), onCluster->get()};
    const char* names[2] = {"embedded", "cluster"};
    auto stop = [&](int code) {
        for (auto* s : serves) (void)s->Stop(code);
        agents->Kill();
        return code;
    };

    // The same fleet in both, under the same names (and so slugs).
    const int64_t t0 = MonoNow();
    auto added = bench::AddThroughAPI({serves[0]->api, serves[1]->api}, devices, [&](int i) {
        return njson{{"name", fmt::format("bench-{:05}", i)},
                     {"addresses", {agents->hosts[size_t(i)]}},
                     {"snmp", {{"version", "v2c"}, {"community", "kestor"}, {"port", agents->ports[size_t(i)]}}}};
    });
    if (!added) {
        std::fprintf(stderr, "%s\n", added.error().message().c_str());
        return stop(1);
    }
    const std::vector<std::vector<std::string>>& slugs = *added;
    std::fprintf(stderr, "%d devices of %d interfaces added to both in %.1f s; polling two intervals\n", devices,
                 bench::EnvInt("ORVO_CLUSTER_PORTS", 48), double(MonoNow() - t0) / 1e9);
    bench::SleepFor((2 * interval + 10) * kSecond);
    const Time polled = WallNow();

    // Views and search pages, each asked of both at once, 100 ms apart.
    httpclient::Client hc({.Timeout = 60 * kSecond});
    int without[2] = {0, 0}, withoutWhereEmbeddedHad = 0, asked = 0, unanswered[2] = {0, 0};
    for (int n = 0; n < views; n++) {
        const size_t dev = size_t((n / 2 * 7919) % devices);
        auto path = [&](int s) {
            return n % 2 == 0 ? "/api/v1/devices/" + slugs[s][dev]
                              : fmt::format("/api/v1/interfaces?q=ge-0/0/{}&per_page=100", (n / 2) % 48);
        };
        njson got[2];
        {
            Thread other("ask", [&] {
                auto a = hc.Get(Context::Background(), serves[1]->api + path(1));
                got[1] = a && a->Status == 200 ? njson::parse(a->Body, nullptr, false) : njson();
            });
            httpclient::Client mine({.Timeout = 60 * kSecond});
            auto a = mine.Get(Context::Background(), serves[0]->api + path(0));
            got[0] = a && a->Status == 200 ? njson::parse(a->Body, nullptr, false) : njson();
        }
        asked++;
        bool none[2];
        for (int s = 0; s < 2; s++) {
            const njson& items = n % 2 == 0 ? got[s]["interfaces"] : got[s]["items"];
            if (!items.is_array()) {
                unanswered[s]++;
                none[s] = true;
                continue;
            }
            none[s] = allRatesNull(items);
            without[s] += none[s];
        }
        withoutWhereEmbeddedHad += none[1] && !none[0];
        bench::SleepFor(100 * kMillisecond);
    }
    std::printf("views: %d device views and search pages asked of each serve, %d device views (%d interfaces each)\n",
                asked, (asked + 1) / 2, bench::EnvInt("ORVO_CLUSTER_PORTS", 48));
    for (int s = 0; s < 2; s++)
        std::printf("  %-9s without rates %3d of %d (%.1f%%), unanswered %d\n", names[s], without[s], asked,
                    100.0 * without[s] / asked, unanswered[s]);
    std::printf("  cluster without rates where the embedded store had them: %d of %d\n", withoutWhereEmbeddedHad,
                asked);
    // Why a view had none, in the serves' own words.
    for (int s = 0; s < 2; s++) {
        auto log = ReadFile(serves[s]->log);
        int n = 0;
        std::string first;
        std::istringstream in(log ? *log : "");
        for (std::string line; std::getline(in, line);)
            if (line.find("msg=\"live rates unavailable\"") != std::string::npos && n++ == 0) first = line;
        std::printf("  %-9s \"live rates unavailable\" logged %d times%s%s\n", names[s], n, n ? "; the first: " : "",
                    first.substr(0, 600).c_str());
    }

    // Both vmselects down for the outage.
    // The hot write queue of each serve, from its /metrics.
    auto dropped = [&](int s) {
        return bench::ServeMetric(hc, serves[s]->api, "orvo_dropped_samples_total", "path=\"hot\"");
    };
    auto failed = [&](int s) {
        return bench::ServeMetric(hc, serves[s]->api, "orvo_write_queue_failed_sends_total", "queue=\"hot\"");
    };
    auto highWater = [&](int s) {
        return bench::ServeMetric(hc, serves[s]->api, "orvo_write_queue_high_water", "queue=\"hot\"");
    };
    double before[2][2];
    for (int s = 0; s < 2; s++) {
        before[s][0] = dropped(s);
        before[s][1] = failed(s);
    }
    const Time outFrom = WallNow();
    for (auto& sel : selects) sel.kill();
    bench::SleepFor(outage);
    for (auto& sel : selects)
        if (Error e = sel.start()) {
            std::fprintf(stderr, "vmselect again: %s\n", e.message().c_str());
            return stop(1);
        }
    const Time outTo = WallNow();
    // Two intervals more, for the queue to send what it kept and the stores
    // to make it searchable.
    bench::SleepFor((2 * interval + 10) * kSecond);
    // Each series' samples over the outage: one missed poll shows as a
    // series short of the others.
    const int64_t secs = outTo.Sub(outFrom) / kSecond;
    const std::string window = fmt::format("{}s", secs);
    auto embeddedCreds = vmsup::ReadCredentials(vmsup::CredentialsFile(serves[0]->data));
    const std::string urls[2] = {serves[0]->hot, clusterURL};
    const std::string auths[2] = {embeddedCreds ? embeddedCreds->Authorization() : "", rig.Hot().Authorization()};
    std::printf("outage: both vmselects down for %s; each interface polled every %d s\n",
                FormatDuration(outTo.Sub(outFrom)).c_str(), interval);
    for (int s = 0; s < 2; s++) {
        auto stat = [&](const char* f) {
            return scalar(hc, urls[s], auths[s], fmt::format("{}(count_over_time(ifHCInOctets[{}]))", f, window),
                          outTo);
        };
        std::printf(
            "  %-9s dropped %.0f, failed sends %.0f, queue high water %.0f; ifHCInOctets samples of the "
            "stretch: %.0f in %.0f series, %.0f to %.0f per series\n",
            names[s], dropped(s) - before[s][0], failed(s) - before[s][1], highWater(s), stat("sum"), stat("count"),
            stat("min"), stat("max"));
    }

    // A vmstorage node down: the graph of one interface's last half hour.
    std::string iface;
    {
        auto a = hc.Get(Context::Background(), serves[1]->api + "/api/v1/devices/" + slugs[1][0]);
        auto j = a && a->Status == 200 ? njson::parse(a->Body, nullptr, false) : njson();
        if (j.is_object() && j["interfaces"].is_array() && !j["interfaces"].empty())
            iface = j["interfaces"][0].value("id", "");
    }
    // From when every series had its samples, a minute apart.
    const std::string range = "&from=" + FormatRFC3339(Time::FromUnix(polled.Unix() / 60 * 60 + 60)) +
                              "&to=" + FormatRFC3339(Time::FromUnix(WallNow().Unix() / 60 * 60));
    auto graph = [&](const char* when) {
        auto a = hc.Get(Context::Background(), serves[1]->api + "/api/v1/graph?iface=" + iface + range);
        auto j = a && a->Status == 200 ? njson::parse(a->Body, nullptr, false) : njson();
        std::printf("  %s: %s, partial %s\n", when, a ? std::to_string(a->Status).c_str() : a.error().message().c_str(),
                    j.is_object() ? j["partial"].dump().c_str() : "(no answer)");
    };
    std::printf("partial: the cluster serve's graph of interface %s since the fleet was polled (%s)\n", iface.c_str(),
                range.c_str());
    graph("every vmstorage up");
    if (Error e = rig.Kill("vmstorage1")) return stop(1);
    bench::SleepFor(2 * kSecond);
    graph("vmstorage1 down");
    (void)rig.Restart("vmstorage1");
    for (auto& sel : selects) sel.kill();
    return stop(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "agents")
        return bench::RunAgents(bench::EnvInt("ORVO_CLUSTER_DEVICES", 1000), bench::EnvInt("ORVO_CLUSTER_PORTS", 48));
    if (!ClusterRig::Asked()) {
        std::printf("cluster_bench: skipped: %s\n", ClusterRig::kNotAsked);
        return 0;
    }
    if (!ClusterRig::Have()) {
        std::fprintf(stderr, "cluster_bench: ORVO_TEST_VMCLUSTER=%s holds no cluster\n", ClusterRig::Source().c_str());
        return 1;
    }
    std::string bin = std::getenv("ORVO_BIN") ? std::getenv("ORVO_BIN") : ORVO_BIN_PATH;
    if (bin.empty()) {
        std::fprintf(stderr, "set ORVO_BIN to the orvo executable\n");
        return 1;
    }
    return run(bin);
}
