// The poller's internals: plans, device loops and their state. Shared by
// the poller's own sources and its tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "poller/poller.h"

namespace orvo::poller {

inline constexpr std::string_view kSysUpTime = "1.3.6.1.2.1.1.3.0";
inline constexpr std::string_view kHrSystemUptime = "1.3.6.1.2.1.25.1.1.0";
inline constexpr std::string_view kIfCounterDiscontinuityTime = "1.3.6.1.2.1.31.1.1.1.19";
inline constexpr std::string_view kSNMPUp = "orvo_snmp_up";
inline constexpr std::string_view kRTTSeconds = "orvo_rtt_seconds";
inline constexpr std::string_view kICMPUp = "orvo_icmp_up";

inline constexpr Duration kSnapshotEvery = 15 * kSecond;
inline constexpr Duration kMaxEffInterval = 10 * kMinute;
inline constexpr int kDegradeAfter = 3;
inline constexpr int kGrowBy = 5;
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
    uint32_t n = 0;  // Iface: the ifIndex; Component: the place of its idx in the plan's compIdx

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
    std::vector<std::string> compIdx;  // the component items' row indexes
    std::map<std::string, int64_t> discBase;  // only the interfaces with a value other than 0
    std::vector<std::shared_ptr<const void>> keep;  // what the items' metrics live in

    bool pollable() const { return cred && addr.IsValid() && !groups.empty(); }
};

struct devState {
    int varbinds = 0;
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
    bool shrunk = false;
    bool answered = false;  // some request of the fetch was answered
    Error err;
    std::vector<rebootEvent> reboots;
    std::vector<discEvent> discs;
};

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

// The poller-wide limit on poll cycles in flight: a count, so that a large
// setting costs nothing up front.
class slots {
public:
    explicit slots(int n) : free_(n) {}
    // A Select case that completes by taking a slot.
    Case Take() {
        return Case{&n_, [this] {
            MutexLock l(&mu_);
            if (free_ == 0) return false;
            free_--;
            return true;
        }};
    }
    void Give() {
        {
            MutexLock l(&mu_);
            free_++;
        }
        n_.Notify();
    }

private:
    Mutex mu_;
    int free_ GUARDED_BY(mu_);
    Notifier n_;
};

struct core;

struct devLoop : std::enable_shared_from_this<devLoop> {
    core* p = nullptr;
    int64_t id = 0;
    std::string slug;
    CancelFunc cancel;
    Context ctx = Context::Background();

    std::shared_ptr<const target> tgt() const { return tgt_.load(); }
    void setTarget(std::shared_ptr<const target> t);

    Chan<int> wake{1}, kick{1};

    selfmon::Gauge duration;
    selfmon::Counter missed, skipped, mismatch, reboots, discontins;

    mutable Mutex mu;
    devState st GUARDED_BY(mu);

    std::optional<bool> snmpUp;
    std::string persisted;
    uptimeTracker up;
    std::map<std::string, int64_t> disc;

    Thread snmpThread, icmpThread;
    std::atomic<int> running{0};

    // Accessors of st, each taking mu.
    int varbinds() const EXCLUDES(mu);
    bool failing() const EXCLUDES(mu);
    Duration effInterval(const group& g) const EXCLUDES(mu);
    void setNext(Time t) EXCLUDES(mu);
    DeviceStatus status() const EXCLUDES(mu);

    // The SNMP schedule.
    void runSNMP();
    enum class waited { due, kick, wake, done };
    waited waitUntil(Time t);
    bool runDue(const std::shared_ptr<const target>& t, struct snmpSchedule& s, bool forced);
    bool waitForTarget();

    // One poll cycle and its fetch.
    void cycle(const std::shared_ptr<const target>& t, const group& g, bool primary);
    pollResult poll(const Context& cctx, const target& t, const group& g);
    snmp::Target snmpTarget(const target& t) const;
    void convert(const target& t, const std::string& oid, const snmp::Varbind& vb, pollResult& r, const item& it,
                 Time ts);
    void observe(const target& t, pollResult& r, double value, const item& it);
    std::optional<discEvent> observeDisc(const target& t, const std::string& ifID, double value);

