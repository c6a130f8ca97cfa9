// Percent-encoding, as URLs and connection strings write bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo {

// s with every byte other than ASCII letters, digits, "-._~" and the bytes
// of keep written as %XX (upper-case hex); with spaceAsPlus a space is '+'
// (the query form).
std::string PercentEncode(std::string_view s, std::string_view keep = {}, bool spaceAsPlus = false);

// Decodes %XX escapes of either case; with plusAsSpace '+' reads as a
// space. A broken escape fails with "invalid URL escape %q" ("%zz").
Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);

}  // namespace orvo
