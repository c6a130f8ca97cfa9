// The start steps after the inventory: metric stores, write queues,
// profiles, poller, discovery scheduler, trap receiver and the HTTP API,
// each registering its stop step.
#include "api/api.h"
#include "app/app.h"
#include "base/oserror.h"
#include "base/thread.h"
#include "discovery/discovery.h"
#include "discovery/scheduler.h"
#include "httpserver/server.h"
#include "poller/poller.h"
#include "profile/set.h"
#include "store/store.h"
#include "traps/traps.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor.h"
#include "webui/webui.h"

namespace orvo::app {

namespace {

// Lets the API ask for a poller refresh through its own interface. It shares ownership, so the
// poller lives at least as long as the API handler's dependencies hold this object.
class refresher : public api::Refresher {
public:
    explicit refresher(std::shared_ptr<poller::Poller> p) : p_(std::move(p)) {}
    void Refresh() override { p_->Refresh(); }

private:
    std::shared_ptr<poller::Poller> p_;
};

// A thread bound to a context of its own that only its stop step ends.
struct runner {
    CancelFunc cancel;
    Thread thread;
    // Cancels before it joins: the thread's work runs until its context ends, so joining first
    // could wait for ever. A runner that was not started has neither a cancel function nor a
    // joinable thread and is passed over.
    void stop() {
        if (cancel) cancel();
        if (thread.Joinable()) thread.Join();
    }
};

}  // namespace

// What the start steps hand to each other. A step fills its own fields and copies pointers out of
// those filled before it, so a step run too early would copy a null. The stop steps hold a shared
// pointer to the whole struct, which keeps it alive until they are gone.
struct App::services {
    std::shared_ptr<vmsup::Supervisor> metricStores;
    std::shared_ptr<vmsup::Queue> hot, lng;
    // Index 0 runs hot and index 1 runs lng.
    runner queues[2];
    std::shared_ptr<const profile::Set> profiles;
    std::shared_ptr<poller::Poller> poller;
    runner pollerRun;
    std::unique_ptr<discovery::Scheduler> sched;
    // Declared after sched and therefore destroyed before it.
    std::unique_ptr<discovery::SchedulerThreads> schedThreads;
    CancelFunc schedCancel;
    // Null when no trap address is configured, so users test it first.
    std::shared_ptr<traps::Listener> traps;
    runner trapsRun;
    std::shared_ptr<api::Handler> api;
    runner totalsRun;  // the API's window of the poller totals
    std::unique_ptr<httpserver::Server> srv;
};

// Creates the struct on first use and takes no lock, so the first call must not race with another.
// The const accessors at the end of the file read svc_ directly, as they must answer before any
// step has run.
App::services& App::svc() {
    if (!svc_) svc_ = std::make_shared<services>();
    return *svc_;
}

Error App::startMetricStores(const Context& ctx) {
    vmsup::Options o;
    o.DataDir = s_.flags.DataDir;
    o.HotURL = s_.flags.VMHotURL;
    o.LongURL = s_.flags.VMLongURL;
    o.HotCredentials = s_.hotCredentials;
    o.LongCredentials = s_.longCredentials;
    o.HotRetention = s_.cfg.Retention.Hot.D();
    o.LongRetention = s_.cfg.Retention.Long.D();
    o.Logger = log_;
    o.OnEvent = [log = log_](const vmsup::Event& e) {
        log.Warn("metric store event",
                 {{"type", e.Type}, {"store", e.Store}, {"detail", e.Detail}, {"restarts", e.Restarts}});
    };
    auto stores = vmsup::New(o);
    if (!stores) return stores.error();
    // The 60 seconds bound the start alone; the guard cancels this context on every way out.
    // Stopping uses the context that the stop step is given.
    auto [sctx, cancel] = WithTimeout(ctx, 60 * kSecond);
    CancelOnExit guard(cancel);
    if (Error e = (*stores)->Start(sctx)) return Errorf("start metric stores: {}", e);
    // Stored and given a stop step only after Start succeeded. After a failed start metricStores
    // is still null and HotURL() returns an empty string.
    svc().metricStores = *stores;
    onStop("metric stores", [stores = *stores](const Context& c) { return stores->Stop(c); });
    log_.Info("metric stores up", {{"hot", svc().metricStores->HotURL()}, {"long", svc().metricStores->LongURL()}});
    return {};
}

// Needs startMetricStores first, since both queues are built on the supervisor.
void App::startQueues() {
    auto& s = svc();
    s.hot = vmsup::NewQueue("hot", s.metricStores);
    s.lng = vmsup::NewQueue("long", s.metricStores);
    std::shared_ptr<vmsup::Queue> qs[2] = {s.hot, s.lng};
    for (int i = 0; i < 2; i++) {
        // Derived from the background context and not from that of the start, so queues keep
        // running until their stop step cancels them.
        auto [qctx, cancel] = WithCancel(Context::Background());
        s.queues[i].cancel = cancel;
        s.queues[i].thread = Thread("queue-" + std::string(i ? "long" : "hot"), [q = qs[i], c = qctx] { q->Run(c); });
    }
    onStop("write queues", [svc = svc_](const Context&) {
        for (auto& q : svc->queues) q.stop();
        return Error();
    });
}

// Must come before startPoller, newScheduler and startAPI, which each copy the set's pointer as it
// is at that moment.
Error App::loadProfiles() {
    auto set = profile::Load(s_.profilesDir());
    if (!set) return Errorf("load profiles: {}", set.error());
    svc().profiles = *set;
    log_.Info("profiles loaded", {{"count", (*set)->Names().size()}, {"operator_dir", s_.profilesDir()}});
    return {};
}

void App::startPoller() {
    auto& s = svc();
    poller::Options o;
    o.Store = inventory_;
    // Only the hot queue is handed to the poller.
    o.Writer = s.hot;
    o.Profiles = s.profiles;
    // Reads the same directory again and returns a new set; svc().profiles keeps the one from the
    // start.
    o.LoadProfiles = [dir = s_.profilesDir()] { return profile::Load(dir); };
    o.Interval = s_.flags.PollInterval;
    o.MaxInflight = s_.flags.MaxInflight;
    o.SNMPPort = s_.flags.SNMPPort;
    o.Log = log_;
    // Counter seeds are queried from the metric stores, which is one more reason for those to be
    // up before the poller.
    o.Seeds = api::StoreCounterSeeds(api::StoreQuerier(vmsup::NewQuerier(s.metricStores)), s_.cfg.Retention.Hot.D());
    s.poller = std::make_shared<poller::Poller>(o);
    auto [pctx, cancel] = WithCancel(Context::Background());
    s.pollerRun.cancel = cancel;
    s.pollerRun.thread = Thread("poller", [p = s.poller, c = pctx] { (void)p->Run(c); });
    onStop("poller", [svc = svc_](const Context&) {
        svc->pollerRun.stop();
        return Error();
    });
}

// Builds the scheduler without running it, so that newTraps can point at it before startScheduler
// sets it going. The callbacks hold a plain this, so the App has to outlive the scheduler's
// threads.
void App::newScheduler() {
    auto& s = svc();
    discovery::Deps d;
    d.Store = inventory_;
    d.Profiles = s.profiles;
    d.SNMPPort = s_.flags.SNMPPort;
    d.Logger = log_;
    discovery::SchedulerConfig c;
    c.Devices = [this](const Context& ctx) { return discoverable(ctx); };
    c.Run = [d](const Context& ctx, int64_t id) { return d.DiscoverID(ctx, id); };
    c.OnDone = [this](int64_t id) { afterDiscover(id); };
    c.Workers = 8;
    c.Logger = log_;
    s.sched = discovery::NewScheduler(std::move(c));
}

void App::newTraps() {
    if (s_.flags.TrapListen.empty()) return;
    auto& s = svc();
    traps::Options o;
    o.Store = inventory_;
    o.Addr = s_.flags.TrapListen;
    o.PollNow = [p = s.poller](int64_t id) { return p->PollNow(id); };
    // A borrowed pointer, unlike the shared poller above, and valid only while services holds the
    // scheduler.
    o.Discover = [sched = s.sched.get()](int64_t id) { sched->Trigger(id); };
    o.Logger = log_;
    s.traps = std::make_shared<traps::Listener>(o);
}

void App::startScheduler() {
    auto& s = svc();
    auto [sctx, cancel] = WithCancel(Context::Background());
    s.schedCancel = cancel;
    s.schedThreads = s.sched->Start(sctx);
    // Cancel comes first, then the wait; Wait alone would have nothing to end the threads.
    onStop("discovery scheduler", [svc = svc_](const Context&) {
        svc->schedCancel();
        svc->schedThreads->Wait();
        return Error();
    });
}

void App::startTraps() {
    auto& s = svc();
    if (!s.traps) return;
    auto [tctx, cancel] = WithCancel(Context::Background());
    s.trapsRun.cancel = cancel;
    s.trapsRun.thread = Thread("traps", [this, l = s.traps, c = tctx] {
        Error err = l->Run(c);
        // An error that arrives after the cancel belongs to a normal stop and is not logged. A
        // receiver that fails earlier is only logged, so the rest of the program goes on without
        // it.
        if (err && !c.Err()) logTrapsDown(s_.flags.TrapListen, err);
    });
    onStop("trap receiver", [svc = svc_](const Context&) {
        svc->trapsRun.stop();
        return Error();
    });
}

void App::logTrapsDown(const std::string& addr, const Error& err) {
    if (Is(err, ErrPermission)) {
        log_.Warn("trap receiver not started: permission denied binding " + addr +
                      "; grant CAP_NET_BIND_SERVICE (setcap 'cap_net_bind_service=+ep' on the orvo binary, or "
                      "AmbientCapabilities in the unit) or pass --trap-listen with a port above 1023; polling and "
                      "discovery are unaffected",
                  {{"err", err}});
        return;
    }
    log_.Warn("trap receiver not started; polling and discovery are unaffected", {{"addr", addr}, {"err", err}});
}

Error App::startAPI() {
    auto& s = svc();
    api::Deps d;
    d.Store = inventory_;
    d.Querier = api::StoreQuerier(vmsup::NewQuerier(s.metricStores));
    d.Poller = std::make_shared<refresher>(s.poller);
    d.Logger = log_;
    d.SNMPPort = s_.flags.SNMPPort;
    d.Profiles = s.profiles;
    d.EachPollerStatus = [p = s.poller](const std::function<void(const poller::DeviceStatus&)>& fn) {
        p->EachStatus(fn);
    };
    d.PollerStatusOf = [p = s.poller](const std::string& slug) { return p->StatusOf(slug); };
    d.StoreStatus = [stores = s.metricStores] { return stores->Status(); };
    d.AfterDiscover = [this](int64_t id) { afterDiscover(id); };
    d.AfterDeviceWrite = [this](const Context& ctx, int64_t id) { afterDeviceWrite(ctx, id); };
    d.PollInterval = s_.flags.PollInterval;
    d.HotRetention = s_.cfg.Retention.Hot.D();
    d.FiveMinuteRetention = s_.cfg.Retention.FiveMinute.D();
    d.LongRetention = s_.cfg.Retention.Long.D();
    s.api = api::New(d);
    auto srv = newHTTPServer(s.api, log_);
    if (!srv) return srv.error();
    // Listening comes before any thread or stop step of this method, so an address that cannot be
    // bound is returned as a plain start error.
    if (Error e = (*srv)->Listen(s_.flags.Listen)) return Errorf("listen: {}", e);
    (*srv)->Start();
    s.srv = std::move(*srv);
    auto [tctx, cancel] = WithCancel(Context::Background());
    s.totalsRun.cancel = cancel;
    s.totalsRun.thread = Thread("poller-totals", [h = s.api, c = tctx] { h->FeedPollerTotals(c); });
    // The error of Shutdown is held back until the totals thread has stopped, so a failed shutdown
    // does not leave that thread running.
    onStop("http", [svc = svc_](const Context& c) {
        Error e = svc->srv->Shutdown(c);
        svc->totalsRun.stop();
        return e;
    });
    log_.Warn("serving plain HTTP without authentication (--insecure-http); do not expose this port",
              {{"addr", s.srv->Addr()}});
    return {};
}

// Puts the UI in front of the API: the UI handler is given a function that passes requests on to
// h. The lambdas share ownership of h, so it lives as long as the server that holds them.
Result<std::unique_ptr<httpserver::Server>> newHTTPServer(std::shared_ptr<api::Handler> h, const Logger& log) {
    auto ui = webui::Handler(webui::Dist(), [h](httpserver::Request& q, httpserver::Response& w) { h->Serve(q, w); });
    if (!ui) return ui.error();
    httpserver::Options o;
    o.ReadHeaderTimeout = 10 * kSecond;
    o.WriteTimeout = 120 * kSecond;
    o.IdleTimeout = 120 * kSecond;
    // The UI's files are what the API's router does not know: they come
    // from memory, on the server's reserved threads.
    o.Route = [h](std::string_view m, std::string_view p) { return h->Route(m, p); };
    // Refusals made by the server itself get the same problem format as those of the API.
    o.OnError = [](const httpserver::Request&, int status, std::string_view detail, httpserver::Response& w) {
        api::WriteProblem(w, status, detail);
    };
    o.Log = log;
    return std::make_unique<httpserver::Server>(*ui, o);
}

// Collects the ids in pages of 1000 and filters each row here. With a Total of 2052 it reads at
// offsets 0, 1000 and 2000, then stops at 2052. A failed page returns the error and drops the ids
// found so far.
Result<std::vector<int64_t>> App::discoverable(const Context& ctx) {
    std::vector<int64_t> ids;
    store::DeviceFilter f;
    f.Kind = "network";
    int64_t offset = 0;
    for (;;) {
        auto page = inventory_->ListDevices(ctx, f, store::Page{offset, 1000});
        if (!page) return page.error();
        for (const auto& d : page->Items)
            if (d.Enabled && !d.RetiredAt && !d.PurgedAt && d.SNMPCredentialID) ids.push_back(d.ID);
        // Ends the loop when the list shrinks between pages; the offset would otherwise stay below
        // Total and never move.
        if (page->Items.empty()) break;
        // Counts rows read and not ids kept, or skipped devices would make the next page overlap
        // this one.
        offset += static_cast<int64_t>(page->Items.size());
        if (offset >= page->Total) break;
    }
    return ids;
}

// Reached from both the scheduler and the API. Either service may be absent, hence the two tests.
void App::afterDiscover(int64_t id) {
    auto& s = svc();
    if (s.poller) s.poller->RefreshDevice(id);
    if (s.traps) s.traps->Refresh();
}

void App::afterDeviceWrite(const Context& ctx, int64_t id) {
    auto& s = svc();
    if (!s.traps) return;
    if (Error err = s.traps->ReloadDevice(ctx, id)) {
        // The whole index then, as soon as the receiver's thread can.
        log_.Warn("reload trap senders", {{"component", "traps"}, {"err", err}});
        s.traps->Refresh();
    }
}

Result<std::string> OpenAPISpec() { return api::Spec(); }

std::string App::Addr() const { return svc_ && svc_->srv ? svc_->srv->Addr() : std::string(); }

// Before startPoller this returns a latch that is never set. A caller holding that reference does
// not see the real start and has to ask again.
const Latch& App::pollerStarted() const {
    static const Latch never;
    return svc_ && svc_->poller ? svc_->poller->Started() : never;
}

std::string App::HotURL() const { return svc_ && svc_->metricStores ? svc_->metricStores->HotURL() : std::string(); }

}  // namespace orvo::app
