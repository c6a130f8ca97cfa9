/*
 * Converts database values to C++ types, and times to and from text. The ScanValue overloads
 * choose by the kind of the stored value, and a kind the target does not take gives an error
 * naming both; NULL fits the Value target alone. Text and bytes read as a time go through
 * ParseTimeText, which checks the layout and leaves the arithmetic to TimeFromCivil.
 * FormatSQLiteTime writes a fixed-width UTC form that ParseTimeText reads back.
 */
#include "sqldb/value.h"

#include "base/quote.h"

#include <charconv>
#include <cmath>

namespace orvo::sqldb {

std::string_view Value::TypeName() const {
    switch (kind()) {
    case Kind::Null: return "NULL";
    case Kind::Int: return "int64";
    case Kind::Real: return "float64";
    case Kind::Text: return "text";
    case Kind::Bytes: return "bytes";
    case Kind::Bool: return "bool";
    case Kind::Time: return "time";
    }
    return "?";
}

namespace {

Error cannot(const Value& v, std::string_view target) {
    return New(fmt::format("cannot scan {} into {}", v.TypeName(), target));
}

// An integer from decimal text; a decimal's zero fraction ("12.000") is
// accepted, any other fraction is not.
bool parseIntText(std::string_view s, int64_t& out) {
    // With no dot, substr takes the whole text. "12." passes with an empty fraction, while ".0"
    // fails below because nothing stands before the dot.
    auto dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    if (dot != std::string_view::npos) {
        for (char c : s.substr(dot + 1))
            if (c != '0') return false;
    }
    // from_chars takes a leading minus but no plus.
    if (!whole.empty() && whole[0] == '+') whole.remove_prefix(1);
    auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), out);
    // The whole text must be used up: "12abc" stops at the a and is refused. By then out may hold
    // 12, so it counts only when this returns true.
    return ec == std::errc() && p == whole.data() + whole.size() && !whole.empty();
}

// Reads exactly n digits at pos, with no sign or blank allowed. Text that is too short gives
// false, so callers need no length check of their own first.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Error ScanValue(const Value& v, int64_t* out) {
    switch (v.kind()) {
    case Value::Kind::Int: *out = v.AsInt(); return {};
    case Value::Kind::Bool: *out = v.AsBool() ? 1 : 0; return {};
    case Value::Kind::Real: {
        double d = v.AsReal();
        // NaN fails the first test, being unequal to itself, and infinity the second. The bound
        // lies a little under 2^63, about 9.223e18, because casting a double outside the range of
        // int64 is undefined.
        if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return cannot(v, "int64");
        *out = static_cast<int64_t>(d);
        return {};
    }
    case Value::Kind::Text:
        if (parseIntText(v.AsText(), *out)) return {};
        return New(fmt::format("cannot scan text {} into int64", Quote(v.AsText())));
    default: return cannot(v, "int64");
    }
}

Error ScanValue(const Value& v, int* out) {
    int64_t x = 0;
    if (auto e = ScanValue(v, &x)) return e;
    // Checked before the narrowing, so 5000000000 is an error and not a wrapped number.
    if (x < INT32_MIN || x > INT32_MAX) return New(fmt::format("value {} out of range of int", x));
    *out = static_cast<int>(x);
    return {};
}

Error ScanValue(const Value& v, double* out) {
    switch (v.kind()) {
    case Value::Kind::Real: *out = v.AsReal(); return {};
    case Value::Kind::Int: *out = static_cast<double>(v.AsInt()); return {};
    case Value::Kind::Text: {
        const auto& s = v.AsText();
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return {};
        return New(fmt::format("cannot scan text {} into float64", Quote(s)));
    }
    default: return cannot(v, "float64");
    }
}

Error ScanValue(const Value& v, bool* out) {
    switch (v.kind()) {
    case Value::Kind::Bool: *out = v.AsBool(); return {};
    case Value::Kind::Int:
        // Other integers are refused, not taken as true: a 2 more likely means the wrong column.
        if (v.AsInt() == 0 || v.AsInt() == 1) {
            *out = v.AsInt() == 1;
            return {};
        }
        return New(fmt::format("cannot scan int64 {} into bool", v.AsInt()));
    case Value::Kind::Text: {
        const auto& s = v.AsText();
        if (s == "1" || s == "t" || s == "true") return *out = true, Error();
        if (s == "0" || s == "f" || s == "false") return *out = false, Error();
        return New(fmt::format("cannot scan text {} into bool", Quote(s)));
    }
    default: return cannot(v, "bool");
    }
}

// Integers are written in decimal; reals, bools and times are refused, as their text form would be
// a choice made here.
Error ScanValue(const Value& v, std::string* out) {
    switch (v.kind()) {
    case Value::Kind::Text: *out = v.AsText(); return {};
    case Value::Kind::Bytes: *out = v.AsBytes().data; return {};
    case Value::Kind::Int: *out = std::to_string(v.AsInt()); return {};
    default: return cannot(v, "text");
    }
}

