// Bytes from hexadecimal text in tests; anything but hex digits (blanks,
// line breaks) is skipped, so dumps can be laid out to be read.
#pragma once

#include <string>
#include <string_view>

namespace orvo::snmpcodec {

inline std::string unhex(std::string_view h) {
    std::string out;
    int n = -1;
    for (char c : h) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (n < 0) {
            n = v;
        } else {
            out.push_back(char(n * 16 + v));
            n = -1;
        }
    }
    return out;
}

}  // namespace orvo::snmpcodec
