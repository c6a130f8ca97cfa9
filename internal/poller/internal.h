// The poller's internals: plans, device loops and their state. Shared by
// the poller's own sources and its tests only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "evloop/loop.h"
#include "poller/poller.h"

namespace orvo::poller {

inline constexpr std::string_view kSysUpTime = "1.3.6.1.2.1.1.3.0";
inline constexpr std::string_view kHrSystemUptime = "1.3.6.1.2.1.25.1.1.0";
inline constexpr std::string_view kIfCounterDiscontinuityTime = "1.3.6.1.2.1.31.1.1.1.19";
inline constexpr std::string_view kSNMPUp = "orvo_snmp_up";
inline constexpr std::string_view kRTTSeconds = "orvo_rtt_seconds";
inline constexpr std::string_view kICMPUp = "orvo_icmp_up";
// The device's warning while its agent answers varbinds with another OID
// or type than asked, followed by how many the last cycles did.
inline constexpr std::string_view kMisansweredWarning = "varbinds_misanswered:";

inline constexpr Duration kSnapshotEvery = 15 * kSecond;
inline constexpr Duration kMaxEffInterval = 10 * kMinute;
inline constexpr int kDegradeAfter = 3;
inline constexpr int kGrowBy = 5;
// The answered cycles whose largest request tells a request lost on the
// way from one too large for the device or its path.
inline constexpr size_t kProvenCycles = 4;
// Clean cycles below a size that failed for its size before growth tries
// it again; doubled at each failed try, up to the last.
inline constexpr int kHoldFirst = 10;
inline constexpr int kHoldMost = 320;
// Times a range whose requests are lost on the way may be asked again.
inline constexpr int kAskAgain = 2;
inline constexpr Duration kICMPPeriod = 15 * kSecond;
inline constexpr Duration kICMPTimeout = 2 * kSecond;
// 2^32 hundredths of a second less one hour: a drop from above may be the
// TimeTicks wrap.
inline constexpr double kNearWrap = 42946072.96;
inline constexpr double kRebootCeiling = 600;

enum class Role : uint8_t { None, SysUpTime, HrSystemUptime, IfCounterDiscontinuityTime };

// One polled OID. Kept small, its text made when a request is: a plan
// holds one per interface and metric, ten thousand plans hold millions.
struct item {
    enum class Kind : uint8_t { Scalar, Iface, Component };
    const profile::Metric* m = nullptr;  // owned by the plan's metric set
    metrics::LabelList labels;           // device plus the extra label, shared per label value
    Role role = Role::None;
    Kind kind = Kind::Scalar;
    bool c32 = false;  // a 32-bit counter: written continued across its wraps
    uint32_t n = 0;    // Iface: the ifIndex; Component: the place of its idx in the plan's compIdx

    // The series name.
    const std::string& label() const { return m->Name; }
    // The extra label's name: "iface", "component" or empty.
    std::string_view lk() const;
    // The extra label's value; empty for a scalar.
    const std::string& lv() const;
    // The interface id of an interface item, else empty.
    const std::string& ifID() const;
};

// The poll metrics of one resolved profile, by interval, shared by the
// plans of every device of that profile.
struct planMetrics {
    std::vector<std::pair<Duration, std::vector<const profile::Metric*>>> groups;
    std::map<const profile::Metric*, const profile::Metric*> narrowed;  // 64-bit octets to their 32-bit column
    std::deque<profile::Metric> own;
};

struct group {
    Duration base{0};
    std::vector<item> items;  // in the order of the profile's metrics, then of the rows
    uint32_t counters32 = 0;  // items that are 32-bit counters
};

// Everything one device loop needs to poll one device; read-only once built.
struct target {
    store::Device dev;
    AddrPort addr;  // invalid when mgmt_ip does not parse
    std::optional<store::SNMPCredential> cred;
    std::string profile;
    int concurrency = 1;
    std::vector<group> groups;  // by interval, ascending; the first is primary
    bool hasHr = false;
    bool unreliable = false;
    int ifaces = 0;
    std::vector<std::string> compIdx;         // the component items' row indexes
    std::map<std::string, int64_t> discBase;  // only the interfaces with a value other than 0
    // Octets a second the line carries, of the interfaces whose octets are
    // polled as 32-bit counters and whose speed is known.
    std::map<std::string, float> lineRates;
    std::vector<std::shared_ptr<const void>> keep;  // what the items' metrics live in

