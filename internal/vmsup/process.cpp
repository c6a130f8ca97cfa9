#include "vmsup/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/oserror.h"
#include "vmsup/supervisor.h"

namespace orvo::vmsup {

// ---- output ----

size_t lineLogger::Write(std::string_view b) {
    std::lock_guard<std::mutex> l(mu_);
    buf_.append(b);
    size_t start = 0;
    for (;;) {
        size_t nl = buf_.find('\n', start);
        if (nl == std::string::npos) break;
        emit(std::string_view(buf_).substr(start, nl - start));
        start = nl + 1;
    }
    buf_.erase(0, start);
    if (buf_.size() > kMaxPending) {
        emit(buf_);
        buf_.clear();
    }
    return b.size();
}

void lineLogger::flush() {
    std::lock_guard<std::mutex> l(mu_);
    if (!buf_.empty()) {
        emit(buf_);
        buf_.clear();
    }
}

void lineLogger::emit(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    log_.Warn("store output", {{"store", store_}, {"line", line}});
}

// ---- the child ----

std::string waitStatusText(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* d = sigdescr_np(sig);
        std::string text = d ? d : fmt::format("signal {}", sig);
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        text = "signal: " + text;
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status {}", status);
}

proc::~proc() {
    waiter.Join();
    reader.Join();
    if (pidfd >= 0) ::close(pidfd);
    if (outFd >= 0) ::close(outFd);
    if (stopFd >= 0) ::close(stopFd);
}

void proc::signalTerm() {
    std::lock_guard<std::mutex> l(sigMu);
    if (reaped) return;
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    } else {
        ::kill(pid, SIGTERM);  // not reaped, so the id is still the child's
    }
}

void proc::killGroup() {
    // The leader is not reaped while we hold sigMu, so no other process or
    // group can have taken its id.
    std::lock_guard<std::mutex> l(sigMu);
    if (reaped) return;
    ::kill(-pid, SIGKILL);
}

namespace {

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void execChild(char* const argv[], char* const envp[], pid_t parent, int devnull, int outw, int errw) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::dup2(devnull, 0);
    ::dup2(outw, 1);
    ::dup2(outw, 2);
    // Whatever else is open (without close-on-exec) stays with us.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv, envp);
    int e = errno;
    ssize_t n = ::write(errw, &e, sizeof e);
    (void)n;
    ::_exit(127);
}

std::string cleanAbs(const std::string& path, bool& ok) {
    ok = true;
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) {
            ok = false;
            return {};
        }
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace

