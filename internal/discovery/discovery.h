// Discovery of one stored device: its credential and addresses, a
// "discovery" session on the first address that answers, Collect, then
// Apply. Discoveries of one device never overlap within the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "discovery/apply.h"
#include "discovery/collect.h"
#include "profile/set.h"
#include "snmp/snmp.h"
#include "store/store.h"

namespace orvo::discovery {

// Opens a session to target on the named path.
using DialFunc =
    std::function<Result<std::unique_ptr<Session>>(const Context&, const snmp::Target&, std::string_view path)>;

// What one discovery needs. A plain value, copied freely.
struct Deps {
    std::shared_ptr<store::Store> Store;
    std::shared_ptr<const profile::Set> Profiles;  // read-only
    std::shared_ptr<clock::Clock> Clock;           // empty: the wall clock
    int SNMPPort = 0;                              // not 0: the port for every device
    DialFunc Dial;                                 // empty: the SNMP layer's Dial
    orvo::Logger Logger;                           // DiscoverID's record; null: none

    // Discovers the device with this id when it is an unretired network
    // device with a credential; passes over any other silently. Logs
    // "discovery done" on success; a failure reads "SLUG: CAUSE". Blocks
    // for the whole discovery.
    Error DiscoverID(const Context& ctx, int64_t id) const;

    Result<std::unique_ptr<Session>> dial(const Context& ctx, const snmp::Target& target) const;
};

// One complete discovery of the stored device device.ID; on success the
// record becomes the row as stored. Waits while another discovery of the
// same device runs in this process (or until ctx ends), then runs on what
// that one stored. Blocks for the SNMP walks and the store. When no
// address answers, the error holds one line "ADDRESS: CAUSE" per address
// tried; callers name the device.
Result<Report> Discover(const Context& ctx, store::Device& device, const Deps& deps);

// One attempt on one address: a session, Collect, and the session closed.
Result<Collection> collectFrom(const Context& ctx, std::string_view requested, const Deps& deps,
                               const snmp::Target& target);

}  // namespace orvo::discovery
