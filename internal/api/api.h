// The REST API: the operations under /api/v1, /metrics, the OpenAPI
// documents and the documentation page, as one HTTP handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpserver/server.h"
#include "poller/poller.h"

namespace orvo::store {
class Store;
struct Device;
struct DeviceFilter;
struct Page;
}
namespace orvo::profile {
class Set;
}
namespace orvo::selfmon {
class Registry;
}
namespace orvo::vmsup {
class Querier;
struct StoreStatus;
}

namespace orvo::api {

// The time-series query client as the API uses it: each call returns the
// store's raw JSON answer. May block up to the context's deadline: a query
// once sent is waited for until the store's answer or that deadline, even
// when the context is cancelled earlier, since the store goes on with it
// regardless. Called from many request threads at once.
class Querier {
public:
    virtual ~Querier() = default;
    virtual Result<std::string> Query(const Context& ctx, std::string_view store, std::string_view expr, Time at) = 0;
    virtual Result<std::string> QueryRange(const Context& ctx, std::string_view store, std::string_view expr,
                                           Time start, Time end, Duration step) = 0;
};

// The time-series supervisor's query client as the API's Querier.
std::shared_ptr<Querier> StoreQuerier(std::shared_ptr<vmsup::Querier> q);

// The poller's counter seeds from the hot store through q: the last value
// within window (the hot retention) of each series asked for, its newest
// samples included; when it was stored and its rate as its pace, both of
// the last 15 minutes. clk empty: the wall clock.
std::shared_ptr<poller::CounterSeeds> StoreCounterSeeds(std::shared_ptr<Querier> q, Duration window,
                                                        std::shared_ptr<clock::Clock> clk = nullptr);

// Reloads every device of the poller.
class Refresher {
public:
    virtual ~Refresher() = default;
    virtual void Refresh() = 0;
};

// A page of the devices in one reachability state.
struct DevicesInState {
    std::vector<store::Device> Page;                  // in the inventory's order
    int64_t Total = 0;                                // of every device in the state
    std::map<std::string, std::string> Reachability;  // of the page's devices, by slug
};

// What InState fails with when the hot store cannot say which devices are
// in a state: a partial answer would be a wrong one.
extern const Error ErrStateUnknown;

// The reachability of devices ("up", "down", "warning", "unknown",
// "maintenance") by slug. What it cannot learn falls back to the
// inventory. Called from many request threads at once.
class ReachabilitySource {
public:
    virtual ~ReachabilitySource() = default;
    // One entry per device given; never fails.
    virtual std::map<std::string, std::string> Reachability(const Context& ctx,
                                                            const std::vector<store::Device>& devices) = 0;
    // The devices of filter f (retired ones never) whose reachability is
    // state: the page p of them in the inventory's order and their count,
    // found with work that grows with what the state holds, not with the
    // fleet. Fails with the inventory's error, or with ErrStateUnknown when
    // the store cannot say which devices are in the state (a query past its
    // deadline, an error or an unreadable answer; a store that is down is
    // answered from each device's last poll, as Reachability answers it).
    // Blocks on the inventory and the store.
    virtual Result<DevicesInState> InState(const Context& ctx, store::Store& st, const store::DeviceFilter& f,
                                           const std::string& state, const store::Page& p) = 0;
};

// What the API is given. A field left zero takes its default; a negative
// number stays as it is, except PollInterval, which follows the poller's rule
// so that freshness is judged by the interval actually polled at.
struct Deps {
    std::shared_ptr<store::Store> Store;
    std::shared_ptr<api::Querier> Querier;
    std::shared_ptr<Refresher> Poller;
    // The poller's per-device status walked in place
    // (poller::Poller::EachStatus); absent: no device rows.
    std::function<void(const std::function<void(const poller::DeviceStatus&)>&)> EachPollerStatus;
    // One device's status by slug (poller::Poller::StatusOf); absent: none
    // is polled.
    std::function<std::optional<poller::DeviceStatus>(const std::string& slug)> PollerStatusOf;
    // The metric stores as their supervisor sees them; absent: not shown.
    std::function<std::vector<vmsup::StoreStatus>()> StoreStatus;
    // Absent: the poller's up series in the hot store, falling back to each
    // device's last successful poll.
    std::shared_ptr<ReachabilitySource> Reachability;
    std::shared_ptr<clock::Clock> Clock;    // the wall clock
    selfmon::Registry* Registry = nullptr;  // the process-wide registry
    std::optional<orvo::Logger> Logger;     // the process-wide logger
    int SNMPPort = 0;
    std::shared_ptr<const profile::Set> Profiles;
    // Called with the device id after each successful discovery the API runs.
    std::function<void(int64_t)> AfterDiscover;
    // Called with the device id once add-device (a reattachment included)
    // or put-device has committed, before the answer is written, so that
    // what reads the inventory on its own (the trap receiver) sees the
    // change before the client can act on it. May block briefly.
    std::function<void(const Context&, int64_t)> AfterDeviceWrite;
    Duration DiscoveryTimeout{0};  // 30 s
    // Each inventory call made for a request, at most; then 503. Negative:
    // no limit.
    Duration InventoryTimeout{0};     // 10 s
    Duration PollInterval{0};         // as the poller's Interval
    Duration HotRetention{0};         // 720 h
    Duration FiveMinuteRetention{0};  // 2880 h
    Duration LongRetention{0};        // 17520 h
    int WriteQueueCapacity = 0;       // 2,000,000
    int MaxClientQueries = 0;         // 4
    int MaxGlobalQueries = 0;         // 16
    Duration AdmissionWait{0};        // 5 s
};

Deps withDefaults(Deps d);

// The API as the HTTP server runs it. Serve is called from the server's
// threads for many requests at once; nothing in it is written after New.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void Serve(httpserver::Request& req, httpserver::Response& resp) = 0;
    // The route options of the operation at method and path (for the
    // server's options).
    virtual httpserver::RouteOptions Route(std::string_view method, std::string_view path) const = 0;
    // Reads the poller's counters into the window of the poller totals
    // every 15 s on the API's clock until ctx ends, so that every answer of
    // poller health reports the last minute however seldom it is asked
    // for. Blocks: run it once, on a thread of its own, for as long as the
    // handler serves.
    virtual void FeedPollerTotals(const Context& ctx) = 0;
};

// The handler of every route; cannot fail.
std::shared_ptr<Handler> New(Deps d);

// Writes the problem answer of a request the HTTP server refuses before
// any handler (a body over its limit, a malformed request), so that it
// reads like every other error of the API.
void WriteProblem(httpserver::Response& w, int status, std::string_view detail);

// The OpenAPI 3.1 document as JSON indented by two blanks, without serving
// anything and without any service.
Result<std::string> Spec();

}  // namespace orvo::api
