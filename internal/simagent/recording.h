// Recordings: the SNMP tree of one device as a sorted list of variables,
// read from `.snmprec` text (one `OID|TAG|VALUE` per line), optionally with
// animated numbers.
//
// A Recording never changes after it is built, so one parsed recording is
// shared by every agent that serves it, from any number of threads, without
// locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "snmpcodec/varbind.h"

namespace orvo::simagent {

// The ten BER tags a record can carry (the codec's own tags).
enum : uint8_t {
    kTagInteger = snmpcodec::kInteger,
    kTagOctetString = snmpcodec::kOctetString,
    kTagNull = snmpcodec::kNull,
    kTagOID = snmpcodec::kObjectIdentifier,
    kTagIpAddress = snmpcodec::kIpAddress,
    kTagCounter32 = snmpcodec::kCounter32,
    kTagGauge32 = snmpcodec::kGauge32,
    kTagTimeTicks = snmpcodec::kTimeTicks,
    kTagOpaque = snmpcodec::kOpaque,
    kTagCounter64 = snmpcodec::kCounter64,
};
// Whether tag is one of the ten.
bool KnownTag(uint8_t tag);

// A byte string (OCTET STRING, Opaque, or an IpAddress given as 4 bytes),
// as opposed to a text (an OID, or an IpAddress as a dotted quad).
struct Octets {
    std::string Bytes;
    friend bool operator==(const Octets&, const Octets&) = default;
};

// A record's value, by tag: INTEGER int64_t; OCTET STRING and Opaque
// Octets; NULL none; OID std::string (dotted, no leading dot); IpAddress
// std::string (dotted quad) or Octets (4 bytes); Counter32, Gauge32 and
// TimeTicks uint32_t; Counter64 uint64_t.
using Value = std::variant<std::monostate, int64_t, uint32_t, uint64_t, std::string, Octets>;

// An animated number: it grows at Rate per second from Initial, wraps
// after Wrap (0: the limit of the record's type) and restarts from Initial
// once, ResetAt after the agent's start (0 or less: never).
struct Dynamic {
    double Rate = 0;
    uint64_t Initial = 0;
    uint64_t Wrap = 0;
    Duration ResetAt{0};

    // The value elapsed after the start, for a record of this tag. Pure.
    uint64_t value(Duration elapsed, uint8_t tag) const;
    friend bool operator==(const Dynamic&, const Dynamic&) = default;
};

struct Record {
    std::string OID;  // dotted, no leading dot once in a Recording
    uint8_t Type = 0;
    Value V;  // empty for NULL and for an animated record
    std::optional<Dynamic> Dyn;

    // The value at elapsed time since the start: V, or for an animated
    // record the Dynamic's value as the tag's number form (int64_t for
    // INTEGER, uint64_t for Counter64, the low 32 bits as uint32_t else).
    Value at(Duration elapsed) const;
    friend bool operator==(const Record&, const Record&) = default;
};

class Recording {
public:
    // An empty recording.
    Recording() = default;

    const std::vector<Record>& Records() const { return recs_; }
    size_t Len() const { return recs_.size(); }

    // Index of the record whose OID equals name (one leading dot ignored),
    // or npos.
    size_t exact(std::string_view name) const;
    // Index of the first record after name in OID order, or npos.
    size_t next(std::string_view name) const;
    // Index of the first record not before name in OID order (Len() when
    // none): the insertion point.
    size_t lowerBound(std::string_view name) const;
    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    friend std::shared_ptr<const Recording> NewRecording(std::vector<Record> records);
    std::vector<Record> recs_;
};

// A recording of these records: leading dots dropped, sorted stably in OID
// order (snmpcodec::OIDLess: arcs compared as numbers, a prefix before what
// extends it), records of the same OID collapsed to the one given last.
std::shared_ptr<const Recording> NewRecording(std::vector<Record> records);

// Reads `.snmprec` text: one `OID|TAG|VALUE` per line, blank lines and
// lines beginning with '#' skipped. The first bad line fails the whole
// read ("line N: ..."); nothing partial is returned.
Result<std::shared_ptr<const Recording>> ParseRecording(std::istream& in);
Result<std::shared_ptr<const Recording>> ParseRecording(std::string_view text);
// ParseRecording of the file at path; errors carry the path in front.
Result<std::shared_ptr<const Recording>> LoadRecording(const std::string& path);

// The OID test of the format: non-empty, digits and dots only, no dot at
// either end, no two dots in a row.
bool validOID(std::string_view s);

}  // namespace orvo::simagent
