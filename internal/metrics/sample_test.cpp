/*
 * Checks how samples are built, keyed and written out, and that a function wrapped as a Writer
 * receives its call unchanged. Most cases go through New, so they also depend on its sorting of
 * labels. The helpers pairsOf and line turn a sample into plain pairs or text that can be
 * compared. The number tests compare against both fixed texts and the general float formatter.
 */
#include "metrics/sample.h"

#include <gtest/gtest.h>

#include "base/float.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

namespace orvo::metrics {
namespace {

const Time kNewYear = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

std::vector<std::pair<std::string, std::string>> pairsOf(const Sample& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : s.Labels) out.emplace_back(l.Name, l.Value);
    return out;
}

TEST(New, ReadsPairsAndSortsByName) {
    using P = std::vector<std::pair<std::string, std::string>>;
    // The third text has no partner, so it gives no label at all rather than one with an empty
    // value.
    EXPECT_EQ(pairsOf(New("m", 1, kNewYear, {"device", "r1", "iface"})), (P{{"device", "r1"}}));
    EXPECT_EQ(pairsOf(New("m", 1, kNewYear, {"iface", "3", "device", "r1"})), (P{{"device", "r1"}, {"iface", "3"}}));
    // Uppercase sorts before lowercase since names compare by byte, and a label with an empty
    // value is kept.
    EXPECT_EQ(pairsOf(New("m", 1, kNewYear, {"b", "", "B", "x", "a", "y"})), (P{{"B", "x"}, {"a", "y"}, {"b", ""}}));
    EXPECT_TRUE(New("m", 1, kNewYear).Labels.empty());

    std::vector<std::string> owned{"path", "poll", "type", "get"};
    // A vector of strings picks the span overload, whereas the braced lists above pick the
    // initializer_list one.
    Sample s = New("orvo_pdus_total", 2, kNewYear, owned);
    EXPECT_EQ(pairsOf(s), (P{{"path", "poll"}, {"type", "get"}}));
    EXPECT_EQ(s.Name, "orvo_pdus_total");
    EXPECT_EQ(s.Value, 2);
    EXPECT_EQ(s.TS, kNewYear);
}

TEST(SeriesKey, NameThenLabelsWithoutEscapes) {
    EXPECT_EQ(New("up", 1, kNewYear).SeriesKey(), "up");
    // The expected text needs an explicit length because a plain literal would end at its first
    // 0x00: 2 for "up", 1 + 9 for device=r1 and 1 + 7 for iface=3 make 20.
    EXPECT_EQ(New("up", 1, kNewYear, {"iface", "3", "device", "r1"}).SeriesKey(),
              std::string("up\0device=r1\0iface=3", 20));
    EXPECT_EQ(New("up", 1, kNewYear, {"v", "a\"b\n"}).SeriesKey(), std::string("up\0v=a\"b\n", 9));
    // The order the caller gave does not matter; the labels do.
    EXPECT_EQ(New("x", 1, kNewYear, {"a", "1", "b", "2"}).SeriesKey(),
              New("x", 5, Time(), {"b", "2", "a", "1"}).SeriesKey());
    EXPECT_NE(New("x", 1, kNewYear, {"a", "1"}).SeriesKey(), New("x", 1, kNewYear, {"a", "2"}).SeriesKey());
    // Series of one name sort together, before longer names.
    EXPECT_LT(New("a", 1, kNewYear, {"x", "2"}).SeriesKey(), New("a_b", 1, kNewYear).SeriesKey());
}

TEST(LabelList, CopiesShareOneList) {
    Sample a = New("m", 1, kNewYear, {"device", "r1"});
    Sample b = a;
    // Changing a copy's value must leave the two samples on one label list, which SameAs checks by
    // pointer and the next line by content.
    b.Value = 2;
    EXPECT_TRUE(a.Labels.SameAs(b.Labels));
    EXPECT_EQ(a.Labels, b.Labels);
}

std::string line(const Sample& s) {
    std::string out;
    AppendPromText(out, s);
    return out;
}

TEST(AppendPromText, Lines) {
    struct {
        Sample s;
        std::string want;
    } cases[] = {
        {New("orvo_snmp_up", 1, kNewYear, {"device", "r1"}), "orvo_snmp_up{device=\"r1\"} 1 1767225600000\n"},
        {New("orvo_snmp_up", 0, kNewYear), "orvo_snmp_up 0 1767225600000\n"},
        {New("ifHCInOctets", 12345678901.0, kNewYear, {"iface", "3", "device", "r1"}),
         "ifHCInOctets{device=\"r1\",iface=\"3\"} 1.2345678901e+10 1767225600000\n"},
        {New("m", 1, kNewYear, {"device", ""}), "m{device=\"\"} 1 1767225600000\n"},
        // 1.9 ms after a whole second: the 0.9 ms are cut off.
        {New("m", 1, Time::FromUnix(1767225600, 1900000)), "m 1 1767225600001\n"},
        // The name is never escaped.
        {New("odd name{", 1, kNewYear), "odd name{ 1 1767225600000\n"},
    };
    // The expected lines list labels in sorted order even where the case passes iface before
    // device.
    for (const auto& c : cases) EXPECT_EQ(line(c.s), c.want);

    // Lines append to what the buffer already holds.
    std::string buf = "x 1 2\n";
    // Starting from a buffer that is not empty shows that earlier lines survive and that no
    // separator is added beyond each line's own line feed.
    AppendPromText(buf, New("y", 2, kNewYear));
    EXPECT_EQ(buf, "x 1 2\ny 2 1767225600000\n");
}

TEST(AppendPromText, Values) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double v;
        const char* want;
    } cases[] = {
        {42, "42"},
        {0, "0"},
        {-0.0, "-0"},
        {-7, "-7"},
        {100000, "100000"},
        {123456, "123456"},
        {999999, "999999"},
        {1e6, "1e+06"},
        {-1e6, "-1e+06"},
        {1.5e9, "1.5e+09"},
        {0.5, "0.5"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {123456.5, "123456.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {inf, "+Inf"},
        {-inf, "-Inf"},
    };
    // Each value is checked alone and inside a whole line, so the line writer cannot format
    // numbers differently from AppendValue.
    for (const auto& c : cases) {
        std::string got;
        AppendValue(got, c.v);
        EXPECT_EQ(got, c.want) << c.want;
        EXPECT_EQ(line(New("m", c.v, kNewYear)), std::string("m ") + c.want + " 1767225600000\n");
    }
}

TEST(AppendPromText, ValuesMatchTheShortestForm) {
    // The encoder's own path against the general float layout, over values
    // of every magnitude.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 200000; i++) {
        // These three shifts are a xorshift generator. A nonzero state never turns into zero, and
        // the fixed start makes each run test the same values.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Reading the raw bits as a double spreads the values over all exponents and both signs,
        // and can also give NaN or an infinity.
        double v = std::bit_cast<double>(x);
        // Random bits hardly ever form a small whole number, so one value in three is a decimal
        // instead: up to 99999999 divided by 10^0 to 10^11. Those that come out whole and below a
        // million reach the integer path.
        if (i % 3 == 0) v = static_cast<double>(x % 100000000) / std::pow(10.0, static_cast<double>(x % 12));
        std::string got;
        AppendValue(got, v);
        // ASSERT stops at the first mismatch instead of printing up to 200000 of them, and the
        // hexfloat form shows the exact value that failed.
        ASSERT_EQ(got, FormatFloatG(v)) << std::hexfloat << v;
    }
}