    bool pollable() const { return cred && addr.IsValid() && !groups.empty(); }
};

struct devState {
    int varbinds = 0;
    // The largest request answered in each of the last answered cycles,
    // newest at provenAt: a time-out no larger is a lost request, not the
    // size's fault. Cycles the device answered nothing in leave it, so an
    // outage does not shrink the requests.
    std::array<int, kProvenCycles> proven{};
    size_t provenAt = 0;
    // The smallest request that failed for its size (0: none); growth
    // stays below it until hold more clean cycles have passed, then tries
    // it once, and holdNext is the hold after a try that fails.
    int ceiling = 0;
    int hold = 0;
    int holdNext = kHoldFirst;
    int mult = 1;
    int consecFail = 0;
    int consecMissed = 0;
    std::string state = "ok";
    Duration lastDur{0};
    Time lastCycle;
    std::string lastErr;
    Time next;

    // A failed primary cycle.
    void failure(bool missed, const Error& err, Duration base);
    // The largest request answered in the last answered cycles.
    int provenSize() const;
    // What a cycle that answered requests up to answered (0: none) and
    // met a failure for the size at failed (0: none) leaves of the sizes;
    // clean: the cycle may grow them.
    void adapt(int answered, int failed, bool clean, int maxVarbinds);
    // The effective interval of a group of this base.
    Duration interval(Duration base) const;
};

int maxMult(Duration base);

struct rebootEvent {
    double before = 0, after = 0;
};
struct discEvent {
    std::string ifID;
    int64_t ticks = 0;
    bool first = false;
};

struct pollResult {
    std::vector<metrics::Sample> samples;
    int skipped = 0;
    int mismatched = 0;
    int wrongOID = 0;  // answered with another OID than asked (also in skipped)
    bool shrunk = false;
    Error err;
    std::vector<rebootEvent> reboots;
    std::vector<discEvent> discs;
};

// One 32-bit counter between its cycles. Written as raw + wraps * 2^32: a
// fall is a wrap when the increase it implies fits (what the interface's
// line carries in the interval when its speed is known, else four times
// the counter's recent pace), and a reset (written as the raw value, which
// the store reads as a counter reset) after a reboot, a counter
// discontinuity, or when it does not fit.
struct counterState {
    static constexpr float kNoValue = -2;  // pace: nothing seen yet
    static constexpr float kUnknown = -1;  // pace: not known yet
    uint32_t raw = 0;                      // the last value the device answered
    uint32_t wraps = 0;                    // since the last reset
    float pace = kNoValue;                 // the recent increase per second, kept from decaying fast
    uint32_t at = 0;                       // when raw was read, in tenths of a second since the loop began
    float line = 0;                        // the most the counter can grow a second; 0: not known

    // The value to write for raw read at now; forced: the device reset its
    // counters since at.
    double next(uint32_t raw, uint32_t now, bool forced);
    // Goes on from a stored value (raw + wraps * 2^32, in the device's own
    // units) stored at `at`, growing `pace` a second (below 0: not known);
    // false, and nothing changed, when no counter state gives that value.
    bool resume(double stored, uint32_t at, double pace);
    // Whether an increase of inc over dt seconds can be a wrap.
    bool fits(double inc, double dt) const;
};

// Whether a metric counts octets, which its interface's line bounds.
bool countsOctets(const profile::Metric& m);

struct uptimeTracker {
    double sys = 0, hr = 0;
    bool haveSys = false, haveHr = false;
    bool pending = false;
};

// The reachability of one device as its ICMP loop sees it.
struct icmpState {
    bool known = false;
    bool up = false;
    int successes = 0;
    int failures = 0;

