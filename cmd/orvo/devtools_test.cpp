/*
 * Checks the developer commands at three depths: direct calls of their functions, the orvo
 * executable run with arguments, and a whole server with a seeding run beside it. Failures and
 * refusals mostly come from a fake HTTP server that records its requests, while the tests of
 * stored samples write to a real hot store and export the result again. Waiting is tested on a
 * fake clock that the test itself moves on. The expected figures are worked out from day count,
 * step and rate, so a change to the traffic curve, the sample spacing or an error text shows up
 * here.
 */
#include "devtools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "base/mutex.h"
#include "base/require_test.h"
#include "base/sync.h"
#include "base/thread.h"
#include "clock/clock.h"
#include "hotstore_test.h"
#include "base/fs.h"
#include "profile/set.h"
#include "vmsup/binary.h"
#include "simagent/recording.h"
#include "httpclient/fakeserver_test.h"
#include "run_helper_test.h"

namespace orvo::cmd {
namespace {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;

// Builds a time from a calendar date by counting whole days since 1970 and adding hours and
// minutes, with no zone offset applied.
Time at(int64_t y, unsigned mo, unsigned d, int h, int mi) {
    return Time::FromUnix(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60);
}

// The direct calls look at the error value, the runs of the executable at exit status and printed
// text.
TEST(Devtools, DispatchAndHiddenCommand) {
    auto ctx = Context::Background();
    Error none = devtools(ctx, {});
    EXPECT_EQ(none, ErrDevtoolsUsage);
    Error unknown = devtools(ctx, {"seed", "--x"});
    // The error names the unknown command and still matches ErrDevtoolsUsage, so callers can test
    // for the kind without reading the text.
    EXPECT_TRUE(Is(unknown, ErrDevtoolsUsage));
    EXPECT_EQ(unknown.message(),
              "unknown devtools command \"seed\": usage: orvo devtools backfill|seed-demo [flags] (see docs/dev.md)");

    // The general usage must not mention devtools, which is how the command stays hidden.
    auto usage = exectest::orvo({});
    EXPECT_EQ(usage.err.find("devtools"), std::string::npos) << usage.err;
    auto run = exectest::orvo({"devtools", "nope"});
    EXPECT_EQ(run.status, 1);
    // Finding the text with rfind at position 0 tests for a prefix; this form recurs wherever the
    // rest of a message may vary.
    EXPECT_EQ(run.err.rfind("orvo devtools: unknown devtools command \"nope\": usage:", 0), 0u) << run.err;
    // Help that was asked for is no failure: all three spellings exit with 0, and the text goes to
    // stderr.
    for (const char* h : {"--help", "-h", "help"}) {
        auto top = exectest::orvo({"devtools", h});
        EXPECT_EQ(top.status, 0) << h;
        EXPECT_TRUE(top.err.starts_with("usage: orvo devtools backfill|seed-demo [flags]")) << top.err;
        EXPECT_NE(top.err.find("  seed-demo  "), std::string::npos) << top.err;
    }
    auto help = exectest::orvo({"devtools", "backfill", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("Usage of devtools backfill:"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("-mean-mbps float"), std::string::npos) << help.err;
}

// The value " a, ,b" splits into three parts, is trimmed and loses the blank one. The second
// --iface adds to the list instead of replacing it.
TEST(Devtools, ListFlagSplitsAndTrims) {
    std::vector<std::string> got;
    flags::FlagSet fs = devFlagSet("x");
    fs.Var(std::make_unique<stringList>(&got), "iface", "");
    ASSERT_FALSE(fs.Parse({"--iface", " a, ,b", "--iface", "c"}));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fs.Lookup("iface")->value->String(), "a,b,c");
}

// The fake server returns the request body inside its answer, so one exchange shows both what was
// sent and how the answer was decoded.
TEST(Devtools, HttpJSONAndSleep) {
    // At 432 characters this body is longer than the excerpt an error may quote.
    std::string conflict = std::string(R"({"title":"Conflict","detail":")") + std::string(400, 'x') + "\"}";
    FakeServer srv([&](const FakeRequest& r) {
        FakeResponse w;
        if (r.Path == "/conflict") {
            w.Status = 409;
            w.Reason = "Conflict";
            w.Body = "  " + conflict;
        } else {
            // A 201 has to count as success, as that is a usual answer to adding something.
            w.Status = 201;
            w.Reason = "Created";
            w.Body = R"({"slug":"edge-1","echo":)" + (r.Body.empty() ? std::string("null") : r.Body) + "}";
        }
        return w;
    });
    httpclient::Client hc;
    auto ctx = Context::Background();
    nlohmann::json body = {{"name", "a<b"}}, answer;
    ASSERT_FALSE(httpJSON(ctx, hc, "POST", srv.URL() + "/devices", &body, &answer));
    EXPECT_EQ(answer["slug"], "edge-1");
    EXPECT_EQ(answer["echo"]["name"], "a<b");
    EXPECT_EQ(srv.Requests().back().Header("Content-Type"), "application/json");
    // With a null body no Content-Type is sent, and a null answer pointer means that the reply is
    // not wanted.
    ASSERT_FALSE(httpJSON(ctx, hc, "GET", srv.URL() + "/devices", nullptr, nullptr));
    EXPECT_EQ(srv.Requests().back().Header("Content-Type"), "");
    EXPECT_EQ(srv.Requests().back().Body, "");

    Error err = httpJSON(ctx, hc, "POST", srv.URL() + "/conflict", &body, &answer);
    // The excerpt is cut at 300 characters and trimmed afterwards. The fake puts two spaces in
    // front of the text, which leaves 298 of its characters.
    EXPECT_EQ(err.message(), "POST " + srv.URL() + "/conflict: 409 Conflict: " + conflict.substr(0, 298));

    auto [done, cancel] = WithCancel(ctx);
    cancel();
    // A context that has already ended makes the sleep return false without waiting the hour. The
    // line after it shows true for a sleep that ran its full time.
    EXPECT_FALSE(sleepCtx(done, 1h));
    EXPECT_TRUE(sleepCtx(ctx, 1ms));
}

// Each refused row spoils one setting and expects the message for exactly that one. The last row
// is valid and shows that validate also rewrites the address.
TEST(Backfill, Validate) {
    struct tc {
        std::string hot, device;
        std::vector<std::string> ifaces;
        int days;
        Duration step;
        std::string pattern;
        double mean;
        std::string want;
    };
    const std::vector<tc> cases = {
        {"", "d", {"i"}, 1, 1s, "flat", 0, "--hot-url is required"},
        {"http://h", "", {"i"}, 1, 1s, "flat", 0, "--device and at least one --iface are required"},
        {"http://h", "d", {}, 1, 1s, "flat", 0, "--device and at least one --iface are required"},
        {"http://h", "d", {"i"}, 0, 1min, "flat", 0, "--days must be at least 1 and --step at least 1s"},
        {"http://h", "d", {"i"}, 1, 500ms, "flat", 0, "--days must be at least 1 and --step at least 1s"},
        {"http://h", "d", {"i"}, 1, 1s, "Flat", 0, "unknown --pattern \"Flat\" (diurnal or flat)"},
        {"http://h", "d", {"i"}, 1, 1s, "flat", -8e6, "--mean-mbps must be a finite rate of 0 or more"},
        {"http://127.0.0.1:8428///", "d", {"i"}, 1, 1s, "diurnal", 0, ""},
    };
    for (const auto& c : cases) {
        backfillConfig b{.hotURL = c.hot,
                         .device = c.device,
                         .ifaces = c.ifaces,
                         .days = c.days,
                         .step = c.step,
                         .pattern = c.pattern,
                         .meanBps = c.mean};
        EXPECT_EQ(b.validate().message(), c.want) << c.hot << " " << c.pattern;
        // Success gives an empty message, and the three trailing slashes are gone from the address
        // by then.
        if (c.want.empty()) {
            EXPECT_EQ(b.hotURL, "http://127.0.0.1:8428");
        }
    }
    // Through the command: bad flags fail before any request.
    auto r = exectest::orvo({"devtools", "backfill", "--hot-url", "http://127.0.0.1:1", "--device", "d", "--iface", "i",
                             "--step", "500ms"});
    // Port 1 is never contacted: the message is about the step, not about a connection.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo devtools: --days must be at least 1 and --step at least 1s\n");
    // Just the status is checked here, for a seed that cannot be negative.
    auto s = exectest::orvo({"devtools", "backfill", "--seed", "-1"});
    EXPECT_EQ(s.status, 1);

    // A day of 86400 s holds 12342 whole steps of 7 s, the remainder being dropped. A step of 36
    // hours fits into one day 0 times, and 31 days of minutes make 31 * 1440 = 44640.
    backfillConfig n{.days = 1, .step = 7s};
    EXPECT_EQ(n.count(), 12342);
    n.step = 36h;
    EXPECT_EQ(n.count(), 0);
    n.days = 31;
    n.step = 1min;
    EXPECT_EQ(n.count(), 44640);
}

// Recomputes the curve without its noise for every minute of a week and divides it out, so that
// what remains can be held against the noise band and the burst factor.
TEST(Backfill, PatternShape) {
    // The flat pattern gives exactly 1 whatever the time and the seed.
    EXPECT_EQ(rateFactor("flat", at(2026, 12, 16, 20, 0), 7), 1.0);
    // A week of minutes: the floor holds, 20:00 on weekdays sits in its
    // noise band (or a burst above it), weekends run at 0.8 of weekdays,
    // and about one four-minute block in a hundred bursts.
    const Time monday = at(2026, 12, 14, 0, 0);
    int bursts = 0, blocks = 0;
    for (int i = 0; i < 7 * 24 * 60; i++) {
        const Time t = monday.Add(kMinute * i);
        const double f = rateFactor("diurnal", t, 42);
        ASSERT_GE(f, 0.05);
        // The week starts on a Monday, so days 5 and 6 are Saturday and Sunday.
        const int day = i / 1440, minuteOfDay = i % 1440;
        const double weekend = day >= 5 ? 0.8 : 1.0;
        // The cosine peaks at 20:00 with 1.6 and is lowest at 08:00 with 0.4. The smallest
        // product, 0.4 * 0.8 * 0.88 = 0.28, stays above the floor of 0.05, so the floor never
        // distorts the division below.
        const double base = (1 + 0.6 * std::cos(2 * M_PI * (minuteOfDay / 60.0 - 20) / 24)) * weekend;
        const double noise = f / base;
        // Noise alone lies between 0.88 and 1.12. A burst multiplies it by 2.5, giving 2.2 to 2.8,
        // so the two ranges do not overlap and this threshold separates them.
        const bool burst = noise > 1.12 + 1e-9;
        // Bursts are drawn once per block of four minutes. Midnight falls on a block boundary, as
        // 1440 is a multiple of 4, so looking at every fourth minute counts each block once.
        if (i % 4 == 0) {
            blocks++;
            bursts += burst;
        }
        if (burst) {
            EXPECT_GE(noise, 0.88 * 2.5 - 1e-9) << i;
            EXPECT_LE(noise, 1.12 * 2.5 + 1e-9) << i;
        } else {
            EXPECT_GE(noise, 0.88 - 1e-9) << i;
        }
        // At 20:00 the cosine is 1, which leaves 1.6 times the weekend factor and the noise.
        if (minuteOfDay == 20 * 60 && !burst) {
            EXPECT_GE(f, 1.6 * 0.88 * weekend - 1e-9);
            EXPECT_LE(f, 1.6 * 1.12 * weekend + 1e-9);
        }
    }
    // Of the 2520 blocks about 25 should burst. The seed is fixed, so the wide limits serve a
    // change of the generator, not chance from run to run.
    EXPECT_GT(bursts, 5);
    EXPECT_LT(bursts, 60) << "of " << blocks;

    // Reproducible from the seed; another seed moves noise and mean.
    const Time start = at(2026, 12, 1, 0, 0);
    auto a = counterSeries("diurnal", start, 500, kMinute, 9, 1e6);
    EXPECT_EQ(a, counterSeries("diurnal", start, 500, kMinute, 9, 1e6));
    EXPECT_NE(a, counterSeries("diurnal", start, 500, kMinute, 10, 1e6));
    EXPECT_EQ(a[0], 0);
    // The factor is at least 0.05, so each step adds at least 0.05 * 10^6 * 60 = 3 million bytes
    // and rounding down cannot make two values equal.
    for (size_t i = 1; i < a.size(); i++) ASSERT_GT(a[i], a[i - 1]);
    // 8 Mbit/s is 10^6 bytes per second, hence exactly 60000000 bytes for each minute.
    auto flat = counterSeries("flat", start, 10, kMinute, 9, 8e6 / 8);
    for (size_t i = 0; i < flat.size(); i++) EXPECT_EQ(flat[i], 60000000.0 * static_cast<double>(i));

    // The mean depends on both the interface id and the seed, and on nothing else.
    const double m = defaultMeanBytesPerSec("01JABCDEF", 1);
    EXPECT_EQ(m, defaultMeanBytesPerSec("01JABCDEF", 1));
    EXPECT_NE(m, defaultMeanBytesPerSec("01JABCDEF", 2));
    for (int i = 0; i < 200; i++) {
        double r = defaultMeanBytesPerSec("if" + std::to_string(i), 1);
        // The formula spans 2 to 62 - 2 = 60 Mbit/s, that is 250000 to 7500000 bytes per second.
        // The upper end is excluded because both draws are below 1.
        ASSERT_GE(r, 250000);
        ASSERT_LT(r, 7500000);
    }
}

// Separates three outcomes: a series that is found, no usable series without an error, and text
// that cannot be decoded.
TEST(Backfill, ParseExport) {
    struct tc {
        std::string body;
        bool found;
        double first, rate;
        int64_t ms;
        std::string err;
    };
    // The first full row rises by 60 in 60 seconds, a rate of 1. A second line is ignored, a
    // single sample or two at the same time give rate 0, and lists of unequal length count as not
    // found.
    const std::vector<tc> cases = {
        {"", false, 0, 0, 0, ""},
        {" \n ", false, 0, 0, 0, ""},
        {R"({"metric":{},"values":[10,70],"timestamps":[1000,61000]})", true, 10, 1, 1000, ""},
        {R"({"values":[10,70],"timestamps":[1000,61000]})"
         "\n"
         R"({"values":[5],"timestamps":[1]})",
         true, 10, 1, 1000, ""},
        {R"({"values":[10],"timestamps":[5000]})", true, 10, 0, 5000, ""},
        {R"({"values":[10,20],"timestamps":[5000,5000]})", true, 10, 0, 5000, ""},
        {R"({"values":[10,20],"timestamps":[5000]})", false, 0, 0, 0, ""},
        {R"({"values":[],"timestamps":[]})", false, 0, 0, 0, ""},
        {R"({"values":["x"],"timestamps":[1]})", false, 0, 0, 0, "decode export: "},
        {"<html>", false, 0, 0, 0, "decode export: "},
        {"[1,2]", false, 0, 0, 0, "decode export: "},
    };
    for (const auto& c : cases) {
        auto p = parseExport(c.body);
        if (!c.err.empty()) {
            ASSERT_FALSE(p) << c.body;
            // The rest of the message comes from the JSON library, so just the beginning is
            // compared.
            EXPECT_EQ(p.error().message().rfind(c.err, 0), 0u) << p.error().message();
            continue;
        }
        ASSERT_TRUE(p) << c.body << ": " << p.error().message();
        EXPECT_EQ(p->found, c.found) << c.body;
        // Without a series the remaining fields say nothing, so they are not compared.
        if (!c.found) continue;
        EXPECT_EQ(p->firstValue, c.first);
        EXPECT_EQ(p->rate, c.rate);
        EXPECT_EQ(p->first.UnixMilli(), c.ms);
    }
}

// One exported series.
struct series {
    // The labels as exported, with the metric's own name under __name__.
    std::map<std::string, std::string> labels;
    std::vector<double> values;
    std::vector<int64_t> ts;
};

// Returns one entry per line of the export. The flush comes first so that samples just imported
// are visible. A failed request is recorded as a test failure and gives an empty list, on which
// the callers' size checks then fail as well.
std::vector<series> exportAll(const storetest::Hot& hot, const std::string& match) {
    hot.Flush();
    auto r = hot.Get("/api/v1/export", {{"match[]", match}});
    std::vector<series> out;
    if (!r || r->Status != 200) {
        ADD_FAILURE() << "export failed";
        return out;
    }
    size_t pos = 0;
    while (pos < r->Body.size()) {
        size_t nl = r->Body.find('\n', pos);
        // The last line may lack its newline; the end of the body then closes it.
        if (nl == std::string::npos) nl = r->Body.size();
        std::string line = r->Body.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line);
        series s;
        for (auto& [k, v] : j["metric"].items()) s.labels[k] = v.get<std::string>();
        s.values = j["values"].get<std::vector<double>>();
        s.ts = j["timestamps"].get<std::vector<int64_t>>();
        out.push_back(std::move(s));
    }
    return out;
}

// Writes text straight to the import address, past the code under test, so that the live samples
// do not depend on backfillConfig::send.
Error importText(const storetest::Hot& hot, const std::string& text) {
    auto r = hot.Post("/api/v1/import/prometheus", "text/plain", text);
    if (!r) return r.error();
    if (r->Status != 204 && r->Status != 200) return New("import: " + r->StatusText);
    return {};
}

// With no live series to join, the history has to end one step before the given time and start its
// counters at 0. Two interfaces show that each gets series of its own.
TEST(BackfillStore, WithoutLiveDataEndsOneStepBeforeNow) {
    NEED_HOT_STORE(hot);
    httpclient::Client hc;
    std::vector<std::string> lines;
    // The fixed time carries 123 ms, so the check on the last timestamp also shows that the
    // fraction of a second is kept.
    const Time now = WallNow().StripMono().Truncate(kSecond).Add(123ms);
    backfillConfig c{.hotURL = hot.url,
                     .hotAuth = hot.auth,
                     .device = "core-1",
                     .ifaces = {"01JNOLIVE0000000000000000A", "01JNOLIVE0000000000000000B"},
                     .days = 1,
                     .step = kMinute,
                     .pattern = "flat",
                     .meanBps = 8e6,
                     .seed = 5,
                     .hc = &hc,
                     .logf = [&](const std::string& l) { lines.push_back(l); },
                     .now = [&] { return now; }};
    // Validation comes before the writing, as it also puts the address into the form to which the
    // paths are appended.
    ASSERT_FALSE(c.validate());
    for (const auto& i : c.ifaces) ASSERT_FALSE(c.backfillIface(Context::Background(), i));
    // A day of minutes is 1440 samples, and three series for each interface make 4320.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"backfilled core-1/01JNOLIVE0000000000000000A: 1 days at 1m0s (4320 samples)",
                                        "backfilled core-1/01JNOLIVE0000000000000000B: 1 days at 1m0s (4320 samples)"}));

    for (const std::string name : {"ifHCInOctets", "ifHCOutOctets", "ifOperStatus"}) {
        auto got = exportAll(hot, name + "{device=\"core-1\",iface=~\"01JNOLIVE.*\"}");
        // The pattern matches both ids, so anything but two series means that one is missing or
        // was written under other labels.
        ASSERT_EQ(got.size(), 2u) << name;
        for (const auto& s : got) {
            // The three labels are the name, device and iface; a further one would make these
            // series differ from the poller's.
            EXPECT_EQ(s.labels.size(), 3u);
            EXPECT_EQ(s.labels.at("__name__"), name);
            EXPECT_EQ(s.labels.at("device"), "core-1");
            ASSERT_EQ(s.ts.size(), 1440u);
            EXPECT_EQ(s.ts.back(), now.UnixMilli() - 60000);
            for (size_t i = 1; i < s.ts.size(); i++) {
                ASSERT_EQ(s.ts[i] - s.ts[i - 1], 60000);
                // 8 Mbit/s is 10^6 bytes per second, or 60000000 per minute. The status is not a
                // counter and stays at 1 throughout.
                if (name == "ifOperStatus")
                    ASSERT_EQ(s.values[i], 1);
                else
                    ASSERT_EQ(s.values[i] - s.values[i - 1], 60000000) << i;
            }
            if (name != "ifOperStatus") {
                EXPECT_EQ(s.values[0], 0);
            }
        }
    }
}

