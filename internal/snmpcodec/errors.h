// The codec's sentinel errors, recognised with Is() through any wrapping.
#pragma once

#include "base/error.h"

namespace orvo::snmpcodec {

// Every attempt of a request went unanswered. Its text contains "timeout".
extern const Error ErrTimeout;  // "request timeout"
// Bytes that are not a well-formed message of the kind expected.
extern const Error ErrMalformed;  // "malformed SNMP message"
// An operation needs a connected client.
extern const Error ErrNotConnected;  // "client not connected"

// Agents' USM Reports (usmStats...), and their failures on our side.
extern const Error ErrUnknownUserName;      // "unknown user name (usmStatsUnknownUserNames)"
extern const Error ErrWrongDigest;          // "wrong digest (usmStatsWrongDigests)"
extern const Error ErrUnknownEngineID;      // "unknown engine id (usmStatsUnknownEngineIDs)"
extern const Error ErrNotInTimeWindow;      // "not in time window (usmStatsNotInTimeWindows)"
extern const Error ErrUnsupportedSecLevel;  // "unsupported security level (usmStatsUnsupportedSecLevels)"
extern const Error ErrDecryption;           // "decryption error (usmStatsDecryptionErrors)"
// Any other Report an agent answered with; the text names the counter.
extern const Error ErrReport;  // "agent sent a report"

}  // namespace orvo::snmpcodec
