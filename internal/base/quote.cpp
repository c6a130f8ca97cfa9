/*
 * Decodes and encodes UTF-8 by hand and builds validation, quoting and white-space trimming on
 * top. A walk from the front decodes one rune and drops the width reported, which is at least 1
 * for non-empty input, so the loops advance over broken bytes too. U+FFFD with width 1 marks a
 * broken byte, whereas a real U+FFFD in the text has width 3, and callers tell them apart by that
 * width. The character classes are range tables searched by bisection.
 */
#include "base/quote.h"

#include <algorithm>

#include "base/hex.h"

namespace orvo {

namespace {

struct RuneRange {
    char32_t lo, hi;
};

#include "base/unicode_tables.inc"

// Finds the last range that starts at or below r, the only one that can hold it, and then checks
// its upper end. This needs a table sorted by lo whose ranges do not overlap.
template <size_t N>
bool inTable(const RuneRange (&t)[N], char32_t r) {
    auto it = std::upper_bound(std::begin(t), std::end(t), r,
                               [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
    if (it == std::begin(t)) return false;
    --it;
    return r >= it->lo && r <= it->hi;
}


}  // namespace

DecodedRune DecodeRune(std::string_view s) {
    if (s.empty()) return {0xFFFD, 0};
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1};
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms, so beginning at C2 makes a check of the result
    // needless. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (!cont(1)) return {0xFFFD, 1};
        return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return {0xFFFD, 1};
        char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // Three bytes can also spell values that fit in fewer, such as E0 80 80 for 0, and the
        // surrogates.
        if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
        return {r, 3};
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return {0xFFFD, 1};
        char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        // The lead byte alone does not bound the value: F0 80 80 80 is an overlong 0, and F4 90 80
        // 80 would be 0x110000.
        if (r < 0x10000 || r > 0x10FFFF) return {0xFFFD, 1};
        return {r, 4};
    }
    return {0xFFFD, 1};
}

void AppendRune(std::string& out, char32_t r) {
    // Values UTF-8 may not carry are replaced, so appending keeps valid text valid.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool ValidUTF8(std::string_view s) {
    while (!s.empty()) {
        auto d = DecodeRune(s);
        if (d.rune == 0xFFFD && d.width == 1) return false;
        s.remove_prefix(static_cast<size_t>(d.width));
    }
    return true;
}

bool IsPrint(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    return inTable(kGraphic, r);
}

bool IsSpace(char32_t r) { return inTable(kSpace, r); }

void AppendQuote(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        auto d = DecodeRune(s);
        if (d.width == 1 && d.rune == 0xFFFD) {
            // Only this byte is escaped and decoding starts afresh at the next one, so a truncated
            // E2 82 becomes two \x escapes.
            unsigned char c = static_cast<unsigned char>(s[0]);
            out += "\\x";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
            s.remove_prefix(1);
            continue;
        }
        char32_t r = d.rune;
        s.remove_prefix(static_cast<size_t>(d.width));
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
            continue;
        }
        if (IsPrint(r)) {
            AppendRune(out, r);
            continue;
        }
        // Each continue here goes on with the outer loop; only the default case reaches the
        // numeric escapes below.
        switch (r) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
        }
        if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHexDigits[(r >> 4) & 15];
            out += kHexDigits[r & 15];
        } else if (r < 0x10000) {
            out += "\\u";
            // Shifts of 12, 8, 4 and 0 take the digits from the top, so U+00A0 keeps its leading
            // zeros as 00a0.
            for (int sh = 12; sh >= 0; sh -= 4) out += kHexDigits[(r >> sh) & 15];
        } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kHexDigits[(r >> sh) & 15];
        }
    }
    out += '"';
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendQuote(out, s);
    return out;
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty()) {
        DecodedRune r = DecodeRune(s);
        if (!IsSpace(r.rune)) break;
        s.remove_prefix(static_cast<size_t>(r.width));
    }
    while (!s.empty()) {
        // Step back over one UTF-8 sequence.
        size_t i = s.size() - 1;
        while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        DecodedRune r = DecodeRune(s.substr(i));
        // The decoded rune must fill the tail exactly. E2 80 83 at the end has width 3 for a tail
        // of 3 and can go, while a stray continuation byte after a complete rune makes the tail
        // longer than the width and ends the trimming.
        if (static_cast<size_t>(r.width) != s.size() - i || !IsSpace(r.rune)) break;
        s.remove_suffix(s.size() - i);
    }
    return s;
}

}  // namespace orvo
