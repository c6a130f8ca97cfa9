// Runs the built orvo executable for the command tests.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "base/tempdir_test.h"
#include "base/time.h"

extern char** environ;

namespace orvo::cmd::exectest {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A temporary folder removed with its content when the object goes.
using TempDir = orvo::testing::TempDir;

// A run of ORVO_BIN whose output is read while it runs, so that a test can
// act on a log line; its environment is ours with env's NAME=value entries
// in place of our own of those names.
class Proc {
public:
    explicit Proc(const std::vector<std::string>& args, const std::string& cwd = "",
                  const std::vector<std::string>& env = {}) {
        const char* bin = std::getenv("ORVO_BIN");
        if (!bin) throw std::runtime_error("ORVO_BIN is not set");
        SubprocessOptions o;
        o.Path = bin;
        o.Args = args;
        auto named = [](std::string_view entry, std::string_view as) {
            return entry.substr(0, entry.find('=')) == as.substr(0, as.find('='));
        };
        for (char** e = environ; *e; e++) {
            bool replaced = false;
            for (const auto& v : env) replaced = replaced || named(*e, v);
            if (!replaced) o.Env.emplace_back(*e);
        }
        o.Env.insert(o.Env.end(), env.begin(), env.end());
        o.Dir = cwd;
        o.Stdout = Redirect::Pipe();
        o.Stderr = Redirect::Pipe();
        o.Name = "orvo-under-test";
        auto child = Subprocess::Start(o);
        if (!child) throw std::runtime_error(child.error().message());
        child_ = std::move(*child);
        outFd_ = child_->Stdout();
        errFd_ = child_->Stderr();
        deadline_ = MonoNow() + kHangGuardNs;
    }

    // Reads until a complete stdout line holds needle; false at the end of
    // the output.
    bool WaitLine(const std::string& needle) {
        for (;;) {
            for (size_t nl; (nl = out_.find('\n', scanned_)) != std::string::npos;) {
                bool hit = out_.substr(scanned_, nl - scanned_).find(needle) != std::string::npos;
                scanned_ = nl + 1;
                if (hit) return true;
            }
            if (!readSome()) return false;
        }
    }

    void Signal(int sig) { child_->Signal(sig); }
    pid_t Pid() const { return child_->Pid(); }

    // Reads everything and returns the exit status (128 + signal when killed).
    int Wait() {
        while (readSome()) {
        }
        int st = child_->Reap();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

private:
    // A guard against a hung child; tests never wait on time otherwise.
    static constexpr int64_t kHangGuardNs = int64_t{120} * 1000000000;

    // One read from whichever pipe has data; false once both are closed.
    bool readSome() {
        if (eof_[0] && eof_[1]) return false;
        pollfd p[2] = {{eof_[0] ? -1 : outFd_, POLLIN, 0}, {eof_[1] ? -1 : errFd_, POLLIN, 0}};
        int64_t left = (deadline_ - MonoNow()) / 1000000;
        if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) {
            ADD_FAILURE() << "orvo did not finish; output so far:\n" << out_ << err_;
            child_->Signal(SIGKILL);
            deadline_ = MonoNow() + kHangGuardNs;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0)
                eof_[i] = true;
            else
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    std::unique_ptr<Subprocess> child_;
    int outFd_ = -1, errFd_ = -1;
    bool eof_[2] = {false, false};
    int64_t deadline_ = 0;
    size_t scanned_ = 0;
    std::string out_, err_;
};

// Runs ORVO_BIN with args (in the folder cwd when given, with env as Proc
// takes it) to its end.
inline Outcome orvo(const std::vector<std::string>& args, const std::string& cwd = "",
                    const std::vector<std::string>& env = {}) {
    Outcome r;
    try {
        Proc p(args, cwd, env);
        r.status = p.Wait();
        r.out = p.Out();
        r.err = p.Err();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot run orvo: " << e.what();
    }
    return r;
}

// The text after "key=" up to the next blank in the first line of text
// that holds needle (a log record of serve); "" when there is none.
inline std::string LogValue(const std::string& text, const std::string& needle, const std::string& key) {
    size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    std::string line = text.substr(at, text.find('\n', at) - at);
    size_t k = line.find(" " + key + "=");
    if (k == std::string::npos) return "";
    size_t from = k + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// Runs a program other than orvo to its end, its standard error joined to
// its standard output: the exit status (128 + signal) and that output.
inline Outcome RunToEnd(SubprocessOptions o) {
    Outcome r;
    o.Stdout = Redirect::Pipe();
    o.Stderr = Redirect::ToStdout();
    auto child = Subprocess::Start(o);
    if (!child) {
        ADD_FAILURE() << child.error().message();
        return r;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read((*child)->Stdout(), buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    const int st = (*child)->Reap();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Runs ORVO_BIN to its end with its standard error on a terminal: a
// pseudo-terminal in raw mode, so that what orvo writes arrives unchanged.
inline Outcome orvoOnTerminal(const std::vector<std::string>& args, const std::string& cwd = "") {
    Outcome r;
    const char* bin = std::getenv("ORVO_BIN");
    if (!bin) {
        ADD_FAILURE() << "ORVO_BIN is not set";
        return r;
    }
    int master = -1, slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return r;
    }
    termios raw;
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    SubprocessOptions o;
    o.Path = bin;
    o.Args = args;
    for (char** e = environ; *e; e++) o.Env.emplace_back(*e);
    o.Dir = cwd;
    o.Stdout = Redirect::Pipe();
    o.Stderr = Redirect::File(name);
    o.Name = "orvo-on-tty";
    auto child = Subprocess::Start(o);
    ::close(slave);
    if (!child) {
        ::close(master);
        ADD_FAILURE() << child.error().message();
        return r;
    }
    // The terminal reads end (EIO) once the child has closed its side.
    bool eof[2] = {false, false};
    const int64_t deadline = MonoNow() + int64_t{120} * 1000000000;
    while (!eof[0] || !eof[1]) {
        pollfd p[2] = {{eof[0] ? -1 : (*child)->Stdout(), POLLIN, 0}, {eof[1] ? -1 : master, POLLIN, 0}};
        const int64_t left = (deadline - MonoNow()) / 1000000;
        if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0) {
            ADD_FAILURE() << "orvo did not finish";
            (*child)->Signal(SIGKILL);
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0)
                eof[i] = true;
            else
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    ::close(master);
    const int st = (*child)->Reap();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace orvo::cmd::exectest
