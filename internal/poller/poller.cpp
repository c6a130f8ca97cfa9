// The poller service: device loops started, re-planned and stopped on
// reload requests, the early-poll request, the status view and the
// self-monitoring snapshot.
#include "poller/poller.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "icmp/pinger.h"
#include "poller/internal.h"

namespace orvo::poller {

namespace {
constexpr int kDefaultMaxInflight = 512;
constexpr int64_t kPageSize = 1000;

// The ICMP prober of the icmp part as the poller's Pinger.
class echoPinger : public Pinger {
public:
    explicit echoPinger(std::shared_ptr<icmp::Pinger> p) : p_(std::move(p)) {}
    Result<Duration> Ping(const Context& ctx, const Addr& ip, Duration timeout) override {
        return p_->Ping(ctx, ip, timeout);
    }

private:
    std::shared_ptr<icmp::Pinger> p_;
};
}  // namespace

bool wanted(const store::Device& d) { return d.Enabled && !d.RetiredAt && !d.PurgedAt; }

core::core(Options opts) : o(std::move(opts)) {
    if (!o.Store || !o.Writer) {
        fmt::print(stderr, "poller: Store and Writer are required\n");
        std::abort();
    }
    clk = clock::Or(o.Clock);
    o.Clock = clk;
    if (o.Interval <= Duration(0)) o.Interval = 60 * kSecond;
    if (o.MaxInflight <= 0) o.MaxInflight = kDefaultMaxInflight;
    if (o.Timeout <= Duration(0)) o.Timeout = snmp::kDefaultTimeout;
    if (o.MaxVarbinds <= 0) o.MaxVarbinds = snmp::kDefaultMaxVarbinds;
    o.MaxVarbinds = std::min(o.MaxVarbinds, snmp::kMaxVarbinds);
    if (!o.Registry) o.Registry = std::shared_ptr<selfmon::Registry>(&selfmon::DefaultRegistry(), [](selfmon::Registry*) {});
    reg = o.Registry;
    log = o.Log.value_or(Logger::Default()).With({{"component", "poller"}});
    if (!o.Dial) o.Dial = DialPoll;
    if (!o.Pinger) o.Pinger = std::make_shared<echoPinger>(icmp::New(clk));
    if (!o.Unsupported) o.Unsupported = [](const Error& e) { return Is(e, icmp::ErrUnprivileged); };
    sem = std::make_unique<slots>(o.MaxInflight);
    if (o.Profiles) setProfiles(o.Profiles);
}

void devLoop::setTarget(std::shared_ptr<const target> t) {
    tgt_.store(std::move(t));
    wake.TrySend(1);
}

Error core::run(const Context& ctx) {
    if (!profiles()) {
        auto s = profile::Load("");
        if (s)
            setProfiles(*s);
        else
            log.Error("load shipped profiles", {{"err", s.error()}});
    }
    if (auto e = reloadAll(ctx)) log.Error("load devices", {{"err", e}});
    std::call_once(once, [&] { started.Set(); });

    auto ticker = clk->NewTicker(kSnapshotEvery);
    for (;;) {
        Time tick;
        int w = 0;
        int k = Select({ctx.Done(), ticker->C().RecvCase(&tick), wake.RecvCase(&w)});
        if (k == 0) break;
        if (k == 1) {
            auto snap = reg->Snapshot(clk->Now());
            if (auto e = o.Writer->Write(ctx, snap)) log.Warn("write orvo_ metrics", {{"err", e}});
        } else {
            handleRefresh(ctx);
        }
        reap(false);
    }
    ticker->Stop();
    {
        WriterMutexLock l(&mu);
        for (auto& [slug, lp] : loops) stopLoop(lp);
        loops.clear();
        byID.clear();
    }
    reap(true);
    return {};
}

void core::handleRefresh(const Context& ctx) {
    bool all;
    std::set<int64_t> ids;
    {
        MutexLock l(&pmu);
        all = pendingAll;
        pendingAll = false;
        ids.swap(pendingIDs);
    }
    if (all) {
        reloadProfiles();
        if (auto e = reloadAll(ctx)) log.Error("reload devices", {{"err", e}});
        return;
    }
    for (int64_t id : ids)
        if (auto e = reloadOne(ctx, id)) log.Error("reload device", {{"id", id}, {"err", e}});
}

void core::reloadProfiles() {
    if (!o.LoadProfiles) return;
    auto s = o.LoadProfiles();
    if (!s) {
        log.Error("reload profiles; keeping the loaded set", {{"err", s.error()}});
        return;
    }
    setProfiles(*s);
}

Error core::reloadAll(const Context& ctx) {
    std::vector<store::Device> devs;
    for (int64_t off = 0;; off += kPageSize) {
        auto page = o.Store->ListDevices(ctx, store::DeviceFilter{}, store::Page{off, kPageSize});
        if (!page) return page.error();
        if (page->Items.empty()) break;
        for (auto& d : page->Items) devs.push_back(std::move(d));
        if (static_cast<int64_t>(devs.size()) >= page->Total) break;
    }
    std::set<int64_t> keep;
    for (const auto& d : devs) {
        if (!wanted(d)) continue;
        keep.insert(d.ID);
        apply(ctx, d);
    }
    WriterMutexLock l(&mu);
    for (auto it = byID.begin(); it != byID.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        auto lp = it->second;
        it = byID.erase(it);
        loops.erase(lp->slug);
        stopLoop(lp);
    }
    return {};
}

Error core::reloadOne(const Context& ctx, int64_t id) {
    auto d = o.Store->GetDeviceByID(ctx, id);
    if (!d && !Is(d.error(), store::ErrNotFound)) return d.error();
    if (!d || !wanted(*d)) {
        WriterMutexLock l(&mu);
        auto it = byID.find(id);
        if (it != byID.end()) {
            auto lp = it->second;
            byID.erase(it);
            loops.erase(lp->slug);
            stopLoop(lp);
        }
        return {};
    }
    apply(ctx, *d);
    return {};
}

void core::apply(const Context& ctx, const store::Device& d) {
    auto t = buildTarget(ctx, d);
    std::shared_ptr<devLoop> lp;
    {
        ReaderMutexLock l(&mu);
        auto it = byID.find(d.ID);
        if (it != byID.end()) lp = it->second;
    }
    if (!t) {
        log.Error("load device", {{"device", d.Slug}, {"err", t.error()}});
        return;
    }
    if (!lp) lp = startLoop(ctx, d);
    lp->setTarget(std::move(*t));
}

std::shared_ptr<devLoop> core::newLoop(const Context& ctx, const store::Device& d) {
    auto lp = std::make_shared<devLoop>();
    lp->p = this;
    lp->id = d.ID;
    lp->slug = d.Slug;
    auto [lctx, cancel] = WithCancel(ctx);
    lp->ctx = lctx;
    lp->cancel = cancel;
    auto pairs = std::vector<std::string>{"device", lp->slug};
    lp->duration = reg->Gauge(selfmon::kPollDurationSeconds, pairs);
    lp->missed = reg->Counter(selfmon::kPollDeadlineMissedTotal, pairs);
    lp->skipped = reg->Counter(selfmon::kPollSkippedVarbindsTotal, pairs);
    lp->mismatch = reg->Counter(selfmon::kPollTypeMismatchTotal, pairs);
    lp->reboots = reg->Counter(selfmon::kRebootsTotal, pairs);
    lp->discontins = reg->Counter(selfmon::kCounterDiscontinuitiesTotal, pairs);
    {
        MutexLock l(&lp->mu);
        lp->st.varbinds = o.MaxVarbinds;
    }
    lp->persisted = d.PollState.empty() ? "ok" : d.PollState;
    return lp;
}

std::shared_ptr<devLoop> core::startLoop(const Context& ctx, const store::Device& d) {
    auto lp = newLoop(ctx, d);
    {
        WriterMutexLock l(&mu);
        loops[lp->slug] = lp;
        byID[lp->id] = lp;
    }
    lp->running = 2;
    lp->snmpThread = Thread("snmp-" + lp->slug, [lp] {
        lp->runSNMP();
        lp->running--;
    });
    lp->icmpThread = Thread("icmp-" + lp->slug, [lp] {
        lp->runICMP();
        lp->running--;
    });
    return lp;
}

void core::stopLoop(const std::shared_ptr<devLoop>& lp) {
    lp->cancel();
    stopped.push_back(lp);
}

void core::reap(bool all) {
    std::vector<std::shared_ptr<devLoop>> done;
    {
        WriterMutexLock l(&mu);
        auto keep = stopped.begin();
        for (auto& lp : stopped) {
            if (all || lp->running.load() == 0)
                done.push_back(std::move(lp));
            else
                *keep++ = std::move(lp);
        }
        stopped.erase(keep, stopped.end());
    }
    for (auto& lp : done) {
        lp->snmpThread.Join();
        lp->icmpThread.Join();
    }
}

struct Poller::Impl : core {
    using core::core;
};

Poller::Poller(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}
Poller::~Poller() = default;

Error Poller::Run(const Context& ctx) { return impl_->run(ctx); }

void Poller::Refresh() {
    {
        MutexLock l(&impl_->pmu);
        impl_->pendingAll = true;
    }
    impl_->signal();
}

void Poller::RefreshDevice(int64_t id) {
    {
        MutexLock l(&impl_->pmu);
        impl_->pendingIDs.insert(id);
    }
    impl_->signal();
}

bool Poller::PollNow(int64_t id) {
    ReaderMutexLock l(&impl_->mu);
    auto it = impl_->byID.find(id);
    if (it == impl_->byID.end()) return false;
    it->second->kick.TrySend(1);
    return true;
}

std::vector<DeviceStatus> Poller::Status() const {
    std::vector<std::shared_ptr<devLoop>> ls;
    {
        ReaderMutexLock l(&impl_->mu);
        for (const auto& [slug, lp] : impl_->loops) ls.push_back(lp);
    }
    std::vector<DeviceStatus> out;
    out.reserve(ls.size());
    for (const auto& lp : ls) out.push_back(lp->status());
    std::sort(out.begin(), out.end(), [](const DeviceStatus& a, const DeviceStatus& b) { return a.Device < b.Device; });
    return out;
}

const Latch& Poller::Started() const { return impl_->started; }

// The ICMP loop.

void icmpState::observe(bool ok) {
    if (ok) {
        successes++;
        failures = 0;
        if (!known || (!up && successes >= 2)) {
            known = true;
            up = true;
        }
    } else {
        failures++;
        successes = 0;
        if (failures >= 3 && (!known || up)) {
            known = true;
            up = false;
        }
    }
}

namespace {

// Ping sockets are allowed to the groups in net.ipv4.ping_group_range
// (Debian's "1 0" allows none), for IPv6 too: the record names the setting,
// this process's group and a range that lets it in.
void logICMPRefused(const Logger& log, const Error& err) {
    if (!Is(err, ErrPermission)) {
        log.Warn("icmp probe unsupported; not probing", {{"err", err}});
        return;
    }
    const int64_t gid = ::getegid();
    std::string range = "unknown";
    int64_t lo = gid, hi = gid;
    if (auto text = ReadFile("/proc/sys/net/ipv4/ping_group_range")) {
        std::istringstream in(*text);
        int64_t a = 0, b = 0;
        if (in >> a >> b) {
            range = std::to_string(a) + " " + std::to_string(b);
            if (a <= b) lo = std::min(a, gid), hi = std::max(b, gid);
        }
    }
    log.Warn("icmp probe unsupported; not probing: net.ipv4.ping_group_range must include this process's group",
             {{"gid", gid},
              {"ping_group_range", range},
              {"fix", fmt::format("sysctl -w net.ipv4.ping_group_range=\"{} {}\"", lo, hi)},
              {"err", err}});
}

}  // namespace

void devLoop::runICMP() {
    auto& pinger = p->o.Pinger;
    auto& clk = *p->clk;
    const Time first = clk.Now().Add(offset(slug, kICMPPeriod));
    Time due = first;
    icmpState s;
    for (;;) {
        if (!sleepUntil(ctx, clk, due)) return;
        due = advance(due, clk.Now(), kICMPPeriod);
        auto t = tgt();
        if (!t || !t->addr.IsValid()) continue;
        auto rtt = pinger->Ping(ctx, t->addr.IP, kICMPTimeout);
        if (ctx.Err()) return;
        if (!rtt && p->o.Unsupported && p->o.Unsupported(rtt.error())) {
            if (!p->icmpRefused[t->addr.IP.Unmap().Is4() ? 0 : 1].exchange(true)) logICMPRefused(p->log, rtt.error());
            return;
        }
        s.observe(rtt.ok());
        writeICMP(s, rtt ? std::optional<Duration>(*rtt) : std::nullopt);
    }
}

void devLoop::writeICMP(const icmpState& s, std::optional<Duration> rtt) {
    const Time now = p->clk->Now();
    std::vector<metrics::Sample> out;
    const metrics::LabelList labels(std::vector<metrics::Label>{{"device", slug}});
    if (rtt) out.push_back(metrics::Sample{std::string(kRTTSeconds), labels, std::chrono::duration<double>(*rtt).count(), now});
    if (s.known) out.push_back(metrics::Sample{std::string(kICMPUp), labels, s.up ? 1.0 : 0.0, now});
    if (out.empty()) return;
    if (auto e = p->o.Writer->Write(ctx, out)) p->log.Warn("write icmp samples", {{"device", slug}, {"err", e}});
}

}  // namespace orvo::poller
