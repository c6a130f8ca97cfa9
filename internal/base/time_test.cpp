/*
 * Checks duration text, RFC 3339 text and the choice between wall and monotonic readings. Most
 * cases sit in tables of input and expected result that a loop runs through the function under
 * test. The extremes of int64_t, dates before 1970 and leap days are included, since those are
 * where the arithmetic is most easily broken.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// Covers each unit prefix and both sides of the step from seconds to minutes. The INT64_MIN row
// depends on the magnitude being taken in unsigned arithmetic.
TEST(Duration, Format) {
    struct {
        Duration d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1100ns, "1.1µs"},
        {250ms, "250ms"},
        {2200us, "2.2ms"},
        {1500ms, "1.5s"},
        {30s, "30s"},
        {60s, "1m0s"},
        {90s, "1m30s"},
        {3600s, "1h0m0s"},
        {720h, "720h0m0s"},
        {1h + 2min + 3500ms, "1h2m3.5s"},
        {-1500ms, "-1.5s"},
        {-1ns, "-1ns"},
        {Duration(INT64_MAX), "2562047h47m16.854775807s"},
        {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
    };
    // The rows have no names, so the raw nanosecond count identifies a failing one.
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Both Unicode spellings of the micro sign must read as "us". The last two rows are the largest
// and smallest durations that fit.
TEST(Duration, ParseAccepts) {
    struct {
        const char* in;
        Duration want;
    } cases[] = {
        {"0", 0ns},
        {"5s", 5s},
        {"+5s", 5s},
        {"-5s", -5s},
        {"1m30s", 90s},
        {"1.5h", 90min},
        {"1.5s", 1500ms},
        {".5s", 500ms},
        {"1.s", 1s},
        {"250ms", 250ms},
        {"10us", 10us},
        {"10µs", 10us},
        {"10μs", 10us},
        {"100ns", 100ns},
        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
        {"720h", 720h},
        {"0.000000001s", 1ns},
        {"9223372036854775807ns", Duration(INT64_MAX)},
        {"-9223372036854775808ns", Duration(INT64_MIN)},
    };
    for (const auto& c : cases) {
        auto r = ParseDuration(c.in);
        // Has to be an ASSERT, because r is dereferenced on the next line.
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->count(), c.want.count()) << c.in;
    }
}

// Pins the exact messages. "30" fails for its missing unit, while "s" has no number at all and is
// invalid. 2^63 ns is refused here although the same digits pass with a minus sign in
// ParseAccepts.
TEST(Duration, ParseRefuses) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "time: invalid duration \"\""},
        {"30", "time: missing unit in duration \"30\""},
        {"1x", "time: unknown unit \"x\" in duration \"1x\""},
        {"s", "time: invalid duration \"s\""},
        {".s", "time: invalid duration \".s\""},
        {"1d", "time: unknown unit \"d\" in duration \"1d\""},
        {"-", "time: invalid duration \"-\""},
        {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        {"1µ", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
    };
    for (const auto& c : cases) {
        auto r = ParseDuration(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
}

TEST(Time, RFC3339) {
    Time t = Time::FromUnix(1792656000);  // 2026-10-22T08:00:00Z
    EXPECT_EQ(FormatRFC3339(t), "2026-10-22T08:00:00Z");
    EXPECT_EQ(FormatRFC3339(t.Add(500ms)), "2026-10-22T08:00:00.5Z");
    EXPECT_EQ(FormatRFC3339(t.Add(1ns)), "2026-10-22T08:00:00.000000001Z");
    EXPECT_EQ(FormatRFC3339Fixed(t, 3), "2026-10-22T08:00:00.000Z");
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(-1)), "1969-12-31T23:59:59Z");
    // These rows cover a year before 1970, a dropped trailing zero (".12"), a leap day in a
    // century year, and a fraction with leading zeros that must survive: 100 ns is ".0000001".
    struct {
        int64_t unixNs;
        const char* want;
    } texts[] = {
        {-8520336000LL * 1000000000, "1700-01-01T00:00:00Z"},
        {7289654399LL * 1000000000 + 120000000, "2200-12-31T23:59:59.12Z"},
        {951782400LL * 1000000000 + 123456789, "2000-02-29T00:00:00.123456789Z"},
        {1798847939LL * 1000000000 + 100, "2027-01-01T23:58:59.0000001Z"},
    };
    for (const auto& c : texts) EXPECT_EQ(FormatRFC3339(Time::FromUnixNano(c.unixNs)), c.want) << c.want;

    // In the last row the offset is negative, so 23:59 is added to 23:59:59 and the result is
    // 23:58:59 on the next day, 2027-01-01.
    struct {
        const char* in;
        int64_t wantNs;
    } ok[] = {
        {"2026-10-22T08:00:00Z", 1792656000LL * 1000000000},
        {"2026-10-22T10:00:00+02:00", 1792656000LL * 1000000000},
        {"2026-10-22T08:00:00.25Z", 1792656000LL * 1000000000 + 250000000},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800LL * 1000000000},
        {"2000-02-29T00:00:00Z", 951782400LL * 1000000000},
        {"2026-12-31T23:59:59-23:59", 1798847939LL * 1000000000},
    };
    for (const auto& c : ok) {
        auto r = ParseRFC3339(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(r->UnixNano(), c.wantNs) << c.in;
    }
    // Each string breaks one rule, such as a missing zone, a point without digits, or February 29
    // in 1900, which is divisible by 100 but not by 400.
    for (const char* bad :
         {"2026-10-22", "2026-10-22T08:00:00", "2026-13-01T00:00:00Z", "2026-10-22T08:00:00.Z", "2026-02-29T00:00:00Z",
          "1900-02-29T00:00:00Z", "2026-02-31T00:00:00Z", "2026-04-31T00:00:00Z", "2026-10-22T08:00:60Z",
          "2026-10-22T24:00:00Z", "2026-10-22T08:00:00+24:00", "2026-10-22T08:00:00+01:60",
          // beyond what nanoseconds since 1970 hold
          "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"})
        EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(Time, SubUsesMonotonicReadingsWhenBothHaveThem) {
    Time a = Time::WithMono(1000, 5000);
    Time b = Time::WithMono(900, 5300);  // wall clock stepped back
    // 5300 - 5000 gives 300, though the wall readings say -100. Stripping one side is enough to
    // fall back to the wall, as the next line shows.
    EXPECT_EQ(b.Sub(a), 300ns);
    EXPECT_EQ(b.StripMono().Sub(a), -100ns);
    EXPECT_TRUE(a.Before(b));
    EXPECT_FALSE(a.UTC().HasMono());
    Time now = WallNow();
    EXPECT_TRUE(now.HasMono());
    // Rounding toward zero would give 0 here.
    EXPECT_EQ(Time::FromUnixNano(-1).UnixMilli(), -1);
    EXPECT_EQ(Time::FromUnixNano(1999999).UnixMilli(), 1);
}

}  // namespace
}  // namespace orvo
