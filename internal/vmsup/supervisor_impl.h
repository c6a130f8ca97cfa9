// The supervisor's own state, shared by the part's files and its tests
// only: the per-store record and the implementation of Supervisor.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpclient/client.h"
#include "vmsup/binary.h"
#include "vmsup/supervisor.h"

namespace orvo::vmsup {

struct proc;

// The user of the managed stores' basic authentication.
inline constexpr const char* kStoreUser = "orvo";

// One store. The fields above mu are set by New and only read afterwards;
// those below it are guarded by mu (the store's thread writes them, Stop
// after that thread has ended; everyone else only reads).
struct store {
    std::string name;
    std::string dir;
    Duration retention{0};
    bool external = false;
    // The Authorization header of an external store's credentials; empty:
    // none.
    std::string auth;
    std::vector<std::string> extra;
    // Follow healthy, refusing and failed; set under mu, so they never
    // disagree with them for long.
    selfmon::Gauge upGauge, queriesGauge, importsGauge, failedGauge;

    mutable orvo::Mutex mu;
    std::string url GUARDED_BY(mu);
    int port GUARDED_BY(mu) = 0;
    bool healthy GUARDED_BY(mu) = false;
    bool failed GUARDED_BY(mu) = false;
    orvo::Time retryAt GUARDED_BY(mu);  // while failed: the next try
    // Give-ups since the store last answered: they lengthen the next wait.
    int giveUps GUARDED_BY(mu) = 0;
    // Its queue's imports are refused, and why.
    bool refusing GUARDED_BY(mu) = false;
    std::string importErr GUARDED_BY(mu);
    int pid GUARDED_BY(mu) = 0;
    int restarts GUARDED_BY(mu) = 0;
    orvo::Time startedAt GUARDED_BY(mu);
    std::string lastExit GUARDED_BY(mu);
    std::vector<orvo::Time> history GUARDED_BY(mu);
    bool recoverNext GUARDED_BY(mu) = false;
    // Why an external store's last probe failed; empty after a success.
    std::string probeFailure GUARDED_BY(mu);

    // Waited on without mu.
    Chan<bool> resume{1};
    Latch done;
    Thread thread;  // started by Start, joined by Stop

    bool isHealthy() const;
    bool isFailed() const;
    std::string currentURL() const;
    std::string lastExitText() const;
    void setHealthy(bool h);
    // An external store's probe: healthy without a failure.
    void setProbed(const Error& failure);
    std::string probeFailureText() const;
    void setDown(const std::string& reason);
    void setFailedLocked(bool f) REQUIRES(mu);
    void setRefusing(const Error& why);
    bool takesImportsLocked() const REQUIRES(mu);
    void gaugesLocked() REQUIRES(mu);
    StoreStatus status() const;
    // The port for the next child: the last one while it is free.
    Result<int> pickPort();
};

// The Supervisor. Its members are open to the part's files and tests; no
// one else sees this header.
class supervisorImpl final : public Supervisor {
public:
    supervisorImpl() = default;
    ~supervisorImpl() override;

    Error Start(const Context& ctx) override EXCLUDES(mu_);
    Error Stop(const Context& ctx) override EXCLUDES(mu_);
    bool Healthy(std::string_view name) const override;
    bool Writable(std::string_view name) const override;
    void ImportsRefused(std::string_view name, const Error& why) override;
    std::string URL(std::string_view name) const override;
    std::string Authorization(std::string_view name) const override;
    Error ForceFlush(const Context& ctx, std::string_view name) override;
    Error Restart(std::string_view name) override;
    std::vector<StoreStatus> Status() const override;
    bool registerQueue(const std::shared_ptr<Queue>& q) override EXCLUDES(mu_);
    const Options& options() const override { return opts_; }

    struct cycleFlags {
        bool first = true;
        bool manual = false;
    };
    struct childEnd {
        std::string reason;
        bool ended;  // false: the supervision was cancelled
    };