    void observe(bool ok);
};

// The poller-wide limit on poll cycles in flight: a count and the cycles
// waiting, so that a large setting costs nothing up front. Any thread.
class slots {
public:
    // A cycle's place in the queue; its grant runs on its loop.
    struct ticket {
        evloop::Loop* loop = nullptr;
        std::function<void()> grant;
        bool queued = false;  // guarded by the slots' lock
    };
    explicit slots(int n) : free_(n) {}
    // Takes a slot at once (true), or queues t (false): a slot given back
    // later goes to the longest waiting, whose grant is posted to its loop.
    bool Take(const std::shared_ptr<ticket>& t) EXCLUDES(mu_);
    // Leaves the queue; false when a grant is already on its way (it then
    // owns a slot to give back).
    bool Leave(const std::shared_ptr<ticket>& t) EXCLUDES(mu_);
    void Give() EXCLUDES(mu_);
    int Free() const EXCLUDES(mu_);

private:
    mutable Mutex mu_;
    int free_ GUARDED_BY(mu_);
    std::deque<std::shared_ptr<ticket>> q_ GUARDED_BY(mu_);
};

// The inventory writes of the device loops (last seen, poll state, audit,
// counter discontinuities), made on a thread of their own so that a slow
// database never holds an event loop. The last-seen times gather for up
// to a second and are written together in one transaction: one commit (one
// sync to disk) for many devices.
class inventoryWrites {
public:
    struct touch {
        int64_t id = 0;
        std::string slug;
        Time at;
    };
    using TouchFunc = std::function<void(std::vector<touch>&)>;
    // Without a thread (none could be started) the writes run where they
    // are queued.
    inventoryWrites(const evloop::Spawn& spawn, TouchFunc touches, std::string_view name = "poll-inventory");
    ~inventoryWrites();
    // Any thread.
    void Queue(std::function<void()> fn) EXCLUDES(mu_);
    void Touch(touch t) EXCLUDES(mu_);
    // Waits until every write queued before has been made (tests).
    void Flush() EXCLUDES(mu_);
    const Error& StartErr() const { return startErr_; }

private:
    void run() EXCLUDES(mu_);
    TouchFunc touches_;
    Mutex mu_;
    CondVar cv_;
    std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
    std::vector<touch> touched_ GUARDED_BY(mu_);
    bool busy_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    int flushers_ GUARDED_BY(mu_) = 0;
    Thread th_;
    Error startErr_;
};

struct core;
struct cycleRun;

// The due times of one SNMP schedule, keyed by group interval.
struct snmpSchedule {
    std::map<Duration, Time> due;
    Time earliest(const target& t, Time now, const std::string& slug, const core& p);
};

// One device: its SNMP schedule and its ICMP probing as state machines on
// one event loop. Thread rules: the members below "Loop thread" are touched
// only on ev's thread; st under mu from anywhere; the plan under tgtMu_.
struct devLoop : std::enable_shared_from_this<devLoop> {
    core* p = nullptr;
    int64_t id = 0;
    std::string slug;
    evloop::Loop* ev = nullptr;  // null: the device could not be given a loop

    std::shared_ptr<const target> tgt() const EXCLUDES(tgtMu_) {
        MutexLock l(&tgtMu_);
        return tgt_;
    }
    // Any thread: swaps the plan in and tells the schedule.
    void setTarget(std::shared_ptr<const target> t);
    // Any thread: ends the loop's work on its thread; its cycle in flight
    // records nothing.
    void cancel();

    selfmon::Gauge duration;
    selfmon::Counter missed, skipped, mismatch, reboots, discontins;

    mutable Mutex mu;
    devState st GUARDED_BY(mu);
    // What the status shows of the current plan, set with it: a walk of
    // every device's status then reads the loop alone, not its plan too.
    struct planView {
        std::string profile;
        int ifaces = 0;
        Duration base{0};  // of the primary group; 0 without groups
    };
    planView shown GUARDED_BY(mu);

