// Lower-case hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// "00ff1a"; with a separator, "00 ff 1a".
std::string HexEncode(std::string_view bytes, std::string_view sep = {});

}  // namespace orvo
