#include "snmpcodec/oid.h"

namespace orvo::snmpcodec {

namespace {

// The next component of s as a number text without leading zeros, or a
// view into s when it holds only zeros ("0").
std::string_view component(std::string_view& s) {
    auto dot = s.find('.');
    std::string_view c = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    while (c.size() > 1 && c[0] == '0') c.remove_prefix(1);
    return c;
}

}  // namespace

bool OIDLess(std::string_view a, std::string_view b) {
    a = TrimDot(a);
    b = TrimDot(b);
    bool aMore = !a.empty(), bMore = !b.empty();
    while (aMore && bMore) {
        std::string_view x = component(a), y = component(b);
        // Compared as numbers of any length: the shorter digit run is smaller.
        if (x.size() != y.size()) return x.size() < y.size();
        if (x != y) return x < y;
        aMore = !a.empty();
        bMore = !b.empty();
    }
    return !aMore && bMore;
}

bool OIDBelow(std::string_view oid, std::string_view root) {
    return oid.size() > root.size() && oid.substr(0, root.size()) == root && oid[root.size()] == '.';
}

}  // namespace orvo::snmpcodec
