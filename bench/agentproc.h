// Simulated agents (the generic fixture, animated) in a child process of
// their own, so that their CPU is measured apart from orvo's. The benchmark
// runs itself with the argument "agents"; the child prints one port per
// line, then "ready", and serves until killed.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "fixturegen/fixturegen.h"
#include "simagent/pool.h"

namespace orvo::bench {

inline void RaiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// The child's side: one agent per device on a port of its own.
inline int RunAgents(int devices, int ports) {
    RaiseFileLimit();
    fixturegen::Options fo;
    fo.Ports = ports;
    fo.HC = true;
    fo.Animate = true;
    auto rec = fixturegen::Generic(fo);
    std::vector<simagent::Config> cfgs(static_cast<size_t>(devices));
    for (auto& c : cfgs) {
        c.Addr = "127.0.0.1:0";
        c.Recording = rec;
    }
    simagent::Pool pool;
    if (auto e = pool.Start(Context::Background(), cfgs)) {
        std::fprintf(stderr, "agents: %s\n", e.message().c_str());
        return 1;
    }
    for (const auto& a : pool.Agents()) std::printf("%u\n", a->Addr().Port);
    std::printf("ready\n");
    std::fflush(stdout);
    Latch never;
    never.Wait();
    return 0;
}

struct Agents {
    std::unique_ptr<Subprocess> proc;
    std::vector<int> ports;
};

// The parent's side: starts the child and reads its ports. The child is
// killed when the calling thread ends, so call it from main.
inline Result<Agents> StartAgents(int devices) {
    SubprocessOptions so;
    so.Path = "/proc/self/exe";
    so.Args = {"agents"};
    for (char** e = environ; *e; e++) so.Env.emplace_back(*e);
    so.Stdout = Redirect::Pipe();
    so.Stderr = Redirect::Null();
    so.Name = "agents";
    auto child = Subprocess::Start(so);
    if (!child) return child.error();
    Agents a;
    a.proc = std::move(*child);
    FILE* f = fdopen(dup(a.proc->Stdout()), "r");
    char line[64];
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::string(line) == "ready\n") break;
        a.ports.push_back(std::atoi(line));
    }
    if (f) std::fclose(f);
    if (static_cast<int>(a.ports.size()) != devices) return Errorf("agents: {} of {} started", a.ports.size(), devices);
    return a;
}

}  // namespace orvo::bench
