/*
 * Starts child processes, notices their end and reads their output. Start prepares what the child
 * needs, forks, and then reads a close-on-exec pipe that tells whether the exec failed; only after
 * that does it build the Subprocess and a thread that watches for the end without reaping. Reap
 * waits for that thread's latch and collects the status under sigMu_, which the signalling methods
 * also take, so a signal goes out before the id is released or not at all. ReadOutputs and
 * WaitStatusText need no Subprocess.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "base/oserror.h"

namespace orvo {

namespace {

struct childFds {
    int in, out, err;  // become 0, 1 and 2
    int execErr;       // the write end that carries a failed exec's errno
};

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void execChild(char* const argv[], char* const envp[], const char* dir, pid_t parent, bool group,
                            int deathSignal, childFds fds) {
    if (group) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    // The death signal covers only a parent that ends after the prctl call; one lost between fork
    // and prctl shows here as a changed parent id.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // A blocked mask and ignored signals both survive exec, so without these resets the new
    // program would inherit whatever the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    // Lifted above 2 first, so that no dup2 below overwrites a source that
    // happens to sit on 0, 1 or 2 (a parent started with one closed).
    int src[3] = {fds.in, fds.out, fds.err};
    for (int& fd : src) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; i++) ::dup2(src[i], i);
    // Whatever else is open (without close-on-exec) stays with us.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // execErr is marked close-on-exec but still open, so a failed chdir travels to Start the same
    // way as a failed exec and is reported under the executable's path.
    if (dir && ::chdir(dir) != 0) {
        int e = errno;
        ssize_t n = ::write(fds.execErr, &e, sizeof e);
        (void)n;
        ::_exit(127);
    }
    ::execve(argv[0], argv, envp);
    // Reached only when execve fails. On success the kernel closes execErr and the parent reads
    // end of file instead of a number.
    int e = errno;
    ssize_t n = ::write(fds.execErr, &e, sizeof e);
    (void)n;
    ::_exit(127);
}

void closeFds(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const SubprocessOptions& o) {
    if (o.Stdout.kind == Redirect::Kind::Stdout) return New("standard output cannot go to itself");
    // Everything the child needs is prepared before fork.
    std::vector<std::string> argStore{o.Path};
    argStore.insert(argStore.end(), o.Args.begin(), o.Args.end());
    std::vector<std::string> envStore = o.Env;
    std::vector<char*> argv, envp;
    // The pointers lead into the strings of argStore and envStore, so both must be complete by now
    // and stay unchanged until the fork.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Every descriptor made here is close-on-exec; the child's copies on 0,
    // 1 and 2 are not.
    int devnull = -1, outR = -1, outW = -1, errR = -1, errW = -1, execR = -1, execW = -1;
    auto closeAll = [&] { closeFds({devnull, outR, outW, errR, errW, execR, execW}); };
    // Opens what one redirect needs and leaves the other ends at -1, which closeFds skips and
    // which selects /dev/null further down.
    auto sink = [&](const Redirect& r, int& readEnd, int& writeEnd) -> Error {
        switch (r.kind) {
        case Redirect::Kind::Null: return {};
        case Redirect::Kind::Pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return SysError("pipe", errno);
            readEnd = p[0];
            writeEnd = p[1];
            return {};
        }
        case Redirect::Kind::File:
            writeEnd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (writeEnd < 0) return PathError("open", r.path, errno);
            return {};
        case Redirect::Kind::Stdout: return {};
        }
        return {};
    };
    Error err = sink(o.Stdout, outR, outW);
    if (!err) err = sink(o.Stderr, errR, errW);
    if (!err) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            err = SysError("pipe", errno);
        } else {
            execR = p[0];
            execW = p[1];
        }
    }
    if (!err) {
        devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) err = SysError("open /dev/null", errno);
    }
    if (err) {
        closeAll();
        return err;
    }
    childFds fds{devnull, outW >= 0 ? outW : devnull, 0, execW};
    // fds.out is already settled, so standard error follows it to a pipe, a file or /dev/null
    // alike.
    fds.err = o.Stderr.kind == Redirect::Kind::Stdout ? fds.out : errW >= 0 ? errW : devnull;

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0)
        execChild(argv.data(), envp.data(), o.Dir.empty() ? nullptr : o.Dir.c_str(), parent, o.NewGroup, o.DeathSignal,
                  fds);
    if (pid < 0) {
        // Saved first, because the close calls in closeAll may overwrite errno.
        int e = errno;
        closeAll();
        return SysError("fork", e);
    }
    // The parent has to drop its write ends: while it held outW or execW, a reader of the matching
    // pipe would wait for an end that cannot come.
    closeFds({devnull, outW, errW, execW});
    devnull = outW = errW = execW = -1;
    if (o.NewGroup) ::setpgid(pid, pid);  // either side may set it first
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    int childErr = 0;
    ssize_t n;
    // Blocks until the child has replaced itself, failed or exited. A whole int is the errno of a
    // failure; 0 bytes mean the write end closed without a report, so a child that left early
    // without writing counts as started and shows its status in Reap.
    do n = ::read(execR, &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    ::close(execR);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        // No Subprocess exists yet to reap this child, so it is collected here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closeFds({outR, errR, pidfd});
        return PathError("fork/exec", o.Path, childErr);
    }

    std::unique_ptr<Subprocess> p(new Subprocess());
    p->pid_ = pid;
    p->pidfd_ = pidfd;
    p->outFd_ = outR;
    p->errFd_ = errR;
    p->group_ = o.NewGroup;
    Subprocess* self = p.get();
    // The raw pointer stays good when the unique_ptr is moved, and the destructor joins this
    // thread before the fields go.
    p->waiter_ = Thread(o.Name, [self] {
        siginfo_t si{};
        // Notice the end but leave the child unreaped (see Subprocess).
        while (::waitid(P_PID, static_cast<id_t>(self->pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        self->ended_.Set();
    });
    return p;
}

Subprocess::~Subprocess() {
    // The kill has to come before Reap, which waits for the end and would otherwise last as long
    // as the child does.
    if (group_)
        SignalGroup(SIGKILL);
    else
        Signal(SIGKILL);
    Reap();
    waiter_.Join();
    closeFds({pidfd_, outFd_, errFd_});
}

int Subprocess::Reap() {
    // Waiting happens before taking sigMu_; with the lock held, another thread could not send the
    // very signal that would end the child.
    ended_.Wait();
    MutexLock l(&sigMu_);
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        reaped_ = true;
    }
    return status_;
}

void Subprocess::Signal(int sig) {
    MutexLock l(&sigMu_);
    if (reaped_) return;
    if (pidfd_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
    } else {
        ::kill(pid_, sig);  // not reaped, so the id is still the child's
    }
}

void Subprocess::SignalGroup(int sig) {
    // The leader is not reaped while we hold sigMu_, so no other process or
    // group can have taken its id.
    MutexLock l(&sigMu_);
    // The negative id addresses the whole group, so members that outlive the leader still get the
    // signal until Reap.
    if (reaped_) return;
    ::kill(-pid_, sig);
}

std::string WaitStatusText(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* d = sigdescr_np(sig);
        std::string text = d ? d : fmt::format("signal {}", sig);
        // The library's "Killed" is lowered to follow the prefix: status 9 becomes "signal:
        // killed".
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        text = "signal: " + text;
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status {}", status);
}

// An ended stream has its poll entry set to -1 rather than removed, so fds[i] keeps matching
// streams[i].
bool ReadOutputs(const std::vector<OutputStream>& streams, int wake) {
    std::vector<pollfd> fds;
    size_t open = 0;
    for (const auto& s : streams) {
        fds.push_back({s.fd, POLLIN, 0});
        open += s.fd >= 0;
    }
    fds.push_back({wake, POLLIN, 0});  // poll skips a negative descriptor
    std::vector<char> buf(65536);
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Looked at before the streams, so a wake wins over data that became ready in the same
        // round, and that data stays unread. An error or hangup on wake counts as well.
        if (fds.back().revents) return false;
        for (size_t i = 0; i < streams.size(); i++) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
            if (r > 0) {
                streams[i].sink(std::string_view(buf.data(), static_cast<size_t>(r)));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A read error other than EINTR and EAGAIN ends the stream just as end of file
                // does, and the function can still return true.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    return true;
}

}  // namespace orvo
