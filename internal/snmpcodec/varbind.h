// One SNMP variable binding, as the codec reads and writes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace orvo::snmpcodec {

// BER tags of the values a Varbind can hold.
enum : uint8_t {
    kInteger = 0x02,
    kOctetString = 0x04,
    kNull = 0x05,
    kObjectIdentifier = 0x06,
    kIpAddress = 0x40,
    kCounter32 = 0x41,
    kGauge32 = 0x42,
    kTimeTicks = 0x43,
    kOpaque = 0x44,
    kCounter64 = 0x46,
    kUinteger32 = 0x47,
    kNoSuchObject = 0x80,
    kNoSuchInstance = 0x81,
    kEndOfMibView = 0x82,
};

// The decoded value, by Type:
//   INTEGER                                   int64_t
//   OCTET STRING, Opaque (not a float)        std::string (the bytes)
//   OBJECT IDENTIFIER                         std::string (dotted, no leading dot)
//   IpAddress                                 std::string (dotted quad, or IPv6 text for 16 bytes)
//   Counter32, Gauge32, TimeTicks, Uinteger32 uint32_t
//   Counter64                                 uint64_t
//   Opaque float / double                     float / double
//   NULL, the three exceptions, unknown tags  std::monostate (unknown tags have Type 0)
using Value = std::variant<std::monostate, int64_t, uint32_t, uint64_t, float, double, std::string>;

struct Varbind {
    std::string OID;  // dotted decimal, never with a leading dot
    uint8_t Type = 0;
    Value V;

    bool Exception() const { return Type == kNoSuchObject || Type == kNoSuchInstance || Type == kEndOfMibView; }

    // Unsigned 32-bit widened: ok; unsigned 64-bit: ok; signed: ok when not
    // negative (a negative one gives its bit pattern, not ok); else 0, not ok.
    std::pair<uint64_t, bool> Uint64() const {
        if (auto p = std::get_if<uint32_t>(&V)) return {*p, true};
        if (auto p = std::get_if<uint64_t>(&V)) return {*p, true};
        if (auto p = std::get_if<int64_t>(&V)) return {static_cast<uint64_t>(*p), *p >= 0};
        return {0, false};
    }

    // Signed: ok; unsigned 32-bit: ok; unsigned 64-bit: ok below 2^63; else
    // 0, not ok.
    std::pair<int64_t, bool> Int64() const {
        if (auto p = std::get_if<int64_t>(&V)) return {*p, true};
        if (auto p = std::get_if<uint32_t>(&V)) return {static_cast<int64_t>(*p), true};
        if (auto p = std::get_if<uint64_t>(&V)) return {static_cast<int64_t>(*p), *p < (uint64_t(1) << 63)};
        return {0, false};
    }

    // The bytes of an OCTET STRING, OID text, IpAddress text or non-float
    // Opaque; nullptr for other values.
    const std::string* Text() const { return std::get_if<std::string>(&V); }
};

// One varbind of a received message, decoded in place: views into the
// message (or its decrypted copy), valid as long as those bytes are.
struct VarbindView {
    std::span<const uint8_t> Name;  // the OID's contents, as encoded
    uint8_t Type = 0;               // as Varbind's: 0 for a tag the codec does not know
    std::span<const uint8_t> Data;  // the value's contents, as encoded

    bool Exception() const { return Type == kNoSuchObject || Type == kNoSuchInstance || Type == kEndOfMibView; }
};

}  // namespace orvo::snmpcodec
