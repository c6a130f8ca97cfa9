// Two VictoriaMetrics single-node servers behind vmauth, reached as an
// operator reaches a cluster: one address, credentials asked for every
// request, and only the paths routed that orvo writes and reads. The hot
// store is reached at vmauth's root with a user and password, the long one
// under the prefix /long with a bearer token. vmauth answers /health
// itself and routes no /internal/force_flush. The hot store can be stopped
// and started again on the same port and folder for an outage.
//
// In a cluster the same routes lead to the insert and select nodes:
//
//   /api/v1/import/prometheus  ->  http://vminsert:8480/insert/0/prometheus
//   /api/v1/query...           ->  http://vmselect:8481/select/0/prometheus
//
// here both lead to one single-node store's /prometheus paths. The hot
// store's routes take remote write too, for peers that write so.
//
//   VmauthRig rig;
//   if (Error e = rig.Start()) ...;
//   Options o{.HotURL = rig.HotURL(), .LongURL = rig.LongURL(),
//             .HotCredentials = rig.HotCredentials(), ...};
//   rig.StopHot(SIGTERM); ... rig.StartHot();
//
// The processes end with the thread that started them: start and stop
// them from one thread that outlives their use.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/hex.h"
#include "base/port_test.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "httpclient/client.h"
#include "vmsup/supervisor.h"

namespace orvo::vmsup::testing {

inline constexpr const char* kVmauth = "/usr/bin/vmauth";
inline constexpr const char* kSingleNode = "/usr/bin/victoria-metrics";

class VmauthRig {
public:
    // Whether Debian's vmauth and single-node server are installed.
    static bool Have() { return ::access(kVmauth, X_OK) == 0 && ::access(kSingleNode, X_OK) == 0; }

    VmauthRig() = default;
    VmauthRig(const VmauthRig&) = delete;
    VmauthRig& operator=(const VmauthRig&) = delete;
    ~VmauthRig() {
        auth_.reset();
        hot_.reset();
        long_.reset();
        if (!dir_.empty()) (void)RemoveAll(dir_);
    }

    // Starts both stores and vmauth in front of them; waits until each
    // answers.
    Error Start() {
        auto d = MakeTempDir("orvo-vmauth-");
        if (!d) return d.error();
        dir_ = *d;
        for (int* p : {&authPort_, &hotPort_, &longPort_}) {
            auto port = orvo::testing::FreeTCPPort();
            if (!port) return port.error();
            *p = *port;
        }
        hotCreds_ = Credentials{.User = "orvo-hot", .Password = randomHex()};
        longCreds_ = Credentials{.Token = randomHex()};
        const std::string hot = fmt::format("http://127.0.0.1:{}/prometheus", hotPort_);
        const std::string config = fmt::format(
            "users:\n"
            "- username: \"{}\"\n"
            "  password: \"{}\"\n"
            "  url_map:\n"
            "  - src_paths: [\"/api/v1/import/prometheus\", \"/api/v1/write\"]\n"
            "    url_prefix: \"{}\"\n"
            "  - src_paths: [\"/api/v1/query\", \"/api/v1/query_range\", \"/api/v1/export\"]\n"
            "    url_prefix: \"{}\"\n"
            "- bearer_token: \"{}\"\n"
            "  url_map:\n"
            "  - src_paths: [\"/long/api/v1/import/prometheus\", \"/long/api/v1/query\", "
            "\"/long/api/v1/query_range\", \"/long/api/v1/export\"]\n"
            "    url_prefix: \"http://127.0.0.1:{}\"\n",
            hotCreds_.User, hotCreds_.Password, hot, hot, longCreds_.Token, longPort_);
        std::ofstream(dir_ + "/auth.yml") << config;
        if (Error e = StartHot()) return e;
        auto l = startStore(longPort_, dir_ + "/long", {"-http.pathPrefix=/long"});
        if (!l) return l.error();
        long_ = std::move(*l);
        if (Error e = waitAnswers(fmt::format("http://127.0.0.1:{}/long/health", longPort_))) return e;
        SubprocessOptions o;
        o.Path = kVmauth;
        o.Args = {"-auth.config=" + dir_ + "/auth.yml", fmt::format("-httpListenAddr=127.0.0.1:{}", authPort_),
                  "-loggerLevel=ERROR"};
        o.Stdout = Redirect::File(dir_ + "/vmauth.log");
        o.Stderr = Redirect::ToStdout();
        auto a = Subprocess::Start(o);
        if (!a) return a.error();
        auth_ = std::move(*a);
        return waitAnswers(fmt::format("http://127.0.0.1:{}/health", authPort_));
    }

