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
constexpr size_t kMaxLoops = 8;
// How long the last-seen times of finished cycles gather before they are
// written; their times are those of the cycles.
constexpr Duration kTouchLinger = kSecond;
// Devices that could not be given an event loop (its thread could not start).
constexpr std::string_view kUnservedTotal = "orvo_poll_unserved_devices_total";

// The icmp part's prober, its waits kept on the callers' loops.
class echoPinger : public Pinger {
public:
    explicit echoPinger(std::shared_ptr<icmp::Pinger> p) : p_(std::move(p)) {}

    // Shared by the probe handle, the timer and the reply callback. The first of answer, timeout,
    // send failure or abandonment sets over, and whatever comes later does nothing.
    struct state {
        std::shared_ptr<icmp::Pinger> p;
        evloop::Loop* loop = nullptr;
        evloop::Timer timer;
        Answer done;
        icmp::Pinger::Sent sent;
        bool sentOK = false;
        bool over = false;  // answered, timed out or abandoned
        // Loop thread.
        void end(Result<Duration> rtt) {
            if (over) return;
            over = true;
            timer.Disarm();
            // A failed send left nothing to forget.
            if (sentOK) p->Forget(sent);
            // Moved out first, so that what the callback captured is released when the call
            // returns, not when the last holder of the state lets go.
            auto d = std::move(done);
            d(std::move(rtt));
        }
    };
    struct probe : Probe {
        std::shared_ptr<state> st;
        // Dropping the handle abandons the probe: the answer callback will not run. It changes the
        // state without a lock, so it belongs on the loop thread.
        ~probe() override {
            if (st->over) return;
            st->over = true;
            st->timer.Disarm();
            if (st->sentOK) st->p->Forget(st->sent);
        }
    };

    // Must be called on the loop's thread, where the state lives without a lock. The answer comes
    // later through the loop, not from within this call.
    std::unique_ptr<Probe> Ping(evloop::Loop& loop, const Addr& ip, Duration timeout, Answer done) override {
        auto st = std::make_shared<state>();
        st->p = p_;
        st->loop = &loop;
        st->done = std::move(done);
        auto clk = loop.ClockPtr();
        // The reply callback handed to the prober must not keep an abandoned probe's state alive.
        std::weak_ptr<state> ws = st;
        auto sent = p_->Send(ip, [ws, clk] {
            auto s = ws.lock();
            if (!s) return;
            // Taken before the post, so time spent in the loop's queue does not count as round
            // trip. The send time is read inside the posted task, after the code below has stored
            // it.
            const Time at = clk->Now();
            s->loop->Post([s, at] { s->end(at.Sub(s->sent.at)); });
        });
        if (!sent) {
            // Posted rather than called, because the caller does not hold the returned handle yet.
            loop.Post([st, err = sent.error()] { st->end(err); });
        } else {
            st->sent = *sent;
            st->sentOK = true;
            // The timer is a member of the state, so a shared pointer here would keep the state
            // alive through itself.
            st->timer.Bind(loop, [raw = st.get()] { raw->end(icmp::ErrEchoTimeout); });
            st->timer.ArmAfter(timeout);
        }
        auto pr = std::make_unique<probe>();
        pr->st = std::move(st);
        return pr;
    }

private:
    std::shared_ptr<icmp::Pinger> p_;
};
}  // namespace

std::shared_ptr<Pinger> EchoPinger(std::shared_ptr<icmp::Pinger> p) {
    return std::make_shared<echoPinger>(std::move(p));
}

bool wanted(const store::Device& d) { return d.Enabled && !d.RetiredAt && !d.PurgedAt; }

