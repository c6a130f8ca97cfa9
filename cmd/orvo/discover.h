// The discover command: asks a running serve to discover one device now.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace orvo::cmd {

// What a discovery changed, as the API answers it.
struct discoverReport {
    struct table {
        std::string Name, Status, Detail;
        int64_t Rows = 0;
    };
    std::string Profile;
    std::string ProfileMissing;
    bool Partial = false;
    std::vector<table> Tables;
    int64_t Matched = 0, New = 0, Retired = 0, Split = 0, Unretired = 0;
    int64_t Reviews = 0;
    bool HardwareReplaced = false;
    std::vector<std::string> Warnings;

    // The report as lines of text; the first write error.
    Error print(std::ostream& out, const std::string& slug) const;
};

// Decodes the discover-device answer (keys matched without regard to
// case; others ignored).
Result<discoverReport> decodeReport(std::string_view body);

// POSTs the discovery of slug to the API at apiURL, bounded by timeout.
Result<discoverReport> requestDiscover(const Context& ctx, const std::string& apiURL, const std::string& slug,
                                       Duration timeout);

// One URL path segment: unreserved bytes and $&+:=@ kept, others %XX.
std::string pathEscape(std::string_view s);

}  // namespace orvo::cmd
