// Errors of the session layer, recognised by callers through any wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvo::snmp {

// A request ran out of attempts or its wait timed out; wraps the codec's
// error.
extern const Error ErrTimeout;  // "snmp: timeout"
// The agent answered tooBig and the request cannot be made smaller here.
extern const Error ErrResponseTooBig;  // "snmp: response too big"
// Walk on a session of the path poll.
extern const Error ErrWalkOnPollPath;  // "snmp: table walks are not allowed on the poll path"

// The error-status an agent answered with. Find it with As<PDUError>(err).
struct PDUError : ErrorData {
    uint8_t Status = 0;
    int Index = 0;  // error-index as answered: 1-based, 0 when none
};

// "snmp: GenErr (index 2)".
Error NewPDUError(uint8_t status, int index);
// "GenErr"; "SNMPError(19)" beyond the known statuses.
std::string StatusName(uint8_t status);

// Error-statuses the layer acts on.
inline constexpr uint8_t kStatusTooBig = 1;
inline constexpr uint8_t kStatusNoSuchName = 2;

}  // namespace orvo::snmp
