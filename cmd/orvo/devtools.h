// The hidden devtools command: history back-fill and the demonstration
// fleet, and the routines both share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "flags/flags.h"
#include "httpclient/client.h"
#include "metrics/sample.h"
#include "profile.h"

namespace orvo::clock {
class Clock;
}
namespace orvo::cliout {
class Progress;
}
namespace orvo::simagent {
class Recording;
struct Record;
}

namespace orvo::cmd {

// "usage: orvo devtools backfill|seed-demo [flags] (see docs/dev.md)"
extern const Error ErrDevtoolsUsage;

// The command's run: dispatches on the first argument.
Error devtools(const Context& ctx, const std::vector<std::string>& args);
Error backfillCmd(const Context& ctx, const std::vector<std::string>& args);
Error seedDemoCmd(const Context& ctx, const std::vector<std::string>& args);

// A flag set named "devtools NAME" with the parser's own usage listing;
// parse errors are returned (pass them through flagErr).
flags::FlagSet devFlagSet(const std::string& name);

// The repeatable comma-separated list flag is the profile commands' own.
using stringList = listFlag;

// One JSON call: body (when given) is sent as application/json; a 2xx
// answer is decoded into answer (when given); any other status fails with
// "METHOD URL: STATUS: first 300 bytes of the body". Transport errors come
// back unchanged; nothing is retried.
Error httpJSON(const Context& ctx, httpclient::Client& hc, const std::string& method, const std::string& url,
               const nlohmann::json* body, nlohmann::json* answer);

// s without its trailing "/" characters.
std::string trimSlashes(std::string s);

// Wrapped by a GET of the hot store answered 401 or 403: the credentials
// are missing or wrong.
extern const Error ErrHotRefused;

// The flag naming the file of the hot store's credentials, on a flag set
// of backfill or seed-demo.
void hotCredentialsFlag(flags::FlagSet& fs, std::string* path);
// The Authorization header for the file's credentials; none without one.
Result<std::string> hotAuthorization(const std::string& path);

// Waits d on clk (the wall clock when null) or until ctx ends: true when d
// passed, false when ctx ended.
bool sleepCtx(const Context& ctx, Duration d, clock::Clock* clk = nullptr);

// --- traffic pattern ---

// The zone whose hours and weekdays shape the diurnal pattern.
enum class patternZone { UTC, Local };

uint64_t splitmix64(uint64_t x);
// z's top 53 bits as a number in [0, 1).
double unit(uint64_t z);
// The traffic factor at t: 1 for "flat"; for "diurnal" a daily curve
// peaking at 20:00, lower at weekends, with per-minute noise, rare
// four-minute bursts and a floor of 0.05.
double rateFactor(std::string_view pattern, Time t, uint64_t seed, patternZone zone = patternZone::UTC);
// A counter that starts at 0 and grows by rate × factor × step per step;
// values are the running total rounded down.
std::vector<double> counterSeries(std::string_view pattern, Time start, int64_t count, Duration step, uint64_t seed,
                                  double rate, patternZone zone = patternZone::UTC);
// A steady rate of 2 to 60 Mbit/s in bytes per second, fixed by the
// interface id and the seed.
double defaultMeanBytesPerSec(std::string_view iface, uint64_t seed);

// --- the hot store ---

// What an export of one series says about its live data.
struct liveProbe {
    bool found = false;
    Time first;  // the first sample's time (UTC)
    double firstValue = 0;
    double rate = 0;  // per second from the first two samples; 0: none
};

// Reads the first line of an export answer; an empty body is "not found".
Result<liveProbe> parseExport(std::string_view body);

// The settings of one back-fill run.
struct backfillConfig {
    std::string hotURL;
    // The Authorization header of every request to the store; empty: none.
    std::string hotAuth;
    std::string device;
    std::vector<std::string> ifaces;
    int days = 29;
    Duration step = kMinute;
    std::string pattern = "diurnal";
    double meanBps = 0;
    uint64_t seed = 1;
    httpclient::Client* hc = nullptr;
    std::function<void(const std::string&)> logf;
    // The clock of the end time when there is no live data.
    std::function<Time()> now = WallNow;

