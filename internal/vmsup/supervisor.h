// The supervisor of the two time-series stores, "hot" (raw samples) and
// "long" (long-term series). Each is external (only its health is probed)
// or managed: a VictoriaMetrics child process on a loopback port, with its
// data under the data directory, probed, restarted and stopped here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpclient/client.h"
#include "selfmon/registry.h"

namespace orvo::vmsup {

class Queue;

// One store event, handed to Options::OnEvent.
struct Event {
    std::string Type;  // "store_restarted", "store_recovered", "store_failed"
    std::string Store;
    orvo::Time Time;
    std::string Detail;
    int Restarts = 0;  // restarts inside the restart window
};

// What a store asks every request for: a user and password (HTTP basic
// authentication) or a bearer token; neither: nothing is sent.
struct Credentials {
    std::string User, Password;
    std::string Token;  // when set, sent as "Bearer <token>"
    bool Empty() const { return User.empty() && Token.empty(); }
    // The "Authorization" header; empty when Empty.
    std::string Authorization() const;
};

struct Options {
    std::string DataDir;  // required when a store is managed
    std::string HotURL;   // empty: the hot store is managed
    std::string LongURL;  // empty: the long store is managed
    // What an external store asks for (a managed store has credentials of
    // its own, made by the supervisor); empty: none.
    Credentials HotCredentials, LongCredentials;
    Duration HotRetention{0};             // zero or less: 30 days
    Duration LongRetention{0};            // zero or less: 730 days
    std::shared_ptr<clock::Clock> Clock;  // empty: the wall clock
    orvo::Logger Logger;                  // null: the process default
    std::function<void(const Event&)> OnEvent;
    // Arguments appended to a store's child command line.
    std::map<std::string, std::vector<std::string>> ExtraArgs;
    // Where the stores' up and failed gauges go; null: the process-wide one.
    selfmon::Registry* Registry = nullptr;

    // Internal; outside callers leave them zero.
    Duration backoff{0};       // base restart delay: 1s
    Duration healthEvery{0};   // probe period of a healthy store: 5s
    Duration startTimeout{0};  // time a store has to become healthy: 30s
    Duration stopTimeout{0};   // grace between terminate and kill: 30s
    // A store given up on is tried again after retryFirst, then after a
    // delay half as long again each time it still fails, at most
    // retryEvery: 5s and 5min.
    Duration retryFirst{0};
    Duration retryEvery{0};
    // Bytes free to the store's folder; empty: the file system's count.
    std::function<Result<uint64_t>(const std::string& dir)> freeBytes;

