// Supervision of the stores: spawning, health probes, restarts with back-off,
// giving up, and events.
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/quote.h"
#include "vmsup/process.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor_impl.h"

namespace orvo::vmsup {

namespace {

constexpr Duration kStartProbeEvery = 250ms;
constexpr Duration kRestartWindow = 10min;
constexpr size_t kRestartsInWindow = 3;
constexpr int kFailedProbes = 3;
constexpr size_t kProbeBody = 1024;
// Of a refused probe's answer, this much goes into its reason.
constexpr size_t kProbeReason = 256;
// A store given up on while less than this was free to it is tried again
// as soon as kSpaceBack more is free, looked at every kSpaceCheckEvery.
constexpr uint64_t kShortOfSpace = 64ull << 20;
constexpr uint64_t kSpaceBack = 16ull << 20;
constexpr Duration kSpaceCheckEvery = 5s;

}  // namespace

supervisorImpl::woke supervisorImpl::wait(const Context& ctx, Duration d, const Latch* early) {
    if (ctx.Err()) return woke::ctx;
    if (early && early->IsSet()) return woke::early;
    // A derived context that `early` ends, so the clock's timer is withdrawn
    // whichever way the wait ends.
    auto [c, cancel] = WithCancel(ctx);
    uint64_t id = early ? early->OnSet(cancel) : 0;
    Error e = clk_->Sleep(c, d);
    if (early) early->CancelOnSet(id);
    cancel();
    if (ctx.Err()) return woke::ctx;
    if (e) return woke::early;
    return woke::timer;
}

void supervisorImpl::supervise(const Context& ctx, store& s) {
    // This thread forks the children: the parent-death signal follows the
    // thread that forked, so it stays the same thread until the end.
    endStrays(ctx, s);
    cycleFlags f;
    while (cycle(ctx, s, f)) {
    }
    s.done.Set();
}

bool supervisorImpl::cycle(const Context& ctx, store& s, cycleFlags& f) {
    bool fatal = false;
    auto p = spawn(s, fatal);
    std::string reason;
    if (!p) {
        f.first = false;
        reason = p.error().message();
        // The host's shortage (a pipe, or the check of the executable, at a
        // descriptor limit) is no crash of the store: no restart is
        // counted, and it is tried again shortly.
        if (hostShortage(s, p.error(), "store start")) {
            s.setDown(reason);
            return !clk_->Sleep(ctx, opts_.backoff);
        }
        if (fatal) {
            {
                MutexLock l(&s.mu);
                s.lastExit = reason;
            }
            return giveUpAndMark(ctx, s, f, reason);
        }
    } else {
        auto end = runChild(ctx, s, **p, f);
        if (!end.ended) return false;
        reason = end.reason;
        replay(s);
    }
    s.setDown(reason);
    log_.Warn("store down", {{"store", s.name}, {"reason", reason}});
    return scheduleRestart(ctx, s, f, reason);
}

supervisorImpl::childEnd supervisorImpl::runChild(const Context& ctx, store& s, proc& p, cycleFlags& f) {
    if (!f.first) {
        {
            MutexLock l(&s.mu);
            s.recoverNext = true;
        }
        emit(s, "store_restarted", f.manual ? "restarted manually" : "restarted after: " + s.lastExitText());
    }
    f.first = false;
    f.manual = false;
    return watch(ctx, s, p);
}

namespace {

std::string describeExit(const proc& p) {
    if (p.status == 0) return "exited with status 0";
    return "exited: " + p.err.message();
}

}  // namespace

supervisorImpl::childEnd supervisorImpl::watch(const Context& ctx, store& s, proc& p) {
    const Time start = clk_->Now();
    bool answered = false;
    int failures = 0;
    for (;;) {
        Duration period = opts_.healthEvery;
        if (!answered && period > kStartProbeEvery) period = kStartProbeEvery;
        switch (wait(ctx, period, &p.exited)) {
        case woke::ctx: terminate(p); return {"", false};
        case woke::early: return {describeExit(p), true};
        case woke::timer: break;
        }
        p.out->sweep();
        Error failed = probe(ctx, s);
        // A probe the host could not make says nothing of the store.
        if (failed && hostShortage(s, failed, "health probe")) continue;
        if (!failed) {
            s.setHealthy(true);
            bool recovered;
            {
                MutexLock l(&s.mu);
                recovered = s.recoverNext;
                s.recoverNext = false;
            }
            if (recovered) emit(s, "store_recovered", "answering /health");
            answered = true;
            failures = 0;
            continue;
        }
        s.setHealthy(false);
        // A stop or an exit during the probe is reported by the next wait.
        if (ctx.Err() || p.exited.IsSet()) continue;
        if (!answered) {
            if (clk_->Now().Sub(start) >= opts_.startTimeout) {
                kill(p);
                return {fmt::format("not healthy {} after start", FormatDuration(opts_.startTimeout)), true};
            }
        } else if (++failures >= kFailedProbes) {
            kill(p);
            return {fmt::format("killed after {} failed health checks", failures), true};
        }
    }
}

Error supervisorImpl::probe(const Context& ctx, const store& s) {
    const std::string url = s.currentURL();
    if (url.empty()) return orvo::New("no address yet");
    httpclient::Request r;
    if (s.external) {
        r.URL = url + "/api/v1/query";
        r.Query = {{"query", "1"}};
    } else {
        r.URL = url + "/health";
    }
    r.MaxBody = kProbeBody;
    Authorize(r, *this, s.name);
    auto resp = hc_->Do(ctx, r);
    if (!resp) return resp.error();
    if (!s.external) return resp->Status == 200 ? Error() : Errorf("/health answered {}", resp->StatusText);
    if (resp->Status >= 200 && resp->Status <= 299) return {};
    // A proxy may echo the credentials it refused.
    std::string body = Redact(TrimSpace(std::string_view(resp->Body).substr(0, kProbeReason)), s.auth);
    return Errorf("a query was answered {}{}", resp->StatusText, body.empty() ? "" : ": " + body);
}

std::vector<Time> pruneBefore(const std::vector<Time>& times, Time cutoff) {
    std::vector<Time> out;
    for (const auto& t : times)
        if (t.Sub(cutoff) > Duration(0)) out.push_back(t);
    return out;
}

bool supervisorImpl::scheduleRestart(const Context& ctx, store& s, cycleFlags& f, const std::string& reason) {
    const Time now = clk_->Now();
    size_t remained;
    {
        MutexLock l(&s.mu);
        s.history = pruneBefore(s.history, now.Add(-kRestartWindow));
        remained = s.history.size();
    }
    if (remained >= kRestartsInWindow) return giveUpAndMark(ctx, s, f, reason);
    {
        MutexLock l(&s.mu);
        s.history.push_back(now);
        s.restarts++;
    }
    Duration delay = opts_.backoff * (int64_t(1) << std::min<size_t>(remained, 3));
    if (delay > opts_.backoff * 8) delay = opts_.backoff * 8;
    return !clk_->Sleep(ctx, delay);
}

std::optional<uint64_t> supervisorImpl::freeBytes(const store& s) const {
    if (opts_.freeBytes) {
        auto n = opts_.freeBytes(s.dir);
        return n ? std::optional<uint64_t>(*n) : std::nullopt;
    }
    struct statvfs st {};
    if (::statvfs(s.dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool supervisorImpl::hostShortage(const store& s, const Error& err, const char* during) {
    if (!IsHostShortage(err)) return false;
    hostShort_->Warn("host short of resources", {{"during", during}, {"store", s.name}, {"err", err}});
    return true;
}

bool supervisorImpl::giveUp(const Context& ctx, store& s, const std::string& reason, bool* manual) {
    // A store that crashed on a full disk would crash again until space is
    // freed; once it is, it need not wait out the retry period.
    const auto free0 = freeBytes(s);
    const bool shortOfSpace = free0 && *free0 < kShortOfSpace;
    // Soon at first, since a cause that passes (a folder put back, a
    // disk freed) should cost about as long as it lasted and the queue
    // holds a minute; half as long again at each failure since the store
    // last answered, up to retryEvery.
    Duration delay = opts_.retryFirst;
    Time retryAt;
    {
        MutexLock l(&s.mu);
        for (int i = 0; i < s.giveUps && delay < opts_.retryEvery; i++) delay = delay * 3 / 2;
        delay = std::min(delay, opts_.retryEvery);
        s.giveUps++;
        retryAt = clk_->Now().Add(delay);
        s.setFailedLocked(true);
        s.retryAt = retryAt;
    }
    emit(s, "store_failed", reason);
    std::string why;
    for (;;) {
        Duration d = retryAt.Sub(clk_->Now());
        if (shortOfSpace && d > kSpaceCheckEvery) d = kSpaceCheckEvery;
        // The resume channel ends the sleep early, so the clock's timer is
        // withdrawn whichever way the wait ends.
        auto [c, cancel] = WithCancel(ctx);
        bool v = false;
        Case resumed = s.resume.RecvCase(&v);
        uint64_t sub = resumed.notifier->Subscribe(cancel);
        bool got = resumed.attempt();
        if (!got && d > Duration(0)) (void)clk_->Sleep(c, d);
        resumed.notifier->Unsubscribe(sub);
        cancel();
        if (ctx.Err()) return false;
        if (got || resumed.attempt()) {
            *manual = true;
            break;
        }
        if (clk_->Now().Sub(retryAt) >= Duration(0)) {
            why = FormatDuration(delay) + " passed";
            break;
        }
        if (auto n = freeBytes(s); shortOfSpace && n && *n >= *free0 + kSpaceBack) {
            why = "space freed";
            break;
        }
    }
    if (!why.empty()) log_.Info("retrying failed store", {{"store", s.name}, {"why", why}});
    // The failed mark stays until the store answers. A try when the time
    // is up is one start: the restart window stays as full as it was, so
    // a store that still fails is given up again at once and waits
    // longer. Freed space or a resume is a fresh window.
    if (why == "space freed" || *manual) {
        MutexLock l(&s.mu);
        s.history.clear();
    }
    return true;
}

bool supervisorImpl::giveUpAndMark(const Context& ctx, store& s, cycleFlags& f, const std::string& reason) {
    bool manual = false;
    bool resumed = giveUp(ctx, s, reason, &manual);
    if (manual) f.manual = true;
    return resumed;
}

void supervisorImpl::emit(store& s, const std::string& type, const std::string& detail) {
    int n;
    {
        MutexLock l(&s.mu);
        n = static_cast<int>(s.history.size());
    }
    Event ev{type, s.name, clk_->Now(), detail, n};
    log_.Warn("store event", {{"type", type}, {"store", s.name}, {"detail", detail}, {"restarts_in_window", n}});
    if (opts_.OnEvent) opts_.OnEvent(ev);
}

int64_t supervisorImpl::dropped(const store& s) {
    std::vector<std::weak_ptr<Queue>> queues;
    {
        MutexLock l(&mu_);
        queues = queues_;
    }
    int64_t n = 0;
    for (const auto& wq : queues)
        if (auto q = wq.lock(); q && q->Name() == s.name) n += q->DroppedNow();
    return n;
}

void supervisorImpl::watchExternal(const Context& ctx, store& s) {
    // Since the last "store down", while it stands.
    bool down = false;
    Time downAt;
    int64_t droppedAt = 0;
    for (;;) {
        Error failure = probe(ctx, s);
        if (ctx.Err()) return;
        if (failure && hostShortage(s, failure, "health probe")) {
            if (wait(ctx, std::min(opts_.healthEvery, kStartProbeEvery)) == woke::ctx) return;
            continue;
        }
        s.setProbed(failure);
        if (failure && !down) {
            down = true;
            downAt = clk_->Now();
            droppedAt = dropped(s);
            log_.Warn("store down", {{"store", s.name}, {"reason", failure}});
        } else if (!failure && down) {
            down = false;
            const Duration gone = std::chrono::duration_cast<std::chrono::milliseconds>(clk_->Now().Sub(downAt));
            log_.Info("store up",
                      {{"store", s.name}, {"down_for", FormatDuration(gone)}, {"dropped", dropped(s) - droppedAt}});
        }
        Duration d = opts_.healthEvery;
        if (failure && d > kStartProbeEvery) d = kStartProbeEvery;
        if (wait(ctx, d) == woke::ctx) return;
    }
}

}  // namespace orvo::vmsup
