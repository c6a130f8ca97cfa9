// The poller: one loop per active device of the inventory, polling the
// device's profile metrics over SNMP on phase-spread schedules and probing
// its address over ICMP, with every value written as a sample. A device
// loop is a state machine on one of a few event-loop threads, not a thread
// of its own; the inventory writes it makes leave those threads through a
// queue.
//
//   poller::Options o;
//   o.Store = store; o.Writer = hotQueue; o.Profiles = set;
//   poller::Poller p(std::move(o));
//   Thread t("poller", [&] { p.Run(ctx); });
//   p.Refresh();            // after a device was added or edited
//   p.RefreshDevice(id);    // after a discovery of one device
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "clock/clock.h"
#include "evloop/loop.h"
#include "icmp/pinger.h"
#include "metrics/sample.h"
#include "profile/set.h"
#include "selfmon/registry.h"
#include "snmp/snmp.h"
#include "store/store.h"

namespace orvo::poller {

// The cause of a poll cycle cut off at half its group's interval.
extern const Error ErrCycleDeadline;  // "poller: cycle deadline"

// The profiles' base interval: their metrics at it poll at Options.Interval,
// which is this unless set.
inline constexpr Duration kBaseInterval = 60 * kSecond;

// The interval a poller given `interval` polls the base metrics at (zero or
// less: kBaseInterval). Whatever judges the freshness of its samples must
// use the same figure.
inline Duration IntervalOr(Duration interval) { return interval > Duration(0) ? interval : kBaseInterval; }

// One SNMP session of a request worker, living on one event loop: every
// call, and every answer, on that loop's thread.
class Session {
public:
    // One varbind per OID, in the order asked, or the error; the varbinds
    // are the session's until the callback returns.
    using Answer = std::function<void(const Error& err, std::span<const snmp::Varbind> vbs)>;
    // Abandons a request in flight.
    virtual ~Session() = default;
    // Starts a GET of the OIDs (the span is read before Get returns).
    // done runs once, on the loop, never within Get; one request at a time.
    virtual void Get(std::span<const std::string> oids, Answer done) = 0;
    // Abandons a request in flight (its done never runs) and closes.
    virtual Error Close() = 0;
    // The same, a request in flight counted as timed out (the SNMP layer's
    // time-outs of the path): the cycle gave up waiting for its answer.
    virtual Error Expire() = 0;
};

// Opens the session of one request worker on loop, without blocking.
using Dialer = std::function<Result<std::unique_ptr<Session>>(evloop::Loop& loop, const snmp::Target& agent)>;

// One echo in flight; destroying it abandons it (its answer never comes).
class Probe {
public:
    virtual ~Probe() = default;
};

// The ICMP echo prober, shared by every device loop and used from several
// event loops at once.
class Pinger {
public:
    using Answer = std::function<void(Result<Duration> rtt)>;
    virtual ~Pinger() = default;
    // Sends one echo to ip. done runs once on loop, never within Ping,
    // with the round-trip time or why there is none, unless the probe is
    // destroyed first.
    virtual std::unique_ptr<Probe> Ping(evloop::Loop& loop, const Addr& ip, Duration timeout, Answer done) = 0;
};

// Whether a probe error means the system refuses ICMP echo to this process
// for good (the loop of that device then stops probing).
using UnsupportedTest = std::function<bool(const Error&)>;

// One device as Status reports it: a device loop, or a wanted device
// that has none because its poll plan could not be built (State "failed",
// LastError the reason, every other field zero).
struct DeviceStatus {
    std::string Device;
    int64_t DeviceID = 0;
    std::string State;  // "ok", "degraded" or "failed"
    int Varbinds = 0;
    int ConsecutiveFailures = 0;
    int MissedDeadlines = 0;
    Duration Interval{0};      // effective interval of the primary group; 0 without groups
    Duration BaseInterval{0};  // interval of the primary group; 0 without groups
    Duration LastCycleDuration{0};
    Time LastCycle;  // zero before the first primary cycle
    Time NextCycle;  // zero until the schedule first ran
    std::string LastError;
    std::string Profile;
    int Interfaces = 0;

    friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// One completed poll cycle, as OnCycle receives it.
struct CycleResult {
    std::string Device;
    Duration Group{0};
    Error Err;
    bool Missed = false;
    int Samples = 0;  // converted; the orvo_snmp_up sample not counted
    int Skipped = 0;
    int Mismatched = 0;
    int Varbinds = 0;  // the device's varbinds per request after the cycle
};

// One stored series as a poller that starts continues it.
struct CounterSeed {
    // Its name and labels, its last stored value, and when that was
    // stored (zero when not lately).
    metrics::Sample Last;
    double Pace = -1;  // how fast it grew a second over its last stored minutes; below 0: not known
};

// The store's view of the poller's own 32-bit counters, which the poller
// writes continued across their wraps: a poller that starts continues each
// series from its last stored value, time and pace, so that the store sees
// no fall where only the poller's restart broke the series.
class CounterSeeds {
public:
    virtual ~CounterSeeds() = default;
    // Every series labelled device=slug and named one of names, as last
    // stored; none when there are none. Blocks up to ctx's deadline; any
    // thread.
    virtual Result<std::vector<CounterSeed>> LastCounters(const Context& ctx, const std::string& slug,
                                                          std::span<const std::string> names) = 0;
};

// A zero field takes the default given.
struct Options {
    std::shared_ptr<store::Store> Store;           // required
    std::shared_ptr<metrics::Writer> Writer;       // required
    std::shared_ptr<clock::Clock> Clock;           // absent: the wall clock
    std::shared_ptr<const profile::Set> Profiles;  // absent: Run loads the built-in profiles
    std::function<Result<std::shared_ptr<const profile::Set>>()> LoadProfiles;  // absent: never reloaded
    Duration Interval{0};                                         // replaces kBaseInterval; zero or less: kBaseInterval
    int MaxInflight = 0;                                          // poll cycles fetching at once; zero or less: 512
    int SNMPPort = 0;                                             // not 0: every device's SNMP port
    Duration Timeout{0};                                          // per SNMP request; zero or less: 2 s
    int Retries = 0;                                              // passed unchanged into the SNMP session's settings
    int MaxVarbinds = 0;                                          // per request; zero or less: 40; at most 60
    std::function<std::string(const profile::Metric&)> TableKey;  // absent: Metric::TableKey
    std::shared_ptr<selfmon::Registry> Registry;                  // absent: the process-wide registry
    std::optional<Logger> Log;                                    // absent: the process-wide default logger
    std::function<Duration(const std::string& slug, Duration base)> Offset;  // absent: the built-in phase
    Dialer Dial;                                                             // absent: a session of the path "poll"
    std::shared_ptr<poller::Pinger> Pinger;                                  // absent: a new ICMP prober on Clock
    UnsupportedTest Unsupported;                                             // absent: the prober's ErrUnprivileged
    std::function<void(const CycleResult&)> OnCycle;
    int Loops = 0;              // event-loop threads; zero or less: one per core, at most 8
    evloop::Spawn StartThread;  // absent: Thread::Start; tests refuse threads with it
    // Absent: a 32-bit counter's series starts again from the device's
    // value whenever the poller starts.
    std::shared_ptr<CounterSeeds> Seeds;
};

class Poller {
public:
    // Applies the defaults and starts the event loops (a loop whose thread
    // cannot start is left out; with none, every device fails with that
    // error); nothing polls until Run. Store and Writer must be given:
    // without them the process aborts.
    explicit Poller(Options o);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Runs until ctx ends, then returns after every device loop has ended
    // and the event loops with them. Always returns no error. Run once.
    Error Run(const Context& ctx);

    // Asks for a reload of the profiles and of every device; never blocks.
    void Refresh();
    // Asks for a reload of one device; never blocks.
    void RefreshDevice(int64_t id);
    // Asks the device's schedule to poll its primary group now; false when
    // the device has no loop. Never blocks.
    bool PollNow(int64_t id);
    // One entry per device loop and per failed device (see DeviceStatus),
    // sorted by slug in byte order.
    std::vector<DeviceStatus> Status() const;
    // Calls fn with each entry of Status in its order, filling one record
    // again for each (its texts keep their room), so that a walk of every
    // device copies and allocates nothing per device. The poller's maps
    // are not locked while fn runs, each device's state only while its
    // record is filled. Any thread.
    void EachStatus(const std::function<void(const DeviceStatus&)>& fn) const;
    // The entry of Status for this slug; none when it has none. Costs one
    // device, whatever the fleet.
    std::optional<DeviceStatus> StatusOf(const std::string& slug) const;
    // Set once Run has finished its first load of devices.
    const Latch& Started() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The built-in phase of a poll group: FNV-1a of the slug modulo
// (base - 1 ms), plus 1 ms. A base of 1 ms or less gives 1 ms.
Duration offset(const std::string& slug, Duration base);

// The first point of next + k*interval (k >= 1) strictly after now. An
// interval of zero or less is taken as 1 ms.
Time advance(Time next, Time now, Duration interval);

// The session of the SNMP layer on the path "poll" on loop, as a Session.
Result<std::unique_ptr<Session>> DialPoll(evloop::Loop& loop, const snmp::Target& agent);

// The ICMP prober of the icmp part, its waits on the callers' loops.
std::shared_ptr<Pinger> EchoPinger(std::shared_ptr<icmp::Pinger> p);

}  // namespace orvo::poller