    const std::string& Dir() const { return dir_; }
    std::string HotURL() const { return fmt::format("http://127.0.0.1:{}", authPort_); }
    std::string LongURL() const { return fmt::format("http://127.0.0.1:{}/long", authPort_); }
    const Credentials& HotCredentials() const { return hotCreds_; }
    const Credentials& LongCredentials() const { return longCreds_; }

    // Ends the hot store with sig and waits for its end: SIGTERM saves
    // what it took in, SIGKILL loses what it had not saved yet.
    void StopHot(int sig = SIGTERM) {
        if (!hot_) return;
        hot_->Signal(sig);
        (void)hot_->Reap();
        hot_.reset();
    }
    // Starts the hot store (again) on its port and folder; waits until it
    // answers.
    Error StartHot() {
        auto h = startStore(hotPort_, dir_ + "/hot", {});
        if (!h) return h.error();
        hot_ = std::move(*h);
        return waitAnswers(fmt::format("http://127.0.0.1:{}/health", hotPort_));
    }
    // Stops the hot store's process where it stands (SIGSTOP), or lets it
    // go on (SIGCONT): a store that hangs.
    void PauseHot(bool paused) {
        if (hot_) hot_->Signal(paused ? SIGSTOP : SIGCONT);
    }

private:
    static std::string randomHex() {
        std::ifstream r("/dev/urandom", std::ios::binary);
        char b[16];
        r.read(b, sizeof b);
        return HexEncode(std::string_view(b, sizeof b));
    }

    Result<std::unique_ptr<Subprocess>> startStore(int port, const std::string& dir, std::vector<std::string> extra) {
        SubprocessOptions o;
        o.Path = kSingleNode;
        // As orvo runs its own: recent samples visible at once, and samples
        // sent twice (a post retried after its answer was lost) kept once.
        o.Args = {"-storageDataPath=" + dir,      fmt::format("-httpListenAddr=127.0.0.1:{}", port),
                  "-loggerLevel=ERROR",           "-search.latencyOffset=0s",
                  "-dedup.minScrapeInterval=1ms", "-memory.allowedPercent=10"};
        for (auto& a : extra) o.Args.push_back(std::move(a));
        o.Stdout = Redirect::File(dir + ".log");
        o.Stderr = Redirect::ToStdout();
        o.NewGroup = true;
        o.DeathSignal = SIGKILL;
        return Subprocess::Start(o);
    }

    // Waits (real time, at most 30 s) until url answers 200.
    static Error waitAnswers(const std::string& url) {
        httpclient::Client hc({.Timeout = std::chrono::seconds(2)});
        const int64_t until = MonoNow() + std::chrono::nanoseconds(std::chrono::seconds(30)).count();
        Latch never;
        while (MonoNow() < until) {
            if (auto r = hc.Get(Context::Background(), url); r && r->Status == 200) return {};
            never.WaitUntil(MonoNow() + std::chrono::nanoseconds(std::chrono::milliseconds(50)).count());
        }
        return orvo::New(url + " did not answer within 30s");
    }

    std::string dir_;
    int authPort_ = 0, hotPort_ = 0, longPort_ = 0;
    Credentials hotCreds_, longCreds_;
    std::unique_ptr<Subprocess> hot_, long_, auth_;
};

}  // namespace orvo::vmsup::testing