Result<std::unique_ptr<proc>> Supervisor::spawn(store& s, bool& fatal) {
    fatal = false;
    if (Error e = spec_.verify()) {
        fatal = true;
        return e;
    }
    auto port = s.pickPort();
    if (!port) return port.error();
    bool absOK;
    std::string abs = cleanAbs(spec_.path, absOK);
    if (!absOK) {
        fatal = true;
        return SysError("getwd", errno);
    }

    std::vector<std::string> args{abs,
                                  "-storageDataPath=" + s.dir,
                                  "-retentionPeriod=" + RetentionArg(s.retention),
                                  "-httpListenAddr=127.0.0.1:" + std::to_string(*port),
                                  "-loggerLevel=WARN",
                                  "-memory.allowedPercent=30",
                                  "-search.maxUniqueTimeseries=1000000",
                                  "-search.latencyOffset=0s"};
    for (const auto& a : s.extra) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    auto startErr = [&](Error cause) { return Errorf("start {}: {}", abs, cause); };
    int outp[2], errp[2];
    if (::pipe2(outp, O_CLOEXEC) != 0) return startErr(SysError("pipe", errno));
    if (::pipe2(errp, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(outp[0]);
        ::close(outp[1]);
        return startErr(SysError("pipe", e));
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int stopFd = ::eventfd(0, EFD_CLOEXEC);
    auto closeAll = [&] {
        for (int fd : {outp[0], outp[1], errp[0], errp[1], devnull, stopFd})
            if (fd >= 0) ::close(fd);
    };
    if (devnull < 0 || stopFd < 0) {
        int e = errno;
        closeAll();
        return startErr(SysError(devnull < 0 ? "open /dev/null" : "eventfd", e));
    }

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) execChild(argv.data(), envp, parent, devnull, outp[1], errp[1]);
    if (pid < 0) {
        int e = errno;
        closeAll();
        return startErr(SysError("fork", e));
    }
    ::close(outp[1]);
    ::close(errp[1]);
    ::close(devnull);
    ::setpgid(pid, pid);  // either side may set it first
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    int childErr = 0;
    ssize_t n;
    do n = ::read(errp[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    ::close(errp[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        ::waitpid(pid, nullptr, 0);
        ::close(outp[0]);
        ::close(stopFd);
        if (pidfd >= 0) ::close(pidfd);
        return startErr(PathError("fork/exec", abs, childErr));
    }

    auto p = std::make_unique<proc>();
    p->pid = pid;
    p->pidfd = pidfd;
    p->outFd = outp[0];
    p->stopFd = stopFd;
    p->out = std::make_shared<lineLogger>(log_, s.name);
    proc* pp = p.get();
    p->reader = Thread("vm-out-" + s.name, [pp] {
        char buf[65536];
        pollfd fds[2] = {{pp->outFd, POLLIN, 0}, {pp->stopFd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents) {
                ssize_t r = ::read(pp->outFd, buf, sizeof buf);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                pp->out->Write(std::string_view(buf, static_cast<size_t>(r)));
            }
        }
        pp->readerDone.Set();
    });
    p->waiter = Thread("vm-wait-" + s.name, [pp] {
        siginfo_t si{};
        // Notice the exit but leave the child unreaped (see proc).
        while (::waitid(P_PID, static_cast<id_t>(pp->pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        // The output gets at most 2 seconds more to reach its end. This is
        // the pipe draining, not service timing, so it runs on real time.
        pp->readerDone.WaitUntil(MonoNow() + Duration(2s).count());
        if (!pp->readerDone.IsSet()) {
            uint64_t one = 1;
            ssize_t w = ::write(pp->stopFd, &one, sizeof one);
            (void)w;
        }
        pp->reader.Join();
        int status = 0;
        {
            std::lock_guard<std::mutex> l(pp->sigMu);
            while (::waitpid(pp->pid, &status, 0) < 0 && errno == EINTR) {
            }
            pp->reaped = true;
        }
        pp->status = status;
        if (status != 0) pp->err = orvo::New(waitStatusText(status));
        pp->out->flush();
        pp->exited.Set();
    });

    std::string url;
    {
        std::lock_guard<std::mutex> l(s.mu);
        s.pid = pid;
        s.startedAt = clk_->Now();
        url = s.url;
    }
    log_.Info("store started", {{"store", s.name}, {"pid", static_cast<int64_t>(pid)}, {"addr", url}});
    return p;
}

void Supervisor::terminate(proc& p) {
    if (p.exited.IsSet()) return;
    p.signalTerm();
    auto [c, cancel] = WithCancel(Context::Background());
    uint64_t id = killNow_.OnSet(cancel);
    woke w = wait(c, opts_.stopTimeout, &p.exited);
    killNow_.CancelOnSet(id);
    cancel();
    if (w == woke::early) return;
    p.killGroup();
    p.exited.Wait();
}

void Supervisor::kill(proc& p) {
    p.killGroup();
    p.exited.Wait();
}

// ---- ports and arguments ----

namespace {

// Listens on 127.0.0.1 at port (0: any) and closes at once; the port seen.
Result<int> probeListen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        int e = errno;
        ::close(fd);
        return SysError("listen tcp " + addr, e);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace

Result<int> store::pickPort() {
    std::lock_guard<std::mutex> l(mu);
    if (port != 0 && probeListen(port)) return port;
    auto p = probeListen(0);
    if (!p) return Errorf("pick loopback port: {}", p.error());
    port = *p;
    url = "http://127.0.0.1:" + std::to_string(port);
    return port;
}

std::string RetentionArg(Duration d) {
    constexpr int64_t day = 24LL * 3600 * 1000000000;
    int64_t days = (d.count() + day - 1) / day;
    if (days <= 0) days = 1;
    if (days % 365 == 0) return std::to_string(days / 365) + "y";
    return std::to_string(days) + "d";
}

}  // namespace orvo::vmsup
