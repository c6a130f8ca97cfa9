// A VictoriaMetrics cluster behind vmauth, as an operator who outgrows one
// machine runs it: two vmstorage, two vminsert (replication factor 2) and
// two vmselect, started by the script of the folder that
// ORVO_TEST_VMCLUSTER names (../shared/vmcluster, which .ci/run gives).
// The hot store is tenant 0 with a user and password, the long one tenant 1
// with a bearer token, both at the one vmauth address.
//
//   if (!ClusterRig::Asked()) GTEST_SKIP() << ClusterRig::kNotAsked;
//   ClusterRig rig;
//   if (Error e = rig.Start()) ...;
//   Options o{.HotURL = rig.URL(), .LongURL = rig.URL(),
//             .HotCredentials = rig.Hot(), .LongCredentials = rig.Long()};
//   rig.Kill("vmselect1"); ... rig.Restart("vmselect1");
//
// Its processes end with Stop, and with the thread that started the rig
// should the test die first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/port_test.h"
#include "base/quote.h"
#include "base/require_test.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "httpclient/client.h"
#include "vmsup/supervisor.h"

extern char** environ;

namespace orvo::vmsup::testing {

class ClusterRig {
public:
    static constexpr const char* kNotAsked =
        "no cluster to test against: ORVO_TEST_VMCLUSTER is not set (.ci/run sets it to ../shared/vmcluster)";

    // The cluster's folder, or empty when none was asked for.
    static std::string Source() {
        const char* d = std::getenv("ORVO_TEST_VMCLUSTER");
        return d ? d : "";
    }
    static bool Asked() { return !Source().empty(); }
    // Whether the folder asked for holds the cluster's script and the
    // tools it needs.
    static bool Have() {
        return ::access((Source() + "/cluster.sh").c_str(), X_OK) == 0 && ::access("/usr/bin/vmauth", X_OK) == 0 &&
               ::access("/usr/bin/xz", X_OK) == 0;
    }

    ClusterRig() = default;
    ClusterRig(const ClusterRig&) = delete;
    ClusterRig& operator=(const ClusterRig&) = delete;
    ~ClusterRig() { Stop(); }

    // Starts the cluster on a range of free loopback ports and waits until
    // every part answers.
    Error Start() {
        auto d = MakeTempDir("orvo-vmcluster-");
        if (!d) return d.error();
        tmp_ = *d;
        dir_ = tmp_ + "/c";
        std::mt19937 rng(std::random_device{}());
        Error last = orvo::New("no free range of ports");
        for (int attempt = 0; attempt < 10; attempt++) {
            // Below the ephemeral ports, which connections take at random.
            const int base = std::uniform_int_distribution<int>(23000, 32000)(rng);
            if (!portsFree(base)) continue;
            std::string out;
            if (Error e = script({"start", dir_, std::to_string(base)}, &out)) {
                last = e;
                (void)script({"stop", dir_});
                continue;
            }
            base_ = base;
            url_ = std::string(TrimSpace(out));
            break;
        }
        if (base_ == 0) return last;
        if (Error e = watch()) return e;
        // The script waits for every part's /health; a vmstorage answers it
        // before it listens for vminsert and vmselect, which then fail
        // imports and queries for a moment.
        for (int p = base_ + 3; p <= base_ + 6; p++)
            if (Error e = waitListening(p)) return e;
        auto hot = ReadCredentials(dir_ + "/hot.creds");
        if (!hot) return hot.error();
        auto lng = ReadCredentials(dir_ + "/long.creds");
        if (!lng) return lng.error();
        hot_ = *hot;
        long_ = *lng;
        return waitAnswers();
    }

    // Ends every part; again, nothing.
    void Stop() {
        for (auto& p : extra_) p.reset();
        extra_.clear();
        if (base_ != 0) (void)script({"stop", dir_});
        base_ = 0;
        watchdog_.reset();
        if (!tmp_.empty()) (void)RemoveAll(tmp_);
        tmp_.clear();
    }

