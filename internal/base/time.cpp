/*
 * Turns nanosecond counts into text and back, and does the arithmetic on points in time. The
 * duration writer fills a buffer from its end, while the duration parser sums number and unit
 * pairs in unsigned 64-bit with range checks. Timestamps are written through civilText, which
 * splits a count with floorDiv and gets the date from CivilFromDays; the RFC 3339 parser goes the
 * other way through DaysFromCivil. A monotonic value of 0 stands for no reading, so the Time
 * methods test for it before choosing which readings to use.
 */
#include "base/time.h"

#include <time.h>

#include <cstring>

#include "base/hex.h"
#include "base/quote.h"

namespace orvo {

namespace {

// Writes v/10^prec's fraction (".123", trailing zeros dropped, no point when
// zero) in front of buf[w] and returns the new start and v/10^prec.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
    // Digits come off lowest first, and print turns on at the first one that is not zero. With v =
    // 1100 and prec = 3 the two zeros are skipped, ".1" is written and v is left at 1 for fmtInt.
    bool print = false;
    for (int i = 0; i < prec; i++) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
    // The loop below writes nothing for 0, so 0 needs its own digit, as in the seconds of "1m0s".
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

// The quoting of the duration parser's messages: ASCII kept (with '"' and
// '\' escaped), anything else as \x bytes.
std::string timeQuote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x80 || c < ' ') {
            out += "\\x";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Division rounding down, where C++ rounds toward zero. For -1 / 1000000000 the quotient is 0 with
// remainder -1; the signs differ, so q becomes -1. This keeps the remainders taken by civilText at
// zero or above for times before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

// "YYYY-MM-DDTHH:MM:SS" of the wall seconds shifted by offset seconds, and
// the nanoseconds within the second.
std::string civilText(int64_t unixNs, int64_t offsetSec, int64_t& nanos) {
    int64_t sec = floorDiv(unixNs, 1000000000);
    nanos = unixNs - sec * 1000000000;
    sec += offsetSec;
    // For sec = -1 this gives days = -1 and rem = 86399, which is 23:59:59 on 1969-12-31.
    int64_t days = floorDiv(sec, 86400);
    int64_t rem = sec - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // By hand, since the API writes a time for every row of its lists; a
    // time in nanoseconds falls within the years 1677 to 2262.
    char buf[19];
    auto put = [&](size_t at, int64_t v, size_t width) {
        // Fills the field from its last digit, padding with zeros on the left; digits beyond width
        // would be dropped.
        for (size_t i = width; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, y, 4);
    buf[4] = '-';
    put(5, m, 2);
    buf[7] = '-';
    put(8, d, 2);
    buf[10] = 'T';
    put(11, rem / 3600, 2);
    buf[13] = ':';
    put(14, rem % 3600 / 60, 2);
    buf[16] = ':';
    put(17, rem % 60, 2);
    return std::string(buf, sizeof buf);
}

std::string zoneText(int64_t offsetSec) {
    if (offsetSec == 0) return "Z";
    char sign = offsetSec < 0 ? '-' : '+';
    // Splitting the absolute value keeps the minus sign out of both fields: -12600 gives "-03:30".
    int64_t a = offsetSec < 0 ? -offsetSec : offsetSec;
    return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a % 3600 / 60);
}

}  // namespace

std::string FormatDuration(Duration dur) {
    // The longest text, for INT64_MIN, takes 25 bytes.
    char buf[32];
    int w = sizeof buf;
    int64_t d = dur.count();
    uint64_t u = static_cast<uint64_t>(d);
    bool neg = d < 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 has no
    // int64_t form.
    if (neg) u = -u;
    if (u < 1000000000ULL) {
        int prec = 0;
        buf[--w] = 's';
        // Reserves the byte in front of 's' for the unit's prefix, or for the digit when the
        // duration is zero.
        --w;
        if (u == 0) {
            buf[w] = '0';
            return std::string(buf + w, sizeof buf - w);
        } else if (u < 1000ULL) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1000000ULL) {
            prec = 3;
            --w;  // "µ" is two bytes
            buf[w] = '\xc2';
            buf[w + 1] = '\xb5';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        // For 3723500000000 ns, fmtFrac writes ".5" and leaves 3723 whole seconds; these split
        // into 3 s, 2 min and 1 h, giving "1h2m3.5s". Hours are not split into days.
        buf[--w] = 's';
        w = fmtFrac(buf, w, u, 9);
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
    std::string_view s = orig;
    auto invalid = [&] { return New("time: invalid duration " + timeQuote(orig)); };
    uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare zero is the one number accepted without a unit, and a sign before it is allowed too.
    if (s == "0") return Duration(0);
    if (s.empty()) return invalid();
    // One more than INT64_MAX, so that the magnitude of INT64_MIN can be held; the check after the
    // loop refuses it when there is no minus sign.
    constexpr uint64_t kMax = uint64_t(1) << 63;
    while (!s.empty()) {
        uint64_t v = 0, f = 0;
        double scale = 1;
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
            // Testing before the multiplication keeps v * 10 + 9 within 64 bits, so the exact test
            // after it cannot be fooled by a wrap.
            if (v > kMax / 10) return invalid();
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kMax) return invalid();
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
                // Digits too fine for f to hold are still consumed but no longer counted. scale
                // stops growing with f, so f / scale remains the fraction read so far.
                if (overflow) continue;
                if (f > (kMax - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
                if (y > kMax) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        // One side of the point may be empty, as in "1.s" or ".5s", but not both.
        if (!pre && !post) return invalid();
        size_t k = 0;
        // The unit runs up to the next digit or point, so "1h30m" yields "h" here and leaves "30m"
        // for the next round. A sign in the middle becomes part of the unit and is refused as
        // unknown.
        for (; k < s.size(); k++) {
            char c = s[k];
            if (c == '.' || (c >= '0' && c <= '9')) break;
        }
        if (k == 0) return New("time: missing unit in duration " + timeQuote(orig));
        std::string_view u = s.substr(0, k);
        s.remove_prefix(k);
        uint64_t unit;
        if (u == "ns")
            unit = 1;
        else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
            unit = 1000;
        else if (u == "ms")
            unit = 1000000;
        else if (u == "s")
            unit = 1000000000;
        else if (u == "m")
            unit = 60ULL * 1000000000;
        else if (u == "h")
            unit = 3600ULL * 1000000000;
        else
            return New("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
        // Comparing with the quotient tells whether v * unit would pass kMax without computing it.
        if (v > kMax / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // For "1.5h", f = 5 and scale = 10, so half of 3600000000000 is added to the one hour
            // in v. The cast drops what is smaller than a nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kMax) return invalid();
        }
        d += v;
        if (d > kMax) return invalid();
    }
    if (neg) return Duration(static_cast<int64_t>(0 - d));  // 2^63 negates to INT64_MIN
    if (d > kMax - 1) return invalid();
    return Duration(static_cast<int64_t>(d));
}

// Counts years from March, which puts the leap day at the end of the year, and groups them into
// eras of 400 years or 146097 days. 1970-01-01 becomes year 1969 with era = 4, yoe = 369, doy =
// 306 and doe = 135080; 4 * 146097 + 135080 is 719468, so the result is 0. The date is not
// checked, so callers must pass a valid one.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Subtracting 399 first makes the truncating division round down for negative years, which
    // keeps yoe in 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years. Day 0 gives era = 4 and doe =
// 135080, then yoe = 369, doy = 306 and mp = 10, which is January 1; the last line moves the year
// from 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe before dividing by 365; without that, days late in an era
    // would land in the following year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

int64_t Time::UnixMilli() const { return floorDiv(wall_, 1000000); }
int64_t Time::Unix() const { return floorDiv(wall_, 1000000000); }

// A missing monotonic reading stays 0; adding d to it would make it look like a real one.
Time Time::Add(Duration d) const { return Time(wall_ + d.count(), mono_ ? mono_ + d.count() : 0); }

Duration Time::Sub(const Time& u) const {
    if (mono_ && u.mono_) return Duration(mono_ - u.mono_);
    return Duration(wall_ - u.wall_);
}

// Before and After prefer the monotonic readings, while == and <=> look at the wall readings
// alone. The two can therefore disagree about the same pair once the wall clock has been stepped.
bool Time::Before(const Time& u) const {
    if (mono_ && u.mono_) return mono_ < u.mono_;
    return wall_ < u.wall_;
}

bool Time::After(const Time& u) const {
    if (mono_ && u.mono_) return mono_ > u.mono_;
    return wall_ > u.wall_;
}

Time Time::Truncate(Duration d) const {
    // Keeps a zero d out of the division; the monotonic reading is dropped here just as on the
    // normal path.
    if (d.count() <= 0) return StripMono();
    return Time(floorDiv(wall_, d.count()) * d.count(), 0);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(wall_)));
}

int64_t MonoNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Offset by one second so that a reading is never 0 ("none").
    return (static_cast<int64_t>(ts.tv_sec) + 1) * 1000000000 + ts.tv_nsec;
}

int64_t MonoAfter(Duration d) {
    int64_t at;
    // The reading is positive, so only a positive d can overflow, and INT64_MAX is the right end
    // to stop at.
    if (__builtin_add_overflow(MonoNow(), d.count(), &at)) return INT64_MAX;
    return at;
}

Time WallNow() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t mono = MonoNow();
    return Time::WithMono(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec, mono);
}

