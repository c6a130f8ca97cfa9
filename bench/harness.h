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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"
#include "base/subprocess.h"
#include "base/time.h"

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
