/*
 * Writes each byte as two digits, high half first, going through unsigned char so that 0xFF gives
 * index 15, never a negative one.
 */
#include "base/hex.h"

namespace orvo {

std::string HexEncode(std::string_view bytes, std::string_view sep) {
    std::string out;
    out.reserve(bytes.size() * (2 + sep.size()));
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i > 0) out += sep;
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

}  // namespace orvo
