// How a datagram becomes a verified trap of a kind. Private to the part.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "snmpcodec/message.h"
#include "store/store.h"

namespace orvo::traps {

enum class Kind { ColdStart, WarmStart, LinkDown, LinkUp, AuthenticationFailure, Other };

// "coldStart", "warmStart", "linkDown", "linkUp", "authenticationFailure",
// "other": the type label of orvo_traps_received_total.
const char* KindName(Kind k);

// The kind of a decoded trap: SNMPv1 by its generic-trap field, later
// versions by the first snmpTrapOID.0 that names a standard trap.
Kind classify(const snmpcodec::Message& trap);

// Decodes a datagram as a trap and verifies it against the sender's stored
// credential (none: nothing verifies); the error says why it was refused.
Result<snmpcodec::Message> decode(std::span<const uint8_t> datagram, const store::SNMPCredential* cred);

}  // namespace orvo::traps
