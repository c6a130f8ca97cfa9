// BER as SNMP uses it: definite lengths, primitive values, and a writer
// that builds a message from its end so that every length is known when it
// is written.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace orvo::snmpcodec::ber {

// One element read from a buffer. For a long-form tag (low five bits all
// set) Tag holds the first byte and Number the tag number that follows.
struct TLV {
    uint8_t Tag = 0;
    uint32_t Number = 0;
    const uint8_t* Data = nullptr;
    size_t Len = 0;
    const uint8_t* Start = nullptr;  // first byte of the tag
    size_t Total() const { return static_cast<size_t>(Data + Len - Start); }
    std::string_view View() const { return {reinterpret_cast<const char*>(Data), Len}; }
};

// Reads elements one after another; every length is checked against the
// bytes present, so a hostile length fails instead of reading past the end.
class Reader {
public:
    Reader() = default;
    Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    explicit Reader(const TLV& t) : p_(t.Data), end_(t.Data + t.Len) {}

    bool Empty() const { return p_ >= end_; }
    size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

    // The next element; false when the bytes are not a complete element.
    [[gnu::always_inline]] bool Next(TLV& out) {
        // Inline for the common case, a low tag number and a short length.
        const uint8_t* p = p_;
        if (end_ - p >= 2 && (p[0] & 0x1f) != 0x1f && p[1] < 0x80) {
            size_t len = p[1];
            if (static_cast<size_t>(end_ - p) - 2 < len) return false;
            out.Start = p;
            out.Tag = p[0];
            out.Number = 0;
            out.Data = p + 2;
            out.Len = len;
            p_ = p + 2 + len;
            return true;
        }
        return nextLong(out);
    }
    // The next varbind, SEQUENCE { name OBJECT IDENTIFIER, value }: the
    // name's contents and the value element (anything after them is
    // ignored).
    [[gnu::always_inline]] bool Varbind(std::span<const uint8_t>& name, TLV& value) {
        // Inline for the usual layout, 30 L 06 L name tag L value, with
        // every length in one byte and a low tag number.
        const uint8_t* p = p_;
        size_t room = static_cast<size_t>(end_ - p);
        if (room >= 6 && p[0] == 0x30 && p[1] < 0x80 && p[2] == 0x06 && p[3] < 0x80) {
            size_t seq = p[1], nameLen = p[3];
            if (seq > room - 2 || seq < 4 + nameLen) return false;
            const uint8_t* v = p + 4 + nameLen;
            size_t left = seq - 2 - nameLen;  // bytes of the sequence after the name
            if ((v[0] & 0x1f) != 0x1f && v[1] < 0x80 && v[1] <= left - 2) {
                name = {p + 4, nameLen};
                value.Start = v;
                value.Tag = v[0];
                value.Number = 0;
                value.Data = v + 2;
                value.Len = v[1];
                p_ = p + 2 + seq;
                return true;
            }
        }
        TLV seq, nt;
        if (!Expect(0x30, seq)) return false;
        Reader r(seq);
        if (!r.Expect(0x06, nt) || !r.Next(value)) return false;
        name = {nt.Data, nt.Len};
        return true;
    }

