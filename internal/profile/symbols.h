// The built-in table of MIB objects that profiles may name instead of a
// numeric OID.
#pragma once

#include <string>
#include <string_view>

namespace orvo::profile {

// One object of the table. The texts point into the program's static data.
struct Symbol {
    std::string_view Name;
    std::string_view MIB;
    std::string_view OID;   // the object's own OID, no instance suffix
    std::string_view Type;  // the metric type a profile gets by default
    std::string_view Unit;  // the unit a profile gets by default
    bool Scalar = false;

    // The OID followed by ".0" for a scalar, else the column OID unchanged.
    std::string InstanceOID() const;
};

// The symbol of a plain name ("sysUpTime") or of a module-qualified one
// ("SNMPv2-MIB::sysUpTime", found only when the module matches exactly);
// nullptr when there is none.
const Symbol* LookupSymbol(std::string_view text);

}  // namespace orvo::profile
