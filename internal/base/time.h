// Durations and points in time.
//
// Time carries a wall reading (nanoseconds since the Unix epoch, UTC) and,
// when it came from a clock, a monotonic reading. Sub() uses the monotonic
// readings when both sides have one, so elapsed times never depend on the
// wall clock being stepped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

inline constexpr Duration kNanosecond = 1ns;
inline constexpr Duration kMicrosecond = 1us;
inline constexpr Duration kMillisecond = 1ms;
inline constexpr Duration kSecond = 1s;
inline constexpr Duration kMinute = 1min;
inline constexpr Duration kHour = 1h;

// "1h2m3.5s", "250ms", "1.5µs", "0s": the compact duration text.
std::string FormatDuration(Duration d);

// Parses the duration text: an optional sign, then one or more decimal
// numbers (fractions allowed) each with a unit ns, us, µs, μs, ms, s, m, h.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

class Time {
public:
    Time() = default;
    static Time FromUnixNano(int64_t ns) { return Time(ns, 0); }
    static Time FromUnix(int64_t sec, int64_t nsec = 0) { return Time(sec * 1000000000 + nsec, 0); }
    // A wall reading plus a monotonic reading (nanoseconds on some steady
    // scale; 0 means none).
    static Time WithMono(int64_t wallNs, int64_t monoNs) { return Time(wallNs, monoNs); }

    bool IsZero() const { return wall_ == 0 && mono_ == 0; }
    int64_t UnixNano() const { return wall_; }
    int64_t UnixMilli() const;  // floor division
    int64_t Unix() const;       // floor division
    bool HasMono() const { return mono_ != 0; }
    int64_t Mono() const { return mono_; }

    // UTC without the monotonic reading (how the inventory stores times).
    Time UTC() const { return Time(wall_, 0); }
    Time StripMono() const { return Time(wall_, 0); }

    Time Add(Duration d) const;
    Duration Sub(const Time& u) const;
    bool Before(const Time& u) const;
    bool After(const Time& u) const;
    bool Equal(const Time& u) const { return wall_ == u.wall_; }
    Time Truncate(Duration d) const;  // wall reading down to a multiple of d

    std::chrono::system_clock::time_point ToSystem() const;

    // Equality of the wall readings only.
    friend bool operator==(const Time& a, const Time& b) { return a.wall_ == b.wall_; }
    friend auto operator<=>(const Time& a, const Time& b) { return a.wall_ <=> b.wall_; }

private:
    Time(int64_t wall, int64_t mono) : wall_(wall), mono_(mono) {}
    int64_t wall_ = 0;  // ns since epoch, UTC
    int64_t mono_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

// The wall clock with a monotonic reading.
Time WallNow();
// A monotonic reading in nanoseconds (never 0).
int64_t MonoNow();
// MonoNow() + d, held at the largest reading where that would overflow, so
// that a very long wait stays long instead of being over at once.
int64_t MonoAfter(Duration d);

// RFC 3339 in UTC with a fraction only when it is not zero (trailing zeros
// dropped): "2026-10-22T08:00:00Z", "2026-10-22T08:00:00.5Z".
std::string FormatRFC3339(Time t);
// RFC 3339 in UTC with exactly `digits` fraction digits (0 to 9):
// FormatRFC3339Fixed(t, 3) gives "2026-10-22T08:00:00.000Z".
std::string FormatRFC3339Fixed(Time t, int digits);
// RFC 3339 in the machine's local zone with milliseconds and the offset:
// "2026-12-17T18:55:24.123+01:00" ("Z" for a zero offset).
std::string FormatRFC3339LocalMillis(Time t);
// Parses RFC 3339 (fraction optional, "Z" or "+hh:mm").
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace orvo