// Fills in the defaults first, since the slots, loggers, loops and writer below are built from
// them. A thread that does not start is not fatal: without loops no device is polled, and without
// a writer the writes run on the caller's thread.
core::core(Options opts) : o(std::move(opts)) {
    if (!o.Store || !o.Writer) {
        fmt::print(stderr, "poller: Store and Writer are required\n");
        std::abort();
    }
    clk = clock::Or(o.Clock);
    o.Clock = clk;
    o.Interval = IntervalOr(o.Interval);
    if (o.MaxInflight <= 0) o.MaxInflight = kDefaultMaxInflight;
    if (o.Timeout <= Duration(0)) o.Timeout = snmp::kDefaultTimeout;
    if (o.MaxVarbinds <= 0) o.MaxVarbinds = snmp::kDefaultMaxVarbinds;
    // Capped after the default is applied, so the limit holds for either source.
    o.MaxVarbinds = std::min(o.MaxVarbinds, snmp::kMaxVarbinds);
    // The default registry is not owned here, so the deleter does nothing.
    if (!o.Registry)
        o.Registry = std::shared_ptr<selfmon::Registry>(&selfmon::DefaultRegistry(), [](selfmon::Registry*) {});
    reg = o.Registry;
    log = o.Log.value_or(Logger::Default()).With({{"component", "poller"}});
    hostShort = std::make_unique<RepeatFilter>(log, RepeatFilter::Options{.Now = [c = clk] { return c->Now(); }});
    if (!o.Dial) o.Dial = DialPoll;
    if (!o.Pinger) o.Pinger = EchoPinger(icmp::New(clk));
    if (!o.Unsupported) o.Unsupported = [](const Error& e) { return Is(e, icmp::ErrUnprivileged); };
    sem = std::make_unique<slots>(o.MaxInflight);
    unserved = reg->Counter(kUnservedTotal);
    if (o.Profiles) setProfiles(o.Profiles);
    // Independent of the context given to run, so writes still pending when that one ends can be
    // completed.
    std::tie(wctx, wcancel) = WithCancel(Context::Background());

    const size_t n = o.Loops > 0 ? static_cast<size_t>(o.Loops) : evloop::DefaultLoops(kMaxLoops);
    auto g = evloop::Group::Start("poll", n, evloop::Options{.Clock = clk, .StartThread = o.StartThread});
    if (g) {
        loops_ = std::move(*g);
        // Some loops may have failed while others run; the devices are spread over the group that
        // did start.
        for (const auto& e : loops_->Failures()) log.Error("start poll loop", {{"err", e}});
    } else {
        loopsErr = g.error();
        log.Error("start poll loops; no device is polled", {{"err", loopsErr}});
    }
    writes = std::make_unique<inventoryWrites>(o.StartThread, [this](std::vector<inventoryWrites::touch>& ts) {
        auto one = [&](store::Store& st, const inventoryWrites::touch& t) {
            // An error is logged and not returned, so one device's failure does not by itself
            // cancel the rest of the batch.
            if (auto e = st.TouchDevice(wctx, t.id, t.at.UTC()))
                log.Warn("touch device", {{"device", t.slug}, {"err", e}});
        };
        if (ts.size() == 1) return one(*o.Store, ts[0]);
        // A failed commit leaves every time of the batch unwritten.
        if (auto e = o.Store->WithTx(wctx, [&](store::Store& tx) -> Error {
                for (const auto& t : ts) one(tx, t);
                return {};
            }))
            log.Warn("touch devices", {{"devices", static_cast<int64_t>(ts.size())}, {"err", e}});
    });
    if (writes->StartErr())
        log.Error("start inventory writer; writing from the poll loops", {{"err", writes->StartErr()}});
    if (o.Seeds) {
        std::tie(sctx, scancel) = WithCancel(Context::Background());
        // Has no touch function, so it must be used through Queue and not Touch.
        seedReads = std::make_unique<inventoryWrites>(o.StartThread, nullptr, "poll-seeds");
        if (seedReads->StartErr())
            log.Error("start counter seed reader; reading from the poll loops", {{"err", seedReads->StartErr()}});
    }
}

// The order matters. The loops end first, so they queue no more writes; destroying the writer then
// drains its queue while wctx is still live. The seed context is cancelled before its reader is
// joined, so a read that heeds it does not hold up the join.
core::~core() {
    {
        WriterMutexLock l(&mu);
        for (auto& [slug, lp] : loops) stopLoop(lp);
        loops.clear();
        byID.clear();
    }
    if (loops_) loops_->Stop();
    writes.reset();
    if (wcancel) wcancel();
    if (scancel) scancel();
    seedReads.reset();
}