std::string FormatRFC3339(Time t) {
    int64_t nanos;
    std::string s = civilText(t.UnixNano(), 0, nanos);
    if (nanos != 0) {
        char frac[9];
        // Fills all nine digits, zeros included. The trimming loop then needs no bounds test,
        // because nanos is not 0 and some digit stops it.
        for (int i = 8; i >= 0; i--, nanos /= 10) frac[i] = static_cast<char>('0' + nanos % 10);
        size_t n = sizeof frac;
        while (frac[n - 1] == '0') n--;
        s += '.';
        s.append(frac, n);
    }
    s += 'Z';
    return s;
}

std::string FormatRFC3339Fixed(Time t, int digits) {
    int64_t nanos;
    std::string s = civilText(t.UnixNano(), 0, nanos);
    if (digits > 0) {
        s += '.';
        // Cuts the nine-digit text rather than rounding: 999999999 ns with three digits gives
        // ".999". A count above 9 is held at 9, since there are no finer digits.
        s += fmt::format("{:09d}", nanos).substr(0, static_cast<size_t>(digits > 9 ? 9 : digits));
    }
    return s + "Z";
}

std::string FormatRFC3339LocalMillis(Time t) {
    time_t sec = static_cast<time_t>(t.Unix());
    struct tm tm;
    localtime_r(&sec, &tm);
    // The offset is the one in force at that instant, so it follows daylight saving time.
    int64_t off = tm.tm_gmtoff;
    int64_t nanos;
    std::string s = civilText(t.UnixNano(), off, nanos);
    s += fmt::format(".{:03d}", nanos / 1000000);
    return s + zoneText(off);
}

