// External stores: their credentials, their health behind a proxy, the log
// of their outages, and the real thing: stores behind vmauth.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "base/eventually_test.h"
#include "base/require_test.h"
#include "httpclient/fakeserver_test.h"
#include "secrets/base64.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor.h"
#include "vmsup/testutil_test.h"
#include "vmsup/vmauthrig_test.h"

namespace orvo::vmsup {
namespace {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using orvo::testing::Eventually;
using testing::drive;
using testing::Recorder;
using testing::TempDir;
using testing::VmauthRig;
using testing::writeFile;

// Returns one sample per series, told apart only by the label s, all with the value k and the time
// t: step("m", 3, 7, t) gives s="0", "1" and "2", each at 7. A caller that raises k from call to
// call makes every series a rising counter, which is what a rate() query needs.
std::vector<metrics::Sample> step(const std::string& name, int series, int64_t k, Time t) {
    std::vector<metrics::Sample> out;
    for (int s = 0; s < series; s++)
        out.push_back(metrics::New(name, static_cast<double>(k), t, {"s", std::to_string(s)}));
    return out;
}

// Each case rewrites one file with its own content and mode and reads it back. The third field
// holds either the expected Authorization value or the expected error text. The password may be
// empty or contain colons, while an empty user, a second line, a carriage return or a control
// character is refused.
TEST(Credentials, FromAPrivateFile) {
    TempDir dir;
    const std::string f = dir / "creds";
    // The same message is expected for every malformed content, so the error says what a valid
    // file looks like without quoting what was found.
    const std::string notOne = f + ": not one line of user:password or \"Bearer <token>\"";
    struct {
        std::string content;
        mode_t mode;
        std::string authorization;  // or the error
    } cases[] = {
        {"orvo:s3cret\n", 0600, "Basic " + secrets::Base64Encode("orvo:s3cret")},
        {"orvo:pass:with:colons", 0400, "Basic " + secrets::Base64Encode("orvo:pass:with:colons")},
        {"orvo:", 0600, "Basic " + secrets::Base64Encode("orvo:")},
        {"Bearer abc.DEF-_~+/=\n", 0600, "Bearer abc.DEF-_~+/="},
        {"orvo:s3cret\n", 0640, f + " has mode 0640; must not be group- or world-accessible"},
        {"orvo:s3cret\n", 0604, f + " has mode 0604; must not be group- or world-accessible"},
        {"", 0600, notOne},
        {"no colon\n", 0600, notOne},
        {":nouser\n", 0600, notOne},
        {"a:b\nc:d\n", 0600, notOne},
        {"a:b\r\n", 0600, notOne},
        {"a:b\x01\n", 0600, notOne},
        {"Bearer \n", 0600, notOne},
        {"Bearer two words\n", 0600, notOne},
        {"orvo:" + std::string(5000, 'x') + "\n", 0600, notOne},
    };
    for (const auto& c : cases) {
        writeFile(f, c.content, c.mode);
        auto got = ReadCredentials(f);
        // Expected errors start with the file's path, so the scheme prefix is enough to tell a
        // success case from a refusal. A new success case must expect "Basic " or "Bearer " or it
        // lands in the wrong branch.
        if (c.authorization.starts_with("Basic ") || c.authorization.starts_with("Bearer ")) {
            ASSERT_TRUE(got) << c.content << ": " << got.error().message();
            EXPECT_EQ(got->Authorization(), c.authorization) << c.content;
        } else {
            ASSERT_FALSE(got) << c.content;
            EXPECT_EQ(got.error().message(), c.authorization) << c.content;
            // A refused file's content is never shown.
            for (const char* secret : {"s3cret", "two words", "xxxx"})
                EXPECT_EQ(got.error().message().find(secret), std::string::npos) << c.content;
        }
    }
    EXPECT_EQ(ReadCredentials(dir.path()).error().message(), "open " + dir.path() + ": not a regular file");
    // Only the prefix is compared, since the reason for the failed open follows it.
    EXPECT_TRUE(ReadCredentials(dir / "none").error().message().starts_with("open " + dir / "none" + ": "));
    // Credentials with nothing set give an empty value, not a bare scheme such as "Basic ".
    EXPECT_EQ(Credentials{}.Authorization(), "");
}

// Three forms of a secret have to go: the whole header value, its token without the scheme, and
// the password decoded from a Basic token. Where the whole value appears, one "[redacted]"
// replaces scheme and token together. An empty auth leaves the text as it is.
TEST(Credentials, RedactedFromWhatAStoreAnswers) {
    const std::string basic = "Basic " + secrets::Base64Encode("orvo:hunter22");
    struct {
        std::string text, auth, want;
    } cases[] = {
        {"cannot find the provided auth token \"" + basic + "\" in config", basic,
         "cannot find the provided auth token \"[redacted]\" in config"},
        {"token " + secrets::Base64Encode("orvo:hunter22") + " and hunter22 twice hunter22", basic,
         "token [redacted] and [redacted] twice [redacted]"},
        {"bad token Bearer t0ken-1 (t0ken-1)", "Bearer t0ken-1", "bad token [redacted] ([redacted])"},
        {"nothing to hide", basic, "nothing to hide"},
        {"no credentials given", "", "no credentials given"},
        // Too short to tell from ordinary words.
        {"a pw at pw", "Basic " + secrets::Base64Encode("u:pw"), "a pw at pw"},
    };
    for (const auto& c : cases) EXPECT_EQ(Redact(c.text, c.auth), c.want) << c.text;
}

TEST(External, CredentialsGoWithEveryRequestAndAQueryIsTheProbe) {
    Mutex mu;
    // The server's handler appends here while the test body runs, so every access takes mu.
    std::vector<FakeRequest> seen;
    FakeServer hot([&](const FakeRequest& r) {
        MutexLock l(&mu);
        seen.push_back(r);
        FakeResponse w;
        // This refusal has to count as success for ForceFlush below, which is why the body names
        // the missing route. The query path falls through all the branches and gets the default
        // response, which the probe accepts.
        if (r.Path == "/prefix/internal/force_flush") {
            w.Status = 400;
            w.Reason = "Bad Request";
            w.Body = "missing route for \"/prefix/internal/force_flush\"";
        } else if (r.Path == "/prefix/api/v1/import/prometheus") {
            w.Status = 204;
            w.Reason = "No Content";
        } else if (r.Path != "/prefix/api/v1/query") {
            w.Status = 404;
            w.Reason = "Not Found";
        }
        return w;
    });
    FakeServer lng([](const FakeRequest&) { return FakeResponse{}; });
    const Credentials hotCreds{.User = "orvo", .Password = "s3cret"}, longCreds{.Token = "tok"};
    // Credentials belong to external stores only.
    auto managed = New({.DataDir = "/d", .HotCredentials = hotCreds});
    // With no HotURL the hot store is not external, so New refuses the credentials instead of
    // ignoring them.
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error().message(), "vmsup: hot store credentials are for an external store, which has none");

