// The API's own pieces, shared by its files and its tests.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "httpapi/httpapi.h"
#include "httpserver/router.h"
#include "store/store.h"

namespace orvo::api {

using httpapi::json;
using Problem = httpapi::Problem;

// --- problems -------------------------------------------------------------

// A Problem of status: the standard title, message as detail, one entry
// per error.
Error newProblem(int status, std::string message, std::vector<Error> errs = {});
// Once per process: newProblem answers every error of the framework.
void configureFramework();
// Gives op a default response of the Problem schema unless it has one.
void addDefaultProblem(httpapi::Schemas& schemas, json& op);
// The problem of add-device's 409: the problem's members and the retired
// devices on offer.
json reattachProblemSchema(httpapi::Schemas& schemas);
// The error's text without its sentinel's prefix (or "store: ").
std::string trimSentinel(const Error& err, const Error& sentinel);

// --- admission --------------------------------------------------------------

// The limiter of metric-store queries made for clients: per client key and
// in all, with a bounded wait for a global slot. Guards itself.
class admission {
public:
    admission(int global, int perClient, Duration wait, std::shared_ptr<clock::Clock> clk);

    // A release function to call once when the query traffic is over, or
    // the 429 problem (nothing held).
    Result<std::function<void()>> acquire(const Context& ctx, const std::string& key, bool perClient)
        EXCLUDES(mu_, gmu_);
    bool takeClient(const std::string& key) EXCLUDES(mu_);
    void dropClient(const std::string& key) EXCLUDES(mu_);
    // The admitted or waiting queries of key (0 when absent), and whether
    // the key is present.
    int active(const std::string& key, bool* present = nullptr) const EXCLUDES(mu_);

private:
    int globalMax_;
    int perClient_;
    Duration wait_;
    std::shared_ptr<clock::Clock> clk_;
    mutable Mutex mu_;
    std::map<std::string, int> active_ GUARDED_BY(mu_);
    Mutex gmu_;
    CondVar gcv_;  // waits on gmu_
    int inUse_ GUARDED_BY(gmu_) = 0;
};

// The host of a remote address: "192.0.2.7" for "192.0.2.7:5000", "::1"
// for "[::1]:5000"; the whole text when it does not split.
std::string clientKeyOf(std::string_view remoteAddr);
Error tooMany(std::string detail);
// The key stored by the client-key middleware ("" when none).
std::string clientOf(const httpapi::OpContext& c);
void clientKeyMiddleware(httpapi::OpContext& c, const std::function<void(httpapi::OpContext&)>& next);

// --- metric-store answers and quoting -----------------------------------------

struct vmPoint {
    int64_t TS = 0;
    double V = 0;
    bool OK = false;
};
struct vmSeries {
    std::map<std::string, std::string> Metric;
    std::optional<vmPoint> Value;
    std::vector<vmPoint> Values;
};
extern const Error ErrMetricStoreError;  // "metric store reported an error"
// The series of a store's answer; *partial (when given) tells whether the
// store marked it partial (a node of a cluster down: some data missing).
Result<std::vector<vmSeries>> parseVM(std::string_view answer, bool* partial = nullptr);
std::string quote(std::string_view s);
std::string quoteMeta(std::string_view s);
std::string regexAlt(const std::vector<std::string>& values);
// The longest expression the hot store takes: its -search.maxQueryLen
// default, which an external store left at its defaults has too.
inline constexpr size_t kMaxQueryLen = 16384;
// label=~"v1|v2|..." selectors over values, in their order, as few as fit:
// an expression of `fixed` bytes besides `copies` copies of one selector
// stays within kMaxQueryLen (a value too long for that alone gets a
// selector of its own). No values: none.
std::vector<std::string> altSelectors(std::string_view label, const std::vector<std::string>& values, size_t fixed,
                                      size_t copies);

// --- passthrough ------------------------------------------------------------------

Result<Time> parseTime(std::string_view s);
Result<Duration> parseStep(std::string_view s);
int64_t countSeries(std::string_view answer);
inline constexpr int64_t kMaxSeries = 100000;
inline constexpr Duration kQueryTimeout = 30 * kSecond;
// The views' own store queries (live rates, reachability): a cheap query
// answers in milliseconds; one that waits longer waits behind the clients'
// queries, and the view answers without live data instead.
inline constexpr Duration kViewQueryTimeout = 400 * kMillisecond;
// Of the store's queries at once, those kept for the views' queries: the
// rest are admitted for clients.
inline constexpr int kViewReserve = 8;

// --- paging -------------------------------------------------------------------------

// The handler's view of the paging parameters: zero and negative values
// take the defaults; a page that starts beyond what an offset can hold is
// the 422 problem "page: out of range".
struct pageParams {
    int64_t limit, offset, pageNo;
};
inline Result<pageParams> pageOf(int64_t page, int64_t perPage) {
    pageParams p;
    p.limit = perPage <= 0 ? 100 : perPage;
    p.pageNo = page <= 0 ? 1 : page;
    if (p.pageNo - 1 > INT64_MAX / p.limit) return newProblem(422, "page: out of range");
    p.offset = (p.pageNo - 1) * p.limit;
    return p;
}

// --- live rates and reachability ---------------------------------------------------

// The rates of one interface; absent when the store gave no value. seen is
// the time of the interface's newest octet counter sample.
struct ifRates {
    std::optional<double> hcIn, hcOut, in32, out32, inErr, outErr;
    std::optional<Time> seen;
};
struct liveRatesResult {
    std::map<std::string, ifRates> byIface;
    std::optional<double> uptime;
};
std::string ratesExpr(std::string_view selector, bool uptime);
// The last value within 5 minutes of the up series name (orvo_icmp_up,
// orvo_snmp_up) under the label matchers of selector.
std::string upExpr(std::string_view name, std::string_view selector);
// What follows upExpr to keep the devices failing: an up value below 1.
inline constexpr const char* kFailing = " < 1";
// The selectors of label=~ over values whose rates expressions each fit the
// store's query length limit.
std::vector<std::string> ratesSelectors(std::string_view label, const std::vector<std::string>& values, bool uptime);
liveRatesResult indexRates(const std::vector<vmSeries>& series);
// The rates of interface iface that are live at now: none when the store
// has none, when the interface's newest sample is older than twice its
// device's poll interval and the few seconds a sample takes to reach the
// store (the device stopped answering and the 5-minute windows still hold
// its old traffic), or when the device is down.
const ifRates* liveOf(const liveRatesResult& r, const std::string& iface, Time now, Duration interval, bool deviceDown);
std::string reachabilityOf(const store::Device& d, std::optional<double> icmp, std::optional<double> snmp, Time now,
                           Duration interval);
std::string staleness(const store::Device& d, Time now, Duration interval);
// The most devices one call of Reachability names in its queries; for more
// it asks for every device's series, which costs the store the whole fleet.
inline constexpr size_t kNamedDevices = 200;
// The most candidates of a state whose up series are asked for by name
// (kNamedDevices in each query, the queries at once); past that the store
// is asked for every device's.
inline constexpr size_t kNamedCandidates = 2000;
// fn(part, devices of the part) for consecutive parts of at most
// kNamedDevices devices, the parts at once (the first on the caller's
// thread); returns when every part is done.
void inParts(const std::vector<store::Device>& devices,
             const std::function<void(size_t, const std::vector<store::Device>&)>& fn);

// How the devices in one state are found without reading every device:
// the candidates, placed by their own up series, and the rest, in the
// state by their inventory row alone. A device is failing when one of its
// up values is below 1; one that is not, is enabled, not in maintenance
// and was seen since staleBefore (three poll intervals ago) is up, or
// warning when degraded or backing off, whatever its series.
struct statePlan {
    // Candidates besides the failing devices (which are candidates when
    // failing is set); none when absent.
    std::optional<store::DeviceSubset::Conditions> candidates;
    bool failing = false;
    // With restExceptFailing, only those that are not failing.
    std::optional<store::DeviceSubset::Conditions> rest;
    bool restExceptFailing = false;
};
statePlan planState(const std::string& state, Time staleBefore);
std::shared_ptr<ReachabilitySource> newPersistedReachability(std::shared_ptr<Querier> q,
                                                             std::shared_ptr<clock::Clock> clk, Duration interval);

// --- poller health -------------------------------------------------------------------

struct counterReading {
    Time at;
    double pdus = 0, timeouts = 0, misses = 0;
};
// The sliding window of the poller totals, fed every kTotalsEvery (and
// once when the API is built), never by the requests that read it: at most
// a handful of readings, whatever the rate of requests. Guards itself.
class counterRates {
public:
    struct rates {
        double pdus = 0, timeouts = 0, misses = 0;
    };
    // Appends a reading, dropping those more than 90 s older than it.
    void feed(const counterReading& r) EXCLUDES(mu_);
    // The per-minute rates of now against the oldest reading at most 90 s
    // older; zero without one.
    rates perMinute(const counterReading& now) const EXCLUDES(mu_);

private:
    mutable Mutex mu_;
    std::deque<counterReading> samples_ GUARDED_BY(mu_);  // oldest first
};
inline constexpr Duration kTotalsEvery = 15 * kSecond;

// Link speed in bits per second: ifHighSpeed (Mbit/s) when set.
inline int64_t speedBPS(int64_t ifSpeed, int64_t ifHighSpeed) { return store::SpeedBPS(ifSpeed, ifHighSpeed); }

// --- the server -------------------------------------------------------------------

// Starts fn on a thread of its own for the request being served on this
// thread: its inventory calls count from the request's arrival, as those
// of the request's own thread do, rather than get the whole limit again.
// Every thread the API starts for a request is started through it.
Thread requestThread(std::string name, std::function<void()> fn);

// The receiver of every handler; only read after New.
struct server {
    Deps deps;
    std::unique_ptr<admission> adm;
    mutable counterRates window;

