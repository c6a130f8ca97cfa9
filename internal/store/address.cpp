/*
 * Brings address texts to one canonical spelling and builds a device's address rows from them, so
 * that different spellings of one address collapse into a single row. One row of a non-empty list
 * is then marked as preferred.
 */
#include "store/address.h"

#include <set>

#include "base/netaddr.h"
#include "base/quote.h"
#include "store/sql_store.h"

namespace orvo::store {

Result<std::string> normAddr(std::string_view s) {
    auto a = Addr::Parse(TrimSpace(s));
    if (!a) return Errorf("{}: address {}", ErrInvalidArgument, Quote(s));
    Addr addr = a->Unmap();
    if (addr.Is6() && !addr.Zone().empty()) addr = Addr::V6(addr.Bytes16());
    return addr.String();
}

Result<AddressList> preferredAddresses(int64_t id, const std::vector<std::string>& addrs) {
    AddressList out;
    std::set<std::string> seen;
    for (const auto& s : addrs) {
        auto a = normAddr(s);
        if (!a) return a.error();
        if (!seen.insert(*a).second) continue;
        bool v4 = a->find(':') == std::string::npos;
        out.rows.push_back(DeviceAddress{id, std::move(*a), v4 ? 4 : 6, false});
    }
    if (out.rows.empty()) return out;
    // Taken after the last push_back, which could move the rows.
    DeviceAddress* pref = &out.rows.front();
    for (auto& r : out.rows) {
        if (r.Family == 6) {
            pref = &r;
            break;
        }
    }
    pref->Preferred = true;
    out.preferred = pref->Addr;
    return out;
}

}  // namespace orvo::store