    // The trailing slash of the hot URL is deliberate: the paths checked at the end have a single
    // slash after the prefix, so New or its callers must not produce "/prefix//api".
    auto sup = New({.HotURL = hot.URL() + "/prefix/",
                    .LongURL = lng.URL(),
                    .HotCredentials = hotCreds,
                    .LongCredentials = longCreds,
                    .Logger = Logger(std::make_shared<CaptureHandler>())});
    ASSERT_TRUE(sup);
    EXPECT_EQ((*sup)->Authorization("hot"), hotCreds.Authorization());
    EXPECT_EQ((*sup)->Authorization("long"), "Bearer tok");
    // An unknown store name gives an empty value, not an error.
    EXPECT_EQ((*sup)->Authorization("other"), "");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns
    // one demands success. Results that carry a value, such as sup, work the other way round.
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    auto q = NewQueue("hot", *sup);
    ASSERT_FALSE(q->Write(Context::Background(), step("m", 1, 1, Time::FromUnix(1767225600))));
    ASSERT_FALSE(q->Flush(Context::Background()));
    auto answer = NewQuerier(*sup)->Query(Context::Background(), "hot", "up", Time());
    EXPECT_TRUE(answer) << answer.error().message();
    // A store behind a proxy that routes no force flush shows what it took
    // in on its own.
    EXPECT_FALSE((*sup)->ForceFlush(Context::Background(), "hot"));
    ASSERT_FALSE((*sup)->Stop(Context::Background()));

    // The lock is held to the end of the test. It is declared after the servers and so is released
    // before they are destroyed.
    MutexLock l(&mu);
    ASSERT_FALSE(seen.empty());
    // The probe is a query under the prefix: a proxy may answer /health
    // itself and route nothing else.
    EXPECT_EQ(seen[0].Method, "GET");
    // The first request is the probe because Start has to find the store healthy before the queue
    // and the querier send anything.
    EXPECT_EQ(seen[0].Target, "/prefix/api/v1/query?query=1");
    // A set, because the number of probes varies with timing. Comparing it whole also fails on a
    // request to any path not listed.
    std::set<std::string> paths;
    for (const auto& r : seen) {
        EXPECT_EQ(r.Header("Authorization"), hotCreds.Authorization()) << r.Target;
        paths.insert(r.Path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/prefix/api/v1/query", "/prefix/api/v1/import/prometheus",
                                            "/prefix/internal/force_flush"}));
}