Error ScanValue(const Value& v, Bytes* out) {
    switch (v.kind()) {
    case Value::Kind::Bytes: *out = v.AsBytes(); return {};
    case Value::Kind::Text: out->data = v.AsText(); return {};
    default: return cannot(v, "bytes");
    }
}

Error ScanValue(const Value& v, orvo::Time* out) {
    switch (v.kind()) {
    case Value::Kind::Time: *out = v.AsTime().UTC(); return {};
    case Value::Kind::Text:
    case Value::Kind::Bytes: {
        auto r = ParseTimeText(v.kind() == Value::Kind::Text ? v.AsText() : v.AsBytes().data);
        if (!r) return r.error();
        *out = *r;
        return {};
    }
    default: return cannot(v, "time");
    }
}

Error ScanValue(const Value& v, Value* out) {
    *out = v;
    return {};
}

std::string FormatSQLiteTime(orvo::Time t) {
    int64_t ns = t.UnixNano();
    // Floored without negating: the earliest Time has no positive twin.
    int64_t sec = ns / 1000000000, frac = ns % 1000000000;
    // C++ division rounds toward zero, so -1 ns gives sec 0 and frac -1; this turns them into -1
    // and 999999999, the last nanosecond of 1969.
    if (frac < 0) {
        frac += 1000000000;
        --sec;
    }
    // Floors as well: sec -1 gives -((1 + 86399) / 86400) = -1, so rem is -1 + 86400 = 86399,
    // which is 23:59:59 on the day before the epoch.
    int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
    int64_t rem = sec - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // Every statement that writes a time formats one: kept off snprintf.
    // Years of a Time have four digits (1677 to 2262).
    std::string out = "0000-00-00 00:00:00.000000000+00:00";
    // Writes v right-aligned, its last digit at index end, over the zeros of the template. The
    // positions passed below must match that template.
    auto put = [&](size_t end, int64_t v, int width) {
        for (int k = 0; k < width; ++k, v /= 10) out[end - static_cast<size_t>(k)] = static_cast<char>('0' + v % 10);
    };
    put(3, y, 4);
    put(6, m, 2);
    put(9, d, 2);
    put(12, rem / 3600, 2);
    put(15, rem / 60 % 60, 2);
    put(18, rem % 60, 2);
    put(28, frac, 9);
    return out;
}

Result<orvo::Time> ParseTimeText(std::string_view s) {
    auto bad = [&] { return New(fmt::format("sqldb: cannot parse {} as a time", Quote(s))); };
    int64_t y, mo, d, h, mi, se;
    // The length is tested before any single character is indexed; digits checks its own bounds
    // and may come first.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return bad();
    // Second 60 is let through for leap seconds. It is simply added up later, so 23:59:60 becomes
    // 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but dropped, not rounded. Shorter fractions are
            // scaled up after the loop: ".5" gives 5, then eight zeros more, 500000000 ns.
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0'), ++n;
            ++pos;
        }
        if (n == 0) return bad();
        for (; n < 9; ++n) nanos *= 10;
    }
    int64_t offset = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int sign = s[pos] == '-' ? -1 : 1;
            // Accepts +05, +0530 and +05:30. With no zone at all the offset stays 0, so the text
            // is read as UTC.
            int64_t oh, om = 0;
            if (!digits(s, pos + 1, 2, oh)) return bad();
            pos += 3;
            if (pos < s.size()) {
                if (s[pos] == ':') ++pos;
                if (!digits(s, pos, 2, om)) return bad();
                pos += 2;
            }
            // Seconds east of UTC, which TimeFromCivil subtracts: +05:30 is 19800, so 12:00 there
            // becomes 06:30 UTC.
            offset = sign * (oh * 3600 + om * 60);
        }
        if (pos != s.size()) return bad();
    }
    auto t = TimeFromCivil(y, mo, d, h, mi, se, nanos, offset);
    if (!t) return New(fmt::format("sqldb: time {} is out of range", Quote(s)));
    return *t;
}

std::optional<orvo::Time> TimeFromCivil(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
                                        int64_t nanos, int64_t offsetSec) {
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    // Years this far out are no Time's either, and keep the sums below small.
    if (y < -100000 || y > 100000) return std::nullopt;
    int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                   s - offsetSec;
    // The earliest Time has a whole second below it that int64 nanoseconds
    // cannot hold: borrow it from the fraction first.
    if (secs < 0 && nanos > 0) {
        ++secs;
        nanos -= 1000000000;
    }
    int64_t ns;
    // Both steps are checked, since a date can pass the year limit above and still not fit in
    // int64 nanoseconds.
    if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns))
        return std::nullopt;
    return orvo::Time::FromUnixNano(ns);
}

}  // namespace orvo::sqldb