// Plants live samples first and then checks that the history ends one step before them and runs
// into their values without a fall.
TEST(BackfillStore, JoinsTheLiveSamples) {
    NEED_HOT_STORE(hot);
    // Live data as the poller writes it: two in-counter samples a minute
    // apart (10 kB/s), one out-counter sample far below any history, and an
    // operational status of down.
    const std::string iface = "01JLIVE00000000000000000AA";
    // An hour ago, on a whole second plus 250 ms. The odd fraction shows that the history takes
    // its timing from the live samples and not from the clock.
    const int64_t t0 = (WallNow().UnixMilli() / 1000 - 3600) * 1000 + 250;
    const std::string lbl = "{device=\"edge-2\",iface=\"" + iface + "\"}";
    // The in-counter grows by 600000 in 60 seconds, which is the 10000 bytes per second that the
    // history has to aim for.
    ASSERT_FALSE(importText(hot, "ifHCInOctets" + lbl + " 5000000000000 " + std::to_string(t0) + "\n" + "ifHCInOctets" +
                                     lbl + " 5000000600000 " + std::to_string(t0 + 60000) + "\n" + "ifHCOutOctets" +
                                     lbl + " 1000 " + std::to_string(t0) + "\n" + "ifOperStatus" + lbl + " 2 " +
                                     std::to_string(t0) + "\n"));
    hot.Flush();

    httpclient::Client hc;
    std::vector<std::string> lines;
    backfillConfig c{.hotURL = hot.url,
                     .hotAuth = hot.auth,
                     .device = "edge-2",
                     .ifaces = {iface},
                     .days = 2,
                     .step = 30s,
                     .hc = &hc,
                     .logf = [&](const std::string& l) { lines.push_back(l); }};
    ASSERT_FALSE(c.validate());
    ASSERT_FALSE(c.backfillIface(Context::Background(), iface));
    // The out-counter's warning comes before the summary. Two days at 30 s are 5760 samples, and
    // three series make 17280.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("warning: edge-2 ifHCOutOctets: live counter 1e+03 is below the ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "backfilled edge-2/" + iface + ": 2 days at 30s (17280 samples)");

    auto in = exportAll(hot, "ifHCInOctets" + lbl);
    ASSERT_EQ(in.size(), 1u);
    const auto& s = in[0];
    // The live samples must survive beside the history: 5760 written ones and the 2 that were
    // there.
    ASSERT_EQ(s.ts.size(), 5760u + 2);
    // History, then the two live samples: one step apart at the join, no
    // overlap, and the counter never falls.
    EXPECT_EQ(s.ts[5759], t0 - 30000);
    EXPECT_EQ(s.ts[5760], t0);
    // 5760 steps of 30 s are exactly two days before the first live sample.
    EXPECT_EQ(s.ts[0], t0 - 30000 * 5760);
    for (size_t i = 1; i < s.ts.size(); i++) {
        // Index 5761 is the second live sample, whose distance of a minute was set by this test;
        // all gaps before it are history steps.
        ASSERT_EQ(s.ts[i] - s.ts[i - 1], i >= 5761 ? 60000 : 30000) << i;
        ASSERT_GE(s.values[i], s.values[i - 1]) << i;
    }
    // The last history value plus one step at the live rate meets the
    // first live value.
    EXPECT_NEAR(s.values[5759], 5000000000000.0 - 30 * 10000, 1);
    // Diurnal traffic around the live rate.
    const double mean = (s.values[5759] - s.values[0]) / (30.0 * 5759);
    EXPECT_GT(mean, 10000 * 0.5);
    EXPECT_LT(mean, 10000 * 1.5);

    auto out = exportAll(hot, "ifHCOutOctets" + lbl);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].values[0], 0);  // written without offset
    auto st = exportAll(hot, "ifOperStatus" + lbl);
    ASSERT_EQ(st.size(), 1u);
    // The planted status was 2, and the whole history repeats it instead of claiming that the
    // interface was up.
    for (double v : st[0].values) ASSERT_EQ(v, 2);
}

