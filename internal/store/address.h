// Device addresses in their canonical text, and the management address
// chosen among them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace orvo::store {

// The canonical text of an IP address: trimmed, zone dropped, an
// IPv4-mapped IPv6 address as plain IPv4, IPv6 in RFC 5952 form. Anything
// else fails with "store: invalid argument: address %q".
Result<std::string> normAddr(std::string_view s);

struct AddressList {
    std::vector<DeviceAddress> rows;  // in the given order, duplicates dropped
    std::string preferred;            // empty when rows is
};

// The rows of device id for the given texts: the first IPv6 address is
// preferred, else the first address. One bad text refuses the whole list.
Result<AddressList> preferredAddresses(int64_t id, const std::vector<std::string>& addrs);

}  // namespace orvo::store
