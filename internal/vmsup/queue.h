// Write queues: the sample sink in front of one store. Write encodes at once
// and queues in memory, never waits for the network and never fails; a
// flush loop posts the queued lines to the store in batches while its
// target says imports may be sent (see Target::Writable); a send that fails
// keeps its batch for the next flush, is counted
// (orvo_write_queue_failed_sends_total) and logged, the first of a run
// ("import failed"), and two in a row show the store as refusing imports
// until one passes ("imports pass again"). The queue is bounded by samples
// and by age, oldest dropped first.
// A store child keeps what it accepted in memory for some seconds before it
// saves it, so a queue over a supervised child keeps what it sent for a
// while, and sends it again when the child was lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpclient/client.h"
#include "metrics/sample.h"
#include "selfmon/registry.h"
#include "vmsup/supervisor.h"

namespace orvo::vmsup {

// The store is not healthy or has no URL. "vmsup: store is down"
extern const Error ErrStoreDown;

struct QueueOptions {
    int64_t MaxSamples = 0;  // zero or less: 2,000,000
    Duration MaxAge{0};      // zero or less: 60s
    Duration FlushEvery{0};  // zero or less: 1s
    int64_t BatchSize = 0;   // zero or less: 50,000 per chunk and per post
    // How long sent samples are kept to be sent again should the store's
    // child be lost before it saved them (a child that VictoriaMetrics 1.79
    // is saves every 5 s or so); zero or less: 30s. Only a queue over a
    // store that a Supervisor runs keeps them.
    Duration Retain{0};
    std::shared_ptr<clock::Clock> Clock;  // empty: the wall clock
    // Where the flush loop says what it dropped; null: the Supervisor's
    // logger when the target is one, else the process default.
    orvo::Logger Logger;
};

class Queue : public metrics::Writer {
public:
    // Always succeeds; ctx is not used.
    Error Write(const Context& ctx, std::span<const metrics::Sample> samples) override EXCLUDES(mu_);
    // Samples waiting.
    int64_t Depth() const EXCLUDES(mu_);
    // The most samples held.
    int64_t Capacity() const { return opts_.MaxSamples; }
    const std::string& Name() const { return name_; }

    // Samples dropped since the queue was made, for any reason.
    int64_t Dropped() const { return droppedTotal_.load(); }
    // The same, counting first what has grown too old by now (which the
    // next flush would drop).
    int64_t DroppedNow() EXCLUDES(mu_);

    // Flushes every FlushEvery until ctx ends. Samples dropped meanwhile
    // are logged ("samples dropped", with the counts by reason): the first
    // at the next flush, then at most once a minute while more go, and
    // what is left when ctx ends.
    void Run(const Context& ctx) EXCLUDES(flushMu_, mu_);
    // Sends what is queued until the queue is empty or a send fails.
    Error Flush(const Context& ctx) EXCLUDES(flushMu_, mu_);
    // Queues again, ahead of the rest, what was sent within Retain: the
    // store's child was lost, and with it whatever it had not yet saved.
    // Called by the Supervisor from its store's thread. What no longer fits
    // MaxSamples is dropped and counted; the rest ages by its first Write,
    // as before.
    void Replay() EXCLUDES(mu_);

    const QueueOptions& options() const { return opts_; }

private:
    friend struct testAccess;
    friend std::shared_ptr<Queue> NewQueue(std::string name, std::shared_ptr<Target> target, QueueOptions opts);
    Queue() = default;

    struct chunk {
        std::shared_ptr<const std::string> body;
        int64_t n;
        Time at;
        Time sentAt;  // in sent_ only
    };

    // Why samples were dropped.
    enum class drop { expired, full, rejected };

    int64_t expireLocked(Time now) REQUIRES(mu_);
    int64_t dropHeadLocked() REQUIRES(mu_);
    std::vector<chunk> batchLocked() const REQUIRES(mu_);
    void removeLocked(const std::vector<chunk>& batch) REQUIRES(mu_);
    void gaugesLocked() REQUIRES(mu_);
    void forgetSentLocked(Time now) REQUIRES(mu_);
    void count(int64_t n, drop why);
    // Logs the drops not yet logged, unless one was logged less than a
    // minute ago (final: regardless). Run's thread only.
    void reportDrops(bool final) EXCLUDES(mu_);
    // Whether a failure may be retried, and the failure.
    std::pair<bool, Error> post(const Context& ctx, const std::vector<chunk>& batch);
    // What a send met (no error: the store took it); counts, logs and
    // tells the target when its imports start or stop being refused.
    void noteSend(const Error& failure) REQUIRES(flushMu_);

    std::string name_;
    std::shared_ptr<Target> target_;
    QueueOptions opts_;
    std::shared_ptr<clock::Clock> clk_;
    std::unique_ptr<httpclient::Client> hc_;
    Logger log_;
    // The failed sends of a run and the host's shortages, logged once,
    // then counted.
    std::unique_ptr<RepeatFilter> sendLog_;
    bool retain_ = false;
    // Set by NewQueue, read-only afterwards: everything above.

    // One flush at a time (Run's and Stop's); held while sending, which
    // mu_ never is.
    Mutex flushMu_ ACQUIRED_BEFORE(mu_);
    // Sends failed in a row, and since when.
    int failing_ GUARDED_BY(flushMu_) = 0;
    Time failingSince_ GUARDED_BY(flushMu_);
    mutable Mutex mu_;
    std::deque<chunk> items_ GUARDED_BY(mu_);
    int64_t samples_ GUARDED_BY(mu_) = 0;
    // Sent within Retain, oldest first; empty unless retain_.
    std::deque<chunk> sent_ GUARDED_BY(mu_);
    int64_t sentSamples_ GUARDED_BY(mu_) = 0;
    // The last rejection's text, until reportDrops logs it.
    std::string rejection_ GUARDED_BY(mu_);

    // Dropped samples: in all, and by reason since reportDrops last logged.
    std::atomic<int64_t> droppedTotal_{0};
    std::atomic<int64_t> unreported_[3] = {};
    Time reportedAt_;  // Run's thread only; zero: no drop logged lately

    // Thread-safe on their own.
    selfmon::Gauge depth_, highWater_;
    selfmon::Counter dropped_, failedSends_;
};

// A queue named after its store ("hot", "long"); registered with target
// when that is a Supervisor, whose Stop then flushes it and which replays
// it when it loses that store's child.
std::shared_ptr<Queue> NewQueue(std::string name, std::shared_ptr<Target> target, QueueOptions opts = {});

}  // namespace orvo::vmsup
