/*
 * Converts between raw bytes and percent-escaped text, one byte at a time, so multi-byte
 * characters become several escapes. Encoding cannot fail, while decoding stops at the first
 * broken escape.
 */
#include "base/urlescape.h"

#include "base/hex.h"
#include "base/quote.h"

namespace orvo {

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // A '%' in the input is escaped as "%25" unless keep lists it, which would make the result
        // ambiguous to decode.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ' && spaceAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += kHexDigitsUpper[c >> 4];
            out += kHexDigitsUpper[c & 15];
        }
    }
    return out;
}

Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // An escape cut off by the end of the input counts as a bad digit, so "%4" fails.
            int a = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
            int b = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
            if (a < 0 || b < 0) return New("invalid URL escape " + Quote(s.substr(i, 3)));
            out += static_cast<char>(a * 16 + b);
            i += 2;
        } else if (s[i] == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace orvo