// Runs the same command without credentials, with the right file and with files that must be
// turned down, to show at which point each attempt ends.
TEST(BackfillStore, TheStoresCredentialsFromItsFile) {
    NEED_HOT_STORE(hot);
    // One day at one hour is 24 samples for each of three series, hence the 72 in the expected
    // output.
    const std::vector<std::string> args = {"devtools", "backfill", "--hot-url", hot.url,
                                           "--device", "creds-1",  "--iface",   "01JCREDS00000000000000000A",
                                           "--days",   "1",        "--step",    "1h"};
    auto without = exectest::orvo(args);
    // Without the flag the request does reach the store, and its 401 is passed on in the message.
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.err.find(": 401 Unauthorized: "), std::string::npos) << without.err;

    // Works on a copy of the arguments, so each attempt differs from the plain one by the file
    // alone.
    auto plus = [&](const std::string& file) {
        auto a = args;
        a.insert(a.end(), {"--hot-credentials-file", file});
        return exectest::orvo(a);
    };
    auto with = plus(storetest::CredentialsFile());
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out, "backfilled creds-1/01JCREDS00000000000000000A: 1 days at 1h0m0s (72 samples)\n");
    EXPECT_EQ(exportAll(hot, "ifHCInOctets{device=\"creds-1\"}").size(), 1u);

    exectest::TempDir tmp("orvo-creds-");
    const std::string bad = tmp.path() + "/creds";
    // An empty file, a line without a colon, one without a user, and two lines: all get the same
    // message, which does not repeat the content.
    for (const std::string text : {"", "no colon\n", ":nouser\n", "a:b\nc:d\n"}) {
        std::ofstream(bad, std::ios::trunc) << text;
        ::chmod(bad.c_str(), 0600);
        // The mode is right at this point, so the content alone causes the refusal.
        auto r = plus(bad);
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_EQ(r.err, "orvo devtools: --hot-credentials-file: " + bad +
                             ": not one line of user:password or \"Bearer <token>\"\n")
            << text;
    }
    // Credentials others may read are refused, as the key file is.
    std::ofstream(bad, std::ios::trunc) << "orvo:x\n";
    ::chmod(bad.c_str(), 0644);
    // The content is now well formed, so the refusal can come from the mode alone.
    auto open = plus(bad);
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.err, "orvo devtools: --hot-credentials-file: " + bad +
                            " has mode 0644; must not be group- or world-accessible\n");
    auto missing = plus(tmp.path() + "/none");
    EXPECT_EQ(missing.status, 1);
    // What follows the path is the system's own text, so the comparison stops there.
    EXPECT_EQ(missing.err.rfind("orvo devtools: --hot-credentials-file: open " + tmp.path() + "/none: ", 0), 0u)
        << missing.err;
}