Result<Time> ParseRFC3339(std::string_view s) {
    auto bad = [&] { return New("parsing time " + Quote(s) + ": not RFC 3339"); };
    auto num = [&](size_t pos, size_t n, int64_t& out) {
        // Refuses a field that runs past the end, so a short input fails instead of being read out
        // of bounds.
        if (pos + n > s.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + n; i++) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int64_t y, mo, d, h, mi, se;
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
        !num(17, 2, se))
        return bad();
    // No leap seconds, and no day the month does not have (a lenient reading
    // would take February 31 for March 3).
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    // The month must be checked before it indexes kDays on the next line.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return bad();
    if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap)) return bad();
    size_t p = 19;
    int64_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        p++;
        size_t start = p;
        // The weight of the first fraction digit: ".25" adds 200000000 and 50000000. It reaches 0
        // after nine digits, so further digits are accepted without effect.
        int64_t scale = 100000000;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            nanos += (s[p] - '0') * scale;
            scale /= 10;
            p++;
        }
        if (p == start) return bad();
    }
    int64_t off = 0;
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
        p++;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        int64_t oh, om;
        if (!num(p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, om) || oh > 23 || om > 59)
            return bad();
        // Local time is ahead of UTC by off, so it is subtracted below: 10:00 at +02:00 becomes
        // 08:00 UTC.
        off = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p += 6;
    } else {
        return bad();
    }
    if (p != s.size()) return bad();
    int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - off;
    // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262.
    if (sec >= INT64_MAX / 1000000000 || sec <= INT64_MIN / 1000000000)
        return New("parsing time " + Quote(s) + ": out of range");
    // The bounds above leave sec at most 9223372035, so adding nanos to the scaled seconds cannot
    // overflow.
    return Time::FromUnix(sec, nanos);
}

}  // namespace orvo
