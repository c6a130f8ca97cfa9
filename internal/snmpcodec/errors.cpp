#include "snmpcodec/errors.h"

namespace orvo::snmpcodec {

const Error ErrTimeout = New("request timeout");
const Error ErrMalformed = New("malformed SNMP message");
const Error ErrNotConnected = New("client not connected");
const Error ErrUnknownUserName = New("unknown user name (usmStatsUnknownUserNames)");
const Error ErrWrongDigest = New("wrong digest (usmStatsWrongDigests)");
const Error ErrUnknownEngineID = New("unknown engine id (usmStatsUnknownEngineIDs)");
const Error ErrNotInTimeWindow = New("not in time window (usmStatsNotInTimeWindows)");
const Error ErrUnsupportedSecLevel = New("unsupported security level (usmStatsUnsupportedSecLevels)");
const Error ErrDecryption = New("decryption error (usmStatsDecryptionErrors)");
const Error ErrReport = New("agent sent a report");

}  // namespace orvo::snmpcodec