    // Accessors of st, each taking mu.
    int varbinds() const EXCLUDES(mu);
    int provenSize() const EXCLUDES(mu);
    bool failing() const EXCLUDES(mu);
    Duration effInterval(const group& g) const EXCLUDES(mu);
    void setNext(Time t) EXCLUDES(mu);
    DeviceStatus status() const EXCLUDES(mu) {
        DeviceStatus s;
        status(s);
        return s;
    }
    // The same into s, reusing the room of its texts.
    void status(DeviceStatus& s) const EXCLUDES(mu);

    // Loop thread.
    bool started = false;
    bool stopped = false;
    snmpSchedule sched;
    evloop::Timer dueTimer, icmpTimer;
    bool kicked = false;
    bool busy = false;  // a pass over the due groups is running
    std::shared_ptr<cycleRun> cur;
    std::optional<bool> snmpUp;
    std::string persisted;
    std::string persisting;  // a poll-state write on its way
    uptimeTracker up;
    std::map<std::string, int64_t> disc;
    std::map<Duration, int> misanswered;   // per group interval, by its last cycle that says
    std::optional<std::string> warnKnown;  // the poller's stored warning ("" none); unset: unknown
    std::weak_ptr<const target> warnPlan;  // the plan warnKnown was read from
    // 32-bit counters per group of wrapPlan, per counter item in order;
    // those of series that a new plan left out are parked by series (name,
    // a zero byte and the extra label's value) until a plan has them again.
    // The times of the last reboot and discontinuities.
    std::shared_ptr<const target> wrapPlan;
    std::vector<std::vector<counterState>> wrapSt;
    std::map<std::string, counterState> parked;
    Time wrapEpoch;
    std::optional<uint32_t> rebootAt;
    std::map<std::string, uint32_t> discAt;
    // The stored series the counters continue from, and the device's
    // stored uptime, by series name, a zero byte and the extra label's
    // value; asked for once per loop.
    enum class seedStage : uint8_t { want, asking, done } seed = seedStage::done;
    Time seedSince;
    std::map<std::string, CounterSeed> seeds;
    icmpState icmp;
    Time icmpDue;
    std::unique_ptr<Probe> probe;

    // Loop thread: starts the schedule and the probing.
    void start();
    void stop();
    // The SNMP schedule.
    void schedule();
    void kick();
    void wake();
    // One pass over the plan's due groups (forced: the primary one early);
    // then runs after it, unless the loop stopped.
    void runDue(std::shared_ptr<const target> t, bool forced, std::function<void()> then);
    void passStep(std::shared_ptr<const target> t, size_t i, Time now, bool forced, std::function<void()> then);

    // One poll cycle of group g of plan t; then runs when it has ended
    // (also when it recorded nothing because the loop stopped).
    void cycle(std::shared_ptr<const target> t, const group& g, bool primary, std::function<void()> then);
    void record(cycleRun& c);
    // What record does instead when the host was short of resources.
    void hostShortage(cycleRun& c);
    // The SNMP session's settings for plan t's agent ("target" is the plan).
    snmp::Target agent(const target& t) const;
    // One answer's value through its metric; false when it gives no sample
    // (counted in r).
    bool convert(const std::string& oid, const snmp::Varbind& vb, pollResult& r, const item& it, double& out);
    void observe(const target& t, pollResult& r, double value, const item& it);
    std::optional<discEvent> observeDisc(const target& t, const std::string& ifID, double value);
    // Tenths of a second from wrapEpoch to t.
    uint32_t tick(Time t) const;
    // Notes the cycle's reboots and discontinuities for its counters.
    void noteResets(const pollResult& r, Time ts);
    // The cycle's 32-bit counters continued across wraps; those met before
    // their stored values are known are held back (kHeld).
    void continueCounters(cycleRun& c, Time ts);
    void layoutCounters(const std::shared_ptr<const target>& t);
    // Goes on from the counter's stored series, which it then forgets;
    // false when there is none.
    bool resumeStored(counterState& s, const item& it, double scale, Time ts);
    // Whether the device's uptime is below the one stored last: it
    // restarted while nothing polled it.
    bool restartedSinceStored(const target& t) const;
    void askSeeds(const target& t);
    void seeded(Result<std::vector<CounterSeed>> got);