// The fake store finds no live data for ordinary interfaces, fails the export for one named BROKEN
// and turns down every import, so reading and writing can fail separately.
TEST(BackfillStore, StoreFailures) {
    std::string big(500, 'e');
    FakeServer srv([&](const FakeRequest& r) {
        FakeResponse w;
        if (r.Path == "/api/v1/export") {
            if (r.Query.find("BROKEN") != std::string::npos) {
                w.Status = 500;
                w.Reason = "Internal Server Error";
                w.Body = "boom\n";
            }
            // An empty answer with status 200 means that there is no live series, and the
            // back-fill goes on to its import.
            return w;
        }
        w.Status = 400;
        w.Reason = "Bad Request";
        w.Body = big;
        return w;
    });
    auto r = exectest::orvo({"devtools", "backfill", "--hot-url", srv.URL() + "/", "--device", "d", "--iface", "01JA",
                             "--days", "1", "--step", "1h"});
    EXPECT_EQ(r.status, 1);
    // The answer is 500 characters long, and the limit set on import answers leaves 300 of them in
    // the message.
    EXPECT_EQ(r.err, "orvo devtools: iface 01JA: import: 400 Bad Request: " + big.substr(0, 300) + "\n");
    auto b = exectest::orvo({"devtools", "backfill", "--hot-url", srv.URL(), "--device", "d", "--iface", "BROKEN"});
    EXPECT_EQ(b.status, 1);
    // This interface fails while its live data is being read, so no import is reached. The message
    // carries the full address with its selector percent-encoded.
    EXPECT_EQ(b.err, "orvo devtools: iface BROKEN: GET " + srv.URL() +
                         "/api/v1/export?match%5B%5D=ifHCInOctets%7Biface%3D%22BROKEN%22%7D: 500 Internal Server "
                         "Error: boom\n");
    // A step longer than a day writes nothing and sends nothing.
    size_t before = srv.Count();
    auto z = exectest::orvo({"devtools", "backfill", "--hot-url", srv.URL(), "--device", "d", "--iface", "x", "--days",
                             "3", "--step", "36h"});
    // Samples are counted per day, and a step of 36 hours fits into a day 0 times. Three days
    // therefore give 0 samples, although 72 hours would hold two such steps, and the command still
    // succeeds.
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.out, "backfilled d/x: 3 days at 36h0m0s (0 samples)\n");
    // Reading the live data is allowed, so GET requests may occur; a POST would be an import.
    for (size_t i = before; i < srv.Count(); i++) EXPECT_EQ(srv.Requests()[i].Method, "GET");
}

}  // namespace
}  // namespace orvo::cmd