    // Checks the settings and trims the trailing "/" of hotURL.
    Error validate();
    // Writes the history of one interface.
    Error backfillIface(const Context& ctx, const std::string& iface) const;
    // The live data of the series name{iface="iface"}.
    Result<liveProbe> probe(const Context& ctx, const std::string& name, const std::string& iface) const;
    // A GET of url; the body of a 200 answer.
    Result<std::string> get(const Context& ctx, const std::string& url, const httpclient::Values& query) const;
    // Imports samples in batches of 50,000.
    Error send(const Context& ctx, const std::vector<metrics::Sample>& samples) const;
    // Appends the n samples of one counter ending at end.
    void counter(std::vector<metrics::Sample>& out, const std::string& name, const std::string& iface, uint64_t seed,
                 const liveProbe& live, Time end, patternZone zone, int64_t n) const;
    // Where the history ends: one step before the first live sample, else
    // one step before now; whole milliseconds.
    std::pair<Time, patternZone> endTime(const liveProbe& live) const;
    // Samples per series.
    int64_t count() const;
};

}  // namespace orvo::cmd

namespace orvo::simagent {
class Pool;
}
namespace orvo::profile {
class Set;
}

namespace orvo::cmd {

// --- the demonstration fleet ---

// One device of the fleet. kind is the fleet's own role word ("counters",
// "big", "router", "down", "ups", "v1"), not the API's device kind.
struct demoDevice {
    std::string name, site, role, kind;
    std::shared_ptr<const simagent::Recording> rec;
    std::string community;
    std::string version;  // empty: v2c
    bool hc = false;      // 64-bit counters, so back-filled
};

// One interface as the device view shows it.
struct seedIface {
    std::string id, ifname;
    bool hasHC = false, excluded = false, unreliable = false;
    bool graphable() const { return hasHC && !excluded && !unreliable; }
};

// A device after the server added it.
struct seeded {
    demoDevice dev;
    std::string slug, ip;
    std::vector<seedIface> ifaces;
};

// The ten devices, in fleet order; an empty countersRec takes the counters
// recording built into orvo.
Result<std::vector<demoDevice>> buildFleet(const profile::Set& set, const std::string& countersRec);
// The counters recording built into orvo (testdata/snmprec/counters.snmprec).
std::string_view embeddedCountersRec();
// A copy of rec whose octet counters and sysUpTime.0 move.
std::shared_ptr<const simagent::Recording> animate(const simagent::Recording& rec);
simagent::Record animateCounter(const simagent::Record& r);

struct seedConfig {
    std::string api = "http://127.0.0.1:8443";
    std::string hotURL;
    std::string hotAuth;          // as backfillConfig's
    std::string credentialsFile;  // where hotAuth came from; empty: none given
    int days = 29;
    Duration step = kMinute;
    std::string countersRec;  // empty: the recording built into orvo
    std::string envOut;
    std::string profilesDir;
    int workers = 6;
    httpclient::Client* hc = nullptr;
    // The clock of the wait for live data.
    std::shared_ptr<clock::Clock> clk;
    std::ostream* out = nullptr;  // progress lines; standard output when null
    // The wait and the back-fill as they go, on a terminal; none: quiet.
    cliout::Progress* progress = nullptr;

    std::ostream& out_() const;

    // The whole flow, until ctx ends.
    Error run(const Context& ctx) const;
    // Fails at once, naming hotURL (and the credentials when they are
    // refused), unless the hot store answers a query with hotAuth within
    // 10 s.
    Error checkHot(const Context& ctx) const;
    // The failure for a store that refused hotAuth with status.
    Error refused(const std::string& status) const;
    // The days of history the server's hot store keeps, less one (at least
    // one), from the API's meta answer.
    Result<int> retainedDays(const Context& ctx) const;
    Result<std::vector<seeded>> addAll(const Context& ctx, simagent::Pool& pool,
                                       const std::vector<demoDevice>& fleet) const;
    Result<seeded> addDevice(const Context& ctx, const demoDevice& d, uint16_t port) const;
    Error waitLive(const Context& ctx, const seeded& s) const;
    Error backfillAll(const Context& ctx, const std::vector<seeded>& devs) const;
    Error writeEnv(const std::vector<seeded>& devs) const;
};

// Closes the agent of every device of kind "down" (agents in fleet order).
void stopDown(simagent::Pool& pool, const std::vector<seeded>& devs);

}  // namespace orvo::cmd
