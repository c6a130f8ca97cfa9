// Reattachment of retired devices: finding the retired devices that fit a
// device being added, and offering each for reattachment as a review.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace orvo::discovery {

// A retired device that a new one may be. JSON: "slug", "name",
// "retired_at" (RFC 3339, UTC); DeviceID is not serialised.
struct ReattachCandidate {
    std::string Slug;
    std::string Name;
    Time RetiredAt;  // UTC; the zero time when the row has none
    int64_t DeviceID = 0;
};

// The retired, unpurged devices whose address (management or stored) is
// one of addrs, or whose sysName equals sysName without regard to case;
// newest retirement first, then higher id. Unparsable addresses are
// dropped; none usable and an empty sysName find nothing. Store errors
// are returned unchanged.
Result<std::vector<ReattachCandidate>> FindReattachCandidates(const Context& ctx, store::Store& s,
                                                              const std::vector<std::string>& addrs,
                                                              const std::string& sysName);

// Opens one "reattach_candidate" review per candidate that has none open
// yet and is still retired and unpurged, recording the add request's name,
// addresses and collected sysName. Runs in one transaction (the caller's,
// if any) holding each candidate's row, so that offers made at once, in
// this process or another, open one review per device; blocks while
// another transaction holds one of them. The first store error ends it
// and nothing of it remains.
Error OfferReattach(const Context& ctx, store::Store& s, const std::vector<ReattachCandidate>& cands,
                    const std::string& name, const std::vector<std::string>& addrs, const std::string& sysName);

// Resolves, in resolvedBy's name, every open "reattach_candidate" review
// of the device: its reattachment answers them. Call it inside the
// transaction that reattaches the device, after the store's Reattach
// (which holds the row, so that no offer opens meanwhile). A review that
// a person resolves meanwhile is passed over.
Error CloseReattachOffers(const Context& ctx, store::Store& s, int64_t deviceID, const std::string& resolvedBy);

}  // namespace orvo::discovery