    // The answer for an inventory error: the store's refusals as 404, 409
    // and 422; an inventory that cannot answer now (down, busy, out of disk,
    // past the call's deadline) as 503 with Retry-After; a client that went
    // away as 499, unlogged; anything else as 500, logged.
    Error storeErr(const Error& err) const;
    // The 503 answer with Retry-After, logged as a warning.
    Error unavailable(std::string detail, const Error& err) const;
    static constexpr int kRetryAfterSeconds = 5;
    // storeErr of a failed read of the device with this slug; a 404 names
    // the slugs of the devices whose name the slug is (case aside).
    Error slugErr(const Context& ctx, const std::string& slug, const Error& err) const;
    // Admission and the 30-second deadline: the derived context and the
    // done function, or the refusal.
    Result<std::pair<Context, std::function<void()>>> admit(const httpapi::OpContext& c, bool perClient) const;
    Error vmErr(const Context& ctx, const Error& err) const;
    // The answer as the client gets it; the count of its series is read
    // without building a document.
    Result<httpapi::Raw> finish(const Context& ctx, Result<std::string>&& answer) const;
    const Logger& log() const { return *deps.Logger; }

    // One batched query of the live rates (and the uptime) of the series
    // selected; empty when the store cannot answer.
    liveRatesResult liveRates(const httpapi::OpContext& c, std::string_view selector, bool uptime) const;
    // The same over several selectors, one query each within one deadline;
    // what the first failure leaves unread stays empty.
    liveRatesResult liveRates(const httpapi::OpContext& c, const std::vector<std::string>& selectors,
                              bool uptime) const;
    // A polled device's poll interval, back-off included, looked up by its
    // slug alone; deps.PollInterval for a device the poller does not hold.
    Duration pollInterval(const std::string& slug) const;
    // Feeds the window of the poller totals until ctx ends.
    void feedTotals(const Context& ctx) const;
};

void registerDevices(httpapi::API& api, server& s);
void registerGraph(httpapi::API& api, server& s);
void registerInterfaces(httpapi::API& api, server& s);
void registerAdd(httpapi::API& api, server& s);
void registerDiscover(httpapi::API& api, server& s);
void registerPut(httpapi::API& api, server& s);
void registerReviews(httpapi::API& api, server& s);
struct DeviceView;
struct SNMPBody;
struct deviceRecord;
// The view of one device by its slug: get-device's answer.
Result<DeviceView> deviceView(const server& s, const httpapi::OpContext& c, const std::string& slug);
// What the inventory holds of the view of the device with this id, read
// through st: in a transaction, as it wrote it, so that a write is answered
// with what it saved whatever becomes of the database after its commit.
// The store's error as it is.
Result<deviceRecord> recordOf(store::Store& st, const Context& ctx, int64_t id);
// The view of a record with what the hot store says of the device now.
DeviceView viewOf(const server& s, const httpapi::OpContext& c, deviceRecord r);
// An unsaved credential from an SNMP body, or the 422 problem.
Result<store::SNMPCredential> credentialOf(const server& s, const SNMPBody& b);
void registerHealth(httpapi::API& api, server& s);
counterReading readCounters(const server& s);

std::unique_ptr<server> newServer(Deps d);
// The framework configured for the API of s (its inventory deadline bounds
// a request's wait for a handler thread).
std::unique_ptr<httpapi::API> newAPI(httpserver::Router* r, const server& s);
void registerAll(httpapi::API& api, server& s);
void registerQuery(httpapi::API& api, server& s);
void registerMeta(httpapi::API& api, server& s);
void registerMetrics(httpapi::API& api, server& s);
// The documentation page and its files; aborts when the build lacks them.
void registerDocs(httpserver::Router& r);
// Answers a request no route serves with a problem.
void problemFallback(const httpserver::Router& r, httpserver::Request& req, httpserver::Response& resp);

}  // namespace orvo::api
