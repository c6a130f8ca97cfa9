// Text normalisation shared by validation, the loader and matching.
#pragma once

#include <string_view>

namespace orvo::profile {

// Leading and trailing ASCII white space removed.
inline std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A sysObjectID as matching compares it, the profile's prefixes and the
// device's own alike: white space trimmed and one leading dot dropped.
inline std::string_view matchOID(std::string_view s) {
    s = trimSpace(s);
    if (!s.empty() && s[0] == '.') s.remove_prefix(1);
    return s;
}

}  // namespace orvo::profile