// May be called from any thread: the status view and the plan each change under their own mutex,
// and the loop is then woken to pick up the plan. A null target clears both.
void devLoop::setTarget(std::shared_ptr<const target> t) {
    {
        // The first group has the shortest interval, because finish adds them in ascending order.
        MutexLock l(&mu);
        shown = t ? planView{t->profile, t->ifaces, t->groups.empty() ? Duration(0) : t->groups.front().base}
                  : planView{};
    }
    {
        MutexLock l(&tgtMu_);
        tgt_.swap(t);  // the old plan goes after the unlock
    }
    if (ev) ev->Post([self = shared_from_this()] { self->wake(); });
}

// The timers and the running cycle belong to the loop thread, so the stop is posted there. The
// captured pointer keeps the object alive until it has run. Without an event loop there is nothing
// to stop.
void devLoop::cancel() {
    if (ev) ev->Post([self = shared_from_this()] { self->stop(); });
}

// Runs on the loop thread. A stop that came first wins, and the timers are then never bound.
void devLoop::start() {
    if (stopped) return;
    dueTimer.Bind(*ev, [this] { schedule(); });
    icmpTimer.Bind(*ev, [this] { probeDue(); });
    started = true;
    schedule();
    // The first probe waits for an offset worked out from the slug and the period instead of going
    // out at once.
    icmpDue = p->clk->Now().Add(offset(slug, kICMPPeriod));
    icmpTimer.Arm(icmpDue);
}

void devLoop::stop() {
    stopped = true;
    dueTimer.Disarm();
    icmpTimer.Disarm();
    // Destroying the handle drops a probe still under way, so its callback does not come back to a
    // stopped loop.
    probe.reset();
    if (cur) {
        // Moved out first, so cur is already empty while abandon runs.
        auto c = std::move(cur);
        c->abandon();
    }
}

// Blocks until ctx ends. Failing to load profiles or devices is logged and does not end it, so a
// later refresh can still bring the devices in.
Error core::run(const Context& ctx) {
    if (!profiles()) {
        auto s = profile::Load("");
        if (s)
            setProfiles(*s);
        else
            log.Error("load shipped profiles", {{"err", s.error()}});
    }
    if (auto e = reloadAll(ctx)) log.Error("load devices", {{"err", e}});
    // Set even after a failed load: it tells that the first load was tried, not that it succeeded.
    std::call_once(once, [&] { started.Set(); });

    auto ticker = clk->NewTicker(kSnapshotEvery);
    for (;;) {
        Time tick;
        int w = 0;
        // The result is the position in the list: 0 for the end of ctx, 1 for the ticker, 2 for a
        // refresh.
        int k = Select({ctx.Done(), ticker->C().RecvCase(&tick), wake.RecvCase(&w)});
        if (k == 0) break;
        if (k == 1) {
            auto snap = reg->Snapshot(clk->Now());
            if (auto e = o.Writer->Write(ctx, snap)) log.Warn("write orvo_ metrics", {{"err", e}});
        } else {
            handleRefresh(ctx);
        }
    }
    ticker->Stop();
    {
        WriterMutexLock l(&mu);
        for (auto& [slug, lp] : loops) stopLoop(lp);
        loops.clear();
        byID.clear();
    }
    // The loops run the stops posted to them before they end.
    if (loops_) loops_->Stop();
    // No loop waits for a seed any more.
    if (scancel) scancel();
    // Comes after the loops have stopped, so it also covers what their last cycles queued.
    writes->Flush();
    return {};
}

// Takes the requests and lets go of the mutex before the slow reload, so a request that arrives
// meanwhile is kept for the next round. A full reload covers the single devices too, and their IDs
// are dropped with it.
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
        // Goes before the devices, whose plans are built from the set current at that moment.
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
        // The old set stays in use, and the devices are still reloaded against it.
        log.Error("reload profiles; keeping the loaded set", {{"err", s.error()}});
        return;
    }
    setProfiles(*s);
}

