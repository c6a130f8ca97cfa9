/*
 * Turns lines of OID|TAG|VALUE text into a sorted, read-only table and answers exact and next-name
 * lookups on it. The stream reader cuts the input into lines, each line becomes one Record, and
 * NewRecording sorts the records and drops duplicates. The first bad line ends the parse, and its
 * error gains the line number and, for a file, the path on the way up. Lookups are binary searches
 * and rely on that sorted order. A record holds either a fixed value or a numeric variation, whose
 * value is worked out from the elapsed time at each read.
 */
#include "simagent/recording.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <cstring>
#include <sstream>

#include "base/hex.h"
#include "base/netaddr.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "snmpcodec/oid.h"

namespace orvo::simagent {

namespace {

// Bounds what the reader gathers for one line, so input without newlines cannot grow memory
// without limit.
constexpr size_t kMaxLine = 4 << 20;

// Decimal numbers as the format writes them: an optional sign (unsigned
// kinds take none but '+'), digits only.
template <class T>
Result<T> parseDecimal(std::string_view s) {
    std::string_view d = s;
    // from_chars takes no leading '+', so signed types have it removed here; for unsigned types it
    // stays and the text fails as invalid syntax.
    if (std::is_signed_v<T> && !d.empty() && d[0] == '+') d.remove_prefix(1);
    T v{};
    // A d shorter than s means a '+' was removed, so this refuses "+-5", which from_chars would
    // otherwise read as -5.
    if (d.empty() || (d[0] == '-' && (std::is_unsigned_v<T> || d.size() < s.size())))
        return Errorf("parsing {}: invalid syntax", Quote(s));
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec == std::errc::result_out_of_range) return Errorf("parsing {}: value out of range", Quote(s));
    // from_chars stops at the first character it cannot use; the end check refuses text such as
    // "12a".
    if (ec != std::errc() || p != d.data() + d.size()) return Errorf("parsing {}: invalid syntax", Quote(s));
    return v;
}

Result<double> parseFloat(std::string_view s) {
    std::string_view d = s;
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    // Syntax is judged before range, so an oversized number with trailing junk is reported as
    // invalid syntax. "inf" and "nan" do parse, which is why parseNumeric tests for them.
    if (d.empty() || p != d.data() + d.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return Errorf("parsing {}: invalid syntax", Quote(s));
    if (ec == std::errc::result_out_of_range) return Errorf("parsing {}: value out of range", Quote(s));
    return v;
}

Result<std::string> hexDecode(std::string_view s) {
    if (s.size() % 2) return New("odd length hex string");
    std::string out(s.size() / 2, '\0');
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        // Names the first bad digit of the pair. For good input, "1f" gives 1 << 4 | 15, the byte
        // 31.
        if (hi < 0 || lo < 0) return Errorf("invalid hex byte {}", Quote(s.substr(hi < 0 ? i : i + 1, 1)));
        out[i / 2] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string dottedQuad(const unsigned char* b) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), b, 4);
    return Addr::V4(a).String();
}

// 2^64 as a double: the first value a conversion to uint64_t cannot hold.
constexpr double kTwo64 = 18446744073709551616.0;

// Reads a comma-separated list such as "rate=2.5,initial=10". Options not named keep the defaults
// of Dynamic, and a repeated one takes its last value. An empty field or a trailing comma is an
// error, since each item needs an '='.
Result<Dynamic> parseNumeric(std::string_view field) {
    Dynamic d;
    size_t start = 0;
    for (;;) {
        size_t comma = field.find(',', start);
        std::string_view raw = field.substr(start,
                                            comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string_view item = TrimSpace(raw);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) return Errorf("bad numeric option {}", Quote(raw));
        std::string_view name = item.substr(0, eq), val = item.substr(eq + 1);
        if (name == "rate") {
            auto v = parseFloat(val);
            if (!v) return Errorf("numeric option rate: {}", v.error());
            // The rate becomes millionths per second in an unsigned 64-bit
            // number; anything that cannot is refused here.
            if (std::isnan(*v) || *v < 0 || std::isinf(*v)) return New("numeric option rate: must be non-negative");
            // Uses the same scaling and rounding as Dynamic::value, so a rate accepted here never
            // reaches the clamp there.
            if (!(*v * 1e6 + 0.5 < kTwo64)) return New("numeric option rate: value out of range");
            d.Rate = *v;
        } else if (name == "initial" || name == "wrap") {
            auto v = parseDecimal<uint64_t>(val);
            if (!v) return Errorf("numeric option {}: {}", name, v.error());
            (name == "initial" ? d.Initial : d.Wrap) = *v;
        } else if (name == "reset_at") {
            auto v = parseFloat(val);
            if (!v) return Errorf("numeric option reset_at: {}", v.error());
            if (std::isnan(*v) || std::isinf(*v)) return New("numeric option reset_at: must be finite");
            // Seconds become whole nanoseconds: 1.5 gives 1500000000. The range test must come
            // before the cast, because converting a double that int64_t cannot hold is undefined.
            double ns = std::trunc(*v * 1e9);
            // int64 holds [-2^63, 2^63); both bounds are exact doubles.
            if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0))
                return New("numeric option reset_at: value out of range");
            d.ResetAt = Duration(static_cast<int64_t>(ns));
        } else {
            return Errorf("unsupported numeric option {}", Quote(name));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return d;
}

