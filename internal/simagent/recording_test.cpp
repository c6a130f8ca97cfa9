/*
 * Checks how `.snmprec` text becomes a Recording, how NewRecording orders records, and how
 * animated numbers are worked out. The text cases go through `parse` and then look at the records
 * or compare the exact error message, so a change of wording breaks them. The ordering test builds
 * its records in code and queries them with `exact` and `next`. The animation cases pass an
 * elapsed time straight to `Dynamic::value` or `Record::at`, so they need neither a clock nor an
 * agent.
 */
#include "simagent/recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace orvo::simagent {
namespace {

// Takes a view, so literals and concatenated strings both reach the string_view overload. A
// temporary string lives until the call is over, which is enough because a Record owns its
// strings.
Result<std::shared_ptr<const Recording>> parse(std::string_view text) { return ParseRecording(text); }

// Covers the ten tags, the hex form marked by `x`, and the trimming rules. Of the 17 lines one is
// a comment and two are blank, which leaves 14 records.
TEST(ParseRecording, ReadsEveryTagInItsMemoryForm) {
    // The comment line carries two bars, so it would split into three fields if the `#` were not
    // looked at first. The last line has no line feed and must still be read.
    auto r = parse(
        "# a comment|2|1\n"
        "1.3.6.1.2.1.1.1.0|4|a|b| c \r\n"
        "\n"
        "   \t\n"
        ".1.3.6.1.2.1.1.2.0|6| .1.3.6.1.4.1.8072 \n"
        "1.3.6.1.2.1.1.3.0|67|4294967295\n"
        "1.3.6.1.2.1.1.7.0|2|-2147483648\n"
        "\xc2\xa0 1.3.6.1.2.1.1.8.0\xe2\x80\x83|2|+7\n"
        "1.3.6.1.2.1.2.2.1.6.1|4x|00505601aBcD\n"
        "1.3.6.1.2.1.4.20.1.1.1|64| 10.0.0.1 \n"
        "1.3.6.1.2.1.4.20.1.1.2|64x|c0000201\n"
        "1.3.6.1.2.1.9.1|5|ignored\n"
        "1.3.6.1.2.1.9.2|65|7\n"
        "1.3.6.1.2.1.9.3|66|8\n"
        "1.3.6.1.2.1.9.4|68x|9f780442f60000\n"
        "1.3.6.1.2.1.9.5|70|18446744073709551615\n"
        "1.3.6.1.2.1.9.6|68|raw");
    ASSERT_TRUE(r) << r.error().message();
    const auto& recs = (*r)->Records();
    ASSERT_EQ(recs.size(), 14u);
    // Looks records up by OID, so the checks below do not depend on positions in the sorted list.
    auto find = [&](std::string_view oid) -> const Record& {
        size_t i = (*r)->exact(oid);
        EXPECT_NE(i, Recording::npos) << oid;
        return recs[i];
    };
    // Only the first two bars separate fields; later ones belong to the value. The carriage return
    // goes, but the blank before it stays.
    EXPECT_EQ(find("1.3.6.1.2.1.1.1.0").V, Value(Octets{"a|b| c "}));
    // Unlike an octet string, an OID value loses its surrounding blanks and one leading dot.
    EXPECT_EQ(find("1.3.6.1.2.1.1.2.0").V, Value(std::string("1.3.6.1.4.1.8072")));
    EXPECT_EQ(find("1.3.6.1.2.1.1.3.0").V, Value(uint32_t(4294967295u)));
    EXPECT_EQ(find("1.3.6.1.2.1.1.7.0").V, Value(int64_t(-2147483648LL)));
    EXPECT_EQ(find("1.3.6.1.2.1.1.8.0").V, Value(int64_t(7)));  // Unicode blanks around the OID
    // The length 6 is needed because the first byte is zero: built from the bare literal, the
    // string would end there and be empty.
    EXPECT_EQ(find("1.3.6.1.2.1.2.2.1.6.1").V, Value(Octets{std::string("\x00\x50\x56\x01\xab\xcd", 6)}));
    EXPECT_EQ(find("1.3.6.1.2.1.4.20.1.1.1").V, Value(std::string("10.0.0.1")));
    EXPECT_EQ(find("1.3.6.1.2.1.4.20.1.1.2").V, Value(std::string("192.0.2.1")));
    // NULL has no value, so the text in the third field is dropped without an error.
    EXPECT_EQ(find("1.3.6.1.2.1.9.1").V, Value());
    EXPECT_EQ(find("1.3.6.1.2.1.9.1").Type, kTagNull);
    EXPECT_EQ(find("1.3.6.1.2.1.9.2").V, Value(uint32_t(7)));
    EXPECT_EQ(find("1.3.6.1.2.1.9.4").V, Value(Octets{std::string("\x9f\x78\x04\x42\xf6\x00\x00", 7)}));
    EXPECT_EQ(find("1.3.6.1.2.1.9.5").V, Value(uint64_t(18446744073709551615ull)));
    EXPECT_EQ(find("1.3.6.1.2.1.9.6").V, Value(Octets{"raw"}));
}

// Each case is one bad line whose full message is fixed, including which part of the line gets
// quoted.
TEST(ParseRecording, RefusesBadLinesWithTheirNumber) {
    struct Case {
        std::string line;
        std::string err;
    };
    // Some cases differ by one blank or dot. A `#` counts only as the very first character. One
    // leading dot is dropped before the OID test, so `..1.3` is reported as `.1.3`. Blanks around
    // the OID are trimmed, those in the tag field are not. `4:numeric` names a known variation but
    // an octet string cannot be animated. `0a0000` is valid hex but gives three bytes where an
    // address needs four.
    const Case cases[] = {
        {"1.3.6|4", "line 3: want OID|TAG|VALUE"},
        {" # not a comment", "line 3: want OID|TAG|VALUE"},
        {"..1.3|4|x", "line 3: bad OID \".1.3\""},
        {"1.3.|4|x", "line 3: bad OID \"1.3.\""},
        {"1..3|4|x", "line 3: bad OID \"1..3\""},
        {"1.a|4|x", "line 3: bad OID \"1.a\""},
        {"|4|x", "line 3: bad OID \"\""},
        {"1.3|four|x", "line 3: bad tag \"four\""},
        {"1.3| 4|x", "line 3: bad tag \" 4\""},
        {"1.3|x|x", "line 3: bad tag \"x\""},
        {"1.3|3|x", "line 3: unsupported tag \"3\""},
        {"1.3|71x|x", "line 3: unsupported tag \"71x\""},
        {"1.3|4:delay|x", "line 3: unsupported variation \"delay\""},
        {"1.3|65:Numeric|rate=1", "line 3: unsupported variation \"Numeric\""},
        {"1.3|4:numeric|rate=1", "line 3: numeric variation on tag 4"},
        {"1.3|65:numeric|", "line 3: bad numeric option \"\""},
        {"1.3|65:numeric|rate=1,initial", "line 3: bad numeric option \"initial\""},
        {"1.3|65:numeric|rate = 1", "line 3: unsupported numeric option \"rate \""},
        {"1.3|65:numeric|speed=1", "line 3: unsupported numeric option \"speed\""},
        {"1.3|65:numeric|rate=-1", "line 3: numeric option rate: must be non-negative"},
        {"1.3|65:numeric|rate=nan", "line 3: numeric option rate: must be non-negative"},
        {"1.3|65:numeric|rate=inf", "line 3: numeric option rate: must be non-negative"},
        {"1.3|65:numeric|rate=fast", "line 3: numeric option rate: parsing \"fast\": invalid syntax"},
        {"1.3|65:numeric|initial=-1", "line 3: numeric option initial: parsing \"-1\": invalid syntax"},
        {"1.3|65:numeric|wrap=18446744073709551616",
         "line 3: numeric option wrap: parsing \"18446744073709551616\": value out of range"},
        {"1.3|6|1..2", "line 3: bad OID value \"1..2\""},
        {"1.3|6| .", "line 3: bad OID value \"\""},
        {"1.3|64|::1", "line 3: bad IpAddress \"::1\""},
        {"1.3|64|::ffff:10.0.0.1", "line 3: bad IpAddress \"::ffff:10.0.0.1\""},
        {"1.3|64|10.0.0", "line 3: bad IpAddress \"10.0.0\""},
        {"1.3|64x|0a0000", "line 3: bad IpAddress \"0a0000\""},
        {"1.3|4x|abc", "line 3: odd length hex string"},
        {"1.3|68x|zz", "line 3: invalid hex byte \"z\""},
        {"1.3|2|2147483648", "line 3: parsing \"2147483648\": value out of range"},
        {"1.3|2| 5", "line 3: parsing \" 5\": invalid syntax"},
        {"1.3|65|4294967296", "line 3: parsing \"4294967296\": value out of range"},
        {"1.3|65|-1", "line 3: parsing \"-1\": invalid syntax"},
        {"1.3|65|+1", "line 3: parsing \"+1\": invalid syntax"},
        {"1.3|2|+-1", "line 3: parsing \"+-1\": invalid syntax"},
        {"1.3|2|0x10", "line 3: parsing \"0x10\": invalid syntax"},
        {"1.3.\xc2\xa0|2|1", "line 3: bad OID \"1.3.\""},
        {"1.3|70|18446744073709551616", "line 3: parsing \"18446744073709551616\": value out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse("1.3.6.1|2|1\n\n" + c.line + "\n1.3.6.2|2|1\n");
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error().message(), c.err) << c.line;
    }
}

// Values that the old arithmetic could not hold (a reset_at beyond the
// nanosecond range, a rate whose millionths overflow 64 bits) are refused;
// a reset_at that fits and is not positive still means never.
TEST(ParseRecording, RefusesNumericOptionsOutsideTheirArithmetic) {
    struct Case {
        std::string opts;
        std::string err;  // empty: accepted
        Duration reset{0};
    };
    // The limits come from the units used. 9223372037 s is 9223372037000000000 ns, above the
    // signed 64-bit maximum of 9223372036854775807. A rate of 18446744073709.6 is
    // 18446744073709600000 millionths, above 18446744073709551615, while 1e13 gives 1e19 and fits.
    // 1e400 is too large for a double and so fails in parsing, whereas 1e300 parses and fails the
    // range check.
    const Case cases[] = {
        {"reset_at=nan", "numeric option reset_at: must be finite"},
        {"reset_at=inf", "numeric option reset_at: must be finite"},
        {"reset_at=-inf", "numeric option reset_at: must be finite"},
        {"reset_at=1e300", "numeric option reset_at: value out of range"},
        {"reset_at=-1e300", "numeric option reset_at: value out of range"},
        {"reset_at=9223372037", "numeric option reset_at: value out of range"},
        {"reset_at=1e400", "numeric option reset_at: parsing \"1e400\": value out of range"},
        {"rate=1e300", "numeric option rate: value out of range"},
        {"rate=18446744073709.6", "numeric option rate: value out of range"},
        {"rate=1e13", "", Duration(0)},
        {"reset_at=9000000000", "", Duration(9000000000000000000LL)},
        {"reset_at=0", "", Duration(0)},
        {"reset_at=-5", "", Duration(-5000000000LL)},
        {"reset_at=1.5", "", Duration(1500000000)},
    };
    for (const auto& c : cases) {
        auto r = parse("1.3|65:numeric|" + c.opts);
        if (!c.err.empty()) {
            ASSERT_FALSE(r) << c.opts;
            EXPECT_EQ(r.error().message(), "line 1: " + c.err) << c.opts;
            continue;
        }
        ASSERT_TRUE(r) << c.opts << ": " << r.error().message();
        // An accepted negative `reset_at` is stored as given, not changed to 0; the rate case
        // leaves the field at its default.
        EXPECT_EQ((*r)->Records()[0].Dyn->ResetAt, c.reset) << c.opts;
    }
    // A reset that is not positive never happens.
    auto r = parse("1.3|65:numeric|rate=1,initial=10,reset_at=-5");
    ASSERT_TRUE(r);
    // 10 + 1 * 100 = 110: the count runs on from the start without a restart.
    EXPECT_EQ((*r)->Records()[0].at(100s), Value(uint32_t(110)));
}

TEST(ParseRecording, NumericGivesAnAnimatedRecord) {
    // Blanks around an option are trimmed, an option given twice takes the later value (`initial`
    // becomes 9, not 7), and the `x` after the tag makes no difference here.
    auto r = parse("1.3.6.1.2.1.2.2.1.10.1|65x:numeric| rate=0.5 ,initial=7,wrap=0,initial=9,reset_at=90");
    ASSERT_TRUE(r) << r.error().message();
    const Record& rec = (*r)->Records()[0];
    // V stays empty because the number is computed from Dyn each time it is asked for.
    EXPECT_EQ(rec.V, Value());
    ASSERT_TRUE(rec.Dyn);
    EXPECT_EQ(*rec.Dyn, (Dynamic{0.5, 9, 0, 90s}));
}

TEST(ParseRecording, StreamLimitsAndLineNumbers) {
    std::string good = "1.3.6.1.1|2|1\n1.3.6.1.2|2|2\n1.3.6.1.3|2|3\n1.3.6.1.4|2|4\n";
    auto r = parse(good + "1.3.6.1.5|2|five\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "line 5: parsing \"five\": invalid syntax");
    // No final line feed: the last line still counts.
    r = parse(good + "1.3.6.1.5|2|5");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Len(), 5u);

