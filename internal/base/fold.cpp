/*
 * Folds text one code point at a time: ASCII by arithmetic, the rest by decoding, a table lookup
 * and encoding again. Bytes that do not decode are copied through.
 */
#include "base/fold.h"

#include <algorithm>
#include <iterator>

#include "base/quote.h"

namespace orvo {

namespace {

struct RuneFold {
    char32_t from, to;
};

#include "base/fold_table.inc"

}  // namespace

char32_t FoldRune(char32_t r) {
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
    // The binary search needs kFold sorted by from; a code point without an entry folds to itself.
    auto it = std::lower_bound(std::begin(kFold), std::end(kFold), r,
                               [](const RuneFold& f, char32_t v) { return f.from < v; });
    return it != std::end(kFold) && it->from == r ? it->to : r;
}

std::string FoldCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s.front());
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            s.remove_prefix(1);
            continue;
        }
        DecodedRune r = DecodeRune(s);
        // At least one byte is consumed each round, or the loop would not end.
        const auto width = static_cast<size_t>(std::max(r.width, 1));
        std::string_view raw = s.substr(0, width);
        s.remove_prefix(width);
        // U+FFFD may also be in the text itself, so the raw bytes decide which case this is.
        if (r.rune == U'\uFFFD' && raw != "\xEF\xBF\xBD") {
            out += raw;  // not UTF-8: left as it is
            continue;
        }
        AppendRune(out, FoldRune(r.rune));
    }
    return out;
}

}  // namespace orvo
