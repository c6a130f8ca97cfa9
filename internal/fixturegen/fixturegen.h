// Recordings made rather than recorded: the generic fixture of a plausible
// network device, and the `.snmprec` writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "simagent/recording.h"

namespace orvo::fixturegen {

using simagent::Dynamic;
using simagent::Recording;

// Settings of the generic fixture; a field left at its zero value takes
// its default.
struct Options {
    int Ports = 0;                     // 8
    std::string Name;                  // "generic"; also seeds the MAC addresses
    std::string SysObjectID;           // "1.3.6.1.4.1.8072.3.2.10"
    std::string SysDescr;              // "orvo generic fixture"
    bool HC = false;                   // also the 64-bit octet counters
    uint64_t Speed = 0;                // 1000000000 bit/s
    std::string PortFormat;            // "ge-0/0/%d", given the 0-based port number
    std::string Tunnel;                // "gr-0/0/0"
    std::string SubInterface;          // PortFormat of 0 followed by ".100"
    std::string Loopback;              // none: no loopback interface
    std::string Serial;                // none: no chassis row
    bool Animate = false;              // uptimes and octet counters move
    std::optional<Dynamic> SysUpTime;  // wins over Animate for sysUpTime.0
    std::optional<Dynamic> HrUptime;   // and for hrSystemUptime.0

    Options withDefaults() const;
};

// One synthetic interface.
struct ifPort {
    std::string name;
    std::string alias;
    int typ = 6;
    uint64_t speed = 0;
    int oper = 1;
};

// The interfaces of the fixture, ifIndex 1 upwards.
std::vector<ifPort> portList(const Options& o);

// The recording of a plausible device: system group, ifTable, ifXTable,
// host resources, an optional chassis row and the UCD memory scalars.
// Never fails.
std::shared_ptr<const Recording> Generic(const Options& o);

// Writes rec as `.snmprec` lines; returns the first error (an unsupported
// tag, or the stream's), in which case the output is incomplete.
Error WriteSnmprec(std::ostream& out, const Recording& rec);

}  // namespace orvo::fixturegen

namespace orvo::profile {
struct Resolved;
}

namespace orvo::fixturegen {

// The fixture of one built-in profile: what a device of that kind looks
// like from outside.
struct ProfileSpec {
    std::string Profile;  // also the stem of the serial number
    std::string Name;     // sysName
    std::string SysObjectID;
    std::string SysDescr;
    int Ports = 0;  // 0: 8
    std::string PortFormat;
    std::string Tunnel;    // empty: the generic default
    std::string Loopback;  // empty: none

    // The generic fixture's options for this device: 64-bit counters and a
    // chassis serial "SN-<PROFILE>-0001", no animation.
    fixturegen::Options Options() const;
};

// The fixture device standing for a built-in profile, if there is one.
std::optional<ProfileSpec> SpecFor(std::string_view profile);

// A recording on which discovery chooses the profile and every active,
// pollable metric of it gets a plausible value; fails with everything it
// cannot satisfy ("fixturegen: profile %s: ...").
Result<std::shared_ptr<const Recording>> FromProfile(const profile::Resolved& res, const ProfileSpec& device);

}  // namespace orvo::fixturegen