    // The six characters `1.3|4|` come on top of 4194304 letters, so the line is over the limit.
    // This error carries no line number, unlike the others.
    std::string huge = "1.3|4|" + std::string(4 << 20, 'a') + "\n";
    r = parse(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "line too long (more than 4 MiB)");
    // Just under the limit is fine.
    r = parse("1.3|4|" + std::string((4 << 20) - 6, 'a'));
    // Six characters plus 4194298 letters make 4194304 bytes, which is 4 MiB and not more.
    ASSERT_TRUE(r) << r.error().message();
}

TEST(LoadRecording, NamesThePath) {
    auto r = LoadRecording("/nonexistent/x.snmprec");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open /nonexistent/x.snmprec: no such file or directory");
    std::string path = ::testing::TempDir() + "/bad.snmprec";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("1.3|2|1\n1.3|9|1\n", f);
    // Closing flushes the buffered text; without it LoadRecording could find an empty file.
    std::fclose(f);
    r = LoadRecording(path);
    ASSERT_FALSE(r);
    // Errors in the content have the path in front of the line number, so one message tells both
    // the file and the place.
    EXPECT_EQ(r.error().message(), path + ": line 2: unsupported tag \"9\"");
}

TEST(NewRecording, SortsNumericallyAndKeepsTheLastOfAnOID) {
    // The input is out of order, has one leading dot and gives `1.3.6.1.2.1.10` twice. Compared as
    // text, arc 10 would come before 2 and 9.
    auto rec = NewRecording({
        {"1.3.6.1.2.1.10", kTagInteger, int64_t(10), {}},
        {".1.3.6.1.2.1.9", kTagInteger, int64_t(9), {}},
        {"1.3.6.1.2.1.9.1", kTagInteger, int64_t(91), {}},
        {"1.3.6.1.2.1.10", kTagInteger, int64_t(11), {}},
        {"1.3.6.1.2.1.2", kTagInteger, int64_t(2), {}},
    });
    std::vector<std::string> oids;
    for (const auto& r : rec->Records()) oids.push_back(r.OID);
    EXPECT_EQ(oids, (std::vector<std::string>{"1.3.6.1.2.1.2", "1.3.6.1.2.1.9", "1.3.6.1.2.1.9.1", "1.3.6.1.2.1.10"}));
    // Of the two records for arc 10, with values 10 and 11, the one given last stays.
    EXPECT_EQ(rec->Records().back().V, Value(int64_t(11)));

    // The sorted positions are 0 for arc 2, 1 for arc 9, 2 for 9.1 and 3 for arc 10; the queries
    // below rely on them.
    EXPECT_EQ(rec->exact(".1.3.6.1.2.1.9"), 1u);
    EXPECT_EQ(rec->exact("1.3.6.1.2.1.9.0"), Recording::npos);
    EXPECT_EQ(rec->next("1.3.6.1.2.1.9"), 2u);
    // `next` does not need the name to exist: 9.0 is absent and falls between 9 and 9.1.
    EXPECT_EQ(rec->next("1.3.6.1.2.1.9.0"), 2u);
    // A prefix sorts before whatever extends it, so `1` comes before the whole list.
    EXPECT_EQ(rec->next("1"), 0u);
    EXPECT_EQ(rec->next("1.3.6.1.2.1.10"), Recording::npos);
    EXPECT_EQ(rec->next("1.3.6.1.2.1.9.1.5"), 3u);
}

