// Turning one SNMP answer into a sample value.
#pragma once

#include <string_view>

#include "profile/profile.h"
#include "snmp/varbind.h"

namespace orvo::profile {

// Why a varbind gave no value.
inline constexpr std::string_view kReasonException = "exception";
inline constexpr std::string_view kReasonText = "text";
inline constexpr std::string_view kReasonUnverified = "unverified";
inline constexpr std::string_view kReasonTypeMismatch = "type_mismatch";
inline constexpr std::string_view kReasonNotAvailable = "not_available";

struct Converted {
    double value = 0;
    bool ok = false;
    std::string_view reason;  // empty when ok
};

// The sample value of vb for m, or the reason why there is none. Allocates
// nothing: it runs once per polled value.
Converted Convert(const snmp::Varbind& vb, const Metric& m);

}  // namespace orvo::profile
