// What the blocking session and the event-loop session share.
#pragma once

#include <string>

#include "snmp/snmp.h"
#include "snmpcodec/client.h"

namespace orvo::snmp {

// The error text of an agent that never answered, naming what to check.
std::string noAnswer(const snmpcodec::ClientOptions& o);
// An answer's varbind as the layer hands it on: OIDs without a leading dot,
// the 32-bit kinds narrowed to 32 bits.
void normalize(Varbind& vb);
// The target with the layer's defaults and caps applied.
Target withDefaults(const Target& t);
// The SNMPv3 settings of a credential: version, level, user and context.
Error v3Options(snmpcodec::ClientOptions& o, const Credential& cred);

}  // namespace orvo::snmp
