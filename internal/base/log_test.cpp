/*
 * Checks the text form of a record, the way loggers bind attributes and drop levels, and the
 * counting of repeated lines. Handlers that write to memory stand in for the standard streams. The
 * tests with a clock of their own let a window of a minute pass without waiting. Filters live in
 * inner blocks because their destructor writes the last counts, which has to happen before the
 * results are read.
 */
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
    // The date takes 10 characters, the T one and the time of day 8, so the point before the
    // milliseconds stands at index 19.
    EXPECT_EQ(time[19], '.') << time;
    EXPECT_EQ(line, "time=" + time + " level=INFO msg=\"orvo starting\" data_dir=/var/lib/orvo listen=[::]:8443");

    // One attribute each, with the text it must give. The bytes c3 a9 are a printable é and stay
    // bare; c2 a0 is a no-break space, so it is quoted and escaped; a lone ff is invalid UTF-8 and
    // shows as \xff. The largest uint64_t would come out as -1 if it passed through int64_t.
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
        // "msg=m " is 6 characters long, so the rest of the line is the attribute alone; Format
        // adds no line end.
        EXPECT_EQ(l.substr(pos + 6), c.want);
    }
}

TEST(Log, LevelsBoundAttributesAndMinimum) {
    std::vector<std::string> lines;
    // The handler's minimum is what drops the Debug line below; the logger has no level of its
    // own.
    auto h = std::make_shared<TextHandler>([&](std::string_view s) { lines.emplace_back(s); }, Level::Info);
    Logger log = Logger(h).With({{"component", "poller"}});
    log.Debug("dropped");
    log.Info("kept", {{"device", "r1"}});
    log.Error("bad");
    ASSERT_EQ(lines.size(), 2u);
    // The expected text ends in the line end, so it also proves that nothing follows the
    // attributes and that bound ones come first.
    EXPECT_NE(lines[0].find("level=INFO msg=kept component=poller device=r1\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("level=ERROR msg=bad component=poller\n"), std::string::npos) << lines[1];

    auto cap = std::make_shared<CaptureHandler>();
    Logger(cap).Warn("w", {{"k", 1}});
    ASSERT_EQ(cap->Records().size(), 1u);
    EXPECT_EQ(cap->Records()[0].Attr("k"), "1");
    EXPECT_TRUE(Logger().IsNull());
    // A logger without a handler returns before it would use the null pointer.
    Logger().Error("goes nowhere");
}

// One line at each time (seconds) of a run, and what the filter wrote: a
// repeat within the window is counted, its count written once a window and
// when the run ends, and other lines go on as before.
TEST(RepeatFilter, ALineThatKeepsComingIsWrittenOnceThenCounted) {
    // The window is the default minute. In the third case the line is written at 0; the comings at
    // 20, 40 and 60 make 3, written at 60 because a full window has passed. Those at 80, 100 and
    // 130 make 3 more, written at 130, and the flush at 140 finds nothing left. In the fourth, "a"
    // was last seen at 1, so "b" at 62 comes 61 seconds later and ends the run, whose count goes
    // out before "b". In the last, the gap of 100 seconds ends a run with no repeats, so both
    // lines are written whole.
    struct Case {
        const char* name;
        std::vector<std::pair<double, const char*>> lines;  // at, message ("" sweeps, "-" flushes)
        std::vector<std::string> want;                      // "msg" or "msg repeated=N"
    } cases[] = {
        {"a run ended by a flush", {{0, "a"}, {0.005, "a"}, {0.010, "a"}, {1, "-"}}, {"a", "a repeated=2"}},
        {"two lines apart",
         {{0, "a"}, {0, "b"}, {1, "a"}, {2, "b"}, {3, "-"}},
         {"a", "b", "a repeated=1", "b repeated=1"}},
        {"a count once a window while it goes on",
         {{0, "a"}, {20, "a"}, {40, "a"}, {60, "a"}, {80, "a"}, {100, "a"}, {130, "a"}, {140, "-"}},
         {"a", "a repeated=3", "a repeated=3"}},
        {"a quiet window ends the run, noticed by the next line",
         {{0, "a"}, {1, "a"}, {62, "b"}, {63, "a"}, {64, "-"}},
         {"a", "a repeated=1", "b", "a"}},
        {"noticed by a sweep", {{0, "a"}, {1, "a"}, {30, ""}, {62, ""}, {63, "a"}}, {"a", "a repeated=1", "a"}},
        {"one line alone costs no count", {{0, "a"}, {100, "a"}, {101, "-"}}, {"a", "a"}},
    };
    for (const auto& c : cases) {
        auto cap = std::make_shared<CaptureHandler>();
        Time now = Time::FromUnix(1800000000);
        const Time t0 = now;
        {
            // The clock reads now by reference, so setting now in the loop moves the filter's
            // time.
            RepeatFilter f(Logger(cap), {.Now = [&] { return now; }});
            for (const auto& [at, msg] : c.lines) {
                // Seconds become nanoseconds: 0.005 gives 5000000.
                now = t0.Add(Duration(static_cast<int64_t>(at * 1e9)));
                if (std::string_view(msg).empty())
                    f.Sweep();
                else if (std::string_view(msg) == "-")
                    f.Flush();
                else
                    f.Warn(msg, {{"err", "accept: too many open files"}});
            }
        }
        std::vector<std::string> got;
        for (const auto& r : cap->Records()) {
            // Holds for the counts too, since a count carries the attributes of its run.
            EXPECT_EQ(r.Attr("err"), "accept: too many open files") << c.name;
            got.push_back(r.msg + (r.Has("repeated") ? " repeated=" + r.Attr("repeated") : ""));
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(RepeatFilter, KeysAttributesAndTheEndOfTheFilter) {
    auto cap = std::make_shared<CaptureHandler>(Level::Info);
    Time now = Time::FromUnix(1800000000);
    {
        // Room for two runs only, so that a third key pushes out the oldest. The clock stands
        // still throughout, so no count is due to a window passing.
        RepeatFilter f(Logger(cap).With({{"component", "vmsup"}}), {.MaxLines = 2, .Now = [&] { return now; }});
        // Named by a key, lines whose text differs are one run; the count
        // carries the attributes of the last one.
        f.Warn("store output", {{"line", "12:00:01 read-only: 5 bytes left"}}, "read-only");
        f.Warn("store output", {{"line", "12:00:02 read-only: 4 bytes left"}}, "read-only");
        // Without a key, the attributes tell lines apart.
        f.Warn("poll", {{"err", "x"}});
        f.Warn("poll", {{"err", "y"}});  // a third run: the oldest ends, counted
        // Below the logger's minimum: nothing, not even a count.
        f.Log(Level::Debug, "quiet");
        f.Log(Level::Debug, "quiet");
        // Joins the run of "y": the Debug lines returned before the list was touched and pushed
        // nothing out.
        f.Warn("poll", {{"err", "y"}});
    }  // the end writes what is left
    auto recs = cap->Records();
    // In order: the first store line, "x", the store count pushed out by "y", "y" itself, and the
    // count of "y" when the filter ends. The run of "x" had no repeat and leaves no record.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].Attr("line"), "12:00:01 read-only: 5 bytes left");
    EXPECT_EQ(recs[1].msg, "poll");
    EXPECT_EQ(recs[2].Attr("line"), "12:00:02 read-only: 4 bytes left");
    EXPECT_EQ(recs[2].Attr("repeated"), "1");
    // The component comes from the logger's bound list; the filter never stores it in the run.
    EXPECT_EQ(recs[2].Attr("component"), "vmsup");
    EXPECT_EQ(recs[3].Attr("err"), "y");
    EXPECT_EQ(recs[4].Attr("err"), "y");
    EXPECT_EQ(recs[4].Attr("repeated"), "1");

    // The text handler's lines of a count are the record's own and the count.
    std::vector<std::string> lines;
    {
        // No options here, so the real clock and the default minute apply. The second line comes
        // well within that, and its count is written by the destructor at the end of the block.
        RepeatFilter f(Logger(std::make_shared<TextHandler>([&](std::string_view s) { lines.emplace_back(s); })));
        f.Info("http: Accept error: accept: too many open files; retrying in 5ms");
        f.Info("http: Accept error: accept: too many open files; retrying in 5ms");
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" level=INFO msg=\"http: Accept error: accept: too many open files; retrying in 5ms\"\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" level=INFO msg=\"http: Accept error: accept: too many open files; retrying in 5ms\" "
                            "repeated=1\n"),
              std::string::npos)
        << lines[1];
}

}  // namespace
}  // namespace orvo
