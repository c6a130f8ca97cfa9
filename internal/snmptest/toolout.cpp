/*
 * Brings the tools' printed text and our own varbinds to the same ToolVar form, so that a plain ==
 * compares them. ParseToolOutput works line by line and extends a wrapped hex dump through the
 * last entry of its result; ToolForm builds the text from the varbind's type. Neither reports an
 * error: lines that fit nothing are dropped and an unlisted type prints as its number.
 */
#include "snmptest/toolout.h"

#include <fmt/format.h>

namespace orvo::snmptest {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// An empty line is refused, as are lowercase letters, so a notice in words does not pass for a
// continuation.
bool hexLine(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::vector<ToolVar> ParseToolOutput(std::string_view out) {
    std::vector<ToolVar> vars;
    while (!out.empty()) {
        auto nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        auto eq = line.find(" = ");
        if (!line.empty() && line[0] == '.' && eq != std::string_view::npos) {
            // For ".1.2 = 608" eq is 4: the OID is the 3 characters after the dot and the value
            // starts at 7.
            vars.push_back({std::string(line.substr(1, eq - 1)), std::string(trim(line.substr(eq + 3)))});
        } else if (!vars.empty() && vars.back().Value.starts_with("Hex-STRING:") && hexLine(trim(line))) {
            vars.back().Value += " " + std::string(trim(line));
        }
    }
    return vars;
}

ToolVar ToolForm(const snmpcodec::Varbind& vb) {
    using namespace snmpcodec;
    ToolVar t{vb.OID, ""};
    auto u = vb.Uint64().first;
    switch (vb.Type) {
    case kInteger: t.Value = fmt::format("INTEGER: {}", vb.Int64().first); break;
    case kOctetString:
    case kOpaque: {
        const std::string* s = vb.Text();
        // An empty string prints as two quotes without a type, for Opaque too.
        if (!s || s->empty()) {
            t.Value = "\"\"";
            break;
        }
        t.Value = vb.Type == kOpaque ? "Opaque:" : "Hex-STRING:";
        // The unsigned char keeps a byte such as 0xFF from being sign-extended; it prints as FF.
        for (unsigned char c : *s) t.Value += fmt::format(" {:02X}", c);
        break;
    }
    case kNull: t.Value = "NULL"; break;
    case kObjectIdentifier: t.Value = "OID: ." + (vb.Text() ? *vb.Text() : std::string()); break;
    case kIpAddress: t.Value = "IpAddress: " + (vb.Text() ? *vb.Text() : std::string()); break;
    case kCounter32: t.Value = fmt::format("Counter32: {}", u); break;
    case kGauge32: t.Value = fmt::format("Gauge32: {}", u); break;
    case kTimeTicks: t.Value = fmt::format("{}", u); break;
    case kUinteger32: t.Value = fmt::format("UInteger32: {}", u); break;
    case kCounter64: t.Value = fmt::format("Counter64: {}", u); break;
    case kNoSuchObject: t.Value = "No Such Object available on this agent at this OID"; break;
    case kNoSuchInstance: t.Value = "No Such Instance currently exists at this OID"; break;
    case kEndOfMibView: t.Value = "No more variables left in this MIB View (It is past the end of the MIB tree)"; break;
    default: t.Value = fmt::format("type 0x{:02x}", vb.Type);
    }
    return t;
}

}  // namespace orvo::snmptest
