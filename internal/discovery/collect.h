// SNMP collection of one device: the system group, the interface tables,
// the chassis serial of the entity table and the component tables of the
// chosen profile, read over one open "discovery" session into a Collection.
// Collection writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "profile/set.h"
#include "snmp/snmp.h"
#include "store/store.h"

namespace orvo::discovery {

// What discovery needs of an SNMP session: ordered walks. Tests put fakes
// here; real sessions come through SNMPSession.
class Session {
public:
    virtual ~Session() = default;
    // As snmp::Session::Walk: visit every varbind under root in increasing
    // OID order; a visitor error ends the walk and is returned unchanged.
    virtual Error Walk(const Context& ctx, std::string_view root, int maxRepetitions, const snmp::Visit& visit) = 0;
    virtual Error Close() = 0;
};

// A real session behind the interface; owns it.
std::unique_ptr<Session> SNMPSession(std::unique_ptr<snmp::Session> s);

// One discovered interface.
struct Iface {
    int64_t IfIndex = 0;
    std::string Name;
    std::string Descr;
    std::string Alias;
    std::string PhysAddr;   // lower-case hex octets joined by ":"
    int64_t Speed = 0;      // bit/s
    int64_t HighSpeed = 0;  // Mbit/s
    int64_t Type = 0;
    int64_t Admin = 0;
    int64_t Oper = 0;
    bool HasHC = false;
};

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusSkipped = "skipped";

inline constexpr std::string_view kIfacesTable = "interfaces";
inline constexpr std::string_view kEntityTable = "entPhysicalSerialNum";
// Only when the system group came back with nothing usable.
inline constexpr std::string_view kSystemTable = "system";

// The outcome of one walked (or skipped) table.
struct TableResult {
    std::string Name;
    std::string Status;  // ok, partial, error, skipped
    // Component table: its rows when ok. Interface table: one empty entry
    // per interface. Entity walk: empty.
    std::vector<store::Component> Rows;
    std::string Detail;  // empty for ok
    bool Components = false;
    // Rows left out because their index or an identifying column had the
    // wrong type (such a table is never "ok").
    int64_t Skipped = 0;
    // Values of the wrong type in columns that only describe a kept row
    // (such a field is left unset; the table stays trusted).
    int64_t Mistyped = 0;
};

// One collection.
struct Collection {
    std::string SysDescr;
    std::string SysObjectID;
    std::string SysName;
    // The agent gave no value of the right type: the stored one stays.
    bool KeepSysDescr = false, KeepSysObjectID = false, KeepSysName = false;
    Duration SysUpTime{0};
    std::vector<Iface> Ifaces;  // ascending ifIndex
    bool IfacePartial = false;
    std::string HWSerial;
    // The chosen profile; null only without a profile set, or when the set
    // has no generic profile and nothing matched.
    std::shared_ptr<const profile::Resolved> Profile;
    std::string MissingProfile;  // the requested name the set lacks
    std::vector<TableResult> Tables;
    Time StartedAt;
    Time FinishedAt;
};

// Reads one device over session (left open; the caller closes it).
// profiles may be null; requested is the device's stored profile name
// (empty for a device not yet stored). Blocks for the walks; the system
// group and every table are bounded by the row and time limits of the
// chosen profile (the system group by the defaults). On failure no Collection.
Result<Collection> Collect(const Context& ctx, Session& session, const std::shared_ptr<clock::Clock>& clk,
                           const std::shared_ptr<const profile::Set>& profiles, std::string_view requested);

}  // namespace orvo::discovery
