// What the benchmarks that drive a whole `orvo serve` share: their settings
// from the environment, and the serve itself, started on a folder of its
// own with its log in a file.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"
#include "base/subprocess.h"
#include "base/time.h"
#include "httpclient/client.h"

extern char** environ;

namespace orvo::bench {

inline int EnvInt(const char* name, int dflt) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : dflt;
}

inline void SleepFor(Duration d) { (void)Context::Background().SleepFor(d); }  // Background never ends

// The first capture of re in the file at path, waiting up to limit for it;
// "" when it does not show.
inline std::string WaitLog(const std::string& path, const std::regex& re, Duration limit) {
    const int64_t until = MonoNow() + limit.count();
    while (MonoNow() < until) {
        std::smatch m;
        auto text = ReadFile(path);
        if (text && std::regex_search(*text, m, re)) return m[1].str();
        SleepFor(100 * kMillisecond);
    }
    return "";
}

// The sum of every line of a Prometheus text whose series is named name
// and whose labels hold `with` (any labels when it is empty); 0 for none.
inline double SeriesSum(std::string_view text, std::string_view name, std::string_view with = "") {
    double sum = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(name) || line.size() <= name.size()) continue;
        if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
        if (!with.empty() && line.find(with) == std::string_view::npos) continue;
        sum += std::atof(std::string(line.substr(line.rfind(' ') + 1)).c_str());
    }
    return sum;
}

// That sum of what serve's /metrics at api answers now; -1 when it does not.
inline double ServeMetric(httpclient::Client& hc, const std::string& api, std::string_view name,
                          std::string_view with = "") {
    auto a = hc.Get(Context::Background(), api + "/metrics");
    if (!a || a->Status != 200) return -1;
    return SeriesSum(a->Body, name, with);
}

// An `orvo serve` on a temporary folder, on loopback, without traps.
struct Serve {
    std::string dir, data, log;
    std::string api, hot;  // http://addr:port of the API and of the hot store
    std::unique_ptr<Subprocess> proc;

    // Starts bin polling every intervalSeconds, with extra arguments, and
    // waits until it serves and its stores are up. Its folder is a new
    // one, or prepared: one the caller made, holding data/ and secret.key
    // as it wants them.
    static Result<std::unique_ptr<Serve>> Start(const std::string& bin, const std::string& prefix, int intervalSeconds,
                                                const std::vector<std::string>& extra = {},
                                                const std::string& prepared = "") {
        auto tmp = prepared.empty() ? MakeTempDir(prefix) : Result<std::string>(prepared);
        if (!tmp) return tmp.error();
        auto s = std::make_unique<Serve>();
        s->dir = *tmp;
        s->data = *tmp + "/data";
        s->log = *tmp + "/serve.log";
        SubprocessOptions so;
        so.Path = bin;
        so.Args = {"serve",
                   "--data-dir",
                   s->data,
                   "--insecure-http",
                   "--secret-key-file",
                   *tmp + "/secret.key",
                   "--listen",
                   "127.0.0.1:0",
                   "--trap-listen",
                   "",
                   "--poll-interval",
                   std::to_string(intervalSeconds) + "s"};
        so.Args.insert(so.Args.end(), extra.begin(), extra.end());
        for (char** e = environ; *e; e++) so.Env.emplace_back(*e);
        so.Stdout = Redirect::File(s->log);
        so.Stderr = Redirect::ToStdout();
        so.Name = "orvo";
        auto p = Subprocess::Start(so);
        if (!p) return p.error();
        s->proc = std::move(*p);
        const std::string addr = WaitLog(s->log, std::regex("serving plain HTTP[^\\n]* addr=\"?([0-9.]+:[0-9]+)"),
                                         60 * kSecond);
        s->hot = WaitLog(s->log, std::regex("metric stores up[^\\n]* hot=\"?(http://[0-9.]+:[0-9]+)"), kSecond);
        if (addr.empty() || s->hot.empty()) {
            (void)s->Stop(1);
            return Errorf("orvo serve did not start; its log: {}", s->log);
        }
        s->api = "http://" + addr;
        return s;
    }

    // Stops serve; its folder goes on success and stays, named, on a
    // failure. Returns code.
    int Stop(int code) {
        if (proc) {
            proc->Signal(SIGTERM);
            (void)proc->Reap();  // what it ended with is in its log
            proc.reset();
        }
        if (code == 0)
            (void)RemoveAll(dir);  // a leftover temporary folder harms nothing
        else
            std::fprintf(stderr, "serve's log: %s\n", log.c_str());
        return code;
    }
};

}  // namespace orvo::bench
