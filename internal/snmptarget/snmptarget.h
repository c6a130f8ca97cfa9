// The SNMP target of a device: its address and port with its stored
// credential.
#pragma once

#include <cstdint>
#include <memory>

#include "clock/clock.h"
#include "base/netaddr.h"
#include "snmp/snmp.h"
#include "store/store.h"

namespace orvo::snmptarget {

// The target for address and port (0 means 161) with the stored
// credential: its version loses one leading "v" ("v2c" becomes "2c"), the
// rest is copied unchanged. Time-out, retries and varbind limit stay 0, so
// Dial applies its defaults.
snmp::Target For(const Addr& address, uint16_t port, const store::SNMPCredential& cred,
                 std::shared_ptr<clock::Clock> clk);

}  // namespace orvo::snmptarget