// Start waits on the fake clock until its 30 s are over, so it runs on a thread of its own while
// this one moves the clock.
TEST(External, RefusedCredentialsStopTheStartAndAreNeverShown) {
    const Credentials wrong{.User = "orvo", .Password = "wrong-password"};
    // As vmauth answers credentials it does not know: 400, echoing them.
    FakeServer hot([](const FakeRequest& r) {
        return FakeResponse{.Status = 400,
                            .Reason = "Bad Request",
                            .Body = "cannot find the provided auth token \"" + r.Header("Authorization") +
                                    "\" in config"};
    });
    FakeServer lng([](const FakeRequest&) { return FakeResponse{}; });
    auto clk = clock::FakeClock::New();
    auto rec = std::make_shared<Recorder>(clk);
    auto sup = New(
        {.HotURL = hot.URL(), .LongURL = lng.URL(), .HotCredentials = wrong, .Clock = clk, .Logger = Logger(rec)});
    ASSERT_TRUE(sup);
    // Written by the starter thread and read here only after Join, so it needs no lock.
    Error startErr;
    Latch done;
    Thread starter("start", [&] {
        startErr = (*sup)->Start(Context::Background());
        done.Set();
    });
    ASSERT_TRUE(drive(
        *clk, [&] { return done.IsSet(); }, 3));
    starter.Join();
    const std::string why =
        "a query was answered 400 Bad Request: cannot find the provided auth token "
        "\"[redacted]\" in config";
    EXPECT_EQ(startErr.message(), "vmsup: hot store not healthy after 30s: " + why);
    // The watcher keeps a flag while a store is down and logs only the change, so the many failed
    // probes within the 30 s leave a single record.
    auto down = rec->records("store down");
    ASSERT_EQ(down.size(), 1u);  // once, not at every probe
    EXPECT_EQ(down[0].attr("store"), "hot");
    EXPECT_EQ(down[0].attr("reason"), why);
    const std::string basic = wrong.Authorization();
    // Dropping the six characters of "Basic " leaves the encoded token alone, so a leak without
    // its scheme is found too.
    EXPECT_EQ(rec->dump().find(basic.substr(6)), std::string::npos);
    EXPECT_EQ(rec->dump().find("wrong-password"), std::string::npos);
}

// The one "store up" record of the hot store, after its one "store down"
// for a store behind a proxy that answers 502.
Recorder::Rec oneOutageOfTheHotStore(const Recorder& rec) {
    auto down = rec.records("store down");
    auto up = rec.records("store up");
    EXPECT_EQ(down.size(), 1u) << rec.dump();
    EXPECT_EQ(up.size(), 1u) << rec.dump();
    // The ASSERT macros return void and can't be used in a function with a result. This return
    // keeps the indexing below off an empty vector once the EXPECTs above have failed.
    if (down.empty() || up.empty()) return {};
    EXPECT_EQ(down[0].attr("store"), "hot");
    EXPECT_EQ(down[0].attr("reason"), "a query was answered 502 Bad Gateway");
    EXPECT_EQ(up[0].attr("store"), "hot");
    return up[0];
}

