#include "store/slug.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/quote.h"

namespace orvo::store {

namespace {

RandomSource& source() {
    static RandomSource s = [](unsigned char* buf, size_t n) -> Error {
        if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
            unsigned long code = ERR_get_error();
            char text[256] = "unknown error";
            if (code) ERR_error_string_n(code, text, sizeof text);
            ERR_clear_error();
            return New(std::string("store: read random bytes: ") + text);
        }
        return {};
    };
    return s;
}

}  // namespace

std::string slugBase(std::string_view name) {
    std::string out;
    bool sep = true;  // nothing kept yet: no leading "-"
    auto keep = [&](char c) {
        out += c;
        sep = false;
    };
    auto other = [&] {
        if (!sep) out += '-';
        sep = true;
    };
    while (!name.empty()) {
        DecodedRune r = DecodeRune(name);
        name.remove_prefix(static_cast<size_t>(r.width));
        char32_t c = r.rune;
        // Only the letters whose lower case lies in a-z matter here: A-Z,
        // the Kelvin sign, and the dotted capital I, which lowers to "i"
        // and a combining dot.
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == U'\u212A') c = 'k';
        if (c == U'\u0130') {
            keep('i');
            other();
            continue;
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            keep(static_cast<char>(c));
        else
            other();
    }
    if (out.size() > 40) out.resize(40);
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.empty()) out = "device";
    return out;
}

Result<std::string> newSlug(std::string_view name, const RandomSource& rand) {
    unsigned char b[3];
    if (auto e = rand(b, sizeof b)) return e;
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    uint32_t v = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    std::string s = slugBase(name) + "-";
    // The first four of the five base32 characters of the three bytes.
    for (int i = 0; i < 4; ++i) s += kAlphabet[(v >> (19 - 5 * i)) & 31];
    return s;
}

RandomSource setSlugRandom(RandomSource r) {
    RandomSource prev = std::move(source());
    source() = std::move(r);
    return prev;
}

const RandomSource& slugRandom() { return source(); }

}  // namespace orvo::store