TEST(AppendPromText, LabelValuesAsTheTextFormatDefinesThem) {
    struct {
        // Held as std::string rather than a C string so that the case with a 0x00 byte keeps what
        // follows it.
        std::string in;
        std::string want;  // between the quotes
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"two\nlines", "two\\nlines"},
        // Only backslash, quote and line feed have escapes in the format;
        // everything else valid goes as it is.
        {"tab\there", "tab\there"},
        {"cr\rx", "cr\rx"},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
        {"\x01\x7f", "\x01\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays one
        // Bytes that are not UTF-8 become U+FFFD, one each.
        {"\xff", "\xef\xbf\xbd"},
        {"a\xc3(", "a\xef\xbf\xbd("},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
        {"\\n", "\\\\n"},
    };
    for (const auto& c : cases) {
        std::string got;
        AppendLabelValue(got, c.in);
        // The expected texts leave out the outer quotes, so they are added here. The next check
        // has the same value pass through New and the line writer.
        EXPECT_EQ(got, "\"" + c.want + "\"") << c.in;
        EXPECT_EQ(line(New("m", 1, kNewYear, {"v", c.in})), "m{v=\"" + c.want + "\"} 1 1767225600000\n");
    }
}

TEST(WriterFunc, PassesTheCallThrough) {
    std::vector<Sample> seen;
    // The qualifier is needed because a plain New here would find the sample builder of
    // orvo::metrics first.
    Error fail = orvo::New("full");
    WriterFunc w([&](const Context&, std::span<const Sample> s) {
        // The span only views the caller's batch, so the samples are copied out to be looked at
        // after the call.
        seen.assign(s.begin(), s.end());
        return fail;
    });
    // Calling through the base class proves that the override is reached by virtual dispatch, as a
    // user of the sink would reach it.
    Writer& asWriter = w;
    std::vector<Sample> batch{New("a", 1, kNewYear), New("b", 2, kNewYear)};
    EXPECT_TRUE(Is(asWriter.Write(Context::Background(), batch), fail));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Name, "b");
}

}  // namespace
}  // namespace orvo::metrics