    store* find(std::string_view name) const;
    Error prepareManaged();
    // The managed stores' credentials in CredentialsFile, for tools of our
    // own user; Stop removes it.
    Error writeCredentials();
    // Steps of Start before the wait for health.
    Error startSupervision() EXCLUDES(mu_);
    Error waitHealthy(const Context& ctx);

    // Process handling.
    // Ends the store's children that an earlier run left behind (orvo
    // killed, its children still saving): asked, then killed after
    // stopTimeout. They hold the store's folder, so no child of ours
    // could start.
    void endStrays(const Context& ctx, store& s);
    Result<std::unique_ptr<proc>> spawn(store& s, bool& fatal);
    void terminate(proc& p);
    void kill(proc& p);

    // Supervision, each on the store's own thread.
    void supervise(const Context& ctx, store& s);
    bool cycle(const Context& ctx, store& s, cycleFlags& f);
    childEnd runChild(const Context& ctx, store& s, proc& p, cycleFlags& f);
    childEnd watch(const Context& ctx, store& s, proc& p);
    // One health probe: no error when the store is healthy, else why not.
    // A managed store is asked for /health; an external one for a query
    // with its credentials, as a proxy in front of a cluster may answer
    // /health itself or route only the paths orvo writes and reads.
    Error probe(const Context& ctx, const store& s);
    bool scheduleRestart(const Context& ctx, store& s, cycleFlags& f, const std::string& reason);
    // Marks the store failed and waits for the end of ctx (false), a
    // resume (true, *manual set) or the time to try again (true).
    bool giveUp(const Context& ctx, store& s, const std::string& reason, bool* manual);
    bool giveUpAndMark(const Context& ctx, store& s, cycleFlags& f, const std::string& reason);
    // Bytes free to the store's folder; empty when unknown.
    std::optional<uint64_t> freeBytes(const store& s) const;
    void emit(store& s, const std::string& type, const std::string& detail);
    // Sends again, through its queues, what the store's lost child may not
    // have saved.
    void replay(const store& s) EXCLUDES(mu_);
    // Probes an external store; logs "store down" when it stops answering
    // and "store up" when it answers again, with how long it was down and
    // how many samples its queues dropped meanwhile.
    void watchExternal(const Context& ctx, store& s);
    // Samples the store's queues have dropped since they were made.
    int64_t dropped(const store& s) EXCLUDES(mu_);

    // Whether err is the host's own shortage; then logs it (once, then
    // counted), for an operation that is no fault of the store's.
    bool hostShortage(const store& s, const Error& err, const char* during);

    // Waits d on the clock, or less when ctx ends or `early` is set.
    enum class woke { timer, ctx, early };
    woke wait(const Context& ctx, Duration d, const Latch* early = nullptr);

    // Set by New, read-only afterwards.
    Options opts_;
    Logger log_;
    std::shared_ptr<clock::Clock> clk_;
    std::array<std::unique_ptr<store>, 2> stores_;
    std::unique_ptr<httpclient::Client> hc_;
    std::unique_ptr<RepeatFilter> hostShort_;
    // The password and key of every endpoint of the managed stores, new
    // with each supervisor; the children get it in their environment,
    // which only our own user can read. Never logged or shown.
    std::string secret_;
    // Written by Start before the store threads exist; read by them.
    binarySpec spec_;
    bool credentialsWritten_ = false;  // Start's and Stop's thread only

    // Never held while a store's lock is taken, a queue is flushed or
    // anything is waited for.
    orvo::Mutex mu_;
    bool started_ GUARDED_BY(mu_) = false;
    bool stopped_ GUARDED_BY(mu_) = false;
    CancelFunc cancel_ GUARDED_BY(mu_);
    std::vector<std::weak_ptr<Queue>> queues_ GUARDED_BY(mu_);
    Latch killNow_;
};

// The times strictly after cutoff, in their order.
std::vector<orvo::Time> pruneBefore(const std::vector<orvo::Time>& times, orvo::Time cutoff);

}  // namespace orvo::vmsup