// Reads the whole list before changing anything, so an error on any page leaves every loop as it
// was. Then wanted devices are applied and the loops of the others stopped.
Error core::reloadAll(const Context& ctx) {
    std::vector<store::Device> devs;
    for (int64_t off = 0;; off += kPageSize) {
        auto page = o.Store->ListDevices(ctx, store::DeviceFilter{}, store::Page{off, kPageSize});
        if (!page) return page.error();
        // Ends the walk when rows disappear between pages and Total is no longer reached. With
        // 2,500 devices the offsets are 0, 1000 and 2000.
        if (page->Items.empty()) break;
        for (auto& d : page->Items) devs.push_back(std::move(d));
        if (static_cast<int64_t>(devs.size()) >= page->Total) break;
    }
    std::set<int64_t> keep;
    for (const auto& d : devs) {
        if (!wanted(d)) continue;
        // Recorded before apply, so a device whose plan cannot be built now keeps its running
        // loop.
        keep.insert(d.ID);
        apply(ctx, d);
    }
    // Taken only now, because apply locks the same mutex itself.
    WriterMutexLock l(&mu);
    for (auto it = failed.begin(); it != failed.end();)
        it = keep.count(it->second.id) ? std::next(it) : failed.erase(it);
    for (auto it = byID.begin(); it != byID.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        // Copied before the erase, which would otherwise drop the pointer still needed for the
        // slug and the stop.
        auto lp = it->second;
        it = byID.erase(it);
        loops.erase(lp->slug);
        stopLoop(lp);
    }
    return {};
}

Error core::reloadOne(const Context& ctx, int64_t id) {
    auto d = o.Store->GetDeviceByID(ctx, id);
    // A deleted device is treated like an unwanted one. Any other error says nothing about the
    // device, so its loop is left running.
    if (!d && !Is(d.error(), store::ErrNotFound)) return d.error();
    if (!d || !wanted(*d)) {
        WriterMutexLock l(&mu);
        forgetFailed(id);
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

// Builds the plan before taking a lock, since that reads the store. If it fails, a running loop
// goes on with its old plan, and a device without a loop is listed as failed.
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
        // A device that is not polled shows why, instead of vanishing from
        // the status (a key file that opens none of the credentials would
        // read as an empty, healthy fleet).
        if (!lp) {
            WriterMutexLock l(&mu);
            failed[d.Slug] = failedDevice{d.ID, t.error().message()};
        }
        return;
    }
    if (!lp) lp = startLoop(d);
    lp->setTarget(std::move(*t));
}

// The map is keyed by slug, so the ID has to be searched for. The caller must hold mu for writing.
void core::forgetFailed(int64_t id) {
    for (auto it = failed.begin(); it != failed.end(); ++it)
        if (it->second.id == id) {
            failed.erase(it);
            return;
        }
}

std::shared_ptr<devLoop> core::newLoop(const store::Device& d) {
    auto lp = std::make_shared<devLoop>();
    lp->p = this;
    lp->id = d.ID;
    lp->slug = d.Slug;
    // Chosen by device ID. Without a loop group ev stays null, and the later code checks for that.
    if (loops_) lp->ev = &loops_->Pick(static_cast<uint64_t>(d.ID));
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
        if (!lp->ev) lp->st.lastErr = "poller: device not polled: " + loopsErr.message();
    }
    // A device with no stored state starts as "ok".
    lp->persisted = d.PollState.empty() ? "ok" : d.PollState;
    lp->wrapEpoch = clk->Now();
    if (o.Seeds) lp->seed = devLoop::seedStage::want;
    return lp;
}

// Enters the loop in both maps and clears an earlier failure, so a slug is not listed twice in the
// status. A device without an event loop stays in the maps too, with the reason as its last error.
std::shared_ptr<devLoop> core::startLoop(const store::Device& d) {
    auto lp = newLoop(d);
    {
        WriterMutexLock l(&mu);
        loops[lp->slug] = lp;
        byID[lp->id] = lp;
        failed.erase(lp->slug);
    }
    if (!lp->ev) {
        unserved.Inc();
        log.Error("device not polled", {{"device", lp->slug}, {"err", loopsErr}});
        return lp;
    }
    lp->ev->Post([lp] { lp->start(); });
    return lp;
}

// Just requests the stop; callers remove the loop from loops and byID themselves while holding mu.
void core::stopLoop(const std::shared_ptr<devLoop>& lp) { lp->cancel(); }

