// Quoting, float layouts and JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/float.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/urlescape.h"

namespace orvo {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
    struct {
        // A std::string, because the case with a NUL inside needs an explicit length; a C string
        // would end there.
        std::string in;
        const char* want;
    } cases[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"a b", "\"a b\""},
        {"\"q\"\\", "\"\\\"q\\\"\\\\\""},
        {"tab\there", "\"tab\\there\""},
        {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"\x7f", "\"\\x7f\""},
        {"\xff", "\"\\xff\""},
        {"\xc3\x28", "\"\\xc3(\""},
        {"\xc2\xa0", "\"\\u00a0\""},  // no-break space is not printable
        {"\xc2\xad", "\"\\u00ad\""},  // soft hyphen
        {"caf\xc3\xa9", "\"café\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xf0\x9f\x98\x80", "\"😀\""},
        {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is not UTF-8
        {"\xe6\x97\xa5\xe6\x9c\xac", "\"日本\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Hex, LowerCaseWithOptionalSeparator) {
    EXPECT_EQ(HexEncode(""), "");
    EXPECT_EQ(HexEncode(std::string("\x00\xff\x1a", 3)), "00ff1a");
    EXPECT_EQ(HexEncode(std::string("\x00\xff\x1a", 3), " "), "00 ff 1a");
    EXPECT_EQ(HexEncode("A", ":"), "41");
}

// The same value in three layouts, with just enough digits to tell the double apart. The g layout
// has switched to an exponent by 1e6 and at 0.00001; JSON still writes 1e20 and 0.00001 in full
// and switches by 1e21 and 1e-7. Exponents have at least two digits in g and e, but one is enough
// in JSON.
TEST(Float, Layouts) {
    struct {
        double v;
        const char* g;
        const char* json;
        const char* e;
    } cases[] = {
        {0, "0", "0", "0e+00"},
        {1, "1", "1", "1e+00"},
        {-2.5, "-2.5", "-2.5", "-2.5e+00"},
        {0.1, "0.1", "0.1", "1e-01"},
        {123456, "123456", "123456", "1.23456e+05"},
        {1234567, "1.234567e+06", "1234567", "1.234567e+06"},
        {1e6, "1e+06", "1000000", "1e+06"},
        {0.0001, "0.0001", "0.0001", "1e-04"},
        {0.00001, "1e-05", "0.00001", "1e-05"},
        {1e-7, "1e-07", "1e-7", "1e-07"},
        {1e21, "1e+21", "1e+21", "1e+21"},
        {1e20, "1e+20", "100000000000000000000", "1e+20"},
        {123456789e-20, "1.23456789e-12", "1.23456789e-12", "1.23456789e-12"},
        {1.0 / 3, "0.3333333333333333", "0.3333333333333333", "3.333333333333333e-01"},
        {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {5e-324, "5e-324", "5e-324", "5e-324"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFloatG(c.v), c.g) << c.v;
        EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.v;
        EXPECT_EQ(FormatFloatE(c.v), c.e) << c.v;
    }
    EXPECT_EQ(FormatFloatF(1e-7), "0.0000001");
    EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
    EXPECT_EQ(FormatFloatG(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(FormatFloatG(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(JSON, StringEscapes) {
    struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\0\x1f", 2), "\"\\u0000\\u001f\""},
        {"\xff", "\"\\ufffd\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        {"é", "\"é\""},
        // Runs of plain text between the characters that are not.
        {"a\"b<c é\x7f d\n", "\"a\\\"b\\u003cc é\x7f d\\n\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendJSONString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

// Keys come out in the order written, b before a, and NaN, which JSON cannot express, becomes
// null.
TEST(JSON, WriterCompactAndIndented) {
    JsonWriter w;
    w.BeginObject().Key("b").Int(-1).Key("a").BeginArray().EndArray().Key("n").Null().Key("l").BeginArray();
    // The Uint value is 2^64 - 1, too large for a signed 64-bit integer.
    w.String("x").Double(1.5).Bool(true).Uint(18446744073709551615ULL).EndArray();
    w.Key("o").BeginObject().EndObject().Key("nan").Double(std::nan("")).EndObject();
    EXPECT_EQ(w.str(), R"({"b":-1,"a":[],"n":null,"l":["x",1.5,true,18446744073709551615],"o":{},"nan":null})");

    // With an indent string each member and element gets its own line, but an empty array stays
    // [].
    JsonWriter p("  ");
    p.BeginObject().Key("a").Int(1).Key("b").BeginArray().Int(2).Int(3).EndArray().Key("c").BeginArray().EndArray();
    p.EndObject();
    EXPECT_EQ(p.str(), "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    3\n  ],\n  \"c\": []\n}");
}

// The cut-off case ends in e2 80, the first two bytes of the em space e2 80 83, and must survive
// whole.
TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
    struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r ", ""},
        {"  a b  ", "a b"},
        {"\u00a0\u2003x\u3000", "x"},    // no-break, em and ideographic spaces
        {"x\u200b", "x\u200b"},          // a zero-width space is no white space
        {"\xff a \xff", "\xff a \xff"},  // invalid bytes stay
        {" \xe2\x80", "\xe2\x80"},       // a cut-off sequence is not space
    };
    for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Percent, EncodeAndDecode) {
    EXPECT_EQ(PercentEncode("a b/c?d#e%f~-._"), "a%20b%2Fc%3Fd%23e%25f~-._");
    // The second argument names further characters to keep. The third, below, writes a blank as +
    // while a real + becomes %2B, so that the two stay distinct.
    EXPECT_EQ(PercentEncode("a b/c", "/"), "a%20b/c");
    EXPECT_EQ(PercentEncode("a b+c", {}, true), "a+b%2Bc");
    EXPECT_EQ(PercentEncode(std::string("\0\xff", 2)), "%00%FF");
    for (std::string s : {std::string("plain"), std::string("\0\x01 ?#%&=+\xff\xfe"), std::string("ünï")}) {
        auto back = PercentDecode(PercentEncode(s));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, s);
    }
    // By default + decodes to itself, and only with the second argument to a blank. Hex digits
    // count in either case.
    EXPECT_EQ(*PercentDecode("a+b%2b%2B"), "a+b++");
    EXPECT_EQ(*PercentDecode("a+b", true), "a b");
    for (const char* bad : {"%", "%2", "%zz", "a%g1", "%%"}) {
        auto r = PercentDecode(bad);
        ASSERT_FALSE(r.ok()) << bad;
        // rfind with start 0 can match only at 0, so this tests for a prefix and leaves the rest
        // of the message open.
        EXPECT_EQ(r.error().message().rfind("invalid URL escape \"", 0), 0u) << r.error().message();
    }
}

}  // namespace
}  // namespace orvo
