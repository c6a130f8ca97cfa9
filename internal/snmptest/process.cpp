#include "snmptest/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/ctxfd.h"

extern char** environ;

namespace orvo::snmptest {

namespace {

Error sysErr(std::string_view what) { return New(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

std::string FindExecutable(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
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

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct spawnFds {
    int in = -1;   // becomes 0
    int out = -1;  // becomes 1
    int err = -1;  // becomes 2
};

Result<pid_t> spawn(const Command& cmd, spawnFds fds) {
    std::string exe = FindExecutable(cmd.Path);
    if (exe.empty()) return New(fmt::format("{}: executable not found", cmd.Path));
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argStore;
    argStore.push_back(exe);
    argStore.insert(argStore.end(), cmd.Args.begin(), cmd.Args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = cmd.Env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) return sysErr("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // A new process group, so a terminal's signals reach only the test.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(fds.in, 0);
        dup2(fds.out, 1);
        dup2(fds.err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int decodeStatus(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

}  // namespace

std::vector<std::string> Environ(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
    std::vector<std::string> out;
    auto named = [](std::string_view entry, std::string_view name) {
        return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool skip = false;
        for (auto& d : drop) skip = skip || named(entry, d);
        for (auto& a : add) skip = skip || named(entry, a.substr(0, a.find('=')));
        if (!skip) out.emplace_back(entry);
    }
    out.insert(out.end(), add.begin(), add.end());
    return out;
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return sysErr("open /dev/null");
    int out = devnull;
    if (!cmd.Stdout.empty()) {
        out = open(cmd.Stdout.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) {
            Error e = sysErr("open " + cmd.Stdout);
            close(devnull);
            return e;
        }
    }
    auto pid = spawn(cmd, {devnull, out, out});
    if (out != devnull) close(out);
    close(devnull);
    if (!pid) return pid.error();
    std::unique_ptr<Process> p(new Process());
    p->pid_ = *pid;
    p->pidfd_ = pidfdOpen(*pid);
    if (p->pidfd_ < 0) return sysErr("pidfd_open");
    return p;
}

Process::~Process() {
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (pidfd_ >= 0) close(pidfd_);
}

void Process::reap(bool block) {
    if (done_) return;
    int ws = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &ws, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        done_ = true;
        status_ = decodeStatus(ws);
    } else if (r < 0) {
        done_ = true;  // not ours to wait for any more
        status_ = -1;
    }
}

bool Process::Exited() {
    reap(false);
    return done_;
}

Error Process::Wait(const Context& ctx) {
    if (Exited()) return {};
    ContextFD w;
    if (Error e = w.Open()) return e;
    auto reg = w.Watch(ctx);
    while (true) {
        pollfd fds[2] = {{pidfd_, POLLIN, 0}, {w.fd(), POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno != EINTR) return sysErr("poll");
        if (Exited()) return {};
        if (ctx.Err()) {
            kill(pid_, SIGKILL);
            reap(true);
            return ctx.Err();
        }
    }
}

Error Process::Signal(const Context& ctx, int sig) {
    if (Exited()) return {};
    if (kill(pid_, sig) < 0 && errno != ESRCH) return sysErr("kill");
    return Wait(ctx);
}

Result<Output> Run(const Context& ctx, const Command& cmd) {
    if (auto e = ctx.Err()) return e;
    ContextFD w;
    if (Error e = w.Open()) return e;
    auto reg = w.Watch(ctx);
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) < 0) return sysErr("pipe");
    if (pipe2(errp, O_CLOEXEC) < 0) {
        Error e = sysErr("pipe");
        close(outp[0]);
        close(outp[1]);
        return e;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto pid = spawn(cmd, {devnull, outp[1], errp[1]});
    if (devnull >= 0) close(devnull);
    close(outp[1]);
    close(errp[1]);
    if (!pid) {
        close(outp[0]);
        close(errp[0]);
        return pid.error();
    }

    Output res;
    int open_[2] = {outp[0], errp[0]};
    std::string* sink[2] = {&res.Stdout, &res.Stderr};
    bool canceled = false;
    while ((open_[0] >= 0 || open_[1] >= 0) && !canceled) {
        pollfd fds[3] = {{open_[0], POLLIN, 0}, {open_[1], POLLIN, 0}, {w.fd(), POLLIN, 0}};
        int n = poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) {
            canceled = true;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (open_[i] < 0 || !fds[i].revents) continue;
            char buf[8192];
            ssize_t r = read(open_[i], buf, sizeof buf);
            if (r > 0) {
                sink[i]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(open_[i]);
                open_[i] = -1;
            }
        }
    }
    for (int fd : open_)
        if (fd >= 0) close(fd);
    // Output closed; the child may still linger, so its end is awaited
    // under ctx as well.
    if (!canceled) {
        int pfd = pidfdOpen(*pid);
        while (pfd >= 0) {
            pollfd fds[2] = {{pfd, POLLIN, 0}, {w.fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
            canceled = !fds[0].revents && fds[1].revents;
            break;
        }
        if (pfd >= 0) close(pfd);
    }
    if (canceled) kill(*pid, SIGKILL);
    int ws = 0;
    while (waitpid(*pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (canceled) return ctx.Err();
    res.Status = decodeStatus(ws);
    return res;
}

}  // namespace orvo::snmptest
