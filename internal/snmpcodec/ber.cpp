/*
 * Implements the out-of-line half of the BER reader, the OID text conversions and the
 * back-to-front writer. Reading checks each length against the bytes left before moving on. The
 * writer fills its buffer from the end towards the front, with pos_ marking the first used byte,
 * so contents go in before their length and tag. Positions are kept as distances from the end,
 * which stay valid when the buffer grows.
 */
#include "snmpcodec/ber.h"

#include <charconv>
#include <cstring>

namespace orvo::snmpcodec::ber {

// Handles what Next's inline path does not. p_ moves only on success, so a failed read leaves the
// reader where it was, though out may be partly filled. The bytes 30 82 01 2C announce two length
// bytes and 300 bytes of contents.
bool Reader::nextLong(TLV& out) {
    const uint8_t* p = p_;
    if (p >= end_) return false;
    out.Start = p;
    out.Tag = *p++;
    out.Number = 0;
    if ((out.Tag & 0x1f) == 0x1f) {
        // Long-form tag number, base 128; SNMP never needs more than 28 bits.
        uint32_t num = 0;
        for (int i = 0;; i++) {
            if (p >= end_ || i == 4) return false;
            uint8_t b = *p++;
            num = (num << 7) | (b & 0x7f);
            if (!(b & 0x80)) break;
        }
        out.Number = num;
    }
    if (p >= end_) return false;
    size_t len = *p++;
    if (len & 0x80) {
        size_t nb = len & 0x7f;
        // 0x80 is the indefinite form, which SNMP forbids.
        if (nb == 0 || nb > 4 || static_cast<size_t>(end_ - p) < nb) return false;
        len = 0;
        for (size_t i = 0; i < nb; i++) len = (len << 8) | *p++;
    }
    if (static_cast<size_t>(end_ - p) < len) return false;
    out.Data = p;
    out.Len = len;
    p_ = p + len;
    return true;
}

// Clearing prev_ and prevLen_ makes the next Decode share nothing and start from the first byte.
bool OIDTexts::decodeLong(const uint8_t* p, size_t n, std::string_view& text) {
    prev_ = nullptr;
    prevLen_ = 0;
    long_.clear();
    if (!AppendOID(p, n, long_)) return false;
    text = long_;
    return true;
}

// The text is built in scratch space and appended only once complete, so out is unchanged on
// failure. Up to 126 bytes of contents fit the stack buffer (126 * 4 + 8 = 512).
bool AppendOID(const uint8_t* p, size_t n, std::string& out) {
    // See detail::arcsText for the room it needs.
    size_t most = n * 4 + 8;
    char stackBuf[512];
    std::string heapBuf;
    char* buf = stackBuf;
    if (most > sizeof stackBuf) {
        heapBuf.resize(most);
        buf = heapBuf.data();
    }
    char* o = buf;
    if (!detail::arcsText(p, 0, n, o, [](size_t, char*) {})) return false;
    out.append(buf, o);
    return true;
}

bool ValidOID(const uint8_t* p, size_t n) {
    // subid advances i itself.
    for (size_t i = 0; i < n;) {
        uint64_t v;
        if (!detail::subid(p, i, n, v)) return false;
    }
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
        if (r.ec != std::errc() || r.ptr == p || *p == '+') return 0;
        arcs[n++] = v;
        p = r.ptr;
        if (p == end) break;
        // A dot must be followed by something, so "1.3." fails here; "1..3" fails in from_chars on
        // the next pass.
        if (*p != '.' || p + 1 == end) return 0;
        p++;
    }
    // The first two arcs are later packed as arcs[0] * 40 + arcs[1], so the second must stay below
    // 40 under 0 and 1, and must not overflow the sum under 2.
    if (arcs[0] > 2) return 0;
    if (n >= 2 && arcs[0] < 2 && arcs[1] >= 40) return 0;
    if (n >= 2 && arcs[0] == 2 && arcs[1] > UINT64_MAX - 80) return 0;
    return n;
}

// The minimum size also matters to grow, whose doubling would never end from zero.
void Writer::Reset() {
    if (buf_.size() < 256) buf_.resize(256);
    pos_ = buf_.size();
}

// Keeps the written bytes at the end of the larger buffer, so marks survive but pointers from
// FromEnd do not. With 250 of 256 bytes used and 300 needed, 512 leaves too little room and the
// size becomes 1024.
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
    // The low byte goes first because writing runs backwards: 300 ends up in memory as 82 01 2C.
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
        // The sign bit of the last byte written must match the rest: 128 becomes 00 80, and -129
        // becomes FF 7F.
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
    // Keeps a set top bit from reading as a sign: 200 is written as 00 C8.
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
    // The final byte, without the high bit, is written first: 300 becomes 82 2C.
    auto sub = [this](uint64_t v) {
        Byte(static_cast<uint8_t>(v & 0x7f));
        v >>= 7;
        while (v) {
            Byte(static_cast<uint8_t>(0x80 | (v & 0x7f)));
            v >>= 7;
        }
    };
    for (size_t i = n; i-- > 2;) sub(arcs[i]);
    // 1.3 packs into 43; a lone arc is encoded as if followed by 0.
    sub(arcs[0] * 40 + (n >= 2 ? arcs[1] : 0));
    Wrap(tag, m);
    return true;
}

// Afterwards the string passed to the constructor holds exactly the message.
void Writer::Finish() {
    size_t len = Len();
    if (pos_) std::memmove(buf_.data(), buf_.data() + pos_, len);
    buf_.resize(len);
    pos_ = 0;
}

}  // namespace orvo::snmpcodec::ber
