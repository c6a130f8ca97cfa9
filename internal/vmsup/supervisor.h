// The supervisor of the two time-series stores, "hot" (raw samples) and
// "long" (long-term series). Each is external (only its health is probed)
// or managed: a VictoriaMetrics child process on a loopback port, with its
// data under the data directory, probed, restarted and stopped here.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpclient/client.h"
#include "vmsup/binary.h"

namespace orvo::vmsup {

class Queue;
struct proc;

// One store event, handed to Options::OnEvent.
struct Event {
    std::string Type;  // "store_restarted", "store_recovered", "store_failed"
    std::string Store;
    orvo::Time Time;
    std::string Detail;
    int Restarts = 0;  // restarts inside the restart window
};

struct Options {
    std::string DataDir;  // required when a store is managed
    std::string HotURL;   // empty: the hot store is managed
    std::string LongURL;  // empty: the long store is managed
    Duration HotRetention{0};   // zero or less: 30 days
    Duration LongRetention{0};  // zero or less: 730 days
    std::shared_ptr<clock::Clock> Clock;  // empty: the wall clock
    orvo::Logger Logger;                  // null: the process default
    std::function<void(const Event&)> OnEvent;
    // Arguments appended to a store's child command line.
    std::map<std::string, std::vector<std::string>> ExtraArgs;

    // Internal; outside callers leave them zero.
    Duration backoff{0};       // base restart delay: 1s
    Duration healthEvery{0};   // probe period of a healthy store: 5s
    Duration startTimeout{0};  // time a store has to become healthy: 30s
    Duration stopTimeout{0};   // grace between terminate and kill: 30s

    Options withDefaults() const;
};

// How the write queues and the query client see the stores.
class Target {
public:
    virtual ~Target() = default;
    // Whether the named store's last health probe succeeded.
    virtual bool Healthy(std::string_view name) const = 0;
    // The named store's base URL; empty before a managed store's first spawn
    // and for a name that is no store.
    virtual std::string URL(std::string_view name) const = 0;
};

// "30d", "2y": the child's retention argument, in whole days rounded up.
std::string RetentionArg(Duration d);

struct store {
    std::string name;
    std::string dir;
    Duration retention{0};
    bool external = false;
    std::vector<std::string> extra;

    mutable std::mutex mu;
    std::string url;
    int port = 0;
    bool healthy = false;
    bool failed = false;
    int pid = 0;
    int restarts = 0;
    orvo::Time startedAt;
    std::string lastExit;
    std::vector<orvo::Time> history;
    bool recoverNext = false;
    Chan<bool> resume{1};
    Latch done;
    Thread thread;

    bool isHealthy() const;
    bool isFailed() const;
    std::string currentURL() const;
    std::string lastExitText() const;
    void setHealthy(bool h);
    void setDown(const std::string& reason);
    // The port for the next child: the last one while it is free.
    Result<int> pickPort();
};

class Supervisor : public Target {
public:
    ~Supervisor() override;

    // Prepares the store executable when a store is managed, starts the
    // supervision of both stores and waits until both are healthy; ctx
    // bounds only that wait. On failure everything started is stopped.
    Error Start(const Context& ctx);
    // Flushes the registered queues while the stores still run, then stops
    // the supervision and the children; when ctx ends first, children are
    // killed without their grace time. Always succeeds.
    Error Stop(const Context& ctx);

    bool Healthy(std::string_view name) const override;
    std::string URL(std::string_view name) const override;
    std::string HotURL() const { return URL("hot"); }
    std::string LongURL() const { return URL("long"); }

    // Resumes a store the supervisor gave up on.
    Error Restart(std::string_view name);

    // Called by NewQueue for each queue over this supervisor.
    void registerQueue(const std::shared_ptr<Queue>& q);

    const Options& options() const { return opts_; }

private:
    friend Result<std::shared_ptr<Supervisor>> New(Options o);
    Supervisor() = default;

    struct cycleFlags {
        bool first = true;
        bool manual = false;
    };
    struct childEnd {
        std::string reason;
        bool ended;  // false: the supervision was cancelled
    };

    friend struct testAccess;

    store* find(std::string_view name) const;
    Error prepareManaged();
    // Steps of Start before the wait for health.
    Error startSupervision();
    Error waitHealthy(const Context& ctx);

    // Process handling.
    Result<std::unique_ptr<proc>> spawn(store& s, bool& fatal);
    void terminate(proc& p);
    void kill(proc& p);

    // Supervision.
    void supervise(const Context& ctx, store& s);
    bool cycle(const Context& ctx, store& s, cycleFlags& f);
    childEnd runChild(const Context& ctx, store& s, proc& p, cycleFlags& f);
    childEnd watch(const Context& ctx, store& s, proc& p);
    bool probe(const Context& ctx, const std::string& url);
    bool scheduleRestart(const Context& ctx, store& s, cycleFlags& f, const std::string& reason);
    bool giveUp(const Context& ctx, store& s, const std::string& reason);
    bool giveUpAndMark(const Context& ctx, store& s, cycleFlags& f, const std::string& reason);
    void emit(store& s, const std::string& type, const std::string& detail);
    void watchExternal(const Context& ctx, store& s);

    // Waits d on the clock, or less when ctx ends or `early` is set.
    enum class woke { timer, ctx, early };
    woke wait(const Context& ctx, Duration d, const Latch* early = nullptr);

    Options opts_;
    Logger log_;
    std::shared_ptr<clock::Clock> clk_;
    std::array<std::unique_ptr<store>, 2> stores_;
    std::unique_ptr<httpclient::Client> hc_;

    std::mutex mu_;
    bool started_ = false;
    bool stopped_ = false;
    CancelFunc cancel_;
    Latch killNow_;
    std::vector<std::weak_ptr<Queue>> queues_;
    binarySpec spec_;
};

// A supervisor for the options; starts nothing and touches no file.
Result<std::shared_ptr<Supervisor>> New(Options o);

// The times strictly after cutoff, in their order.
std::vector<orvo::Time> pruneBefore(const std::vector<orvo::Time>& times, orvo::Time cutoff);

}  // namespace orvo::vmsup