    const std::string& URL() const { return url_; }
    const std::string& Dir() const { return dir_; }
    const Credentials& Hot() const { return hot_; }
    const Credentials& Long() const { return long_; }

    // The vmstorage nodes as a vmselect's -storageNode names them.
    std::string StorageNodes() const { return fmt::format("127.0.0.1:{},127.0.0.1:{}", base_ + 5, base_ + 6); }
    // The base URL of vminsert i (1 or 2).
    std::string InsertURL(int i) const { return fmt::format("http://127.0.0.1:{}", base_ + 6 + i); }

    // SIGKILL to one part ("vmstorage1", "vminsert2", "vmselect1", ...).
    Error Kill(const std::string& name) { return script({"kill", dir_, name}); }
    // Starts a killed part again and waits until it answers.
    Error Restart(const std::string& name) {
        if (Error e = script({"restart", dir_, name})) return e;
        if (Error e = WaitHealth(portOf(name))) return e;
        if (!name.starts_with("vmstorage")) return {};
        const int i = name.back() - '0';
        if (Error e = waitListening(base_ + 2 + i)) return e;
        return waitListening(base_ + 4 + i);
    }

    // A vmselect of its own over the cluster's vmstorage nodes, without
    // the replication factor the cluster's own vmselects know of: with a
    // node down it answers what the others hold, marked partial, as a
    // cluster of more nodes than copies does. Its URL for tenant 0.
    Result<std::string> PartialSelect() {
        auto port = orvo::testing::FreeTCPPort();
        if (!port) return port.error();
        SubprocessOptions o;
        o.Path = dir_ + "/bin/vmselect";
        o.Args = {fmt::format("-httpListenAddr=127.0.0.1:{}", *port),
                  "-storageNode=" + StorageNodes(),
                  "-dedup.minScrapeInterval=1ms",
                  "-search.latencyOffset=0s",
                  "-search.disableCache",
                  "-cacheDataPath=" + dir_ + "/data/vmselect-partial",
                  "-memory.allowedPercent=5"};
        o.Stdout = Redirect::File(dir_ + "/log.vmselect-partial");
        o.Stderr = Redirect::ToStdout();
        o.Name = "vmselect-partial";
        auto p = Subprocess::Start(o);
        if (!p) return p.error();
        extra_.push_back(std::move(*p));
        if (Error e = WaitHealth(*port)) return e;
        return fmt::format("http://127.0.0.1:{}/select/0/prometheus", *port);
    }

