// Helpers of the supervisor's tests: temporary folders, environment
// variables, executable scripts and log capture.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/tempdir_test.h"
#include "clock/clock.h"
#include "vmsup/process.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor_impl.h"

namespace orvo::vmsup::testing {

// A folder that is removed with everything in it.
using TempDir = orvo::testing::TempDir;

// Sets (or, with nullopt, removes) an environment variable for a scope.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_); }

private:
    void set(const std::optional<std::string>& v) {
        if (v)
            ::setenv(name_.c_str(), v->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// An executable shell script (the child sees no PATH: use full paths).
inline std::string writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
}

// Captures log records and lets a test wait for one, stamping each with a
// clock's time.
class Recorder : public Handler {
public:
    explicit Recorder(std::shared_ptr<clock::Clock> clk = nullptr) : clk_(std::move(clk)) {}

    struct Rec {
        std::string msg;
        std::vector<std::pair<std::string, std::string>> attrs;
        Time at;  // by the recorder's clock
        std::string attr(const std::string& k) const {
            for (const auto& [key, v] : attrs)
                if (key == k) return v;
            return "";
        }
    };

    bool Enabled(Level) const override { return true; }
    void Handle(Time, Level, std::string_view msg, const std::vector<Attr>& attrs) override {
        Rec r{std::string(msg), {}, clk_ ? clk_->Now() : Time()};
        for (const auto& a : attrs) r.attrs.emplace_back(a.key, AttrText(a.value));
        {
            MutexLock l(&mu_);
            recs_.push_back(std::move(r));
        }
        changed_.Notify();
    }

    std::vector<Rec> records() const {
        MutexLock l(&mu_);
        return recs_;
    }
    std::vector<Rec> records(const std::string& msg) const {
        std::vector<Rec> out;
        for (auto& r : records())
            if (r.msg == msg) out.push_back(r);
        return out;
    }

    // Every record, one per line: what a failure that depends on a real
    // child's behaviour prints to show what happened.
    std::string dump() const {
        std::string out;
        for (const auto& r : records()) {
            out += r.msg;
            for (const auto& [k, v] : r.attrs) out += " " + k + "=" + v;
            out += "\n";
        }
        return out;
    }

    // Waits (at most `limit` of real time) until pred holds over the records.
    bool waitFor(const std::function<bool(const std::vector<Rec>&)>& pred, Duration limit = 60s) const {
        int64_t deadline = MonoNow() + limit.count();
        for (;;) {
            if (pred(records())) return true;
            int r = Select({Case{&changed_, [&] { return pred(records()); }}}, deadline);
            if (r < 0) return pred(records());
        }
    }
    bool waitForCount(const std::string& msg, size_t n, Duration limit = 60s) const {
        return waitFor(
            [&](const std::vector<Rec>& rs) {
                size_t c = 0;
                for (const auto& r : rs) c += r.msg == msg;
                return c >= n;
            },
            limit);
    }

private:
    std::shared_ptr<clock::Clock> clk_;
    mutable Mutex mu_;
    std::vector<Rec> recs_ GUARDED_BY(mu_);
    Notifier changed_;
};

// Whether a process id names a live (or unreaped) process.
inline bool processExists(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Whether a process id names a process that has not ended (someone else's
// child may stay unreaped for a while).
inline bool processRuns(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Moves the fake clock to each next timer whenever all the clock's users
// are parked on it (`timers` of them pending), until pred holds (at most
// `limit` of real time).
inline bool drive(clock::FakeClock& clk, const std::function<bool()>& pred, size_t timers = 1, Duration limit = 60s) {
    int64_t deadline = MonoNow() + limit.count();
    while (!pred()) {
        if (MonoNow() > deadline) return false;
        // Look again once they have parked: what they did meanwhile may
        // already satisfy pred.
        if (clk.BlockUntil(timers, 20ms) && !pred()) clk.AdvanceToNext();
    }
    return true;
}

// The process ids whose parent is this process.
inline std::vector<int> childPids() {
    std::vector<int> out;
    const int self = ::getpid();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        std::getline(f, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // After the command in parentheses: state, then the parent's id.
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace orvo::vmsup::testing

namespace orvo::vmsup {

// The supervisor's internals, for tests.
struct testAccess {
    static supervisorImpl& impl(Supervisor& sup) { return static_cast<supervisorImpl&>(sup); }

    // Starts the supervision of one store only, without waiting for health,
    // so that its thread is the only user of a fake clock. With `exe`, the
    // spawns use it instead of the executable that was prepared.
    static Error startOnly(Supervisor& s, std::string_view name, std::optional<binarySpec> exe = std::nullopt) {
        supervisorImpl& sup = impl(s);
        {
            MutexLock l(&sup.mu_);
            sup.started_ = true;
        }
        if (Error e = sup.prepareManaged()) return e;
        if (exe) sup.spec_ = *exe;
        auto [ctx, cancel] = WithCancel(Context::Background());
        {
            MutexLock l(&sup.mu_);
            sup.cancel_ = cancel;
        }
        store* st = sup.find(name);
        st->thread = Thread("vmsup-" + st->name, [&sup, st, ctx = ctx] {
            if (st->external)
                sup.watchExternal(ctx, *st);
            else
                sup.supervise(ctx, *st);
        });
        return {};
    }
    static Error startAll(Supervisor& sup) { return impl(sup).startSupervision(); }
    // Prepares the store executable as Start does; its absolute path.
    static Result<std::string> prepare(Supervisor& sup) {
        if (Error e = impl(sup).prepareManaged()) return e;
        return AbsPath(impl(sup).spec_.path);
    }
    // Spawns one child of the store on the calling thread, which it does
    // not outlive.
    static Result<std::unique_ptr<proc>> spawn(Supervisor& sup, std::string_view name) {
        bool fatal = false;
        return impl(sup).spawn(*impl(sup).find(name), fatal);
    }
    static Error waitHealthy(Supervisor& sup, const Context& ctx) { return impl(sup).waitHealthy(ctx); }
    static int pid(Supervisor& sup, std::string_view name) {
        store* s = impl(sup).find(name);
        MutexLock l(&s->mu);
        return s->pid;
    }
    static std::string secret(Supervisor& sup) { return impl(sup).secret_; }
    // What Run does after each flush: logs the drops not yet logged.
    static void reportDrops(Queue& q, bool final) { q.reportDrops(final); }
    static int restarts(Supervisor& sup, std::string_view name) {
        store* s = impl(sup).find(name);
        MutexLock l(&s->mu);
        return s->restarts;
    }
};

}  // namespace orvo::vmsup