    // The next element, which must have this (single-byte) tag.
    [[gnu::always_inline]] bool Expect(uint8_t tag, TLV& out) { return Next(out) && out.Tag == tag && out.Number == 0; }

private:
    bool nextLong(TLV& out);
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
};

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Contents of an INTEGER as a signed value; false when empty or wider than
// 64 bits (leading sign bytes beyond eight are tolerated).
inline bool DecodeInt(const uint8_t* p, size_t n, int64_t& out) {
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

// Contents of an unsigned type (Counter32, Counter64, ...) of `bits` bits:
// the two's complement value cut to that width; false when empty or wider
// than bits plus one leading zero byte.
[[gnu::always_inline]] inline bool DecodeUint(const uint8_t* p, size_t n, unsigned bits, uint64_t& out) {
    if (n == 0) return false;
    size_t maxBytes = bits / 8;
    if (n > maxBytes + 1 || (n == maxBytes + 1 && p[0] != 0)) return false;
    // Some agents write large values without the leading zero, as negative
    // numbers; the low bits are still the value.
    uint64_t v;
    if (n >= 8) {
        v = be64(p + n - 8);  // a ninth byte is the zero checked above
    } else {
        if (n >= 4) {
            // Two loads that may overlap: a shared byte lands in the same
            // place from both.
            v = uint64_t(be32(p)) << (8 * (n - 4)) | be32(p + n - 4);
        } else {
            v = 0;
            for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
        }
        if (p[0] & 0x80) v |= ~uint64_t(0) << (8 * n);
    }
    if (bits < 64) v &= (uint64_t(1) << bits) - 1;
    out = v;
    return true;
}
// Appends the dotted text of OID contents; false on a truncated or
// overflowing sub-identifier.
bool AppendOID(const uint8_t* p, size_t n, std::string& out);
// Whether AppendOID would take these contents, without making the text.
bool ValidOID(const uint8_t* p, size_t n);

inline constexpr size_t kMaxArcs = 128;

// Decodes the OIDs of a message one after another, keeping the text of the
// sub-identifiers an OID shares with the one before it: the names in a
// response mostly differ only in their last arcs. The bytes are compared
// rather than trusted, so any sequence of OIDs decodes as AppendOID would.
class OIDTexts {
public:
    // The dotted text of OID contents, valid until the next call; false on
    // a truncated or overflowing sub-identifier. The bytes of the last
    // call that succeeded are read again by the next one: they must still
    // be there (one message's buffer serves).
    [[gnu::always_inline]] inline bool Decode(const uint8_t* p, size_t n, std::string_view& text);

private:
    bool decodeLong(const uint8_t* p, size_t n, std::string_view& text);
    // Longer OIDs (none that a real agent sends) skip the reuse.
    static constexpr size_t kBytes = 256;
    const uint8_t* prev_ = nullptr;  // the previous OID's bytes
    size_t prevLen_ = 0;
    uint16_t endAt_[kBytes + 1];  // text length after a sub-identifier ending before byte i
    char text_[kBytes * 4 + 8];
    std::string long_;
};

// Builds bytes back to front: write the last element first. Mark() before
// an element's contents and Wrap(tag, mark) after them adds its header.
class Writer {
public:
    explicit Writer(std::string& buf) : buf_(buf) { Reset(); }
    void Reset();

    size_t Len() const { return buf_.size() - pos_; }
    size_t Mark() const { return Len(); }
    void Wrap(uint8_t tag, size_t mark);

    void Byte(uint8_t b) {
        if (pos_ == 0) grow(1);
        buf_[--pos_] = static_cast<char>(b);
    }
    void Bytes(const void* p, size_t n);
    void Length(size_t n);

    void Integer(uint8_t tag, int64_t v);
    void Unsigned(uint8_t tag, uint64_t v);
    void Octets(uint8_t tag, std::string_view s);
    void Null(uint8_t tag = 0x05) {
        Byte(0);
        Byte(tag);
    }
    // Encodes dotted text (one leading dot allowed); false when it is not a
    // valid OID (then nothing was written).
    bool OID(uint8_t tag, std::string_view text);

    // The bytes written so far.
    std::string_view View() const { return {buf_.data() + pos_, Len()}; }
    // Pointer to the byte `fromEnd` bytes before the end of what is written.
    char* FromEnd(size_t fromEnd) { return buf_.data() + buf_.size() - fromEnd; }
    // Moves the bytes to the front of the buffer and trims it.
    void Finish();

private:
    void grow(size_t need);
    std::string& buf_;
    size_t pos_ = 0;
};

// Parses dotted text into arcs; returns the count, or 0 when invalid.
size_t ParseArcs(std::string_view text, uint64_t (&arcs)[kMaxArcs]);

// ---- the inline parts of OID decoding ----

namespace detail {

// ".0" to ".127", the arcs that fit one byte: most of every OID. Each
// entry is four bytes, so it is stored whole and the length added.
struct SmallArcs {
    char text[128][4] = {};
    uint8_t len[128] = {};
    constexpr SmallArcs() {
        for (int i = 0; i < 128; i++) {
            int k = 0;
            text[i][k++] = '.';
            if (i >= 100) text[i][k++] = static_cast<char>('0' + i / 100);
            if (i >= 10) text[i][k++] = static_cast<char>('0' + i / 10 % 10);
            text[i][k++] = static_cast<char>('0' + i % 10);
            len[i] = static_cast<uint8_t>(k);
        }
    }
};
inline constexpr SmallArcs kSmallArcs;

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v in decimal, two digits a step up to 9999.
[[gnu::always_inline]] inline char* putUint(char* o, uint64_t v) {
    if (v < 10000) {  // interface indexes and the like
        unsigned hi = unsigned(v / 100), lo = unsigned(v % 100);
        if (hi >= 10) {
            std::memcpy(o, kPairs + 2 * hi, 2);
            o += 2;
        } else if (hi) {
            *o++ = static_cast<char>('0' + hi);
        } else if (lo < 10) {
            *o++ = static_cast<char>('0' + lo);
            return o;
        }
        std::memcpy(o, kPairs + 2 * lo, 2);
        return o + 2;
    }
    return std::to_chars(o, o + 20, v).ptr;
}

// Reads the sub-identifier at p[i] (base 128, high bit on all but its last
// byte); false when it is truncated or overflows 64 bits.
inline bool subid(const uint8_t* p, size_t& i, size_t n, uint64_t& out) {
    uint64_t v = 0;
    for (;;) {
        if (i >= n) return false;
        uint8_t b = p[i++];
        if (v >> 57) return false;
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
    }
    out = v;
    return true;
}

// Writes the sub-identifiers p[i..n) as text at o, calling at(end, o) after
// each with the index of the byte after it; i == 0 is the first
// sub-identifier, which holds two arcs. False on a truncated or overflowing
// sub-identifier. At most four characters per byte, plus four bytes
// scribbled past the end.
template <class At>
[[gnu::always_inline]] inline bool arcsText(const uint8_t* p, size_t i, size_t n, char*& o, At at) {
    if (i == 0 && n > 0) {
        uint64_t v;
        if (!subid(p, i, n, v)) return false;
        uint64_t x = v < 40 ? 0 : v < 80 ? 1 : 2;
        *o++ = static_cast<char>('0' + x);
        *o++ = '.';
        o = putUint(o, v - 40 * x);
        at(i, o);
    }
    while (i < n) {
        uint8_t b = p[i];
        if (!(b & 0x80)) [[likely]] {
            std::memcpy(o, kSmallArcs.text[b], 4);
            o += kSmallArcs.len[b];
            at(++i, o);
            continue;
        }
        uint64_t v;
        if (i + 1 < n && !(p[i + 1] & 0x80)) {  // two bytes: below 16384
            v = uint64_t(b & 0x7f) << 7 | p[i + 1];
            i += 2;
        } else if (!subid(p, i, n, v)) {
            return false;
        }
        *o++ = '.';
        o = putUint(o, v);
        at(i, o);
    }
    return true;
}

// The first byte in memory in the low bits, whatever the host's order.
inline uint64_t le64(uint64_t x) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(x);
    return x;
}

// Leading bytes a and b share, of at most `most`.
inline size_t sharedBytes(const uint8_t* a, const uint8_t* b, size_t most) {
    size_t same = 0;
    for (; same + 8 <= most; same += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + same, 8);
        std::memcpy(&y, b + same, 8);
        if (x != y) return same + static_cast<size_t>(std::countr_zero(le64(x ^ y))) / 8;
    }
    while (same < most && a[same] == b[same]) same++;
    return same;
}

}  // namespace detail

inline bool OIDTexts::Decode(const uint8_t* p, size_t n, std::string_view& text) {
    if (n > kBytes) [[unlikely]]
        return decodeLong(p, n, text);
    // The shared bytes, cut back to the end of a whole sub-identifier.
    size_t same = detail::sharedBytes(p, prev_, n < prevLen_ ? n : prevLen_);
    while (same > 0 && (p[same - 1] & 0x80)) same--;

    char* const base = text_;
    char* o = base + (same ? endAt_[same] : 0);
    uint16_t* endAt = endAt_;
    if (!detail::arcsText(p, same, n, o, [=](size_t i, char* o) { endAt[i] = static_cast<uint16_t>(o - base); })) {
        prev_ = nullptr;
        prevLen_ = 0;
        return false;
    }
    prev_ = p;
    prevLen_ = n;
    text = std::string_view(base, static_cast<size_t>(o - base));
    return true;
}

}  // namespace orvo::snmpcodec::ber