namespace orvo::cmd {
namespace {

// The root of the checkout, from the environment or else the current folder.
std::string sourceDir() {
    const char* s = std::getenv("ORVO_SOURCE_DIR");
    return s ? s : ".";
}

// Compares the whole fleet row by row, order included, because later steps find a device's agent
// by its position.
TEST(SeedDemo, FleetAndAnimation) {
    // The folder does not exist and loading still has to succeed, as the shipped profiles are
    // enough for the fleet.
    auto set = profile::Load("/nonexistent/profiles");
    ASSERT_TRUE(set) << set.error().message();
    auto fleet = buildFleet(**set, sourceDir() + "/testdata/snmprec/counters.snmprec");
    ASSERT_TRUE(fleet) << fleet.error().message();
    // An empty version is shown as a dash; such devices are added as v2c.
    std::vector<std::string> rows;
    for (const auto& d : *fleet)
        rows.push_back(d.name + " " + d.site + " " + d.role + " " + d.kind + " " + d.community + " " +
                       (d.version.empty() ? "-" : d.version) + (d.hc ? " hc" : ""));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "yyz1-edge1 yyz1 edge counters kestor - hc", "yyz1-acc01 yyz1 access big kestor - hc",
                        "yyz1-acc02 yyz1 access router kestor - hc", "ott1-acc02 ott1 access down kestor - hc",
                        "yyz1-core1 yyz1 core router kestor - hc", "yul1-core1 yul1 core router kestor - hc",
                        "ott1-gw1 ott1 gateway router kestor - hc", "yyz1-fw1 yyz1 firewall router kestor - hc",
                        "yyz1-ups1 yyz1 power ups kestor - hc", "yul1-acc03 yul1 access v1 kalb-v1 v1"}));
    // The 48-port switch has 48 ports' counters, every one animated; the v1
    // device has no 64-bit counters at all.
    auto animated = [](const simagent::Recording& r, std::string_view prefix) {
        // Checks each matching record for movement and returns how many there were, so a recording
        // without any cannot pass unnoticed.
        int n = 0;
        for (const auto& rec : r.Records())
            if (rec.OID.starts_with(prefix)) {
                EXPECT_TRUE(rec.Dyn) << rec.OID;
                n++;
            }
        return n;
    };
    // Index 1 is the switch of kind "big" and index 9 the v1 device, both by their place in the
    // fleet.
    EXPECT_GE(animated(*(*fleet)[1].rec, "1.3.6.1.2.1.31.1.1.1.6."), 48);
    EXPECT_EQ(animated(*(*fleet)[9].rec, "1.3.6.1.2.1.31.1.1.1.6."), 0);
    const auto& edge = *(*fleet)[0].rec;
    const size_t up = edge.exact("1.3.6.1.2.1.1.3.0");
    ASSERT_NE(up, simagent::Recording::npos);
    ASSERT_TRUE(edge.Records()[up].Dyn);
    // Uptime counts in hundredths of a second, so a rate of 100 keeps pace with real time.
    EXPECT_EQ(edge.Records()[up].Dyn->Rate, 100);

    // Interface 2: 77 Mbit/s in, 1 Mbit/s out, from above 10^14; a value
    // that already moves keeps its pace from 10^14 further on.
    struct tc {
        simagent::Record in;
        double rate;
        uint64_t initial;
    };
    // Wrap and ResetAt are set as well, to see that raising the start leaves the other settings in
    // place.
    const simagent::Dynamic moving{.Rate = 5, .Initial = 7, .Wrap = 100, .ResetAt = 3s};
    // For row 2 the inward pace is (2 * 38) % 90 + 1 = 77 and the outward one (2 * 45) % 90 + 1 =
    // 1. An index that is not a number counts as 0, which gives 1 Mbit/s from exactly 10^14.
    for (const auto& c : std::vector<tc>{
             {{"1.3.6.1.2.1.31.1.1.1.6.2", simagent::kTagCounter64, uint64_t{9}, {}},
              77 * 125000.0,
              2000000000 + 100000000000000},
             {{"1.3.6.1.2.1.31.1.1.1.10.2", simagent::kTagCounter64, uint64_t{9}, {}},
              125000.0,
              2000000000 + 100000000000000},
             {{"1.3.6.1.2.1.31.1.1.1.6.x", simagent::kTagCounter64, uint64_t{9}, {}}, 125000.0, 100000000000000},
             {{"1.3.6.1.2.1.31.1.1.1.6.1", simagent::kTagCounter64, {}, moving}, 5, 7 + 100000000000000},
         }) {
        const simagent::Record r = animateCounter(c.in);
        ASSERT_TRUE(r.Dyn) << c.in.OID;
        EXPECT_EQ(r.Dyn->Rate, c.rate) << c.in.OID;
        EXPECT_EQ(r.Dyn->Initial, c.initial) << c.in.OID;
        // No still value may remain beside the moving one.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(r.V));
        if (c.in.Dyn) {
            EXPECT_EQ(r.Dyn->ResetAt, 3s);
        }
    }
}

// The rows get further and further into the command: flags, the store's address, the recording and
// the server's settings. The last one gets as far as adding the first device, where the
// unreachable server stops it.
TEST(SeedDemo, RefusalsBeforeAnyAgent) {
    struct tc {
        std::vector<std::string> args;
        std::string err;
    };
    // A hot store that answers its health probe, and a folder without the
    // checkout's test data to run in: the counters recording is built in.
    FakeServer hotStore([](const FakeRequest& r) {
        // Only the query path is answered, so an address with a wrong path in it is told apart
        // from a store that does not answer.
        return r.Path == "/api/v1/query" ? FakeResponse{.Body = R"({"status":"success"})"}
                                         : FakeResponse{.Status = 404, .Reason = "Not Found", .Body = "404 page"};
    });
    const std::string hot = hotStore.URL();
    exectest::TempDir elsewhere("orvo-seed-cwd-");
    for (const auto& c : std::vector<tc>{
             {{}, "--hot-url is required"},
             {{"--hot-url", "http://h", "--step", "0s"}, "--days must not be negative and --step must be at least 1s"},
             {{"--hot-url", "http://h", "--days", "-1"}, "--days must not be negative and --step must be at least 1s"},
             // A stale hot address fails at once, naming it.
             {{"--hot-url", "http://127.0.0.1:1/"},
              "--hot-url http://127.0.0.1:1: the hot store does not answer (Get "
              "\"http://127.0.0.1:1/api/v1/query?query=1\": "},
             {{"--hot-url", hot + "/elsewhere/"},
              "--hot-url " + hot +
                  "/elsewhere: the hot store refused a query (404 Not Found: 404 page); check the address (the hot "
                  "address of the running orvo's \"metric stores up\" record) and --hot-credentials-file\n"},
             {{"--hot-url", hot, "--days", "8", "--counters-rec", "/nonexistent.snmprec"},
              "open /nonexistent.snmprec: "},
             // Without --days, the server tells how much history its hot store keeps.
             {{"--hot-url", hot, "--api", "http://127.0.0.1:1"}, "Get \"http://127.0.0.1:1/api/v1/meta\": "},
             {{"--hot-url", hot, "--days", "8", "--api", "http://127.0.0.1:1/", "--profiles-dir", "/nonexistent"},
              "add yyz1-edge1: Post \"http://127.0.0.1:1/api/v1/devices\": "},
         }) {
        std::vector<std::string> args = {"devtools", "seed-demo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Run in the empty folder, so the last row also shows that the built-in recording is used
        // when no path is given.
        auto r = exectest::orvo(args, elsewhere.path());
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err.rfind("orvo devtools: " + c.err, 0), 0u) << r.err;
        // Nothing on stdout means that no device was reported as added.
        EXPECT_EQ(r.out, "");
    }
}