// Waits until the loops have passed a marker task and the queues are empty. The second round
// covers work that a queued write or read posted back to a loop during the first.
void core::settle() {
    for (int round = 0; round < 2; round++) {
        if (loops_)
            for (size_t i = 0; i < loops_->Size(); i++) {
                auto done = std::make_shared<Latch>();
                // A loop that refuses the post would never set the latch, so it is not waited for.
                if (loops_->At(i).Post([done] { done->Set(); })) done->Wait();
            }
        writes->Flush();
        if (seedReads) seedReads->Flush();
    }
}

// True means the slot is taken at once. Otherwise the ticket is queued and its grant is posted to
// its loop later. A newcomer also queues behind others when a slot is free, which keeps the order
// of arrival.
bool slots::Take(const std::shared_ptr<ticket>& t) {
    MutexLock l(&mu_);
    if (free_ > 0 && q_.empty()) {
        free_--;
        return true;
    }
    t->queued = true;
    q_.push_back(t);
    return false;
}

// True means the ticket was still waiting and holds no slot. False means it was not in the queue,
// for example because its grant is already on the way; no slot is given back here.
bool slots::Leave(const std::shared_ptr<ticket>& t) {
    MutexLock l(&mu_);
    if (!t->queued) return false;
    t->queued = false;
    q_.erase(std::find(q_.begin(), q_.end(), t));
    return true;
}

// Hands the slot straight to the first waiter, so free_ rises only when nobody waits. With no free
// slot and A and B queued, A's grant is posted and free_ stays 0.
void slots::Give() {
    for (;;) {
        std::shared_ptr<ticket> t;
        std::function<void()> grant;
        {
            MutexLock l(&mu_);
            if (q_.empty()) {
                free_++;
                return;
            }
            t = std::move(q_.front());
            q_.pop_front();
            t->queued = false;
            // Copied under the lock and posted after it, so the loop's queue is not entered with
            // mu_ held.
            grant = t->grant;
        }
        if (t->loop->Post(std::move(grant))) return;
        // A loop that has ended passes the slot on. Its waiting cycle holds
        // the ticket, and the ticket's grant holds the cycle: nothing else
        // would let them go.
        t->grant = nullptr;
    }
}

int slots::Free() const {
    MutexLock l(&mu_);
    return free_;
}

inventoryWrites::inventoryWrites(const evloop::Spawn& spawn, TouchFunc touches, std::string_view name)
    : touches_(std::move(touches)) {
    auto fn = [this] { run(); };
    auto th = spawn ? spawn(std::string(name), fn) : Thread::Start(std::string(name), fn);
    // If the thread cannot start, the error is kept, and Queue and Touch then do the work on the
    // caller's thread.
    if (th)
        th_ = std::move(*th);
    else
        startErr_ = th.error();
}

// Loses nothing that was queued: run returns only when stop_ is set and both queues are empty, and
// the join waits for that.
inventoryWrites::~inventoryWrites() {
    {
        MutexLock l(&mu_);
        stop_ = true;
    }
    cv_.SignalAll();
    if (th_.Joinable()) th_.Join();
}

void inventoryWrites::Queue(std::function<void()> fn) {
    if (startErr_) return fn();
    {
        MutexLock l(&mu_);
        q_.push_back(std::move(fn));
    }
    cv_.SignalAll();
}

void inventoryWrites::Touch(touch t) {
    if (startErr_) {
        std::vector<touch> one{std::move(t)};
        return touches_(one);
    }
    bool first;
    {
        MutexLock l(&mu_);
        // When the list is not empty, an earlier touch has already signalled the writer.
        first = touched_.empty();
        touched_.push_back(std::move(t));
    }
    // The rest of a batch joins it without waking the writer.
    if (first) cv_.SignalAll();
}

// Waits for the queues to empty and for the entry in progress, which has already left its queue.
// Must not be called from a queued function: busy_ would stay set and the wait would not end.
void inventoryWrites::Flush() {
    if (startErr_) return;
    MutexLock l(&mu_);
    // Tells the writer to cut its linger short.
    flushers_++;
    cv_.SignalAll();
    while (!q_.empty() || !touched_.empty() || busy_) cv_.Wait(&mu_);
    flushers_--;
}

