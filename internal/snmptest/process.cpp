/*
 * Starts child processes for tests and reports how they ended. Process::Start hands back a handle
 * to a child that runs on, while Run blocks until the child is done and returns what it printed.
 * Both build their options and decode the wait status the same way. When the context of a wait
 * ends, the child is killed and reaped before the error is returned.
 */
#include "snmptest/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/ctxfd.h"

extern char** environ;

namespace orvo::snmptest {

std::string FindExecutable(const std::string& name) {
    // A name with a slash is returned untested, so a wrong path shows only when the child is
    // started.
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty PATH entry means the current folder: for x, a PATH of /a::/b gives /a/x, ./x
        // and /b/x.
        std::string cand = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // snmpd lives in sbin, which a user's PATH may lack.
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
        std::string cand = std::string(dir) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
    }
    return "";
}

namespace {

// The options of a test peer: found on PATH, in a group of its own.
Result<SubprocessOptions> options(const Command& cmd) {
    SubprocessOptions o;
    o.Path = FindExecutable(cmd.Path);
    if (o.Path.empty()) return New(fmt::format("{}: executable not found", cmd.Path));
    o.Args = cmd.Args;
    o.Env = cmd.Env;
    o.NewGroup = true;
    o.Name = "peer-end";
    return o;
}

int decodeStatus(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    // SIGKILL, number 9, gives 137, the same as a plain exit(137).
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

}  // namespace

std::vector<std::string> Environ(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
    std::vector<std::string> out;
    // The = must follow the name directly, so MIBS matches MIBS=x but not MIBS2=x. The size test
    // comes first to keep entry[name.size()] in range.
    auto named = [](std::string_view entry, std::string_view name) {
        return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool skip = false;
        for (auto& d : drop) skip = skip || named(entry, d);
        // An added pair replaces the inherited one, so the name does not appear twice.
        for (auto& a : add) skip = skip || named(entry, a.substr(0, a.find('=')));
        if (!skip) out.emplace_back(entry);
    }
    out.insert(out.end(), add.begin(), add.end());
    return out;
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
    auto o = options(cmd);
    if (!o) return o.error();
    if (!cmd.Stdout.empty()) {
        o->Stdout = Redirect::File(cmd.Stdout);
        o->Stderr = Redirect::ToStdout();
    }
    auto c = Subprocess::Start(*o);
    if (!c) return c.error();
    return std::unique_ptr<Process>(new Process(std::move(*c)));
}

bool Process::Exited() {
    if (!child_->Ended().IsSet()) return false;
    // status_ is 0 until the child is reaped, which looks like success, so Status() must not be
    // read earlier.
    status_ = decodeStatus(child_->Reap());
    return true;
}

Error Process::Wait(const Context& ctx) {
    if (Select({child_->Ended(), ctx.Done()}) == 1) {
        child_->Signal(SIGKILL);
        status_ = decodeStatus(child_->Reap());
        return ctx.Err();
    }
    Exited();
    return {};
}

Error Process::Signal(const Context& ctx, int sig) {
    // Checked first, since the pid of a reaped child may already belong to another process.
    if (Exited()) return {};
    child_->Signal(sig);
    return Wait(ctx);
}

Result<Output> Run(const Context& ctx, const Command& cmd) {
    if (auto e = ctx.Err()) return e;
    auto o = options(cmd);
    if (!o) return o.error();
    o->Stdout = Redirect::Pipe();
    o->Stderr = Redirect::Pipe();
    ContextFD w;
    if (Error e = w.Open()) return e;
    auto reg = w.Watch(ctx);
    auto c = Subprocess::Start(*o);
    if (!c) return c.error();
    Subprocess& child = **c;

    Output res;
    // Both pipes are read together: a child blocked on a full stderr pipe would otherwise never
    // finish its stdout.
    bool canceled = !ReadOutputs({{child.Stdout(), [&](std::string_view b) { res.Stdout.append(b); }},
                                  {child.Stderr(), [&](std::string_view b) { res.Stderr.append(b); }}},
                                 w.fd()) &&
                    ctx.Err();
    // Output closed; the child may still linger, so its end is awaited
    // under ctx as well.
    if (!canceled) canceled = Select({child.Ended(), ctx.Done()}) == 1;
    if (canceled) child.Signal(SIGKILL);
    int ws = child.Reap();
    if (canceled) return ctx.Err();
    res.Status = decodeStatus(ws);
    return res;
}

}  // namespace orvo::snmptest
