// Lower-case hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// The digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// "00ff1a"; with a separator, "00 ff 1a".
std::string HexEncode(std::string_view bytes, std::string_view sep = {});

// The value of one hex digit of either case, or -1.
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace orvo
