#include "vmsup/process.h"
#include "vmsup/query.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/path.h"
#include "vmsup/supervisor_impl.h"

namespace orvo::vmsup {

// ---- output ----

size_t lineLogger::Write(std::string_view b) {
    MutexLock l(&mu_);
    buf_.append(b);
    size_t start = 0;
    for (;;) {
        size_t nl = buf_.find('\n', start);
        if (nl == std::string::npos) break;
        emitLocked(std::string_view(buf_).substr(start, nl - start));
        start = nl + 1;
    }
    buf_.erase(0, start);
    if (buf_.size() > kMaxPending) {
        emitLocked(buf_);
        buf_.clear();
    }
    return b.size();
}

void lineLogger::flush() {
    MutexLock l(&mu_);
    if (!buf_.empty()) {
        emitLocked(buf_);
        buf_.clear();
    }
    repeats_.Flush();
}

std::string lineLogger::cause() const {
    MutexLock l(&mu_);
    return cause_;
}

namespace {

// The message of a line that says why the store gives up: its own log
// line at level fatal or panic ("time<TAB>level<TAB>caller<TAB>message"),
// or the Go runtime's last words; empty for any other line.
std::string_view fatalMessage(std::string_view line) {
    for (std::string_view head : {"panic: ", "fatal error: "})
        if (line.starts_with(head)) return line.substr(head.size());
    size_t a = line.find('\t');
    if (a == std::string_view::npos) return {};
    size_t b = line.find('\t', a + 1);
    if (b == std::string_view::npos) return {};
    std::string_view level = line.substr(a + 1, b - a - 1);
    if (level != "fatal" && level != "panic") return {};
    size_t c = line.find('\t', b + 1);
    return c == std::string_view::npos ? std::string_view() : line.substr(c + 1);
}

}  // namespace

void lineLogger::emitLocked(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (cause_.empty()) cause_ = std::string(fatalMessage(line));
    std::string key;
    for (char c : line)
        if (c < '0' || c > '9') key += c;
    repeats_.Warn("store output", {{"store", store_}, {"line", line}}, key);
}

// ---- the child ----

namespace {

// The store's endpoints that ask for a key of their own besides the basic
// authentication (VictoriaMetrics 1.79's flags, "." written "_").
constexpr const char* kStoreKeys[] = {
    "deleteAuthKey", "snapshotAuthKey", "forceFlushAuthKey", "forceMergeAuthKey", "search_resetCacheAuthKey",
    "pprofAuthKey",  "metricsAuthKey",  "flagsAuthKey",      "configAuthKey",
};

}  // namespace

proc::~proc() {
    waiter.Join();
    reader.Join();
}

Result<std::unique_ptr<proc>> supervisorImpl::spawn(store& s, bool& fatal) {
    fatal = false;
    if (Error e = spec_.verify()) {
        fatal = true;
        return e;
    }
    auto port = s.pickPort();
    if (!port) return port.error();
    auto absolute = AbsPath(spec_.path);
    if (!absolute) {
        fatal = true;
        return absolute.error();
    }
    const std::string& abs = *absolute;

    SubprocessOptions o;
    o.Path = abs;
    o.Args = {"-envflag.enable", "-storageDataPath=" + s.dir, "-retentionPeriod=" + RetentionArg(s.retention),
              "-httpListenAddr=127.0.0.1:" + std::to_string(*port), "-loggerLevel=WARN", "-memory.allowedPercent=30",
              "-search.maxUniqueTimeseries=1000000", "-search.latencyOffset=0s",
              "-search.maxPointsPerTimeseries=" + std::to_string(MaxPointsPerSeries(s.name, s.retention)),
              // The API's admitted queries and the views' reserve, whatever
              // the number of cores (the store's own default).
              "-search.maxConcurrentRequests=" + std::to_string(kStoreConcurrency),
              // Samples sent again after a lost child replace their twins.
              "-dedup.minScrapeInterval=1ms"};
    for (const auto& a : s.extra) o.Args.push_back(a);
    // Every endpoint asks for the secret, handed over in the environment
    // (readable by our own user only), not on the command line (readable
    // by everyone); nothing else is in the environment.
    o.Env = {std::string("httpAuth_username=") + kStoreUser, "httpAuth_password=" + secret_};
    for (const char* key : kStoreKeys) o.Env.push_back(std::string(key) + "=" + secret_);
    o.Stdout = Redirect::Pipe();
    o.Stderr = Redirect::ToStdout();
    o.NewGroup = true;
    // Should orvo die, the child saves what it accepted before it ends.
    o.DeathSignal = SIGTERM;
    o.Name = "vm-end-" + s.name;

    auto startErr = [&](Error cause) { return Errorf("start {}: {}", abs, cause); };
    auto p = std::make_unique<proc>();
    if (Error e = p->stopFd.Open()) return startErr(e);
    auto child = Subprocess::Start(o);
    if (!child) return startErr(child.error());
    p->child = std::move(*child);
    pid_t pid = p->child->Pid();
    auto [stopCtx, stopRead] = WithCancel(Context::Background());
    p->stopRead = stopRead;
    p->stopReg = p->stopFd.Watch(stopCtx);
    p->out = std::make_shared<lineLogger>(log_, s.name, [clk = clk_] { return clk->Now(); });
    proc* pp = p.get();
    p->reader = Thread("vm-out-" + s.name, [pp] {
        ReadOutputs({{pp->child->Stdout(), [pp](std::string_view b) { pp->out->Write(b); }}}, pp->stopFd.fd());
        pp->readerDone.Set();
    });
    p->waiter = Thread("vm-wait-" + s.name, [pp] {
        pp->child->Ended().Wait();
        // The output gets at most 2 seconds more to reach its end. This is
        // the pipe draining, not service timing, so it runs on real time.
        pp->readerDone.WaitUntil(MonoNow() + Duration(2s).count());
        if (!pp->readerDone.IsSet()) pp->stopRead();
        pp->reader.Join();
        int status = pp->child->Reap();
        pp->status = status;
        pp->out->flush();
        // The status alone would hide why the store gave up (a full disk,
        // too few descriptors): its own last words follow it.
        if (status != 0) {
            std::string why = pp->out->cause();
            pp->err = orvo::New(WaitStatusText(status) + (why.empty() ? "" : ": " + why));
        }
        pp->exited.Set();
    });

    std::string url;
    {
        MutexLock l(&s.mu);
        s.pid = pid;
        s.startedAt = clk_->Now();
        url = s.url;
    }
    log_.Info("store started", {{"store", s.name}, {"pid", static_cast<int64_t>(pid)}, {"addr", url}});
    return p;
}

void supervisorImpl::terminate(proc& p) {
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

void supervisorImpl::kill(proc& p) {
    p.killGroup();
    p.exited.Wait();
}

// ---- children of an earlier run ----

namespace {

std::vector<std::string> cmdline(int pid) {
    std::vector<std::string> out;
    auto raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw) return out;
    for (size_t at = 0; at < raw->size();) {
        size_t end = raw->find('\0', at);
        if (end == std::string::npos) end = raw->size();
        out.push_back(raw->substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string exeOf(int pid) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int parentOf(int pid) {
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    size_t close = stat->rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

// A store child that an earlier run of ours left behind on this folder: it
// is ours, runs exe over dir, and its parent is no orvo (another serve
// over the same folder keeps its children; the child's own lock then
// stops ours).
bool isStray(int pid, const std::string& exe, const std::string& dir) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    auto args = cmdline(pid);
    if (args.empty() || args[0] != exe) return false;
    if (std::find(args.begin(), args.end(), "-storageDataPath=" + dir) == args.end()) return false;
    const int parent = parentOf(pid);
    return parent > 0 && exeOf(parent) != exeOf(::getpid());
}

bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

void supervisorImpl::endStrays(const Context& ctx, store& s) {
    auto exe = AbsPath(spec_.path);
    if (!exe) return;  // the spawn reports it
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (!isStray(pid, *exe, s.dir)) continue;
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        // Looked at again through the descriptor: the id could have been
        // taken over since.
        if (isStray(pid, *exe, s.dir)) {
            log_.Warn("store child of an earlier run", {{"store", s.name}, {"pid", static_cast<int64_t>(pid)}});
            ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
            const Time since = clk_->Now();
            while (!ended(fd) && !ctx.Err() && clk_->Now().Sub(since) < opts_.stopTimeout) (void)clk_->Sleep(ctx, 50ms);
            if (!ended(fd)) {
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                // Not our child: its end shows on the descriptor, not in a wait.
                while (!ended(fd) && !ctx.Err()) (void)clk_->Sleep(ctx, 50ms);
            }
        }
        ::close(fd);
    }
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
    MutexLock l(&mu);
    if (port != 0 && probeListen(port)) return port;
    auto p = probeListen(0);
    if (!p) return Errorf("pick loopback port: {}", p.error());
    port = *p;
    url = "http://127.0.0.1:" + std::to_string(port);
    return port;
}

int64_t MaxPointsPerSeries(std::string_view store, Duration retention) {
    const Duration resolution = store == "long" ? Duration(1h) : Duration(1min);
    constexpr int64_t kStoreDefault = 30000;
    if (retention <= Duration(0)) return kStoreDefault;
    // Counted without overflow for the longest retentions.
    const int64_t points = retention / resolution + 1;
    return points > (INT64_MAX - 1) / 2 ? INT64_MAX : std::max(kStoreDefault, 2 * points + 1);
}

std::string RetentionArg(Duration d) {
    constexpr int64_t day = 24LL * 3600 * 1000000000;
    // Rounded up without adding a day first: a retention near the largest
    // duration would overflow.
    int64_t days = d.count() / day + (d.count() % day > 0 ? 1 : 0);
    if (days <= 0) days = 1;
    if (days % 365 == 0) return std::to_string(days / 365) + "y";
    return std::to_string(days) + "d";
}

}  // namespace orvo::vmsup
