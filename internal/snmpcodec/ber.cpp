#include "snmpcodec/ber.h"

#include <charconv>
#include <cstring>

namespace orvo::snmpcodec::ber {

bool DecodeInt(const uint8_t* p, size_t n, int64_t& out) {
    if (n == 0) return false;
    // Redundant sign bytes beyond eight are harmless; more value bits are not.
    while (n > 8) {
        if (!((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xff && (p[1] & 0x80)))) return false;
        p++;
        n--;
    }
    uint64_t v = (p[0] & 0x80) ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
    out = static_cast<int64_t>(v);
    return true;
}

bool DecodeUint(const uint8_t* p, size_t n, unsigned bits, uint64_t& out) {
    if (n == 0) return false;
    size_t maxBytes = bits / 8;
    if (n > maxBytes + 1 || (n == maxBytes + 1 && p[0] != 0)) return false;
    // Some agents write large values without the leading zero, as negative
    // numbers; the low bits are still the value.
    uint64_t v = (p[0] & 0x80) ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
    if (bits < 64) v &= (uint64_t(1) << bits) - 1;
    out = v;
    return true;
}

namespace {

// Decimal text of 0..127, the arcs that fit one byte: most of every OID.
struct SmallArcs {
    char text[128][4];
    uint8_t len[128];
    SmallArcs() {
        for (int i = 0; i < 128; i++) {
            auto r = std::to_chars(text[i], text[i] + 4, i);
            len[i] = static_cast<uint8_t>(r.ptr - text[i]);
        }
    }
};
const SmallArcs kSmall;

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* putUint(char* o, uint64_t v) {
    if (v < 128) {
        std::memcpy(o, kSmall.text[v], 4);
        return o + 1 + (v >= 10) + (v >= 100);
    }
    if (v < 10000) {  // interface indexes and the like
        unsigned hi = unsigned(v / 100), lo = unsigned(v % 100);
        if (hi >= 10) {
            std::memcpy(o, kPairs + 2 * hi, 2);
            o += 2;
        } else {
            *o++ = char('0' + hi);
        }
        std::memcpy(o, kPairs + 2 * lo, 2);
        return o + 2;
    }
    return std::to_chars(o, o + 20, v).ptr;
}

// Decodes sub-identifiers into text at o; false on a truncated or
// overflowing one.
bool oidText(const uint8_t* p, size_t n, char*& o) {
    size_t i = 0;
    bool first = true;
    while (i < n) {
        uint64_t v = p[i++];
        if (v & 0x80) {
            v &= 0x7f;
            for (;;) {
                if (i >= n) return false;
                uint8_t b = p[i++];
                if (v >> 57) return false;  // would overflow 64 bits
                v = (v << 7) | (b & 0x7f);
                if (!(b & 0x80)) break;
            }
        }
        if (first) {
            first = false;
            uint64_t x = v < 40 ? 0 : v < 80 ? 1 : 2;
            *o++ = static_cast<char>('0' + x);
            *o++ = '.';
            o = putUint(o, v - 40 * x);
        } else {
            *o++ = '.';
            o = putUint(o, v);
        }
    }
    return true;
}

}  // namespace

bool AppendOID(const uint8_t* p, size_t n, std::string& out) {
    // A contents byte yields at most four characters ('.' and three digits;
    // a multi-byte arc fewer per byte), the first arc "2." more, and the
    // last arc may write four bytes of table text.
    size_t most = n * 4 + 8;
    char stackBuf[512];
    std::string heapBuf;
    char* buf = stackBuf;
    if (most > sizeof stackBuf) {
        heapBuf.resize(most);
        buf = heapBuf.data();
    }
    char* o = buf;
    if (!oidText(p, n, o)) return false;
    out.append(buf, o);
    return true;
}

size_t ParseArcs(std::string_view s, uint64_t (&arcs)[kMaxArcs]) {
    if (!s.empty() && s[0] == '.') s.remove_prefix(1);
    if (s.empty()) return 0;
    size_t n = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    for (;;) {
        if (n == kMaxArcs) return 0;
        uint64_t v = 0;
        auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc() || r.ptr == p || *p == '+' ) return 0;
        arcs[n++] = v;
        p = r.ptr;
        if (p == end) break;
        if (*p != '.' || p + 1 == end) return 0;
        p++;
    }
    if (arcs[0] > 2) return 0;
    if (n >= 2 && arcs[0] < 2 && arcs[1] >= 40) return 0;
    if (n >= 2 && arcs[0] == 2 && arcs[1] > UINT64_MAX - 80) return 0;
    return n;
}

void Writer::Reset() {
    if (buf_.size() < 256) buf_.resize(256);
    pos_ = buf_.size();
}

void Writer::grow(size_t need) {
    size_t len = Len();
    size_t size = buf_.size() * 2;
    while (size - len < need) size *= 2;
    std::string nb(size, '\0');
    std::memcpy(nb.data() + size - len, buf_.data() + pos_, len);
    buf_.swap(nb);
    pos_ = size - len;
}

void Writer::Bytes(const void* p, size_t n) {
    if (pos_ < n) grow(n);
    pos_ -= n;
    if (n) std::memcpy(buf_.data() + pos_, p, n);
}

void Writer::Length(size_t n) {
    if (n < 0x80) {
        Byte(static_cast<uint8_t>(n));
        return;
    }
    int k = 0;
    while (n) {
        Byte(static_cast<uint8_t>(n));
        n >>= 8;
        k++;
    }
    Byte(static_cast<uint8_t>(0x80 | k));
}

void Writer::Wrap(uint8_t tag, size_t mark) {
    Length(Len() - mark);
    Byte(tag);
}

void Writer::Integer(uint8_t tag, int64_t v) {
    size_t m = Mark();
    // Minimal two's complement: stop once the rest is sign extension.
    for (;;) {
        uint8_t b = static_cast<uint8_t>(v);
        Byte(b);
        v >>= 8;
        if ((v == 0 && !(b & 0x80)) || (v == -1 && (b & 0x80))) break;
    }
    Wrap(tag, m);
}

void Writer::Unsigned(uint8_t tag, uint64_t v) {
    size_t m = Mark();
    uint8_t b;
    do {
        b = static_cast<uint8_t>(v);
        Byte(b);
        v >>= 8;
    } while (v);
    if (b & 0x80) Byte(0);
    Wrap(tag, m);
}

void Writer::Octets(uint8_t tag, std::string_view s) {
    Bytes(s.data(), s.size());
    Length(s.size());
    Byte(tag);
}

bool Writer::OID(uint8_t tag, std::string_view text) {
    uint64_t arcs[kMaxArcs];
    size_t n = ParseArcs(text, arcs);
    if (n == 0) return false;
    size_t m = Mark();
    auto sub = [this](uint64_t v) {
        Byte(static_cast<uint8_t>(v & 0x7f));
        v >>= 7;
        while (v) {
            Byte(static_cast<uint8_t>(0x80 | (v & 0x7f)));
            v >>= 7;
        }
    };
    for (size_t i = n; i-- > 2;) sub(arcs[i]);
    sub(arcs[0] * 40 + (n >= 2 ? arcs[1] : 0));
    Wrap(tag, m);
    return true;
}

void Writer::Finish() {
    size_t len = Len();
    if (pos_) std::memmove(buf_.data(), buf_.data() + pos_, len);
    buf_.resize(len);
    pos_ = 0;
}

}  // namespace orvo::snmpcodec::ber
