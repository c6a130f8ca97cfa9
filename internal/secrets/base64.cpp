/*
 * Converts bytes to base64 text and back, using one alphabet and a reverse table built from it at
 * compile time. Encoding packs three bytes into a 24-bit word and cuts it into four 6-bit indexes;
 * decoding reverses that and gives up with no value at the first character it cannot accept. The
 * functions share only constant tables, so calls do not affect one another.
 */
#include "secrets/base64.h"

#include <array>
#include <cstdint>

namespace orvo::secrets {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The table starts at -1 because 0 is a real value, that of 'A'. The loop stops at 64 to leave out
// the string's closing NUL.
constexpr std::array<int8_t, 256> makeIndex() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kIndex = makeIndex();

}  // namespace

std::string Base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over its
    // neighbours in the word.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = data.size() - i;
    // One byte left over fills two characters: "f" is 0x66, which gives indexes 25 and 32, so
    // "Zg==".
    if (rest == 1) {
        uint32_t v = byte(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty string, not to no value.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int fill = 0;
        for (int k = 0; k < 4; k++) {
            char c = text[i + k];
            if (c == '=') {
                // Fill only at the end of the last quantum, at most two.
                if (!last || k < 2) return std::nullopt;
                fill++;
                v[k] = 0;
                continue;
            }
            if (fill) return std::nullopt;  // data after fill
            v[k] = kIndex[static_cast<unsigned char>(c)];
            if (v[k] < 0) return std::nullopt;
        }
        uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                     static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
        out += static_cast<char>(w >> 16 & 0xFF);
        // One fill character drops the last byte and two drop the last two: "Zm8=" gives two
        // bytes, "Zg==" one.
        if (fill < 2) out += static_cast<char>(w >> 8 & 0xFF);
        if (fill < 1) out += static_cast<char>(w & 0xFF);
    }
    return out;
}

}  // namespace orvo::secrets
