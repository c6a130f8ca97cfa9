// BER as SNMP uses it: definite lengths, primitive values, and a writer
// that builds a message from its end so that every length is known when it
// is written.
#pragma once

#include <cstddef>
#include <cstdint>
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
    bool Next(TLV& out) {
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
    // The next element, which must have this (single-byte) tag.
    bool Expect(uint8_t tag, TLV& out) { return Next(out) && out.Tag == tag && out.Number == 0; }

private:
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
};

// Contents of an INTEGER as a signed value; false when empty or wider than
// 64 bits (leading sign bytes beyond eight are tolerated).
bool DecodeInt(const uint8_t* p, size_t n, int64_t& out);
// Contents of an unsigned type (Counter32, Counter64, ...) of `bits` bits:
// the two's complement value cut to that width; false when empty or wider
// than bits plus one leading zero byte.
bool DecodeUint(const uint8_t* p, size_t n, unsigned bits, uint64_t& out);
// Appends the dotted text of OID contents; false on a truncated or
// overflowing sub-identifier.
bool AppendOID(const uint8_t* p, size_t n, std::string& out);

inline constexpr size_t kMaxArcs = 128;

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

}  // namespace orvo::snmpcodec::ber