TEST(Dynamic, ValuesFollowTheRateWrapAndOneReset) {
    constexpr uint64_t kU64 = ~uint64_t(0);
    struct Case {
        // Written as Rate, Initial, Wrap, ResetAt, in the order the struct declares them.
        Dynamic d;
        uint8_t tag;
        Duration t;
        uint64_t want;
    };
    // A value passes its wrap limit to 0, so the modulus is Wrap + 1: with Wrap 100, 100 s gives
    // 100 and 101 s gives 0. The rate is rounded to millionths, hence 0.0000004 never grows and
    // 0.0000005 counts as 0.000001. With a reset at 60 s, 200 s gives 10 + 140 = 150, so the
    // restart happens once and not every minute. A negative elapsed time gives Initial, still
    // reduced by the wrap. A NaN rate counts as no growth.
    const Case cases[] = {
        {{125000, 0, 0, 0s}, kTagCounter32, 10s, 1250000},
        {{125000, 0, 0, 0s}, kTagCounter32, Duration(34359738368000000LL), 0},  // 2^32 / 125000 s
        {{0.0000004, 0, 0, 0s}, kTagCounter32, 1000000s, 0},
        {{0.0000005, 0, 0, 0s}, kTagCounter32, 1000000s, 1},
        {{1, 10, 0, 60s}, kTagCounter32, 59s, 69},
        {{1, 10, 0, 60s}, kTagCounter32, 60s, 10},
        {{1, 10, 0, 60s}, kTagCounter32, 90s, 40},
        {{1, 10, 0, 60s}, kTagCounter32, 200s, 150},
        {{1e9, 0, 0, 0s}, kTagCounter64, 100s, 100000000000ull},
        {{1e9, kU64 - 5, 0, 0s}, kTagCounter64, 1s, 999999994},
        {{1, 2147483647, 0, 0s}, kTagInteger, 1s, 0},
        {{1, 0, 100, 0s}, kTagInteger, 101s, 0},
        {{1, 0, 100, 0s}, kTagInteger, 100s, 100},
        {{0, uint64_t(1) << 40, uint64_t(1) << 40, 0s}, kTagGauge32, 0s, uint64_t(1) << 40},
        {{1, 7, 0, 0s}, kTagCounter32, -5s, 7},
        {{1, 4294967296ull + 7, 0, 0s}, kTagCounter32, -5s, 7},
        {{0, kU64, kU64, 0s}, kTagCounter32, 0s, kU64},
        // A rate made in code beyond the arithmetic stands at the largest.
        {{1e300, 0, 0, 0s}, kTagCounter64, 1s, 18446744073709ull},
        {{std::nan(""), 3, 0, 0s}, kTagCounter64, 10s, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.d.value(c.t, c.tag), c.want) << c.d.Rate << " " << c.t.count();
    }
    // The tag's form: low 32 bits for Gauge32, signed for INTEGER.
    Record g{"1.3", kTagGauge32, {}, Dynamic{0, (uint64_t(1) << 40) + 5, uint64_t(1) << 40, 0s}};
    // Initial is 2^40 + 5 and the modulus 2^40 + 1, which leaves 4.
    EXPECT_EQ(g.at(0s), Value(uint32_t(4)));
    Record i{"1.3", kTagInteger, {}, Dynamic{1, 5, 0, 0s}};
    EXPECT_EQ(i.at(2s), Value(int64_t(7)));
    Record c64{"1.3", kTagCounter64, {}, Dynamic{1e9, 0, 0, 0s}};
    // 10000000000 needs more than 32 bits, so this would fail if Counter64 were cut like the other
    // counters.
    EXPECT_EQ(c64.at(10s), Value(uint64_t(10000000000ull)));
    Record fixed{"1.3", kTagOctetString, Octets{"x"}, {}};
    // Without a Dyn the elapsed time has no effect and V comes back unchanged.
    EXPECT_EQ(fixed.at(10s), Value(Octets{"x"}));
}

}  // namespace
}  // namespace orvo::simagent
