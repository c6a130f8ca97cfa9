// net-snmp's tool output, read back for comparison with our own answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "snmpcodec/varbind.h"

namespace orvo::snmptest {

// The options that make the tools print in the form below: numeric OIDs,
// every octet string in hexadecimal, time ticks as a plain number.
inline const std::vector<std::string> kToolPrintOptions = {"-On", "-Ox", "-Ot", "-Oe"};

// One variable as printed: OID without leading dot, and the value text
// after " = " with a hex dump's continuation lines joined by one space
// ("INTEGER: 5", "Hex-STRING: 6C 6F", "OID: .1.3.6.1", "12345" for time
// ticks, "\"\"" for an empty string).
struct ToolVar {
    std::string OID;
    std::string Value;
    friend bool operator==(const ToolVar&, const ToolVar&) = default;
};

// The variables of snmpget/snmpwalk/snmpbulkwalk output printed with
// kToolPrintOptions. Lines that are no variable (such as the end-of-view
// notice) are skipped.
std::vector<ToolVar> ParseToolOutput(std::string_view out);

// A varbind in the same form.
ToolVar ToolForm(const snmpcodec::Varbind& vb);

}  // namespace orvo::snmptest