// Holds the mutex except while writing, so callers can go on queueing during a slow write. Each
// pass handles one batch of touches or one queued function.
void inventoryWrites::run() {
    MutexLock l(&mu_);
    std::vector<touch> batch;
    for (;;) {
        while (q_.empty() && touched_.empty() && !stop_) cv_.Wait(&mu_);
        if (q_.empty() && touched_.empty()) return;  // stopping, every write made
        // Touches gather for a while into one commit, unless other writes
        // or a Flush wait behind them: a commit per cycle cost the poller a
        // sixth of its CPU at 10,000 devices.
        if (q_.empty() && !stop_ && flushers_ == 0) {
            const int64_t until = MonoNow() + kTouchLinger.count();
            // Ends early for a queued function, a flush or a stop, and otherwise at the deadline,
            // when WaitUntil returns false.
            while (q_.empty() && !stop_ && flushers_ == 0 && cv_.WaitUntil(&mu_, until)) {
            }
        }
        // Set before the entry leaves its queue and under the same lock, so a Flush cannot see
        // empty queues while work remains.
        busy_ = true;
        std::function<void()> fn;
        // Gathered touches go ahead of queued functions, which take their turn in the following
        // passes.
        if (!touched_.empty()) {
            batch.swap(touched_);
        } else {
            fn = std::move(q_.front());
            q_.pop_front();
        }
        l.Unlock();
        if (fn) {
            fn();
            // Releases what the function captured while the mutex is free, and before a waiting
            // Flush can return.
            fn = nullptr;
        } else {
            touches_(batch);
            batch.clear();
        }
        l.Lock();
        busy_ = false;
        cv_.SignalAll();
    }
}

struct Poller::Impl : core {
    using core::core;
};

Poller::Poller(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}
Poller::~Poller() = default;

Error Poller::Run(const Context& ctx) { return impl_->run(ctx); }

// Records the request and wakes run; the reload happens there, not in this call. Several requests
// before the next round merge into one, as repeated IDs do in RefreshDevice.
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

// True means the device has an entry in byID, not that a poll took place. With no event loop it is
// still true, though no poll is requested.
bool Poller::PollNow(int64_t id) {
    ReaderMutexLock l(&impl_->mu);
    auto it = impl_->byID.find(id);
    if (it == impl_->byID.end()) return false;
    if (auto* ev = it->second->ev) ev->Post([lp = it->second] { lp->kick(); });
    return true;
}

namespace {

void failedStatus(DeviceStatus& s, const std::string& slug, const core::failedDevice& f) {
    // Replaces the whole struct, because EachStatus reuses one and fields of the previous device
    // must not show through.
    s = DeviceStatus{.Device = slug, .DeviceID = f.id, .State = "failed", .LastError = f.reason};
}

}  // namespace

std::vector<DeviceStatus> Poller::Status() const {
    std::vector<DeviceStatus> out;
    EachStatus([&](const DeviceStatus& s) { out.push_back(s); });
    return out;
}

// Calls fn without the map lock held. The reference points to a single reused struct, so fn must
// copy what it wants to keep, as Status does.
void Poller::EachStatus(const std::function<void(const DeviceStatus&)>& fn) const {
    // Both maps are in slug order (std::string compares bytes): merged, the
    // walk needs no sort. The loops' states are read after the map lock is
    // let go, one loop mutex at a time.
    std::vector<std::shared_ptr<devLoop>> ls;
    std::vector<std::pair<std::string, core::failedDevice>> fs;
    {
        ReaderMutexLock l(&impl_->mu);
        ls.reserve(impl_->loops.size());
        for (const auto& [slug, lp] : impl_->loops) ls.push_back(lp);
        fs.assign(impl_->failed.begin(), impl_->failed.end());
    }
    DeviceStatus s;
    auto f = fs.begin();
    for (const auto& lp : ls) {
        // Failed devices that sort before this loop come first: loops "a" and "c" with failed "b"
        // give a, b, c.
        for (; f != fs.end() && f->first < lp->slug; ++f) {
            failedStatus(s, f->first, f->second);
            fn(s);
        }
        lp->status(s);
        fn(s);
    }
    for (; f != fs.end(); ++f) {
        failedStatus(s, f->first, f->second);
        fn(s);
    }
}