    void persistState(const std::string& state);
    // Keeps the misanswered-varbinds warning as the cycles of each group say.
    void noteMisanswers(const cycleRun& c);
    void logTransition(const Error& err, bool missed);
    void rebooted(double before, double after);
    void discontinuity(const std::string& ifID, int64_t ticks, bool first);

    // The ICMP probing.
    void probeDue();
    void probed(const Result<Duration>& rtt);
    void writeICMP(const icmpState& s, std::optional<Duration> rtt);

private:
    // A lock, not std::atomic<std::shared_ptr>: libstdc++'s orders a load
    // before a later store only by a relaxed unlock, a race by the memory
    // model (and by ThreadSanitizer).
    mutable Mutex tgtMu_;
    std::shared_ptr<const target> tgt_ GUARDED_BY(tgtMu_);
};

// One poll cycle in flight on its device's loop: its deadline, its place
// in the in-flight limit, its request workers and what they fetched.
// Loop thread only.
struct cycleRun : std::enable_shared_from_this<cycleRun> {
    std::shared_ptr<devLoop> l;
    std::shared_ptr<const target> t;
    const group* g = nullptr;
    bool primary = false;
    std::function<void()> then;
    Time start;
    evloop::Timer deadline;
    std::shared_ptr<slots::ticket> ticket;
    bool haveSlot = false;
    bool ended = false;
    bool deadlineHit = false;

    // The fetch: per item, its value once converted. Sized with the
    // cycle, so that every way it ends finds one place per item.
    enum : uint8_t { kMissing, kValue, kSkipped, kHeld };
    std::vector<uint8_t> got;
    std::vector<double> vals;
    size_t pos = 0;  // the first item not yet handed to a worker
    Error first;
    int answeredMost = 0;   // the largest request answered
    int sizeFailed = 0;     // the smallest request that failed for its size, taken as a ceiling
    bool troubled = false;  // a request failed or was given up on
    struct worker {
        std::unique_ptr<Session> s;
        std::vector<std::string> ask;  // the OID texts of the request in flight, reused
        size_t low = 0, high = 0;      // the range taken
        size_t at = 0;                 // the first item of the request in flight
        size_t v = 0;                  // the items per request of the range
        int tries = 0;                 // requests of the range asked again
        Time sent;                     // of the request in flight
        bool running = false;
    };
    worker w[2];
    int active = 0;
    pollResult r;

    void granted();
    void fetch();
    void next(worker& w);
    void send(worker& w, size_t a, size_t b);
    void answer(worker& w, const Error& err, std::span<const snmp::Varbind> vbs);
    Error store1(worker& w, size_t low, std::span<const snmp::Varbind> vbs);
    // How the rest of a range is asked again after a request failed: in
    // requests of size, while the range has been asked again fewer than
    // times (0: not again).
    struct askAgain {
        size_t size = 0;
        int times = 0;
    };
    // A request of n OIDs that failed with the retriable err: shrinks the
    // device's requests when the size is at fault.
    askAgain failed(const Error& err, size_t n);
    void fail(const Error& err);
    void stopAll();
    void done(worker& w);
    void expire();
    void finish();
    // Ends the cycle without recording anything (its loop stopped).
    void abandon();
    void release();
};

// The poller's shared state (the Poller's Impl).
struct core {
    Options o;
    std::shared_ptr<clock::Clock> clk;
    Logger log;
    std::shared_ptr<selfmon::Registry> reg;
    std::unique_ptr<slots> sem;
    std::unique_ptr<evloop::Group> loops_;  // null: no loop could start
    Error loopsErr;                         // why, then
    std::unique_ptr<inventoryWrites> writes;
    // The reads of counter seeds from the store, on a thread of their own
    // (its touches unused); null without Seeds.
    std::unique_ptr<inventoryWrites> seedReads;
    Context sctx = Context::Background();  // of the seed reads; ends with Run
    CancelFunc scancel;
    Context wctx = Context::Background();  // of the samples and inventory writes; ends with Run
    CancelFunc wcancel;
    selfmon::Counter unserved;  // devices that could not be given a loop
    // The host's own shortages, which every device meets alike: logged
    // once, then counted.
    std::unique_ptr<RepeatFilter> hostShort;
    Chan<int> wake{1};
    Latch started;
    std::once_flag once;
    // Set once the refusal of unprivileged ICMP of that IP version (0: IPv4,
    // 1: IPv6) was logged: every device of the version meets it alike.
    std::atomic<bool> icmpRefused[2] = {false, false};