// c's wait for the live samples of s, its clock moved on whenever the
// wait sleeps.
Error waitLiveOn(clock::FakeClock& clk, const seedConfig& c, const seeded& s) {
    Error got;
    Latch done;
    // The wait sleeps on the fake clock and would never wake if it ran on this thread, so it gets
    // its own.
    Thread t("wait", [&] {
        got = c.waitLive(Context::Background(), s);
        done.Set();
    });
    // Waits up to 100 ms of real time for a sleeper and then moves the clock on by one poll
    // interval. The limit brings the loop back to its condition when the wait has ended without
    // sleeping again. The result is read after the join, when the thread no longer writes it.
    while (!done.IsSet())
        if (clk.BlockUntil(1, 100ms)) clk.Advance(2s);
    t.Join();
    return got;
}

// The store answers /health without credentials, and every query after
// it with 401 when they are missing or wrong: the check asks a query, and
// nothing is added to the server before it passes.
TEST(SeedDemo, CredentialsTheStoreRefusesFailAtOnce) {
    NEED_HOT_STORE(hot);
    // Answers 404 to everything, so a run that gets past the store stops at its first request to
    // add a device.
    FakeServer api([](const FakeRequest&) { return FakeResponse{.Status = 404, .Reason = "Not Found"}; });
    exectest::TempDir tmp("orvo-seed-creds-");
    const std::string wrong = tmp.path() + "/wrong";
    std::ofstream(wrong) << "orvo:not-the-password\n";
    ::chmod(wrong.c_str(), 0600);
    // No credentials and wrong ones need different advice, so the two messages differ although the
    // store answers 401 to both.
    struct {
        std::vector<std::string> creds;
        std::string err;
    } cases[] = {
        {{},
         "--hot-url " + hot.url +
             " asks for credentials (401 Unauthorized); give --hot-credentials-file (serve's own stores: "
             "vm-credentials in its --data-dir, while it runs)\n"},
        {{"--hot-credentials-file", wrong},
         "--hot-url " + hot.url + " refused the credentials of --hot-credentials-file " + wrong +
             " (401 Unauthorized); serve's own stores make new ones at every start (vm-credentials in its "
             "--data-dir)\n"},
        // The right ones pass, and the next step asks the server.
        {{"--hot-credentials-file", storetest::CredentialsFile()},
         "add yyz1-edge1: POST " + api.URL() + "/api/v1/devices: 404 Not Found: "},
    };
    for (const auto& c : cases) {
        // Giving the days avoids the question about retention, which this fake server could not
        // answer.
        std::vector<std::string> args = {"devtools", "seed-demo", "--hot-url", hot.url,
                                         "--api",    api.URL(),   "--days",    "8"};
        args.insert(args.end(), c.creds.begin(), c.creds.end());
        const size_t before = api.Count();
        auto r = exectest::orvo(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err.rfind("orvo devtools: " + c.err, 0), 0u) << r.err;
        // The count must stay the same for the refused cases. The test for empty comes first, as
        // there is no second element to look at then.
        if (c.creds.empty() || c.creds[1] == wrong) {
            EXPECT_EQ(api.Count(), before) << "the server was asked";
        }
    }
}

// Three ways of not getting samples need three different messages; here it is refused credentials
// and a failing store, further down a store that has none.
TEST(SeedDemo, WaitLiveNeverTakesARefusedProbeForMissingSamples) {
    NEED_HOT_STORE(hot);
    httpclient::Client hc;
    auto clk = clock::FakeClock::New();
    // The interface is graphable and the device has hc set, without which waitLive would return
    // before its first probe.
    const seeded s{demoDevice{.name = "a", .hc = true}, "a-1", "::1", {{"01JX", "ge-0/0/0", true, false, false}}};
    auto wait = [&](const seedConfig& c) { return waitLiveOn(*clk, c, s); };
    const Time t0 = clk->Now();
    // No authorization is set, so the real store answers 401 to the probe.
    Error refused = wait(seedConfig{.hotURL = hot.url, .hc = &hc, .clk = clk});
    EXPECT_EQ(refused.message().rfind("a-1: --hot-url " + hot.url + " asks for credentials (GET " + hot.url +
                                          "/api/v1/export?match%5B%5D=ifHCInOctets%7Biface%3D%2201JX%22%7D: 401 "
                                          "Unauthorized: ",
                                      0),
              0u)
        << refused.message();
    // The clock moves just when the wait sleeps, so an unchanged time proves that the refusal
    // ended it on the first probe.
    EXPECT_EQ(clk->Now(), t0);  // at once

    // A store that keeps failing is said to, not to hold no samples.
    FakeServer broken([](const FakeRequest&) {
        return FakeResponse{.Status = 500, .Reason = "Internal Server Error", .Body = "boom"};
    });
    Error failing = wait(seedConfig{.hotURL = broken.URL(), .hc = &hc, .clk = clk});
    // The message holds the last probe's failure and not the text about missing samples.
    EXPECT_EQ(failing.message(), "a-1: the hot store did not answer for 3 minutes: GET " + broken.URL() +
                                     "/api/v1/export?match%5B%5D=ifHCInOctets%7Biface%3D%2201JX%22%7D: 500 Internal "
                                     "Server Error: boom");
}

// The default history is what the server's hot store keeps, less a day.
TEST(SeedDemo, DefaultDaysFollowTheHotRetention) {
    // The fake server reads this variable for each answer, so assigning to it changes what the
    // next request sees.
    std::string retention = "720h0m0s";
    FakeServer api([&](const FakeRequest& r) {
        if (r.Path != "/api/v1/meta") return FakeResponse{.Status = 404, .Reason = "Not Found"};
        return FakeResponse{.Body = R"({"version":"dev","retention":{"hot":")" + retention + R"("}})"};
    });
    httpclient::Client hc;
    seedConfig c{.api = api.URL(), .hc = &hc};
    // 30 days less one are 29 and 7 less one are 6. 24h and 36h both come to 1 whole day, leave 0
    // after the subtraction and are raised to 1.
    for (const auto& [hot, want] :
         std::vector<std::pair<std::string, int>>{{"720h0m0s", 29}, {"168h0m0s", 6}, {"24h0m0s", 1}, {"36h0m0s", 1}}) {
        retention = hot;
        auto days = c.retainedDays(Context::Background());
        ASSERT_TRUE(days) << days.error().message();
        EXPECT_EQ(*days, want) << hot;
    }
    retention = "soon";
    // A value that is no duration has to be an error, not a silent choice of some number of days.
    EXPECT_FALSE(c.retainedDays(Context::Background()));
}

