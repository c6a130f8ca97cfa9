// Applying a collection to the inventory in one store transaction:
// interface rows with stable identities, retirements, identity audit and
// reviews, the hardware-replacement check, the device's system fields and
// profile, discovery's own warnings, components and a discovery record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "clock/clock.h"
#include "discovery/collect.h"
#include "store/store.h"

namespace orvo::discovery {

// One table's outcome; also the value of the discovery record's table JSON.
struct TableReport {
    std::string Name;  // not serialised
    std::string Status;
    int64_t Rows = 0;  // for "interfaces": the discovered interfaces
    std::string Detail;
};

// What an apply changed.
struct Report {
    std::string Profile;
    std::string ProfileMissing;
    bool Partial = false;
    std::vector<TableReport> Tables;
    int64_t Matched = 0;
    int64_t New = 0;
    int64_t Unretired = 0;
    int64_t Split = 0;
    int64_t Retired = 0;
    std::vector<int64_t> Reviews;  // ambiguous-match reviews in group order, then hardware replacement
    bool HardwareReplaced = false;
    std::vector<std::string> Warnings;  // discovery-owned warnings after the apply, in stored order
};

// The warnings that discovery owns: "counter_32bit_fast_link",
// "profile_missing:<name>", "rows_skipped:<table>:<n>" and
// "values_mistyped:<table>:<n>".
bool isDiscoveryWarning(std::string_view w);

// The discovery record's table JSON: one compact object keyed by table
// name in byte order (a later table of one name stands).
std::string tablesJSON(const std::vector<TableReport>& tables);

// Writes res for the device named by device.ID through s.WithTx (joining
// the caller's transaction when s is bound to one). clk stamps the new
// identities; empty means the wall clock. On success device is overwritten
// with the row as stored; on failure nothing of the apply remains and
// device is untouched. Blocks on the store.
Result<Report> Apply(const Context& ctx, store::Store& s, store::Device& device, const Collection& res,
                     const std::shared_ptr<clock::Clock>& clk);

}  // namespace orvo::discovery
