// Text normalisation shared by validation, the loader and matching.
#pragma once

#include <string_view>

#include "base/quote.h"

namespace orvo::profile {

// A sysObjectID as matching compares it, the profile's prefixes and the
// device's own alike: white space trimmed and one leading dot dropped.
inline std::string_view matchOID(std::string_view s) {
    s = TrimSpace(s);
    if (!s.empty() && s[0] == '.') s.remove_prefix(1);
    return s;
}

}  // namespace orvo::profile