TEST(SeedDemo, WaitLiveGivesUpAfterThreeMinutesOrOnCancel) {
    // An empty answer with status 200 decodes as "no series", which is neither a failure nor a
    // reason to stop waiting.
    FakeServer srv([](const FakeRequest&) { return FakeResponse{}; });  // no live data
    httpclient::Client hc;
    auto clk = clock::FakeClock::New();
    seedConfig c{.hotURL = srv.URL(), .hc = &hc, .clk = clk};
    seeded s{demoDevice{.name = "a", .hc = true}, "a-1", "::1", {{"01JX", "ge-0/0/0", true, false, false}}};
    Error got = waitLiveOn(*clk, c, s);
    EXPECT_EQ(got.message(),
              "a-1: no live samples in the hot store after 3 minutes (is orvo polling? --poll-interval, --snmp-port)");
    // One probe every 2 seconds from 0 to 178 makes 90. At 180 the loop's condition fails before
    // another is sent.
    EXPECT_EQ(srv.Count(), 90u);

    auto [ctx, cancel] = WithCancel(Context::Background());
    Thread t2("wait", [&, ctx = ctx] { got = c.waitLive(ctx, s); });
    // The cancel must hit a wait that is already asleep, so the test first waits until the clock
    // has a sleeper.
    ASSERT_TRUE(clk->BlockUntil(1));
    cancel();
    t2.Join();
    // Cancelling gives the context's own error and not the text about three minutes.
    EXPECT_TRUE(Is(got, ErrCanceled)) << got.message();

    // Devices without 64-bit counters or without a graphable interface are
    // not waited for.
    seeded v1{demoDevice{.name = "b", .hc = false}, "b-1", "::1", {{"01JY", "Fa0/0", false, false, false}}};
    // An empty result here means success: there is nothing to wait for, and no clock has to be
    // moved.
    EXPECT_FALSE(c.waitLive(Context::Background(), v1));
    seeded excluded{demoDevice{.name = "c", .hc = true}, "c-1", "::1", {{"01JZ", "lo", true, true, false}}};
    EXPECT_FALSE(c.waitLive(Context::Background(), excluded));
}

// Runs the back-fill over three devices, with one interface whose import fails, and counts the
// imports to see which jobs ran and that none ran twice.
TEST(SeedDemo, BackfillAllRunsEveryJobAndReportsAFailure) {
    // A hot store with live data for every interface; imports of one
    // interface are refused.
    // Counted under mu; read bare once a back-fill has ended.
    Mutex mu;
    std::map<std::string, int> imports;
    FakeServer srv([&](const FakeRequest& r) {
        FakeResponse w;
        if (r.Path == "/api/v1/export") {
            // A rise of 600 in 60 seconds is a rate of 10, so each wait ends at its first probe
            // and the test never sleeps.
            w.Body = R"({"values":[100,700],"timestamps":[1797552000000,1797552060000]})";
            return w;
        }
        // Takes the interface from the first sample of the import; the 7 is the length of the text
        // searched for. All samples of one request belong to one interface.
        const size_t at = r.Body.find("iface=\"");
        const std::string iface = r.Body.substr(at + 7, r.Body.find('"', at + 7) - at - 7);
        // Workers send their imports in parallel, so requests may be handled at the same time.
        MutexLock l(&mu);
        imports[iface]++;
        if (iface == "01JBAD") {
            w.Status = 400;
            w.Reason = "Bad Request";
            w.Body = "nope";
        } else {
            w.Status = 204;
            w.Reason = "No Content";
        }
        return w;
    });
    httpclient::Client hc;
    std::ostringstream out;
    auto dev = [](std::string slug, bool hc, std::vector<seedIface> ifs) {
        return seeded{demoDevice{.name = slug, .hc = hc}, slug, "::1", std::move(ifs)};
    };
    // Four interfaces qualify. 01JA2 is excluded, 01JC2 unreliable, and device b has no 64-bit
    // counters.
    std::vector<seeded> devs = {
        dev("a", true,
            {{"01JA1", "x", true, false, false}, {"01JA2", "y", true, true, false}, {"01JA3", "z", true, false, false}}),
        dev("b", false, {{"01JB1", "x", false, false, false}}),
        dev("c", true,
            {{"01JBAD", "x", true, false, false},
             {"01JC2", "y", true, false, true},
             {"01JC3", "z", true, false, false}}),
    };
    // 0 workers are raised to 1 and 20 lowered to the 4 jobs; both must give the same result.
    for (int workers : {0, 20}) {
        imports.clear();
        seedConfig c{.hotURL = srv.URL(), .days = 1, .step = 1h, .workers = workers, .hc = &hc, .out = &out};
        Error err = c.backfillAll(Context::Background(), devs);
        EXPECT_EQ(err.message(), "iface 01JBAD: import: 400 Bad Request: nope") << workers;
        // The failure does not keep the other three from being written. One day at one hour is 72
        // samples, which fit into a single request, so each count is 1.
        EXPECT_EQ(imports, (std::map<std::string, int>{{"01JA1", 1}, {"01JA3", 1}, {"01JBAD", 1}, {"01JC3", 1}}));
    }
    // With the refused id replaced, the same devices go through without an error.
    devs[2].ifaces[0].id = "01JC1";
    seedConfig c{.hotURL = srv.URL(), .days = 2, .step = 1h, .workers = 3, .hc = &hc, .out = &out};
    ASSERT_FALSE(c.backfillAll(Context::Background(), devs));
    // The stream is shared with the failing runs above, so this also shows that those printed no
    // closing line.
    EXPECT_EQ(out.str(), "back-filled 4 interfaces, 2 days at 1h0m0s\n");
}

}  // namespace
}  // namespace orvo::cmd