std::optional<DeviceStatus> Poller::StatusOf(const std::string& slug) const {
    std::shared_ptr<devLoop> lp;
    DeviceStatus s;
    {
        ReaderMutexLock l(&impl_->mu);
        if (auto it = impl_->loops.find(slug); it != impl_->loops.end()) {
            lp = it->second;
        } else if (auto f = impl_->failed.find(slug); f != impl_->failed.end()) {
            failedStatus(s, f->first, f->second);
            return s;
        } else {
            return std::nullopt;
        }
    }
    // Read after the map lock is released; the shared pointer keeps the loop alive if it is
    // removed meanwhile.
    lp->status(s);
    return s;
}

const Latch& Poller::Started() const { return impl_->started; }

// The ICMP loop.

void icmpState::observe(bool ok) {
    if (ok) {
        successes++;
        failures = 0;
        // The first answer ever settles the state as up. After down it takes two in a row.
        if (!known || (!up && successes >= 2)) {
            known = true;
            up = true;
        }
    } else {
        failures++;
        successes = 0;
        // Three failures in a row mean down, also for a device that has not answered yet; until
        // then its state stays unknown.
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
            // Widens the current range just enough to hold this group: "100 200" with group 1000
            // gives "100 1000". A reversed range such as "1 0" allows no group, so the suggestion
            // is this group alone.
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

// Sets the next due time first but arms the timer only once the probe has ended, so a device has
// one probe under way at a time. A target without a valid address is looked at again in the next
// period.
void devLoop::probeDue() {
    if (stopped) return;
    icmpDue = advance(icmpDue, p->clk->Now(), kICMPPeriod);
    auto t = tgt();
    if (!t || !t->addr.IsValid()) return icmpTimer.Arm(icmpDue);
    // An IPv4 address mapped into IPv6 counts as IPv4. The families are kept apart so that a
    // refusal of one does not silence the report for the other.
    const int family = t->addr.IP.Unmap().Is4() ? 0 : 1;
    probe = p->o.Pinger->Ping(*ev, t->addr.IP, kICMPTimeout, [this, family](Result<Duration> rtt) {
        if (stopped) return;
        if (!rtt && p->o.Unsupported && p->o.Unsupported(rtt.error())) {
            // Probing ends for good; polling goes on.
            if (!p->icmpRefused[family].exchange(true)) logICMPRefused(p->log, rtt.error());
            return;
        }
        // The host's own shortage (no descriptor for the socket, no buffer
        // for the echo) says nothing of the device: no failed probe.
        if (!rtt && IsHostShortage(rtt.error())) {
            p->hostShort->Warn("host short of resources", {{"during", "icmp"}, {"device", slug}, {"err", rtt.error()}},
                               "icmp\x1f" + rtt.error().message());
            icmpTimer.Arm(icmpDue);
            return;
        }
        probed(rtt);
    });
}

void devLoop::probed(const Result<Duration>& rtt) {
    // Goes before the write, so the sample carries the state this probe has just led to.
    icmp.observe(rtt.ok());
    writeICMP(icmp, rtt ? std::optional<Duration>(*rtt) : std::nullopt);
    icmpTimer.Arm(icmpDue);
}

// Writes the round trip only after an answer and the up state only once it is known. The first two
// failures of a new device therefore write nothing.
void devLoop::writeICMP(const icmpState& s, std::optional<Duration> rtt) {
    const Time now = p->clk->Now();
    std::vector<metrics::Sample> out;
    const metrics::LabelList labels(std::vector<metrics::Label>{{"device", slug}});
    if (rtt)
        out.push_back(
            metrics::Sample{std::string(kRTTSeconds), labels, std::chrono::duration<double>(*rtt).count(), now});
    if (s.known) out.push_back(metrics::Sample{std::string(kICMPUp), labels, s.up ? 1.0 : 0.0, now});
    if (out.empty()) return;
    if (auto e = p->o.Writer->Write(p->wctx, out)) p->log.Warn("write icmp samples", {{"device", slug}, {"err", e}});
}

}  // namespace orvo::poller