// The queue's Run is never started and Flush is never called, so samples leave it only by growing
// too old. At 61 s the first 300 are 61 s old and past the queue's minute, while the 600 written
// at 20 s are about 41 s old and stay.
TEST(External, TheLogSaysWhenAStoreGoesAndComesBackAndWhatWasDropped) {
    // Atomic because the server's handler reads it while the test changes it.
    std::atomic<int> status{200};
    FakeServer hot([&](const FakeRequest&) {
        const int s = status.load();
        return FakeResponse{.Status = s, .Reason = std::string(httpclient::StatusReason(s))};
    });
    auto clk = clock::FakeClock::New();
    auto rec = std::make_shared<Recorder>(clk);
    auto sup = New({.HotURL = hot.URL(), .LongURL = "http://127.0.0.1:1", .Clock = clk, .Logger = Logger(rec)});
    ASSERT_TRUE(sup);
    auto q = NewQueue("hot", *sup, {.Clock = clk});
    // Starts the hot store alone: nothing is meant to answer at the long store's URL.
    ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
    ASSERT_TRUE(drive(*clk, [&] { return (*sup)->Healthy("hot"); }));
    EXPECT_TRUE(rec->records("store down").empty());

    status = 502;
    ASSERT_TRUE(drive(*clk, [&] { return !rec->records("store down").empty(); }));
    // Read before anything moves the clock again, since down_for is compared exactly with the time
    // from here to the "store up" record.
    const Time wentDown = clk->Now();
    EXPECT_FALSE((*sup)->Healthy("hot"));
    // 900 samples wait, then 300 of them grow too old while it is down.
    ASSERT_FALSE(q->Write(Context::Background(), std::vector<metrics::Sample>(300, metrics::New("m", 1, clk->Now()))));
    ASSERT_TRUE(drive(*clk, [&] { return clk->Now().Sub(wentDown) >= 20s; }));
    ASSERT_FALSE(q->Write(Context::Background(), std::vector<metrics::Sample>(600, metrics::New("m", 1, clk->Now()))));
    // Too old by the time it answers again, though no flush has dropped
    // them yet: counted.
    ASSERT_TRUE(drive(*clk, [&] { return clk->Now().Sub(wentDown) >= 61s; }));
    EXPECT_EQ(q->Depth(), 900);
    status = 200;
    ASSERT_TRUE(drive(*clk, [&] { return !rec->records("store up").empty(); }));
    // To fill in "dropped", the watcher asks each queue of the store for DroppedNow, and by then
    // the 300 expired samples no longer count towards the depth.
    EXPECT_EQ(q->Depth(), 600);
    ASSERT_FALSE((*sup)->Stop(Context::Background()));

    auto up = oneOutageOfTheHotStore(*rec);
    // The log cuts the duration to whole milliseconds. The comparison is still exact because
    // probes during an outage come 250 ms apart, so it lasts a multiple of that, such as 61.25 s.
    EXPECT_EQ(up.attr("down_for"), FormatDuration(up.at.Sub(wentDown)));
    EXPECT_EQ(up.attr("dropped"), "300");
    // Probed every 250 ms while down.
    EXPECT_EQ(up.at.Sub(wentDown).count() % Duration(250ms).count(), 0);
}

// --- behind vmauth ---

#define NEED_VMAUTH() \
    if (!VmauthRig::Have()) SKIP_MISSING("no vmauth and VictoriaMetrics to test with (Debian's victoria-metrics)")

// Both stores are reached through the rig's vmauth, each with its own credentials. No Clock is
// set, so these tests run in real time. The options are returned by value for a test to adjust
// before New.
Options behind(const VmauthRig& rig, Logger log) {
    Options o{.HotURL = rig.HotURL(),
              .LongURL = rig.LongURL(),
              .HotCredentials = rig.HotCredentials(),
              .LongCredentials = rig.LongCredentials(),
              .Logger = std::move(log)};
    // A short outage shows what a long one does, sooner.
    o.healthEvery = 200ms;
    return o;
}


// The samples of name the store holds, through the query client.
int64_t stored(Querier& q, const std::string& store, const std::string& name) {
    auto r = q.Query(Context::Background(), store, "sum(count_over_time(" + name + "[1h]))", Time());
    // A failed query gives -1 and an empty result 0. Neither matches a count the tests wait for,
    // so Eventually goes on polling through both.
    if (!r) return -1;
    auto j = nlohmann::json::parse(*r, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].empty()) return 0;
    // A value in the query API is a pair of timestamp and number, the number as a string, hence
    // index 1 and the conversion.
    return std::stoll(j["data"]["result"][0]["value"][1].get<std::string>());
}