    void persistState(const Context& ctx, const std::string& state);
    void logTransition(const Error& err, bool missed);
    void rebooted(const Context& ctx, double before, double after);
    void discontinuity(const Context& ctx, const std::string& ifID, int64_t ticks, bool first);

    // The ICMP loop.
    void runICMP();
    void writeICMP(const icmpState& s, std::optional<Duration> rtt);

private:
    std::atomic<std::shared_ptr<const target>> tgt_;
};

// The poller's shared state (the Poller's Impl).
struct core {
    Options o;
    std::shared_ptr<clock::Clock> clk;
    Logger log;
    std::shared_ptr<selfmon::Registry> reg;
    std::unique_ptr<slots> sem;
    Chan<int> wake{1};
    Latch started;
    std::once_flag once;
    // Set once the refusal of unprivileged ICMP of that IP version (0: IPv4,
    // 1: IPv6) was logged: every device of the version meets it alike.
    std::atomic<bool> icmpRefused[2] = {false, false};

    std::shared_ptr<const profile::Set> profiles() const { return profiles_.load(); }
    void setProfiles(std::shared_ptr<const profile::Set> s) { profiles_.store(std::move(s)); }

    Mutex pmu;
    bool pendingAll GUARDED_BY(pmu) = false;
    std::set<int64_t> pendingIDs GUARDED_BY(pmu);

    mutable SharedMutex mu;
    std::map<std::string, std::shared_ptr<devLoop>> loops GUARDED_BY(mu);
    std::map<int64_t, std::shared_ptr<devLoop>> byID GUARDED_BY(mu);
    std::vector<std::shared_ptr<devLoop>> stopped GUARDED_BY(mu);  // cancelled, threads not yet joined

    explicit core(Options opts);

    Error run(const Context& ctx);
    void handleRefresh(const Context& ctx);
    void reloadProfiles();
    Error reloadAll(const Context& ctx);
    Error reloadOne(const Context& ctx, int64_t id);
    void apply(const Context& ctx, const store::Device& d);
    // A loop with fresh state and no threads yet.
    std::shared_ptr<devLoop> newLoop(const Context& ctx, const store::Device& d);
    std::shared_ptr<devLoop> startLoop(const Context& ctx, const store::Device& d);
    void stopLoop(const std::shared_ptr<devLoop>& l) REQUIRES(mu);
    void reap(bool all);
    void signal() { wake.TrySend(1); }

    Result<std::shared_ptr<const target>> buildTarget(const Context& ctx, const store::Device& d);
    AddrPort address(const store::Device& d) const;

    // The shared poll metrics of a profile of the current set.
    std::shared_ptr<const planMetrics> metricsOf(const std::shared_ptr<const profile::Set>& set,
                                                 const profile::Resolved& prof);

    Duration phase(const std::string& slug, Duration base) const {
        return o.Offset ? o.Offset(slug, base) : offset(slug, base);
    }

private:
    std::atomic<std::shared_ptr<const profile::Set>> profiles_;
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

// True when t was reached, false when ctx ended first.
bool sleepUntil(const Context& ctx, clock::Clock& clk, Time t);

// A context cancelled with ErrCycleDeadline once d has passed on clk.
std::pair<Context, CancelFunc> withDeadline(const Context& ctx, const std::shared_ptr<clock::Clock>& clk, Duration d);
// The cause of a cycle context that ended: ErrCycleDeadline for its own
// deadline, else the context's error; none while it runs.
Error cause(const Context& cctx);

// The due times of one SNMP schedule, keyed by group interval.
struct snmpSchedule {
    std::map<Duration, Time> due;
    Time earliest(const target& t, Time now, const std::string& slug, const core& p);
};

}  // namespace orvo::poller
