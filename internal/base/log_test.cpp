#include "base/log.h"

#include <gtest/gtest.h>


namespace orvo {
namespace {

TEST(Log, LineFormatQuotesOnlyWhatNeedsIt) {
    Time t = WallNow();
    std::string line = TextHandler::Format(t, Level::Info, "orvo starting",
                                           {{"data_dir", "/var/lib/orvo"}, {"listen", "[::]:8443"}});
    const std::string time = FormatRFC3339LocalMillis(t);
    EXPECT_EQ(time.size() == 24 || time.size() == 29, true) << time;  // ...sss then Z or +hh:mm
    EXPECT_EQ(time[19], '.') << time;
    EXPECT_EQ(line, "time=" + time + " level=INFO msg=\"orvo starting\" data_dir=/var/lib/orvo listen=[::]:8443");

    struct {
        Attr a;
        const char* want;
    } cases[] = {
        {{"k", ""}, "k=\"\""},
        {{"k", "a b"}, "k=\"a b\""},
        {{"k", "a=b"}, "k=\"a=b\""},
        {{"k", "say \"hi\""}, "k=\"say \\\"hi\\\"\""},
        {{"k", "tab\t"}, "k=\"tab\\t\""},
        {{"k", "back\\slash"}, "k=back\\slash"},
        {{"k", "caf\xc3\xa9"}, "k=café"},
        {{"k", "nb\xc2\xa0sp"}, "k=\"nb\\u00a0sp\""},
        {{"k", "\xff"}, "k=\"\\xff\""},
        {{"n", 42}, "n=42"},
        {{"n", -7L}, "n=-7"},
        {{"u", 18446744073709551615ULL}, "u=18446744073709551615"},
        {{"f", 1.5}, "f=1.5"},
        {{"b", true}, "b=true"},
        {{"d", Duration(90s)}, "d=1m30s"},
        {{"err", New("open inventory: disk full")}, "err=\"open inventory: disk full\""},
        {{"err", Error()}, "err=<nil>"},
        {{"a key", "v"}, "\"a key\"=v"},
    };
    for (const auto& c : cases) {
        std::string l = TextHandler::Format(t, Level::Warn, "m", {c.a});
        auto pos = l.find("msg=m ");
        ASSERT_NE(pos, std::string::npos) << l;
        EXPECT_EQ(l.substr(pos + 6), c.want);
    }
}

TEST(Log, LevelsBoundAttributesAndMinimum) {
    std::vector<std::string> lines;
    auto h = std::make_shared<TextHandler>([&](std::string_view s) { lines.emplace_back(s); }, Level::Info);
    Logger log = Logger(h).With({{"component", "poller"}});
    log.Debug("dropped");
    log.Info("kept", {{"device", "r1"}});
    log.Error("bad");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("level=INFO msg=kept component=poller device=r1\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("level=ERROR msg=bad component=poller\n"), std::string::npos) << lines[1];

    auto cap = std::make_shared<CaptureHandler>();
    Logger(cap).Warn("w", {{"k", 1}});
    ASSERT_EQ(cap->Records().size(), 1u);
    EXPECT_EQ(cap->Records()[0].Attr("k"), "1");
    EXPECT_TRUE(Logger().IsNull());
    Logger().Error("goes nowhere");
}

}  // namespace
}  // namespace orvo