// The hex flag matters only for octet strings, opaque values and IP addresses. Strings are taken
// exactly as written, spaces included, and numbers are not trimmed either, so " 5" is refused.
Result<Value> parseValue(uint8_t tag, bool hex, std::string_view field) {
    switch (tag) {
    case kTagInteger: {
        auto v = parseDecimal<int32_t>(field);
        if (!v) return v.error();
        // Parsed as 32 bits to enforce the range, then widened to the type Record::at also returns
        // for this tag.
        return Value(int64_t(*v));
    }
    case kTagOctetString:
    case kTagOpaque: {
        if (!hex) return Value(Octets{std::string(field)});
        auto b = hexDecode(field);
        if (!b) return b.error();
        return Value(Octets{std::move(*b)});
    }
    case kTagNull: return Value();
    case kTagOID: {
        std::string_view t = snmpcodec::TrimDot(TrimSpace(field));
        if (!validOID(t)) return Errorf("bad OID value {}", Quote(t));
        return Value(std::string(t));
    }
    case kTagIpAddress: {
        if (hex) {
            auto b = hexDecode(field);
            if (!b || b->size() != 4) return Errorf("bad IpAddress {}", Quote(field));
            return Value(dottedQuad(reinterpret_cast<const unsigned char*>(b->data())));
        }
        // inet_pton needs a NUL-terminated string, which a string_view does not promise.
        std::string t(TrimSpace(field));
        unsigned char b[4];
        if (inet_pton(AF_INET, t.c_str(), b) != 1) return Errorf("bad IpAddress {}", Quote(field));
        return Value(dottedQuad(b));
    }
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks: {
        auto v = parseDecimal<uint32_t>(field);
        if (!v) return v.error();
        return Value(*v);
    }
    case kTagCounter64: {
        auto v = parseDecimal<uint64_t>(field);
        if (!v) return v.error();
        return Value(*v);
    }
    }
    // parseLine has already checked KnownTag, so a tag added there without a case here would end
    // up at this error.
    return Errorf("unsupported tag {}", tag);
}

// Splits at the first two bars only, so a value may itself contain '|': "1.3.6|4|a|b" has the
// value "a|b".
Result<Record> parseLine(std::string_view line) {
    size_t p1 = line.find('|');
    size_t p2 = p1 == std::string_view::npos ? p1 : line.find('|', p1 + 1);
    if (p2 == std::string_view::npos) return New("want OID|TAG|VALUE");
    std::string_view oid = snmpcodec::TrimDot(TrimSpace(line.substr(0, p1)));
    std::string_view tagField = line.substr(p1 + 1, p2 - p1 - 1);
    std::string_view value = line.substr(p2 + 1);
    if (!validOID(oid)) return Errorf("bad OID {}", Quote(oid));

    std::string_view tagText = tagField, variation;
    // The tag field is a number, an optional 'x' for hex and an optional ":variation". A colon
    // with nothing after it counts as no variation.
    if (size_t c = tagField.find(':'); c != std::string_view::npos) {
        tagText = tagField.substr(0, c);
        variation = tagField.substr(c + 1);
    }
    std::string_view num = tagText;
    bool hex = false;
    if (!num.empty() && num.back() == 'x') {
        hex = true;
        num.remove_suffix(1);
    }
    int tag = 0;
    // Read into an int rather than a byte, so 300 is reported as an unsupported tag and not as
    // malformed text.
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), tag);
    if (num.empty() || ec == std::errc::invalid_argument || p != num.data() + num.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return Errorf("bad tag {}", Quote(tagText));
    // The range test must precede the cast, or 258 would be cut down to 2 and pass as another tag.
    if (ec != std::errc() || tag < 0 || tag > 255 || !KnownTag(static_cast<uint8_t>(tag)))
        return Errorf("unsupported tag {}", Quote(tagText));

    Record r;
    r.OID = std::string(oid);
    r.Type = static_cast<uint8_t>(tag);
    if (!variation.empty()) {
        if (variation != "numeric") return Errorf("unsupported variation {}", Quote(variation));
        // Only the number types may vary with time; Record::at depends on this when it treats each
        // remaining type as 32-bit unsigned.
        switch (r.Type) {
        case kTagInteger:
        case kTagCounter32:
        case kTagGauge32:
        case kTagTimeTicks:
        case kTagCounter64: break;
        default: return Errorf("numeric variation on tag {}", tag);
        }
        auto d = parseNumeric(value);
        if (!d) return d.error();
        r.Dyn = *d;
        return r;
    }
    auto v = parseValue(r.Type, hex, value);
    if (!v) return v.error();
    r.V = std::move(*v);
    return r;
}

}  // namespace

