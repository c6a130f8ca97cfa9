#include "devtools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "hotstore_test.h"
#include "httpclient/fakeserver_test.h"
#include "run_helper_test.h"

namespace orvo::cmd {
namespace {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;

Time at(int64_t y, unsigned mo, unsigned d, int h, int mi) {
    return Time::FromUnix(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60);
}

TEST(Devtools, DispatchAndHiddenCommand) {
    auto ctx = Context::Background();
    Error none = devtools(ctx, {});
    EXPECT_EQ(none, ErrDevtoolsUsage);
    Error unknown = devtools(ctx, {"seed", "--x"});
    EXPECT_TRUE(Is(unknown, ErrDevtoolsUsage));
    EXPECT_EQ(unknown.message(),
              "unknown devtools command \"seed\": usage: orvo devtools backfill|seed-demo [flags] (see docs/dev.md)");

    auto usage = exectest::orvo({});
    EXPECT_EQ(usage.err.find("devtools"), std::string::npos) << usage.err;
    auto run = exectest::orvo({"devtools", "nope"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("orvo devtools: unknown devtools command \"nope\": usage:", 0), 0u) << run.err;
    auto help = exectest::orvo({"devtools", "backfill", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("Usage of devtools backfill:"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("-mean-mbps float"), std::string::npos) << help.err;
}

TEST(Devtools, ListFlagSplitsAndTrims) {
    std::vector<std::string> got;
    flags::FlagSet fs = devFlagSet("x");
    fs.Var(std::make_unique<stringList>(&got), "iface", "");
    ASSERT_FALSE(fs.Parse({"--iface", " a, ,b", "--iface", "c"}));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fs.Lookup("iface")->value->String(), "a,b,c");
}

TEST(Devtools, HttpJSONAndSleep) {
    std::string conflict = std::string(R"({"title":"Conflict","detail":")") + std::string(400, 'x') + "\"}";
    FakeServer srv([&](const FakeRequest& r) {
        FakeResponse w;
        if (r.Path == "/conflict") {
            w.Status = 409;
            w.Reason = "Conflict";
            w.Body = "  " + conflict;
        } else {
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
    ASSERT_FALSE(httpJSON(ctx, hc, "GET", srv.URL() + "/devices", nullptr, nullptr));
    EXPECT_EQ(srv.Requests().back().Header("Content-Type"), "");
    EXPECT_EQ(srv.Requests().back().Body, "");

    Error err = httpJSON(ctx, hc, "POST", srv.URL() + "/conflict", &body, &answer);
    EXPECT_EQ(err.message(), "POST " + srv.URL() + "/conflict: 409 Conflict: " + conflict.substr(0, 298));

    auto [done, cancel] = WithCancel(ctx);
    cancel();
    EXPECT_FALSE(sleepCtx(done, 1h));
    EXPECT_TRUE(sleepCtx(ctx, 1ms));
}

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
        backfillConfig b{.hotURL = c.hot, .device = c.device, .ifaces = c.ifaces, .days = c.days, .step = c.step,
                         .pattern = c.pattern, .meanBps = c.mean};
        EXPECT_EQ(b.validate().message(), c.want) << c.hot << " " << c.pattern;
        if (c.want.empty()) EXPECT_EQ(b.hotURL, "http://127.0.0.1:8428");
    }
    // Through the command: bad flags fail before any request.
    auto r = exectest::orvo({"devtools", "backfill", "--hot-url", "http://127.0.0.1:1", "--device", "d", "--iface",
                             "i", "--step", "500ms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo devtools: --days must be at least 1 and --step at least 1s\n");
    auto s = exectest::orvo({"devtools", "backfill", "--seed", "-1"});
    EXPECT_EQ(s.status, 1);

    backfillConfig n{.days = 1, .step = 7s};
    EXPECT_EQ(n.count(), 12342);
    n.step = 36h;
    EXPECT_EQ(n.count(), 0);
    n.days = 31;
    n.step = 1min;
    EXPECT_EQ(n.count(), 44640);
}

TEST(Backfill, PatternShape) {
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
        const int day = i / 1440, minuteOfDay = i % 1440;
        const double weekend = day >= 5 ? 0.8 : 1.0;
        const double base = (1 + 0.6 * std::cos(2 * M_PI * (minuteOfDay / 60.0 - 20) / 24)) * weekend;
        const double noise = f / base;
        const bool burst = noise > 1.12 + 1e-9;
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
        if (minuteOfDay == 20 * 60 && !burst) {
            EXPECT_GE(f, 1.6 * 0.88 * weekend - 1e-9);
            EXPECT_LE(f, 1.6 * 1.12 * weekend + 1e-9);
        }
    }
    EXPECT_GT(bursts, 5);
    EXPECT_LT(bursts, 60) << "of " << blocks;

    // Reproducible from the seed; another seed moves noise and mean.
    const Time start = at(2026, 12, 1, 0, 0);
    auto a = counterSeries("diurnal", start, 500, kMinute, 9, 1e6);
    EXPECT_EQ(a, counterSeries("diurnal", start, 500, kMinute, 9, 1e6));
    EXPECT_NE(a, counterSeries("diurnal", start, 500, kMinute, 10, 1e6));
    EXPECT_EQ(a[0], 0);
    for (size_t i = 1; i < a.size(); i++) ASSERT_GT(a[i], a[i - 1]);
    auto flat = counterSeries("flat", start, 10, kMinute, 9, 8e6 / 8);
    for (size_t i = 0; i < flat.size(); i++) EXPECT_EQ(flat[i], 60000000.0 * static_cast<double>(i));

    const double m = defaultMeanBytesPerSec("01JABCDEF", 1);
    EXPECT_EQ(m, defaultMeanBytesPerSec("01JABCDEF", 1));
    EXPECT_NE(m, defaultMeanBytesPerSec("01JABCDEF", 2));
    for (int i = 0; i < 200; i++) {
        double r = defaultMeanBytesPerSec("if" + std::to_string(i), 1);
        ASSERT_GE(r, 250000);
        ASSERT_LT(r, 7500000);
    }
}

TEST(Backfill, ParseExport) {
    struct tc {
        std::string body;
        bool found;
        double first, rate;
        int64_t ms;
        std::string err;
    };
    const std::vector<tc> cases = {
        {"", false, 0, 0, 0, ""},
        {" \n ", false, 0, 0, 0, ""},
        {R"({"metric":{},"values":[10,70],"timestamps":[1000,61000]})", true, 10, 1, 1000, ""},
        {R"({"values":[10,70],"timestamps":[1000,61000]})" "\n" R"({"values":[5],"timestamps":[1]})", true, 10, 1,
         1000, ""},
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
            EXPECT_EQ(p.error().message().rfind(c.err, 0), 0u) << p.error().message();
            continue;
        }
        ASSERT_TRUE(p) << c.body << ": " << p.error().message();
        EXPECT_EQ(p->found, c.found) << c.body;
        if (!c.found) continue;
        EXPECT_EQ(p->firstValue, c.first);
        EXPECT_EQ(p->rate, c.rate);
        EXPECT_EQ(p->first.UnixMilli(), c.ms);
    }
}

// One exported series.
struct series {
    std::map<std::string, std::string> labels;
    std::vector<double> values;
    std::vector<int64_t> ts;
};

std::vector<series> exportAll(const std::string& url, const std::string& match) {
    storetest::Flush(url);
    httpclient::Client hc;
    auto r = hc.Get(Context::Background(), url + "/api/v1/export", {{"match[]", match}});
    std::vector<series> out;
    if (!r || r->Status != 200) {
        ADD_FAILURE() << "export failed";
        return out;
    }
    size_t pos = 0;
    while (pos < r->Body.size()) {
        size_t nl = r->Body.find('\n', pos);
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

Error importText(const std::string& url, const std::string& text) {
    httpclient::Client hc;
    auto r = hc.Post(Context::Background(), url + "/api/v1/import/prometheus", "text/plain", text);
    if (!r) return r.error();
    if (r->Status != 204 && r->Status != 200) return New("import: " + r->StatusText);
    return {};
}

TEST(BackfillStore, WithoutLiveDataEndsOneStepBeforeNow) {
    NEED_HOT_STORE(url);
    httpclient::Client hc;
    std::vector<std::string> lines;
    const Time now = WallNow().StripMono().Truncate(kSecond).Add(123ms);
    backfillConfig c{.hotURL = url, .device = "core-1", .ifaces = {"01JNOLIVE0000000000000000A", "01JNOLIVE0000000000000000B"},
                     .days = 1, .step = kMinute, .pattern = "flat", .meanBps = 8e6, .seed = 5, .hc = &hc,
                     .logf = [&](const std::string& l) { lines.push_back(l); }, .now = [&] { return now; }};
    ASSERT_FALSE(c.validate());
    for (const auto& i : c.ifaces) ASSERT_FALSE(c.backfillIface(Context::Background(), i));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "backfilled core-1/01JNOLIVE0000000000000000A: 1 days at 1m0s (4320 samples)",
                         "backfilled core-1/01JNOLIVE0000000000000000B: 1 days at 1m0s (4320 samples)"}));

    for (const std::string name : {"ifHCInOctets", "ifHCOutOctets", "ifOperStatus"}) {
        auto got = exportAll(url, name + "{device=\"core-1\",iface=~\"01JNOLIVE.*\"}");
        ASSERT_EQ(got.size(), 2u) << name;
        for (const auto& s : got) {
            EXPECT_EQ(s.labels.size(), 3u);
            EXPECT_EQ(s.labels.at("__name__"), name);
            EXPECT_EQ(s.labels.at("device"), "core-1");
            ASSERT_EQ(s.ts.size(), 1440u);
            EXPECT_EQ(s.ts.back(), now.UnixMilli() - 60000);
            for (size_t i = 1; i < s.ts.size(); i++) {
                ASSERT_EQ(s.ts[i] - s.ts[i - 1], 60000);
                if (name == "ifOperStatus")
                    ASSERT_EQ(s.values[i], 1);
                else
                    ASSERT_EQ(s.values[i] - s.values[i - 1], 60000000) << i;
            }
            if (name != "ifOperStatus") EXPECT_EQ(s.values[0], 0);
        }
    }
}

TEST(BackfillStore, JoinsTheLiveSamples) {
    NEED_HOT_STORE(url);
    // Live data as the poller writes it: two in-counter samples a minute
    // apart (10 kB/s), one out-counter sample far below any history, and an
    // operational status of down.
    const std::string iface = "01JLIVE00000000000000000AA";
    const int64_t t0 = (WallNow().UnixMilli() / 1000 - 3600) * 1000 + 250;
    const std::string lbl = "{device=\"edge-2\",iface=\"" + iface + "\"}";
    ASSERT_FALSE(importText(url, "ifHCInOctets" + lbl + " 5000000000000 " + std::to_string(t0) + "\n" + "ifHCInOctets" +
                                     lbl + " 5000000600000 " + std::to_string(t0 + 60000) + "\n" + "ifHCOutOctets" +
                                     lbl + " 1000 " + std::to_string(t0) + "\n" + "ifOperStatus" + lbl + " 2 " +
                                     std::to_string(t0) + "\n"));
    storetest::Flush(url);

    httpclient::Client hc;
    std::vector<std::string> lines;
    backfillConfig c{.hotURL = url, .device = "edge-2", .ifaces = {iface}, .days = 2, .step = 30s, .hc = &hc,
                     .logf = [&](const std::string& l) { lines.push_back(l); }};
    ASSERT_FALSE(c.validate());
    ASSERT_FALSE(c.backfillIface(Context::Background(), iface));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("warning: edge-2 ifHCOutOctets: live counter 1e+03 is below the ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "backfilled edge-2/" + iface + ": 2 days at 30s (17280 samples)");

    auto in = exportAll(url, "ifHCInOctets" + lbl);
    ASSERT_EQ(in.size(), 1u);
    const auto& s = in[0];
    ASSERT_EQ(s.ts.size(), 5760u + 2);
    // History, then the two live samples: one step apart at the join, no
    // overlap, and the counter never falls.
    EXPECT_EQ(s.ts[5759], t0 - 30000);
    EXPECT_EQ(s.ts[5760], t0);
    EXPECT_EQ(s.ts[0], t0 - 30000 * 5760);
    for (size_t i = 1; i < s.ts.size(); i++) {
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

    auto out = exportAll(url, "ifHCOutOctets" + lbl);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].values[0], 0);  // written without offset
    auto st = exportAll(url, "ifOperStatus" + lbl);
    ASSERT_EQ(st.size(), 1u);
    for (double v : st[0].values) ASSERT_EQ(v, 2);
}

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
            return w;
        }
        w.Status = 400;
        w.Reason = "Bad Request";
        w.Body = big;
        return w;
    });
    auto r = exectest::orvo({"devtools", "backfill", "--hot-url", srv.URL() + "/", "--device", "d", "--iface",
                             "01JA", "--days", "1", "--step", "1h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo devtools: iface 01JA: import: 400 Bad Request: " + big.substr(0, 300) + "\n");
    auto b = exectest::orvo({"devtools", "backfill", "--hot-url", srv.URL(), "--device", "d", "--iface", "BROKEN"});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, "orvo devtools: iface BROKEN: GET " + srv.URL() +
                         "/api/v1/export?match%5B%5D=ifHCInOctets%7Biface%3D%22BROKEN%22%7D: 500 Internal Server "
                         "Error: boom\n");
    // A step longer than a day writes nothing and sends nothing.
    size_t before = srv.Count();
    auto z = exectest::orvo({"devtools", "backfill", "--hot-url", srv.URL(), "--device", "d", "--iface", "x", "--days",
                             "3", "--step", "36h"});
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.out, "backfilled d/x: 3 days at 36h0m0s (0 samples)\n");
    for (size_t i = before; i < srv.Count(); i++) EXPECT_EQ(srv.Requests()[i].Method, "GET");
}

}  // namespace
}  // namespace orvo::cmd
