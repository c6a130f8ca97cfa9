// The profile test: a throw-away inventory, the real discovery of one
// device and one poll cycle of each expected interval group with the real
// poller, and the report of what was found and polled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "clock/clock.h"
#include "discovery/apply.h"
#include "metrics/sample.h"
#include "poller/poller.h"
#include "profile/set.h"
#include "snmp/snmp.h"
#include "store/store.h"

namespace orvo::profiletest {

extern const Error ErrNoProfiles;  // "profiletest: no profiles"

struct GroupStat {
    Duration Interval{0};
    int64_t PDUs = 0;
    int64_t Varbinds = 0;
    int Samples = 0;
    int Skipped = 0;
    int Mismatched = 0;
    int Final = 0;
    std::string Err;
};

struct MetricStat {
    std::string Name;
    std::string Unit;
    std::string Type;
    std::string Kind;  // "iface", "component" or empty
    Duration Interval{0};
    int64_t Samples = 0;
    double Example = 0;
    std::string ExampleLabel;
    int64_t Mismatches = 0;
    std::string MismatchSNMPType;
};

struct Series {
    std::string Name;
    std::string Kind;
    std::string Label;
};

struct PollResult {
    std::vector<GroupStat> Groups;
    std::vector<MetricStat> Metrics;
    std::vector<profiletest::Series> Series;
    std::vector<metrics::Sample> Samples;
    int64_t TotalPDUs = 0;
    int64_t Mismatches = 0;
    int64_t WalkPDUs = 0;
    std::vector<poller::DeviceStatus> Status;
};

struct IfaceInfo {
    std::string Name;
    int64_t IfIndex = 0;
    bool Excluded = false;
    bool Unreliable = false;
    bool HasHC = false;
    int64_t SpeedBPS = 0;
    bool Retired = false;
};

struct Outcome {
    std::string Profile;
    std::string SysName;
    std::string SysObjectID;
    std::string SysDescr;
    discovery::Report Report;
    std::vector<IfaceInfo> Interfaces;
    int64_t Components = 0;
    std::vector<std::string> Warnings;
    std::optional<PollResult> Poll;

    // Writes the report; returns the first write error.
    Error Print(std::ostream& out) const;
    // One line per metric with type mismatches.
    std::string MismatchSummary() const;
};

struct RunOptions {
    AddrPort Addr;  // port 0: 161
    snmp::Credential Cred;
    std::shared_ptr<const profile::Set> Profiles;  // absent: the built-in profiles
    std::ostream* Out = nullptr;                   // absent: no report
    Duration Timeout{0};
    int Retries = 0;
    std::function<void()> AfterDiscover;
    Duration Interval{0};
    Duration PollTimeout{0};  // zero or less: 60 s
    std::function<bool(const std::vector<poller::DeviceStatus>&)> Done;
};

// The throw-away environment: a fresh SQLite inventory with a generated key
// in a temporary folder that Close removes.
class Env {
public:
    static Result<std::unique_ptr<Env>> New(const Context& ctx, std::shared_ptr<const profile::Set> profiles);
    ~Env();
    void Close();

    Result<store::Device> AddDevice(const Context& ctx, const std::string& name, const AddrPort& addr,
                                    const snmp::Credential& cred);
    Result<discovery::Report> Discover(const Context& ctx, store::Device& dev);
    Result<PollResult> Poll(const Context& ctx, const store::Device& dev, Duration interval, Duration allowance,
                            const std::function<bool(const std::vector<poller::DeviceStatus>&)>& done);
    Result<Outcome> discoveryResult(const Context& ctx, const store::Device& dev, const discovery::Report& rep);

    std::shared_ptr<store::Store> Store;
    std::shared_ptr<const profile::Set> Profiles;
    Duration Timeout{0};
    int Retries = 0;
    std::shared_ptr<clock::Clock> Clock;  // absent: the wall clock
    const std::string& Dir() const { return dir_; }

private:
    Env() = default;
    Result<int> expectedGroups(const Context& ctx, const store::Device& dev, const profile::Resolved& res);
    std::string dir_;
};

// One run: environment, device, discovery, poll and report.
Result<Outcome> Run(const Context& ctx, const RunOptions& o, Outcome* partial = nullptr);

// The name of an SNMP type byte in mismatch texts.
std::string snmpTypeName(uint8_t t);

}  // namespace orvo::profiletest