TEST(BehindVmauth, WritesAndGraphsAcrossAnOutageOfTheStoreBehindIt) {
    NEED_VMAUTH();
    VmauthRig rig;
    ASSERT_FALSE(rig.Start());
    auto rec = std::make_shared<Recorder>();
    auto sup = New(behind(rig, Logger(rec)));
    ASSERT_TRUE(sup);
    ASSERT_FALSE((*sup)->Start(Context::Background())) << rec->dump();
    auto hot = NewQueue("hot", *sup, {.FlushEvery = 100ms});
    auto lng = NewQueue("long", *sup, {.FlushEvery = 100ms});
    auto [ctx, cancel] = WithCancel(Context::Background());
    Thread hotRun("run-hot", [&, ctx = ctx] { hot->Run(ctx); });
    Thread longRun("run-long", [&, ctx = ctx] { lng->Run(ctx); });
    auto querier = NewQuerier(*sup);

    // Ten series every 50 ms, for 2 s before, during and after an outage
    // of the hot store behind vmauth.
    constexpr int kSeries = 10;
    const std::string name = "orvo_vmauth_test";
    // Shared by all three stretches of writing, so values keep rising across the outage and k *
    // kSeries is the total written: 120 rounds of 10 series make 1200 samples.
    int64_t k = 0;
    // An ASSERT inside a lambda returns from the lambda only, so a refused write ends that stretch
    // and marks the test failed, but the test goes on.
    auto writeFor = [&](Duration d) {
        const int64_t until = MonoAfter(d);
        // Never set, so waiting on it is a plain 50 ms pause.
        Latch never;
        while (MonoNow() < until) {
            ASSERT_FALSE(hot->Write(Context::Background(), step(name, kSeries, k++, WallNow())));
            never.WaitUntil(MonoAfter(50ms));
        }
    };
    ASSERT_FALSE(lng->Write(Context::Background(), step("orvo_vmauth_long", 3, 0, WallNow())));
    writeFor(2s);
    // Only the store stops. vmauth keeps running and answers 502 for it, which is why the long
    // store must stay healthy throughout.
    rig.StopHot(SIGTERM);
    ASSERT_TRUE(rec->waitForCount("store down", 1)) << rec->dump();
    EXPECT_FALSE((*sup)->Healthy("hot"));
    EXPECT_TRUE((*sup)->Healthy("long"));
    writeFor(2s);
    EXPECT_GT(hot->Depth(), 0);
    ASSERT_FALSE(rig.StartHot());
    ASSERT_TRUE(rec->waitForCount("store up", 1)) << rec->dump();
    writeFor(2s);
    // Both queues must be empty before cancel ends their Run loops, or samples still waiting would
    // be missing from the counts below.
    ASSERT_TRUE(Eventually([&] { return hot->Depth() == 0 && lng->Depth() == 0; }));
    cancel();
    hotRun.Join();
    longRun.Join();

    // Nothing lost, nothing dropped, no flush to ask for.
    EXPECT_FALSE((*sup)->ForceFlush(Context::Background(), "hot"));
    int64_t got = 0;
    // Polled, because samples just taken in may not show in queries at once. The assignment keeps
    // the last count for the failure message.
    EXPECT_TRUE(Eventually([&] { return (got = stored(*querier, "hot", name)) == k * kSeries; }))
        << got << " of " << k * kSeries;
    EXPECT_TRUE(Eventually([&] { return stored(*querier, "long", "orvo_vmauth_long") == 3; }));
    EXPECT_EQ(hot->Dropped(), 0);
    EXPECT_EQ(oneOutageOfTheHotStore(*rec).attr("dropped"), "0");
    EXPECT_TRUE(rec->records("samples dropped").empty());

    // A graph of the whole stretch, through vmauth.
    const Time now = WallNow();
    // sum() folds the ten series into one, so exactly one result series is expected below.
    auto range = querier->QueryRange(Context::Background(), "hot", "sum(rate(" + name + "[5s]))", now.Add(-1min), now,
                                     1s);
    ASSERT_TRUE(range) << range.error().message();
    auto j = nlohmann::json::parse(*range);
    EXPECT_EQ(j["status"], "success");
    ASSERT_EQ(j["data"]["result"].size(), 1u);
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

TEST(BehindVmauth, CredentialsItRefuses) {
    NEED_VMAUTH();
    VmauthRig rig;
    ASSERT_FALSE(rig.Start());
    struct {
        Credentials hot;
        std::string why;
    } cases[] = {
        {{}, "a query was answered 401 Unauthorized"},
        {{.User = "orvo-hot", .Password = "not-the-password"},
         "a query was answered 400 Bad Request: cannot find the provided auth token \"[redacted]\" in config"},
        // The long store's token opens only the long store's routes.
        {rig.LongCredentials(), "a query was answered 400 Bad Request: "},
    };
    for (const auto& c : cases) {
        auto rec = std::make_shared<Recorder>();
        // Each case gets a fresh supervisor and recorder, while the rig is started once and
        // shared.
        Options o = behind(rig, Logger(rec));
        o.HotCredentials = c.hot;
        o.startTimeout = 1s;
        auto sup = New(o);
        ASSERT_TRUE(sup);
        Error e = (*sup)->Start(Context::Background());
        // rfind with position 0 tests for a prefix. The last case's reason stops after the colon,
        // so the rest of vmauth's answer is left open.
        EXPECT_EQ(e.message().rfind("vmsup: hot store not healthy after 1s: " + c.why, 0), 0u) << e.message();
        for (const auto& secret : {c.hot.Password, c.hot.Token}) {
            // An empty string is found at position 0 of any text, so an unset password or token
            // would fail the check below.
            if (!secret.empty()) {
                EXPECT_EQ(e.message().find(secret), std::string::npos) << e.message();
            }
        }
    }
}

}  // namespace
}  // namespace orvo::vmsup