    // Waits until 127.0.0.1:port answers /health, for at most 30 s.
    static Error WaitHealth(int port) {
        httpclient::Client hc({.Timeout = std::chrono::seconds(2)});
        const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
        const int64_t until = MonoAfter(std::chrono::seconds(30));
        Latch never;
        while (MonoNow() < until) {
            auto r = hc.Get(Context::Background(), url);
            if (r && r->Status == 200) return {};
            never.WaitUntil(MonoAfter(std::chrono::milliseconds(100)));
        }
        return Errorf("{} did not answer within 30 s", url);
    }

private:
    static constexpr int kPorts = 21;  // the script's BASEPORT..BASEPORT+20

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    static bool portsFree(int base) {
        for (int p = base; p < base + kPorts; p++) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            const sockaddr_in a = loopback(p);
            const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!ok) return false;
        }
        return true;
    }
    // The script's ports: vmstorage i at base+i, vminsert i at base+6+i,
    // vmselect i at base+8+i, vmauth at base+11.
    int portOf(const std::string& name) const {
        const int i = name.empty() ? 0 : name.back() - '0';
        if (name.starts_with("vmstorage")) return base_ + i;
        if (name.starts_with("vminsert")) return base_ + 6 + i;
        if (name.starts_with("vmselect")) return base_ + 8 + i;
        return base_ + 11;
    }

    // Its vmselects find their vmstorage nodes a moment after these
    // listen: until queries through vmauth have been answered ten times in
    // a row.
    Error waitAnswers() const {
        httpclient::Client hc({.Timeout = std::chrono::seconds(2)});
        httpclient::Request r;
        r.URL = url_ + "/api/v1/query";
        // A selector, which every vmstorage is searched for.
        r.Query = {{"query", "up"}};
        r.Headers.push_back({"Authorization", hot_.Authorization()});
        const int64_t until = MonoAfter(std::chrono::seconds(30));
        Latch never;
        for (int inRow = 0; MonoNow() < until;) {
            auto a = hc.Do(Context::Background(), r);
            inRow = a && a->Status == 200 ? inRow + 1 : 0;
            if (inRow == 10) return {};
            never.WaitUntil(MonoAfter(std::chrono::milliseconds(50)));
        }
        return Errorf("the cluster at {} did not answer queries within 30 s", url_);
    }

    static Error waitListening(int port) {
        const int64_t until = MonoAfter(std::chrono::seconds(30));
        Latch never;
        while (MonoNow() < until) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return orvo::New("socket failed");
            const sockaddr_in a = loopback(port);
            const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return {};
            never.WaitUntil(MonoAfter(std::chrono::milliseconds(50)));
        }
        return Errorf("127.0.0.1:{} did not listen within 30 s", port);
    }

    // Runs the cluster's script; what it prints goes to *out.
    Error script(const std::vector<std::string>& args, std::string* out = nullptr) const {
        SubprocessOptions o;
        o.Path = Source() + "/cluster.sh";
        o.Args = args;
        for (char** e = environ; *e; e++) o.Env.emplace_back(*e);
        o.Stdout = out ? Redirect::Pipe() : Redirect::Null();
        o.Stderr = Redirect::File(tmp_ + "/cluster.sh.log");
        o.Name = "cluster.sh";
        auto p = Subprocess::Start(o);
        if (!p) return p.error();
        if (out) (void)ReadOutputs({{(*p)->Stdout(), [&](std::string_view b) { out->append(b); }}}, -1);
        const int status = (*p)->Reap();
        if (status != 0) {
            auto log = ReadFile(tmp_ + "/cluster.sh.log");
            return Errorf("cluster.sh {}: {}: {}", args[0], WaitStatusText(status),
                          log ? std::string(TrimSpace(*log)) : std::string());
        }
        return {};
    }

    // Stops the cluster should this process end without Stop: a shell that
    // the end of the starting thread sends SIGTERM.
    Error watch() {
        SubprocessOptions o;
        o.Path = "/bin/sh";
        o.Args = {"-c", "trap 'exec \"$0\" stop \"$1\"' TERM; while :; do sleep 1; done", Source() + "/cluster.sh",
                  dir_};
        for (char** e = environ; *e; e++) o.Env.emplace_back(*e);
        o.DeathSignal = SIGTERM;
        o.Name = "vmcluster-watch";
        auto p = Subprocess::Start(o);
        if (!p) return p.error();
        watchdog_ = std::move(*p);
        return {};
    }

    std::string tmp_, dir_, url_;
    int base_ = 0;
    Credentials hot_, long_;
    std::unique_ptr<Subprocess> watchdog_;
    std::vector<std::unique_ptr<Subprocess>> extra_;
};

// Skips a test without a cluster asked for; fails it (or, outside CI,
// skips it) when the folder asked for is not one.
#define NEED_CLUSTER()                                                                           \
    do {                                                                                         \
        if (!::orvo::vmsup::testing::ClusterRig::Asked())                                        \
            GTEST_SKIP() << ::orvo::vmsup::testing::ClusterRig::kNotAsked;                       \
        if (!::orvo::vmsup::testing::ClusterRig::Have())                                         \
            SKIP_MISSING("ORVO_TEST_VMCLUSTER=" + ::orvo::vmsup::testing::ClusterRig::Source() + \
                         " holds no cluster.sh, or vmauth or xz is missing");                    \
    } while (0)

}  // namespace orvo::vmsup::testing
