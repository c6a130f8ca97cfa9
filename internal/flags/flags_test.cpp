/*
 * Tests the flag parser through real FlagSet objects, mostly with tables of argument lists and the
 * values, leftovers or messages they must give. Fixture binds one flag of each built-in kind and
 * captures the output, replacing the usage text by a short marker so that its place can be
 * compared exactly. Separate tests check the built-in usage listing, repeated and interspersed
 * parsing, moved sets and the abort on a duplicate name. ParseInt is also tested directly, for
 * widths the flags themselves don't use.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace orvo::flags {
namespace {

using Args = std::vector<std::string>;

// One flag of every kind, listing marks where the usage was written.
struct Fixture {
    FlagSet fs{"test"};
    std::ostringstream out;
    std::string s;
    bool b = false;
    int i = 0;
    int64_t i64 = 0;
    Duration d{};

    // Defining writes the defaults, so i becomes 7 and d one minute whatever they held before. The
    // flags and the usage function point into this object, so it must stay where it was built and
    // not be copied or moved.
    Fixture() {
        fs.SetOutput(out);
        fs.SetUsage([this](const FlagSet&) { out << "<usage>\n"; });
        fs.StringVar(&s, "str", "dflt", "a text");
        fs.BoolVar(&b, "bool", false, "a switch");
        fs.IntVar(&i, "int", 7, "an int");
        fs.Int64Var(&i64, "i64", 0, "a big int");
        fs.DurationVar(&d, "dur", 1min, "a duration");
    }
};

TEST(FlagSet, ParsesEverySyntaxAndStopsWhereItShould) {
    // A case lists its fields in order only up to the last that differs; the member defaults
    // repeat those of Fixture, and both must change together. In the separator case "0x_ff" gives
    // 255, since an underscore may follow the prefix.
    struct Case {
        const char* name;
        Args args;
        std::string s = "dflt";
        bool b = false;
        int i = 7;
        int64_t i64 = 0;
        Duration d = 1min;
        Args rest;
    } cases[] = {
        {"nothing", {}},
        {"one dash, next argument", {"-str", "x"}, "x"},
        {"two dashes, equals", {"--str=a=b"}, "a=b"},
        {"empty value after equals", {"-str="}, ""},
        {"value that looks like a flag", {"-str", "-int"}, "-int"},
        {"boolean alone", {"--bool"}, "dflt", true},
        {"boolean with value", {"-bool=false", "-bool=T"}, "dflt", true},
        {"boolean takes no next argument", {"-bool", "false"}, "dflt", true, 7, 0, 1min, {"false"}},
        {"stops at a positional argument",
         {"-int", "3", "pos", "-str", "x"},
         "dflt",
         false,
         3,
         0,
         1min,
         {"pos", "-str", "x"}},
        {"lone dash stays", {"-", "-int", "3"}, "dflt", false, 7, 0, 1min, {"-", "-int", "3"}},
        {"double dash consumed", {"--", "-int", "3"}, "dflt", false, 7, 0, 1min, {"-int", "3"}},
        {"last one wins", {"-int=1", "--int", "2"}, "dflt", false, 2},
        {"hexadecimal", {"-i64", "0x1F"}, "dflt", false, 7, 31},
        {"octal with o", {"-i64=0o17"}, "dflt", false, 7, 15},
        {"octal with bare zero", {"-i64=017"}, "dflt", false, 7, 15},
        {"binary", {"-i64=-0b101"}, "dflt", false, 7, -5},
        {"digit separators", {"-i64=1_000_000", "-int=0x_ff"}, "dflt", false, 255, 1000000},
        {"plus sign and zero", {"-i64=+0", "-int=-0"}, "dflt", false, 0, 0},
        {"int64 limits", {"-i64=-9223372036854775808"}, "dflt", false, 7, std::numeric_limits<int64_t>::min()},
        {"int limit", {"-int=2147483647"}, "dflt", false, 2147483647},
        {"duration", {"-dur", "1m30s"}, "dflt", false, 7, 0, 90s},
        {"zero duration", {"-dur=0"}, "dflt", false, 7, 0, 0s},
    };
    for (auto& c : cases) {
        // A fresh fixture for each case, as parsed values would otherwise carry over into the
        // next.
        Fixture f;
        Error err = f.fs.Parse(c.args);
        ASSERT_FALSE(err) << c.name << ": " << err.message();
        EXPECT_EQ(f.s, c.s) << c.name;
        EXPECT_EQ(f.b, c.b) << c.name;
        EXPECT_EQ(f.i, c.i) << c.name;
        EXPECT_EQ(f.i64, c.i64) << c.name;
        EXPECT_EQ(f.d, c.d) << c.name;
        EXPECT_EQ(f.fs.Args(), c.rest) << c.name;
        // A successful parse must write nothing, neither message nor usage.
        EXPECT_EQ(f.out.str(), "") << c.name;
    }
}

TEST(FlagSet, BadFlagsWriteMessageThenUsageAndFailWithTheMessage) {
    // The message names the flag with one dash however it was typed, and leaves out a value given
    // to an unknown flag: "--bogus=1" reports -bogus. The "-str=\x01\"" case shows that str takes
    // any bytes, as only the int after it fails.
    struct Case {
        Args args;
        const char* want;
    } cases[] = {
        {{"-bogus"}, "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-str"}, "flag needs an argument: -str"},
        {{"--dur"}, "flag needs an argument: -dur"},
        {{"---str"}, "bad flag syntax: ---str"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-bool=yes"}, "invalid boolean value \"yes\" for -bool: parse error"},
        {{"-bool="}, "invalid boolean value \"\" for -bool: parse error"},
        {{"-int", "12x"}, "invalid value \"12x\" for flag -int: parse error"},
        {{"-int", ""}, "invalid value \"\" for flag -int: parse error"},
        {{"-int=2147483648"}, "invalid value \"2147483648\" for flag -int: value out of range"},
        {{"-int=-2147483649"}, "invalid value \"-2147483649\" for flag -int: value out of range"},
        {{"-i64=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -i64: value out of range"},
        {{"-i64=99999999999999999999999"},
         "invalid value \"99999999999999999999999\" for flag -i64: value out of range"},
        {{"-i64=0x"}, "invalid value \"0x\" for flag -i64: parse error"},
        {{"-i64=08"}, "invalid value \"08\" for flag -i64: parse error"},
        {{"-i64=0b2"}, "invalid value \"0b2\" for flag -i64: parse error"},
        {{"-i64=1__0"}, "invalid value \"1__0\" for flag -i64: parse error"},
        {{"-i64=_1"}, "invalid value \"_1\" for flag -i64: parse error"},
        {{"-i64=1_"}, "invalid value \"1_\" for flag -i64: parse error"},
        {{"-i64=1.5"}, "invalid value \"1.5\" for flag -i64: parse error"},
        {{"-i64= 1"}, "invalid value \" 1\" for flag -i64: parse error"},
        {{"-dur", "5"}, "invalid value \"5\" for flag -dur: parse error"},
        {{"-dur", "1d"}, "invalid value \"1d\" for flag -dur: parse error"},
        {{"-str=\x01\"", "-int=x"}, "invalid value \"x\" for flag -int: parse error"},
        {{"-int", "3", "-bogus", "-str", "x"}, "flag provided but not defined: -bogus"},
    };
    for (const auto& c : cases) {
        Fixture f;
        Error err = f.fs.Parse(c.args);
        ASSERT_TRUE(err) << c.want;
        EXPECT_EQ(err.message(), c.want);
        EXPECT_FALSE(Is(err, ErrHelp)) << c.want;
        // Compares the whole output, so the message and the usage must each appear once and in
        // this order.
        EXPECT_EQ(f.out.str(), std::string(c.want) + "\n<usage>\n");
    }
}

TEST(FlagSet, HelpIsASentinelUnlessTheSetDefinesIt) {
    for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
        Fixture f;
        // Help stops the parse where it stands: i has the 3 set before it, and the 4 after it is
        // never read. The value in "-help=1" makes no difference.
        Error err = f.fs.Parse({"-int=3", arg, "-int=4"});
        EXPECT_TRUE(Is(err, ErrHelp)) << arg;
        EXPECT_EQ(f.i, 3) << arg;
        // Help writes the usage without the message line that a bad flag gets.
        EXPECT_EQ(f.out.str(), "<usage>\n") << arg;
    }
    Fixture f;
    bool h = false;
    f.fs.BoolVar(&h, "h", false, "own");
    EXPECT_FALSE(f.fs.Parse({"-h"}));
    EXPECT_TRUE(h);
    // Defining h takes over only that name, so -help still asks for help.
    EXPECT_TRUE(Is(f.fs.Parse({"-help"}), ErrHelp));
}

TEST(FlagSet, ReparsingStartsFromTheNewArguments) {
    Fixture f;
    ASSERT_FALSE(f.fs.Parse({"-int=1", "a", "b"}));
    EXPECT_EQ(f.fs.Args(), (Args{"a", "b"}));
    // Only the leftover arguments are replaced by the second parse; i keeps the 1 it got from the
    // first.
    ASSERT_FALSE(f.fs.Parse({"b"}));
    EXPECT_EQ(f.fs.Args(), (Args{"b"}));
    EXPECT_TRUE(f.fs.Parsed());
    EXPECT_EQ(f.i, 1);
}

TEST(FlagSet, PrintDefaultsListsByNameWithKindsAndNonZeroDefaults) {
    FlagSet fs("discover");
    std::ostringstream out;
    fs.SetOutput(out);
    std::string api, dir;
    Duration timeout;
    bool v = false, x = false;
    // Needs no initial value, like timeout above, because defining the flag assigns the default
    // before reading it.
    int n;
    fs.StringVar(&api, "api", "http://[::1]:8443", "base URL");
    fs.StringVar(&dir, "data-dir", "", "ignored");
    fs.DurationVar(&timeout, "timeout", 60s, "how long");
    fs.BoolVar(&v, "v", false, "verbose");
    fs.BoolVar(&x, "extra", true, "two\nlines");
    fs.IntVar(&n, "n", 0, "count");
    fs.PrintDefaults();
    // The order is by name, not by definition. Empty text, 0 and false are zero defaults and go
    // unmentioned, while 60s is shown as 1m0s and the text default in quotes. The second line of
    // the usage for extra is indented like the first.
    EXPECT_EQ(out.str(),
              "  -api string\n    \tbase URL (default \"http://[::1]:8443\")\n"
              "  -data-dir string\n    \tignored\n"
              "  -extra\n    \ttwo\n    \tlines (default true)\n"
              "  -n int\n    \tcount\n"
              "  -timeout duration\n    \thow long (default 1m0s)\n"
              "  -v\tverbose\n");
}

TEST(FlagSet, DefaultUsageAndLookup) {
    FlagSet fs("x");
    std::ostringstream out;
    fs.SetOutput(out);
    int n;
    fs.IntVar(&n, "n", 512, "count");
    // No usage function is set here, so help produces the built-in heading and listing.
    EXPECT_TRUE(Is(fs.Parse({"--help"}), ErrHelp));
    EXPECT_EQ(out.str(), "Usage of x:\n  -n int\n    \tcount (default 512)\n");
    const Flag* f = fs.Lookup("n");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->defValue, "512");
    EXPECT_EQ(fs.Lookup("m"), nullptr);
}

TEST(FlagSet, MovedSetKeepsItsBindings) {
    int n = 0;
    FlagSet a("a");
    a.IntVar(&n, "n", 1, "");
    // The flag is bound to n and not to the set a, so parsing through b still reaches it.
    FlagSet b = std::move(a);
    ASSERT_FALSE(b.Parse({"-n=5"}));
    EXPECT_EQ(n, 5);
}

TEST(FlagSetDeath, RedefinitionIsAProgramFault) {
    auto twice = [] {
        FlagSet fs("serve");
        int a = 0;
        int b = 0;
        fs.IntVar(&a, "n", 0, "");
        fs.IntVar(&b, "n", 0, "");
    };
    // The statement runs in a child process, whose standard error is matched. No output stream is
    // set in the lambda, because the message has to go to the default, std::cerr.
    EXPECT_DEATH(twice(), "serve flag redefined: n");
}

TEST(ParseInterspersed, FlagsBeforeBetweenAndAfterPositionals) {
    // In the case "everywhere" the first pass sets int to 1 and stops at a, the second reads str
    // and stops at b, and the third sets int to 2, so the last value wins across passes too. After
    // "--" the argument -x is taken as positional, yet the next pass still reads -int=4.
    struct Case {
        const char* name;
        Args args;
        Args pos;
        int i = 7;
        std::string s = "dflt";
    } cases[] = {
        {"none", {}, {}},
        {"flags after the slug", {"core-1", "-int", "3"}, {"core-1"}, 3},
        {"everywhere", {"-int=1", "a", "--str", "x", "b", "-int=2"}, {"a", "b"}, 2, "x"},
        {"double dash ends one pass", {"--", "-x", "-int=4"}, {"-x"}, 4},
        {"lone dash is positional", {"-", "-str=y"}, {"-"}, 7, "y"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto pos = ParseInterspersed(f.fs, c.args);
        ASSERT_TRUE(pos) << c.name << ": " << pos.error().message();
        EXPECT_EQ(*pos, c.pos) << c.name;
        EXPECT_EQ(f.i, c.i) << c.name;
        EXPECT_EQ(f.s, c.s) << c.name;
    }
    Fixture f;
    // The bad flag is met only in the second pass, after "a" was accepted, and the call must still
    // fail as a whole.
    auto bad = ParseInterspersed(f.fs, {"a", "-bogus"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "flag provided but not defined: -bogus");
    EXPECT_TRUE(Is(ParseInterspersed(f.fs, {"a", "-h"}).error(), ErrHelp));
}

TEST(ParseInt, BitSizesBoundTheRange) {
    // An empty err means that want must come out; otherwise want isn't looked at.
    // "-0x8000000000000000" has the magnitude 2^63, which fits only with the minus sign. "+-1"
    // fails because just one sign is stripped, and "0b_" because an underscore must have a digit
    // behind it.
    struct Case {
        const char* in;
        int bits;
        int64_t want;
        Error err;
    } cases[] = {
        {"127", 8, 127, {}},
        {"128", 8, 0, ErrRange},
        {"-128", 8, -128, {}},
        {"-129", 8, 0, ErrRange},
        {"0x7fff_ffff", 32, 2147483647, {}},
        {"0X7FFFFFFFFFFFFFFF", 64, std::numeric_limits<int64_t>::max(), {}},
        {"-0x8000000000000000", 64, std::numeric_limits<int64_t>::min(), {}},
        {"0", 64, 0, {}},
        {"0O_7", 64, 7, {}},
        {"0b_", 64, 0, ErrSyntax},
        {"-", 64, 0, ErrSyntax},
        {"+-1", 64, 0, ErrSyntax},
        {"0x_", 64, 0, ErrSyntax},
    };
    for (const auto& c : cases) {
        auto r = ParseInt(c.in, c.bits);
        if (c.err) {
            // Tests !r first, so that error() is read only on a failed result.
            EXPECT_TRUE(!r && Is(r.error(), c.err)) << c.in;
        } else {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.in;
        }
    }
}

}  // namespace
}  // namespace orvo::flags