    std::shared_ptr<const profile::Set> profiles() const EXCLUDES(profilesMu_) {
        MutexLock l(&profilesMu_);
        return profiles_;
    }
    void setProfiles(std::shared_ptr<const profile::Set> s) EXCLUDES(profilesMu_) {
        MutexLock l(&profilesMu_);
        profiles_.swap(s);  // the old set goes after the unlock
    }

    Mutex pmu;
    bool pendingAll GUARDED_BY(pmu) = false;
    std::set<int64_t> pendingIDs GUARDED_BY(pmu);

    mutable SharedMutex mu;
    std::map<std::string, std::shared_ptr<devLoop>> loops GUARDED_BY(mu);
    std::map<int64_t, std::shared_ptr<devLoop>> byID GUARDED_BY(mu);
    // Wanted devices without a loop, their plan not built: by slug, the id
    // and why. A device is in loops or here, never in both.
    struct failedDevice {
        int64_t id = 0;
        std::string reason;
    };
    std::map<std::string, failedDevice> failed GUARDED_BY(mu);
    void forgetFailed(int64_t id) REQUIRES(mu);

    explicit core(Options opts);
    ~core();

    Error run(const Context& ctx);
    void handleRefresh(const Context& ctx);
    void reloadProfiles();
    Error reloadAll(const Context& ctx);
    Error reloadOne(const Context& ctx, int64_t id);
    void apply(const Context& ctx, const store::Device& d);
    // A loop with fresh state, placed on its event loop but not started.
    std::shared_ptr<devLoop> newLoop(const store::Device& d);
    std::shared_ptr<devLoop> startLoop(const store::Device& d);
    void stopLoop(const std::shared_ptr<devLoop>& l) REQUIRES(mu);
    void signal() { wake.TrySend(1); }
    // Waits until every loop has run what was posted to it and the
    // inventory writes queued before are made (tests).
    void settle();

    Result<std::shared_ptr<const target>> buildTarget(const Context& ctx, const store::Device& d);
    AddrPort address(const store::Device& d) const;

    // The shared poll metrics of a profile of the current set.
    std::shared_ptr<const planMetrics> metricsOf(const std::shared_ptr<const profile::Set>& set,
                                                 const profile::Resolved& prof);

    Duration phase(const std::string& slug, Duration base) const {
        return o.Offset ? o.Offset(slug, base) : offset(slug, base);
    }

private:
    mutable Mutex profilesMu_;  // as tgtMu_ of devLoop
    std::shared_ptr<const profile::Set> profiles_ GUARDED_BY(profilesMu_);
    Mutex cacheMu_;
    std::shared_ptr<const profile::Set> cachedSet_ GUARDED_BY(cacheMu_);
    std::map<std::string, std::shared_ptr<const planMetrics>> cache_ GUARDED_BY(cacheMu_);
};

bool wanted(const store::Device& d);

// Appends the instance OID that an item of plan t reads: the metric's OID,
// then for a table the index prefix and the row.
void appendOID(std::string& out, const target& t, const item& it);

// Whether a request failed in a way that smaller requests may avoid.
bool retriable(const Error& err);

// The BER type's name ("OctetString", "Counter32", ...).
std::string_view typeName(uint8_t t);

}  // namespace orvo::poller
