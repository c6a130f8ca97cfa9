// Recordings made rather than recorded: the generic fixture of a plausible
// network device, and the `.snmprec` writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "simagent/recording.h"

namespace orvo::fixturegen {

using simagent::Dynamic;
using simagent::Recording;

// Settings of the generic fixture; a field left at its zero value takes
// its default.
struct Options {
    int Ports = 0;             // 8
    std::string Name;          // "generic"; also seeds the MAC addresses
    std::string SysObjectID;   // "1.3.6.1.4.1.8072.3.2.10"
    std::string SysDescr;      // "orvo generic fixture"
    bool HC = false;           // also the 64-bit octet counters
    uint64_t Speed = 0;        // 1000000000 bit/s
    std::string PortFormat;    // "ge-0/0/%d", given the 0-based port number
    std::string Tunnel;        // "gr-0/0/0"
    std::string SubInterface;  // PortFormat of 0 followed by ".100"
    std::string Loopback;      // none: no loopback interface
    std::string Serial;        // none: no chassis row
    bool Animate = false;      // uptimes and octet counters move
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