bool KnownTag(uint8_t tag) {
    switch (tag) {
    case kTagInteger:
    case kTagOctetString:
    case kTagNull:
    case kTagOID:
    case kTagIpAddress:
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagOpaque:
    case kTagCounter64: return true;
    }
    return false;
}

// Accepts digits in groups parted by single dots. A leading dot fails, so callers trim it first;
// the size of each number is not checked.
bool validOID(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char prev = 0;
    for (char c : s) {
        if (c == '.') {
            if (prev == '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
        prev = c;
    }
    return true;
}

// Computes Initial plus rate times elapsed time, then wraps. With Rate 2.5, Initial 100 and 4 s
// elapsed, r is 2500000, the product with 4000000000 ns is 10^16 and inc is 10, giving 110; a Wrap
// of 99 turns that into 110 % 100 = 10.
uint64_t Dynamic::value(Duration elapsed, uint8_t tag) const {
    int64_t t = elapsed.count();
    // Time starts over once at ResetAt, so the value drops back to Initial at that moment. Zero or
    // a negative ResetAt means no reset.
    if (ResetAt.count() > 0 && t >= ResetAt.count()) t -= ResetAt.count();
    // Rates are checked when read; one built in code that no unsigned
    // 64-bit number holds counts as standing still or as the largest.
    double x = Rate * 1e6 + 0.5;
    // Written as !(x >= 1) so that NaN also gives 0. Both limits are tested before the cast, which
    // is undefined outside the range.
    uint64_t r = !(x >= 1) ? 0 : x >= kTwo64 ? UINT64_MAX : static_cast<uint64_t>(x);
    // w is the largest value shown before returning to 0, not the modulus. A zero Wrap selects the
    // limit of the type.
    uint64_t w = Wrap != 0              ? Wrap
                 : tag == kTagInteger   ? uint64_t(2147483647)
                 : tag == kTagCounter64 ? UINT64_MAX
                                        : uint64_t(4294967295u);
    // A negative time would become a huge number in the unsigned cast below.
    if (t < 0) t = 0;
    // 64 bits would overflow soon: at 1000 per second, r is 10^9 and 20 s is 2 * 10^10 ns, a
    // product above 2^64. The divisor 10^15 removes both the millionths and the nanoseconds.
    unsigned __int128 prod = static_cast<unsigned __int128>(r) * static_cast<uint64_t>(t);
    uint64_t inc = static_cast<uint64_t>(prod / 1000000000000000ull);  // modulo 2^64
    uint64_t v = Initial + inc;
    // Here w + 1 would be 0 and the modulo a division by zero; unsigned addition has already
    // wrapped at 2^64.
    if (w == UINT64_MAX) return v;
    return v % (w + 1);
}

// The casts give a varying record the same value type that parseValue gives a fixed record of that
// tag.
Value Record::at(Duration elapsed) const {
    if (!Dyn) return V;
    uint64_t v = Dyn->value(elapsed, Type);
    switch (Type) {
    case kTagInteger: return Value(static_cast<int64_t>(v));
    case kTagCounter64: return Value(v);
    default: return Value(static_cast<uint32_t>(v));
    }
}

// Index of the first record not less than name, or the size of the table when there is none. Needs
// recs_ sorted by OIDLess.
size_t Recording::lowerBound(std::string_view name) const {
    auto it = std::partition_point(recs_.begin(), recs_.end(),
                                   [&](const Record& r) { return snmpcodec::OIDLess(r.OID, name); });
    return static_cast<size_t>(it - recs_.begin());
}

size_t Recording::exact(std::string_view name) const {
    name = snmpcodec::TrimDot(name);
    size_t i = lowerBound(name);
    return i < recs_.size() && recs_[i].OID == name ? i : npos;
}

size_t Recording::next(std::string_view name) const {
    name = snmpcodec::TrimDot(name);
    size_t i = lowerBound(name);
    // Steps past the name's own record; if the name is absent, i already points at its successor.
    // With records 1.3.1 and 1.3.5, both 1.3.1 and 1.3.3 lead to 1.3.5, and 1.3.5 gives npos.
    if (i < recs_.size() && recs_[i].OID == name) i++;
    return i < recs_.size() ? i : npos;
}

std::shared_ptr<const Recording> NewRecording(std::vector<Record> records) {
    // Lookups trim the dot from the name they are given and compare text, so stored names must
    // have none.
    for (auto& r : records)
        if (!r.OID.empty() && r.OID[0] == '.') r.OID.erase(0, 1);
    auto less = [](const Record& a, const Record& b) { return snmpcodec::OIDLess(a.OID, b.OID); };
    // The sort must be stable: equal names keep their input order, which lets the later line win
    // below.
    if (!std::is_sorted(records.begin(), records.end(), less)) std::stable_sort(records.begin(), records.end(), less);
    // Collapse each run of one OID text to its last record.
    std::vector<Record> out;
    out.reserve(records.size());
    for (size_t i = 0; i < records.size(); i++) {
        // Compares only with the following record, so one that has been moved from is not read
        // again.
        if (i + 1 < records.size() && records[i + 1].OID == records[i].OID) continue;
        out.push_back(std::move(records[i]));
    }
    auto rec = std::make_shared<Recording>();
    rec->recs_ = std::move(out);
    return rec;
}

// Reads in 64 KiB chunks; line carries the unfinished tail of one chunk into the next.
Result<std::shared_ptr<const Recording>> ParseRecording(std::istream& in) {
    std::vector<Record> recs;
    std::string line;
    std::vector<char> buf(64 << 10);
    size_t lineNo = 0;
    auto take = [&](std::string_view l) -> Error {
        // Blank and comment lines are counted too, so the number in an error matches the input.
        lineNo++;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // The blank test comes first, so l[0] exists. A '#' marks a comment only in the first
        // column.
        if (TrimSpace(l).empty() || l[0] == '#') return Error();
        auto r = parseLine(l);
        if (!r) return Errorf("line {}: {}", lineNo, r.error());
        recs.push_back(std::move(*r));
        return Error();
    };
    for (;;) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // A short last read sets the fail state yet still delivers data, so the byte count decides
        // when to stop, not the stream state.
        std::streamsize got = in.gcount();
        if (got <= 0) {
            if (in.bad()) return New("read error");
            break;
        }
        std::string_view chunk(buf.data(), static_cast<size_t>(got));
        while (!chunk.empty()) {
            size_t nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                if (line.size() + chunk.size() > kMaxLine) return New("line too long (more than 4 MiB)");
                line.append(chunk);
                break;
            }
            if (line.size() + nl > kMaxLine) return New("line too long (more than 4 MiB)");
            Error err;
            // A line wholly inside the chunk is parsed in place, without a copy.
            if (line.empty()) {
                err = take(chunk.substr(0, nl));
            } else {
                line.append(chunk.substr(0, nl));
                err = take(line);
                line.clear();
            }
            if (err) return err;
            chunk.remove_prefix(nl + 1);
        }
    }
    // The last line may lack its newline.
    if (!line.empty())
        if (auto err = take(line)) return err;
    return NewRecording(std::move(recs));
}

Result<std::shared_ptr<const Recording>> ParseRecording(std::string_view text) {
    std::istringstream in{std::string(text)};
    return ParseRecording(in);
}

Result<std::shared_ptr<const Recording>> LoadRecording(const std::string& path) {
    // Binary mode passes line ends through unchanged; take removes the '\r'.
    std::ifstream in(path, std::ios::binary);
    if (!in) return PathError("open", path, errno);
    auto r = ParseRecording(in);
    if (!r) return Errorf("{}: {}", path, r.error());
    return r;
}

}  // namespace orvo::simagent
