/*
 * Defines the session layer's sentinel errors and turns an agent's error-status into an Error that
 * carries the status and index as data beside its text.
 */
#include "snmp/errors.h"

#include <fmt/format.h>

namespace orvo::snmp {

const Error ErrTimeout = New("snmp: timeout");
const Error ErrResponseTooBig = New("snmp: response too big");
const Error ErrWalkOnPollPath = New("snmp: table walks are not allowed on the poll path");

std::string StatusName(uint8_t status) {
    // The position is the status number, from 0 to 18, so the order must not change and a new name
    // belongs at the end.
    static const char* const names[] = {
        "NoError",
        "TooBig",
        "NoSuchName",
        "BadValue",
        "ReadOnly",
        "GenErr",
        "NoAccess",
        "WrongType",
        "WrongLength",
        "WrongEncoding",
        "WrongValue",
        "NoCreation",
        "InconsistentValue",
        "ResourceUnavailable",
        "CommitFailed",
        "UndoFailed",
        "AuthorizationError",
        "NotWritable",
        "InconsistentName",
    };
    // Status 18 is the last with a name; 19 to 255 get the numeric form.
    if (status < std::size(names)) return names[status];
    return fmt::format("SNMPError({})", status);
}

Error NewPDUError(uint8_t status, int index) {
    PDUError e;
    e.Status = status;
    e.Index = index;
    e.text = fmt::format("snmp: {} (index {})", StatusName(status), index);
    return MakeError(std::move(e));
}

}  // namespace orvo::snmp
