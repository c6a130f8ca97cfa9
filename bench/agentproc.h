// Simulated agents (the generic fixture, animated) in child processes of
// their own, so that their CPU is measured apart from orvo's. The benchmark
// runs itself with the argument "agents"; each child prints one port per
// line, then "ready", and serves until killed. A child serves at most
// kAgentsPerProcess agents (a socket each, and a process may hold 20,000
// descriptors here), each child on a loopback address of its own. One
// address has fewer ephemeral ports than 50,000 agents need, and a port
// bound on any address is taken from every wildcard socket (orvo's), so
// the children past the first bind ports below the ephemeral range, from
// a first one upward, passing over every port already taken (by a run
// beside this one, say). A child reads how many it serves, and where, from
// ORVO_AGENTS_SHARE, ORVO_AGENTS_HOST and ORVO_AGENTS_PORT (0: ephemeral
// ports), and how they behave from ORVO_AGENTS_HC ("0": 32-bit counters),
// ORVO_AGENTS_DROP_EVERY, ORVO_AGENTS_LATENCY_MS and
// ORVO_AGENTS_TOOBIG_ABOVE (simagent's Behaviour).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/oserror.h"
#include "base/result.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "fixturegen/fixturegen.h"
#include "procstat.h"
#include "simagent/agent.h"

namespace orvo::bench {

inline void RaiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

inline constexpr int kAgentsPerProcess = 10000;
inline constexpr int kFirstFixedPort = 12000;

// The child's side: one agent per device on a port of its own.
inline int RunAgents(int devices, int ports) {
    RaiseFileLimit();
    if (const char* share = std::getenv("ORVO_AGENTS_SHARE"); share && *share) devices = std::atoi(share);
    const char* host = std::getenv("ORVO_AGENTS_HOST");
    const std::string ip = host && *host ? host : "127.0.0.1";
    const char* port = std::getenv("ORVO_AGENTS_PORT");
    const int first = port && *port ? std::atoi(port) : 0;
    auto env = [](const char* name, int dflt) {
        const char* v = std::getenv(name);
        return v && *v ? std::atoi(v) : dflt;
    };
    fixturegen::Options fo;
    fo.Ports = ports;
    fo.HC = env("ORVO_AGENTS_HC", 1) != 0;
    fo.Animate = true;
    auto rec = fixturegen::Generic(fo);
    simagent::Behaviour b;
    b.DropEvery = env("ORVO_AGENTS_DROP_EVERY", 0);
    b.Latency = env("ORVO_AGENTS_LATENCY_MS", 0) * kMillisecond;
    b.TooBigAbove = env("ORVO_AGENTS_TOOBIG_ABOVE", 0);
    simagent::Config c;
    c.Recording = rec;
    c.Behaviour = b;
    std::vector<std::shared_ptr<simagent::Agent>> agents;
    agents.reserve(static_cast<size_t>(devices));
    for (int next = first; static_cast<int>(agents.size()) < devices;) {
        c.Addr = ip + ":" + std::to_string(first > 0 ? next++ : 0);
        auto a = simagent::Start(Context::Background(), c);
        if (a) {
            agents.push_back(std::move(*a));
            continue;
        }
        // A port that is taken is passed over; the host's own shortage or
        // the last port is the end.
        if (first == 0 || next > 65535 || IsHostShortage(a.error())) {
            std::fprintf(stderr, "agents: agent %zu: %s\n", agents.size(), a.error().message().c_str());
            return 1;
        }
    }
    for (const auto& a : agents) std::printf("%u\n", a->Addr().Port);
    std::printf("ready\n");
    std::fflush(stdout);
    Latch never;
    never.Wait();
    return 0;
}

struct Agents {
    std::vector<std::unique_ptr<Subprocess>> procs;
    // One per device, in order: the agent's address and port.
    std::vector<std::string> hosts;
    std::vector<int> ports;

    // The CPU seconds the children used so far.
    double CPUSeconds() const {
        double sum = 0;
        for (const auto& p : procs) sum += ReadProcStat(p->Pid()).cpuSeconds;
        return sum;
    }
    // Ends the children; again, nothing.
    void Kill() {
        for (auto& p : procs) p->Signal(SIGKILL);
        for (auto& p : procs) (void)p->Reap();
        procs.clear();
    }
};

// The loopback address of the k-th child.
inline std::string hostOf(size_t k) { return "127.0.0." + std::to_string(k + 1); }

// The parent's side: starts the children and reads their ports, the first
// child on the loopback address of child firstHost (a second group of
// agents starts where the first one ends), with env (ORVO_AGENTS_...
// settings of their behaviour) added to theirs. They are killed when the
// calling thread ends, so call it from main.
inline Result<Agents> StartAgents(int devices, size_t firstHost = 0, const std::vector<std::string>& env = {}) {
    Agents a;
    std::vector<int> shares;
    for (int left = devices; left > 0; left -= kAgentsPerProcess) shares.push_back(std::min(left, kAgentsPerProcess));
    for (size_t n = 0; n < shares.size(); n++) {
        const size_t k = firstHost + n;
        SubprocessOptions so;
        so.Path = "/proc/self/exe";
        so.Args = {"agents"};
        for (char** e = environ; *e; e++)
            if (std::string_view(*e).rfind("ORVO_AGENTS_", 0) != 0) so.Env.emplace_back(*e);
        so.Env.push_back("ORVO_AGENTS_SHARE=" + std::to_string(shares[n]));
        so.Env.push_back("ORVO_AGENTS_HOST=" + hostOf(k));
        so.Env.push_back("ORVO_AGENTS_PORT=" + std::to_string(k == 0 ? 0 : kFirstFixedPort));
        so.Env.insert(so.Env.end(), env.begin(), env.end());
        so.Stdout = Redirect::Pipe();
        so.Stderr = Redirect::Null();
        so.Name = "agents";
        auto child = Subprocess::Start(so);
        if (!child) {
            a.Kill();
            return child.error();
        }
        a.procs.push_back(std::move(*child));
    }
    // Started together: each binds its sockets while the others do.
    for (size_t n = 0; n < a.procs.size(); n++) {
        const size_t k = firstHost + n;
        FILE* f = fdopen(dup(a.procs[n]->Stdout()), "r");
        char line[64];
        while (f && std::fgets(line, sizeof line, f)) {
            if (std::string(line) == "ready\n") break;
            a.hosts.push_back(hostOf(k));
            a.ports.push_back(std::atoi(line));
        }
        if (f) std::fclose(f);
    }
    if (static_cast<int>(a.ports.size()) != devices) {
        a.Kill();
        return Errorf("agents: {} of {} started", a.ports.size(), devices);
    }
    return a;
}

}  // namespace orvo::bench
