#include "api/api.h"

#include "api/internal.h"
#include "api/views.h"
#include "httpclient/client.h"
#include "selfmon/registry.h"
#include "vmsup/query.h"

namespace orvo::api {

namespace {

// What the request being served on this thread waited from its arrival
// until its handler began (see waitedScope).
thread_local Duration requestWaited{0};

// While a request is served on the thread: its inventory calls are short
// of their limit by what it waited for a handler, so that they end by a
// deadline counted from its arrival.
class waitedScope {
public:
    explicit waitedScope(const httpserver::Request& r) : prev_(requestWaited) {
        requestWaited = r.Arrival ? Duration(MonoNow() - r.Arrival) : Duration(0);
    }
    ~waitedScope() { requestWaited = prev_; }
    waitedScope(const waitedScope&) = delete;
    waitedScope& operator=(const waitedScope&) = delete;

private:
    Duration prev_;
};

}  // namespace

Thread requestThread(std::string name, std::function<void()> fn) {
    return Thread(std::move(name), [waited = requestWaited, fn = std::move(fn)] {
        requestWaited = waited;
        fn();
    });
}

namespace {

class storeQuerier : public Querier {
public:
    explicit storeQuerier(std::shared_ptr<vmsup::Querier> q) : q_(std::move(q)) {}
    Result<std::string> Query(const Context& ctx, std::string_view store, std::string_view expr, Time at) override {
        return q_->Query(ctx, store, expr, at);
    }
    Result<std::string> QueryRange(const Context& ctx, std::string_view store, std::string_view expr, Time start,
                                   Time end, Duration step) override {
        return q_->QueryRange(ctx, store, expr, start, end, step);
    }

private:
    std::shared_ptr<vmsup::Querier> q_;
};

}  // namespace

std::shared_ptr<Querier> StoreQuerier(std::shared_ptr<vmsup::Querier> q) {
    return std::make_shared<storeQuerier>(std::move(q));
}

Deps withDefaults(Deps d) {
    if (!d.Clock) d.Clock = clock::Real();
    if (!d.Registry) d.Registry = &selfmon::DefaultRegistry();
    if (!d.Logger) d.Logger = Logger::Default();
    if (d.DiscoveryTimeout == Duration(0)) d.DiscoveryTimeout = 30 * kSecond;
    if (d.InventoryTimeout == Duration(0)) d.InventoryTimeout = 10 * kSecond;
    d.PollInterval = poller::IntervalOr(d.PollInterval);
    if (d.HotRetention == Duration(0)) d.HotRetention = 720 * kHour;
    if (d.FiveMinuteRetention == Duration(0)) d.FiveMinuteRetention = 2880 * kHour;
    if (d.LongRetention == Duration(0)) d.LongRetention = 17520 * kHour;
    if (d.WriteQueueCapacity == 0) d.WriteQueueCapacity = 2000000;
    if (d.MaxClientQueries == 0) d.MaxClientQueries = 4;
    if (d.MaxGlobalQueries == 0) d.MaxGlobalQueries = 16;
    if (d.AdmissionWait == Duration(0)) d.AdmissionWait = 5 * kSecond;
    if (!d.Reachability) d.Reachability = newPersistedReachability(d.Querier, d.Clock, d.PollInterval);
    return d;
}

std::unique_ptr<server> newServer(Deps d) {
    auto s = std::make_unique<server>();
    s->deps = withDefaults(std::move(d));
    // A stalled database must not hold the handler threads: every call the
    // API makes (discovery's included) gives up at its deadline.
    if (s->deps.Store && s->deps.InventoryTimeout > Duration(0))
        s->deps.Store = store::WithCallDeadline(s->deps.Store, s->deps.InventoryTimeout, s->deps.Clock,
                                                [] { return requestWaited; });
    // The store runs kStoreConcurrency queries at once: the admitted ones
    // leave the views their reserve.
    s->adm = std::make_unique<admission>(std::min(s->deps.MaxGlobalQueries, vmsup::kStoreConcurrency - kViewReserve),
                                         s->deps.MaxClientQueries, s->deps.AdmissionWait, s->deps.Clock);
    // The window of the poller totals starts here, so a first request
    // within 90 s of start measures against this reading.
    s->window.feed(readCounters(*s));
    return s;
}

std::unique_ptr<httpapi::API> newAPI(httpserver::Router* r, const server& s) {
    configureFramework();
    httpapi::Config c;
    // A request that cannot have a handler before its inventory deadline
    // would only be answered 503 by its first inventory call.
    if (s.deps.InventoryTimeout > Duration(0)) c.QueueLimit = s.deps.InventoryTimeout;
    c.Title = "orvo";
    c.Version = "1.0.0";
    c.Description =
        "orvo network monitor API. Requests that change anything (POST, PUT, PATCH and DELETE) must carry "
        "Content-Type: application/json and are refused with 415 otherwise.";
    c.OpenAPIPath = "/openapi";
    c.SchemasPath = "/schemas";
    c.OnAddOperation.push_back(addDefaultProblem);
    auto api = std::make_unique<httpapi::API>(r, std::move(c));
    api->Use(clientKeyMiddleware);
    return api;
}

void registerAll(httpapi::API& api, server& s) {
    using httpapi::NoInput;
    // In the order of the API's operation table.
    registerAdd(api, s);
    registerDevices(api, s);
    registerPut(api, s);
    registerInterfaces(api, s);
    registerGraph(api, s);
    registerDiscover(api, s);
    registerHealth(api, s);
    registerReviews(api, s);
    registerQuery(api, s);
    registerMeta(api, s);
    registerMetrics(api, s);
}

void problemFallback(const httpserver::Router& r, httpserver::Request& req, httpserver::Response& resp) {
    auto m = r.Find(req);
    if (m.handler) {
        req.PathValues = std::move(m.values);
        (*m.handler)(req, resp);
        return;
    }
    int status = m.status ? m.status : 404;
    if (!m.allow.empty()) resp.Header.Set("Allow", m.allow);
    // A redirect to the clean path keeps its target.
    if (!m.location.empty()) resp.Header.Set("Location", m.location);
    std::string title(httpclient::StatusReason(status));
    std::string low = title;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    JsonWriter w;
    w.BeginObject().Key("title").String(title).Key("status").Int(status);
    w.Key("detail").String(httpapi::CutText(req.Method) + " " + httpapi::CutText(req.Path) + ": " + low).EndObject();
    resp.Status = status;
    resp.Header.Set("Content-Type", "application/problem+json");
    resp.Body = w.Take() + "\n";
}

namespace {

class handler : public Handler {
public:
    explicit handler(Deps d) : srv_(newServer(std::move(d))) {
        api_ = newAPI(&router_, *srv_);
        registerDocs(router_);
        registerAll(*api_, *srv_);
    }
    void Serve(httpserver::Request& req, httpserver::Response& resp) override {
        waitedScope waited(req);
        problemFallback(router_, req, resp);
    }
    httpserver::RouteOptions Route(std::string_view method, std::string_view path) const override {
        return router_.Route(method, path);
    }
    void FeedPollerTotals(const Context& ctx) override { srv_->feedTotals(ctx); }

private:
    std::unique_ptr<server> srv_;
    httpserver::Router router_;
    std::unique_ptr<httpapi::API> api_;
};

}  // namespace

std::shared_ptr<Handler> New(Deps d) { return std::make_shared<handler>(std::move(d)); }

Result<std::string> Spec() {
    auto s = newServer(Deps{});
    httpserver::Router r;
    auto api = newAPI(&r, *s);
    registerAll(*api, *s);
    return httpapi::ToJSONText(api->Document());
}

}  // namespace orvo::api
