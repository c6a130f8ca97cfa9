#include "vmsup/process.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/path.h"
#include "vmsup/supervisor_impl.h"

namespace orvo::vmsup {

// ---- output ----

size_t lineLogger::Write(std::string_view b) {
    std::lock_guard<std::mutex> l(mu_);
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
    std::lock_guard<std::mutex> l(mu_);
    if (!buf_.empty()) {
        emitLocked(buf_);
        buf_.clear();
    }
}

void lineLogger::emitLocked(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    log_.Warn("store output", {{"store", store_}, {"line", line}});
}

// ---- the child ----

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
    o.Args = {"-storageDataPath=" + s.dir,
              "-retentionPeriod=" + RetentionArg(s.retention),
              "-httpListenAddr=127.0.0.1:" + std::to_string(*port),
              "-loggerLevel=WARN",
              "-memory.allowedPercent=30",
              "-search.maxUniqueTimeseries=1000000",
              "-search.latencyOffset=0s"};
    for (const auto& a : s.extra) o.Args.push_back(a);
    o.Stdout = Redirect::Pipe();
    o.Stderr = Redirect::ToStdout();
    o.NewGroup = true;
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
    p->out = std::make_shared<lineLogger>(log_, s.name);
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
        if (status != 0) pp->err = orvo::New(WaitStatusText(status));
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
    // Rounded up without adding a day first: a retention near the largest
    // duration would overflow.
    int64_t days = d.count() / day + (d.count() % day > 0 ? 1 : 0);
    if (days <= 0) days = 1;
    if (days % 365 == 0) return std::to_string(days / 365) + "y";
    return std::to_string(days) + "d";
}

}  // namespace orvo::vmsup