namespace orvo::cmd {
namespace {

// A failed request is recorded as a test failure and gives an empty object, so the caller can go
// on looking for keys.
nlohmann::json apiGet(const std::string& url) {
    httpclient::Client hc({.Timeout = 30s});
    auto r = hc.Get(Context::Background(), url);
    if (!r || r->Status != 200) {
        ADD_FAILURE() << "GET " << url << ": " << (r ? r->StatusText + " " + r->Body : r.error().message());
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(r->Body);
}

// The UI after seed-demo, in Chromium through the UI's own playwright-core,
// when this orvo embeds the built UI (the test command builds it; a bare
// test build serves the placeholder page and skips this part).
void browserRun(const std::string& api, const std::string& slug, const nlohmann::json& device) {
    const std::string playwright = sourceDir() + "/ui/node_modules/playwright-core/index.mjs";
    httpclient::Client hc;
    auto home = hc.Get(Context::Background(), api + "/");
    // The placeholder page is recognised by its text, and a server that does not answer counts as
    // not built.
    const bool built = home && home->Body.find("was not built into this executable") == std::string::npos;
    const bool tools = std::filesystem::exists("/usr/bin/node") && std::filesystem::exists("/usr/bin/chromium") &&
                       std::filesystem::exists(playwright);
    if (!built || !tools) {
        // MissingFails decides whether missing tools are a failure; otherwise this part is passed
        // over and the rest of the test still counts.
        if (::orvo::testing::MissingFails())
            ADD_FAILURE() << "no built UI, node, chromium or playwright-core for the browser run";
        return;
    }
    std::string ifname;
    // Picks the first interface by the same three properties that make one eligible for the
    // back-fill, so its graph should have history.
    for (const auto& i : device["interfaces"])
        if (i["has_hc_counters"] == true && i["excluded"] == false && i["unreliable"] == false) {
            ifname = i["ifname"];
            break;
        }
    SubprocessOptions o;
    o.Path = "/usr/bin/node";
    o.Args = {sourceDir() + "/cmd/orvo/seed_demo_browser.mjs", api, slug, ifname, sourceDir() + "/build/ui-screens"};
    // The child gets the whole environment of this process, with the path of the module added.
    for (char** e = environ; *e; e++) o.Env.emplace_back(*e);
    o.Env.push_back("PLAYWRIGHT=" + playwright);
    o.Name = "seed-demo-browser";
    exectest::Outcome run = exectest::RunToEnd(o);
    EXPECT_EQ(run.status, 0) << run.out;
    // Exit status 0 alone is not enough; the script must also have reached its closing line.
    EXPECT_NE(run.out.find("seed-demo browser run: ok"), std::string::npos) << run.out;
}

// Starts a server with a store of its own, seeds it through the command and then looks at every
// result a user would see: the environment file, the devices, the stored samples, the graph and
// the reachability. It needs the built executable and the embedded store.
TEST(SeedDemo, EndToEndAgainstServe) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    if (vmsup::EmbeddedArchive().empty()) SKIP_MISSING("no embedded store");
    exectest::TempDir tmp("orvo-seed-");
    const std::string dir = tmp.path(), env = dir + "/demo.env";
    // Port 0 lets runs share a machine, so the addresses are read from the log below. Polling
    // every second soon brings the two live samples that the back-fill waits for.
    exectest::Proc serve({"serve", "--data-dir", dir + "/data", "--insecure-http", "--secret-key-file", dir + "/key",
                          "--listen", "127.0.0.1:0", "--trap-listen", "", "--poll-interval", "1s"});
    ASSERT_TRUE(serve.WaitLine("msg=\"serving plain HTTP without authentication")) << serve.Out() << serve.Err();
    const auto hot = storetest::ServeHot(exectest::LogValue(serve.Out(), "msg=\"metric stores up\"", "hot"),
                                         dir + "/data");
    const std::string api = "http://" + exectest::LogValue(serve.Out(), "msg=\"serving plain HTTP", "addr");
    ASSERT_FALSE(hot.url.empty()) << serve.Out();
    ASSERT_FALSE(hot.auth.empty());

    // The slash after the address checks again that it is trimmed. Eight days are fewer than the
    // default would choose from a month of retention, which keeps the run short.
    exectest::Proc seed({"devtools", "seed-demo", "--api", api + "/", "--hot-url", hot.url, "--hot-credentials-file",
                         vmsup::CredentialsFile(dir + "/data"), "--days", "8", "--workers", "4", "--env-out", env,
                         "--counters-rec", sourceDir() + "/testdata/snmprec/counters.snmprec"});
    // This line is printed last, so the back-fill is complete and the environment file written
    // when it appears.
    ASSERT_TRUE(seed.WaitLine("seed-demo ready: agents keep answering until interrupted")) << seed.Out() << seed.Err();
    // The name is padded to 12 characters and the kind to 10, each followed by a space. The slug
    // begins with the name and goes on after a dash.
    EXPECT_NE(seed.Out().find("added yyz1-acc01   big        yyz1-acc01-"), std::string::npos) << seed.Out();

    // The environment file: four keys in fleet order, readable only by us.
    auto envText = ReadFile(env);
    ASSERT_TRUE(envText);
    // The order is kept in this list, since the map beside it sorts its keys.
    std::vector<std::string> keys;
    std::map<std::string, std::string> slugs;
    std::istringstream lines(*envText);
    for (std::string l; std::getline(lines, l);) {
        keys.push_back(l.substr(0, l.find('=')));
        slugs[keys.back()] = l.substr(l.find('=') + 1);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ORVO_DEVICE", "ORVO_DEVICE_48", "ORVO_DEVICE_DOWN", "ORVO_DEVICE_32BIT"}));
    // The comparison covers all permission bits, so a right for group or others would fail it.
    EXPECT_EQ(std::filesystem::status(env).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_EQ(apiGet(api + "/api/v1/devices?per_page=100")["total"], 10);

    // The counters device: history and live samples meet one step apart.
    auto edge = apiGet(api + "/api/v1/devices/" + slugs["ORVO_DEVICE"]);
    std::string iface;
    // The first interface with 64-bit counters that is neither excluded nor unreliable is also the
    // one for which the seeding waited.
    for (const auto& i : edge["interfaces"])
        if (i["has_hc_counters"] == true && i["excluded"] == false && i["unreliable"] == false) {
            iface = i["id"];
            break;
        }
    ASSERT_FALSE(iface.empty()) << edge.dump();
    auto in = exportAll(hot, "ifHCInOctets{iface=\"" + iface + "\"}");
    ASSERT_EQ(in.size(), 1u);
    const auto& s = in[0];
    EXPECT_EQ(s.labels.at("device"), slugs["ORVO_DEVICE"]);
    // Eight days of minutes are 11520 samples, which come before the first live one. The next line
    // asks for at least two live samples after them.
    const size_t history = 8 * 1440;
    ASSERT_GT(s.ts.size(), history + 1);
    // Index 11520 is the first live sample, and it has to follow the last written one by exactly
    // one step.
    EXPECT_EQ(s.ts[history] - s.ts[history - 1], 60000);
    for (size_t i = 1; i < s.ts.size(); i++) {
        ASSERT_GT(s.ts[i], s.ts[i - 1]) << i;
        ASSERT_GE(s.values[i], s.values[i - 1]) << i;
        // Within the history the spacing is exact; after it the poller sets the pace, so just the
        // order is checked there.
        if (i < history) {
            ASSERT_EQ(s.ts[i] - s.ts[i - 1], 60000) << i;
        }
    }

    // The API's graph over the last back-filled day has a value in every
    // slot up to the live samples.
    const Time now = WallNow();
    // The span of 23 hours lies well within the eight written days and reaches into the live
    // samples.
    const std::string from = FormatRFC3339(now.Add(-23 * kHour).Truncate(kMinute));
    auto graph = apiGet(api + "/api/v1/graph?iface=" + iface + "&from=" + from +
                        "&to=" + FormatRFC3339(now.Truncate(kSecond)) + "&step=60");
    ASSERT_TRUE(graph["series"]["in"].is_array()) << graph.dump().substr(0, 500);
    const auto& pts = graph["series"]["in"];
    // 23 hours hold 1380 slots of a minute; the limit leaves some room at the edges.
    ASSERT_GT(pts.size(), 1300u) << graph.dump().substr(0, 500);
    size_t nulls = 0;
    // The last two points are left out, as the newest slots may not have a sample yet.
    for (size_t i = 0; i + 2 < pts.size(); i++) {
        const auto& p = pts[i];
        // Takes a point as a pair of time and value, as an object with "v" or as a bare value.
        const auto& v = p.is_array() ? p[1] : p.contains("v") ? p["v"] : p;
        if (v.is_null())
            nulls++;
        else
            EXPECT_GE(v.get<double>(), 0);
    }
    EXPECT_EQ(nulls, 0u) << graph.dump().substr(0, 800);

    // Never back-filled: the SNMPv1 device with 32-bit counters only.
    EXPECT_TRUE(exportAll(hot, "ifHCInOctets{device=\"" + slugs["ORVO_DEVICE_32BIT"] + "\"}").empty());

    // The stopped agent's device goes unreachable.
    std::string reach;
    // Looks every 200 ms for at most 30 seconds, since the server needs some failed polls before
    // it changes its verdict.
    for (int i = 0; i < 150 && reach != "down"; i++) {
        reach = apiGet(api + "/api/v1/devices/" + slugs["ORVO_DEVICE_DOWN"]).value("reachability", "");
        if (reach != "down") (void)Context::Background().SleepFor(200ms);
    }
    EXPECT_EQ(reach, "down");
    // The other agents must still answer, which shows that just the chosen one was closed.
    EXPECT_EQ(apiGet(api + "/api/v1/devices/" + slugs["ORVO_DEVICE"]).value("reachability", ""), "up");

    browserRun(api, slugs["ORVO_DEVICE"], edge);

    // An interrupt is the intended end of seeding, so it has to exit with 0. It goes first, while
    // the server it talks to is still there.
    seed.Signal(SIGINT);
    EXPECT_EQ(seed.Wait(), 0) << seed.Err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
}

}  // namespace
}  // namespace orvo::cmd
