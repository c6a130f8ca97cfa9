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
// What a credential made of a conversation.
struct credentialSetup {
    bool v1 = false;
    bool v3 = false;
    bool seeded = false;  // the SNMPv3 engine came from the engine cache
};
// Sets the conversation's version and credentials. An SNMPv3 one starts
// from the engine cached under key, its time moved on by clk since then.
Result<credentialSetup> applyCredential(snmpcodec::Conversation& c, const Credential& cred, const std::string& key,
                                        clock::Clock& clk);

}  // namespace orvo::snmp