    Options withDefaults() const;
};

// How the write queues and the query client see the stores, and how the
// queues tell what the stores did with their imports.
class Target {
public:
    virtual ~Target() = default;
    // Whether the named store's last health probe succeeded: it answers
    // queries (an external store is probed with one).
    virtual bool Healthy(std::string_view name) const = 0;
    // Whether imports to the named store are to be sent. A store's query
    // and import routes can fail apart (a cluster's vmselects and
    // vminserts), so a probe of the one says nothing of the other: only a
    // failed import keeps the next one waiting, for a flush. The default:
    // Healthy.
    virtual bool Writable(std::string_view name) const { return Healthy(name); }
    // Told by the named store's queue when its imports start being refused
    // (why) and when they pass again (no error). The default: nothing.
    virtual void ImportsRefused(std::string_view name, const Error& why) {
        (void)name;
        (void)why;
    }
    // The named store's base URL; empty before a managed store's first spawn
    // and for a name that is no store.
    virtual std::string URL(std::string_view name) const = 0;
    // The "Authorization" header that every request to the named store
    // carries; empty when it asks for none (an external store given no
    // credentials, a name that is no store). Never to be logged or shown.
    virtual std::string Authorization(std::string_view name) const = 0;
};

// Adds the store's Authorization header to r, when it has one.
void Authorize(httpclient::Request& r, const Target& t, std::string_view name);

// text with every trace of the Authorization header authorization (the
// header, its credentials, a basic password) replaced by "[redacted]":
// for what a store or a proxy in front of it answered, which may echo the
// credentials it refused, before it goes into an error or the log.
std::string Redact(std::string_view text, std::string_view authorization);

// The "Authorization" header of HTTP basic authentication for the text
// "user:password".
std::string BasicAuthorization(std::string_view userPassword);

// Where a supervisor keeps the credentials of its managed stores while it
// runs, readable by its own user only, for tools of that user that write
// into them (devtools backfill): "user:password" on one line. The password
// is also the key of the stores' separately keyed endpoints (authKey).
std::string CredentialsFile(const std::string& dataDir);

// The credentials in a file of one line: "user:password", or "Bearer "
// followed by a token. The file must be a regular file that grants group
// and others nothing (as the key file); an error names the file and never
// shows its content.
Result<Credentials> ReadCredentials(const std::string& path);

// What the supervisor knows of one store, for the API and operators.
struct StoreStatus {
    std::string Name;
    bool External = false;
    // Answers its health probe: it serves queries.
    bool Healthy = false;
    // Takes imports: not refusing them, and for a managed store, running.
    bool TakesImports = false;
    std::string ImportError;  // why not, while it refuses them
    // Given up on after restarting too often; tried again at RetryAt, a
    // delay that grows from a few seconds to 5 minutes while it keeps
    // failing, or sooner when the space its folder lacked is back. Cleared
    // once the store answers again.
    bool Failed = false;
    std::string LastExit;  // why the child last stopped; empty before that
    orvo::Time RetryAt;    // zero unless Failed
};

// "30d", "2y": the child's retention argument, in whole days rounded up.
std::string RetentionArg(Duration d);

// The most points a store computes for one series: enough for a graph's
// peaks over the store's whole retention, which the API works out at one
// minute from the hot store and at one hour from the long one, and a
// window as long again (a step as long as the range); never below the
// store's own default of 30,000.
int64_t MaxPointsPerSeries(std::string_view store, Duration retention);

// Owns the two stores; built by New. Start and Stop are called from one
// thread (the start-up's); Healthy and URL from any thread at any time,
// before Start and after Stop included.
class Supervisor : public Target {
public:
    // Stops what still runs.
    ~Supervisor() override = default;

    // Prepares the store executable when a store is managed, starts the
    // supervision of both stores and waits until both are healthy; ctx
    // bounds only that wait. On failure everything started is stopped.
    virtual Error Start(const Context& ctx) = 0;
    // Flushes the registered queues while the stores still run, then stops
    // the supervision and the children; when ctx ends first, children are
    // killed without their grace time. Always succeeds.
    virtual Error Stop(const Context& ctx) = 0;

    std::string HotURL() const { return URL("hot"); }
    std::string LongURL() const { return URL("long"); }

    // Makes what the named store took in visible to queries and exports at
    // once (its /internal/force_flush); it is not saved by this. An
    // external store that has no such endpoint (a proxy in front of a
    // cluster routes none) is no error: it shows what it took in on its
    // own. Blocks up to ctx's end.
    virtual Error ForceFlush(const Context& ctx, std::string_view name) = 0;

    // Resumes a store the supervisor gave up on, at once.
    virtual Error Restart(std::string_view name) = 0;

    // Both stores, "hot" first; any thread, any time.
    virtual std::vector<StoreStatus> Status() const = 0;

    // Called by NewQueue for each queue over this supervisor; true when
    // the supervisor runs the child of the queue's store, which then
    // replays the queue whenever it loses that child.
    virtual bool registerQueue(const std::shared_ptr<Queue>& q) = 0;

    // The options after defaults.
    virtual const Options& options() const = 0;
};

// A supervisor for the options; starts nothing and touches no file.
Result<std::shared_ptr<Supervisor>> New(Options o);

}  // namespace orvo::vmsup
