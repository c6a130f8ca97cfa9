// OID texts: dotted decimal, compared component by component.
#pragma once

#include <string>
#include <string_view>

namespace orvo::snmpcodec {

// s without one leading dot.
inline std::string_view TrimDot(std::string_view s) { return !s.empty() && s[0] == '.' ? s.substr(1) : s; }

// Whether a sorts before b: components compared from the left as unsigned
// numbers; a proper prefix sorts first; equal OIDs are not less. One
// leading dot is ignored.
bool OIDLess(std::string_view a, std::string_view b);

// Whether oid lies strictly below root (longer, continuing root with a dot).
bool OIDBelow(std::string_view oid, std::string_view root);

}  // namespace orvo::snmpcodec
