#include "vmsup/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/hostfault_test.h"
#include "base/require_test.h"
#include "base/subprocess.h"
#include "httpclient/fakeserver_test.h"
#include "selfmon/registry.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"
#include "vmsup/testutil_test.h"

namespace orvo::vmsup {
namespace {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using testing::drive;
using testing::EnvVar;
using testing::Recorder;
using testing::TempDir;
using testing::writeScript;

FakeResponse healthy(const FakeRequest&) { return FakeResponse{}; }

Logger quiet() { return Logger(std::make_shared<CaptureHandler>()); }

TEST(New, Configuration) {
    struct {
        Options o;
        std::string err;
    } cases[] = {
        {{.HotURL = "ftp://example.org"}, "vmsup: hot store URL \"ftp://example.org\" is not an http(s) URL"},
        {{.DataDir = "/d", .LongURL = "http:/only/a/path"},
         "vmsup: long store URL \"http:/only/a/path\" is not an http(s) URL"},
        {{.HotURL = "http://"}, "vmsup: hot store URL \"http://\" is not an http(s) URL"},
        {{.HotURL = "http://h:port"}, "vmsup: hot store URL \"http://h:port\" is not an http(s) URL"},
        {{.HotURL = "http://a b"}, "vmsup: hot store URL \"http://a b\" is not an http(s) URL"},
        {{.HotURL = "127.0.0.1:8428"}, "vmsup: hot store URL \"127.0.0.1:8428\" is not an http(s) URL"},
        // Malformed escapes do not parse, wherever they stand but in the query.
        {{.HotURL = "http://127.0.0.1:8428/%zz"},
         "vmsup: hot store URL \"http://127.0.0.1:8428/%zz\" is not an http(s) URL"},
        {{.HotURL = "http://127.0.0.1:8428/a%2"},
         "vmsup: hot store URL \"http://127.0.0.1:8428/a%2\" is not an http(s) URL"},
        {{.HotURL = "http://h:1/%"}, "vmsup: hot store URL \"http://h:1/%\" is not an http(s) URL"},
        {{.HotURL = "http://u%zz@h:1"}, "vmsup: hot store URL \"http://u%zz@h:1\" is not an http(s) URL"},
        {{.HotURL = "http://h%41:1"}, "vmsup: hot store URL \"http://h%41:1\" is not an http(s) URL"},
        {{.HotURL = "http://h:1/#%g0"}, "vmsup: hot store URL \"http://h:1/#%g0\" is not an http(s) URL"},
        {{.HotURL = "http://h:1/a%20b?q=%zz", .LongURL = "http://u%40x@[fe80::1%25eth0]:2/#f%2F"}, ""},
        {{}, "vmsup: DataDir is required when a store is not external"},
        {{.HotURL = "http://127.0.0.1:1"}, "vmsup: DataDir is required when a store is not external"},
        {{.HotURL = "http://127.0.0.1:1", .LongURL = "HTTPS://[::1]:2/base//"}, ""},
        {{.DataDir = "/d"}, ""},
    };
    for (const auto& c : cases) {
        auto s = New(c.o);
        if (c.err.empty()) {
            EXPECT_TRUE(s) << s.error().message();
        } else {
            ASSERT_FALSE(s) << c.err;
            EXPECT_EQ(s.error().message(), c.err);
        }
    }

    auto ext = New({.HotURL = "http://127.0.0.1:1//", .LongURL = "HTTPS://[::1]:2/base//"});
    ASSERT_TRUE(ext);
    EXPECT_EQ((*ext)->HotURL(), "http://127.0.0.1:1");
    EXPECT_EQ((*ext)->LongURL(), "HTTPS://[::1]:2/base");
    EXPECT_FALSE((*ext)->Healthy("hot"));
    EXPECT_FALSE((*ext)->Healthy("other"));
    EXPECT_EQ((*ext)->URL("other"), "");

    auto managed = New({.DataDir = "/nonexistent/orvo"});
    ASSERT_TRUE(managed);
    EXPECT_EQ((*managed)->URL("hot"), "");  // no port before the first spawn
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/orvo"));
    const Options& o = (*managed)->options();
    EXPECT_EQ(o.HotRetention, 30 * 24h);
    EXPECT_EQ(o.LongRetention, 730 * 24h);
    EXPECT_EQ(o.startTimeout, 30s);
}

TEST(Supervisor, StartAndStopOrder) {
    FakeServer hot(healthy), lng(healthy);
    // Both stores external: the environment is not read, nothing written.
    EnvVar bin("ORVO_VM_BINARY", "/nonexistent/vm");
    auto sup = New({.HotURL = hot.URL(), .LongURL = lng.URL(), .Logger = quiet()});
    ASSERT_TRUE(sup);
    EXPECT_FALSE((*sup)->Stop(Context::Background()));  // before Start: nothing
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    EXPECT_TRUE((*sup)->Healthy("hot"));
    EXPECT_TRUE((*sup)->Healthy("long"));
    EXPECT_EQ((*sup)->Start(Context::Background()).message(), "vmsup: supervisor already started");
    EXPECT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_FALSE((*sup)->Healthy("hot"));
    EXPECT_EQ((*sup)->URL("hot"), hot.URL());
    EXPECT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_EQ((*sup)->Start(Context::Background()).message(), "vmsup: supervisor already started");
}

TEST(Supervisor, StartEndsWithTheCallersContext) {
    FakeServer hot(healthy);
    auto sup = New({.HotURL = hot.URL(), .LongURL = "http://127.0.0.1:1", .Logger = quiet()});
    ASSERT_TRUE(sup);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    CancelOnExit guard(cancel);
    Error e = (*sup)->Start(ctx);
    EXPECT_EQ(e, ErrDeadlineExceeded);
    EXPECT_FALSE((*sup)->Healthy("hot"));
    EXPECT_EQ((*sup)->Start(Context::Background()).message(), "vmsup: supervisor already started");
}

TEST(Supervisor, StartGivesUpAfterTheStartTimeout) {
    auto clk = clock::FakeClock::New();
    FakeServer hot(healthy);
    auto sup = New({.HotURL = hot.URL(), .LongURL = "http://127.0.0.1:1", .Clock = clk, .Logger = quiet()});
    ASSERT_TRUE(sup);
    Error startErr;
    Latch done;
    const Time t0 = clk->Now();
    Thread starter("start", [&] {
        startErr = (*sup)->Start(Context::Background());
        done.Set();
    });
    // Time moves only while the start (its deadline and its next look) and
    // both watchers wait on the clock.
    ASSERT_TRUE(drive(
        *clk, [&] { return done.IsSet(); }, 4));
    starter.Join();
    // With what the external store's last probe met.
    EXPECT_EQ(startErr.message().rfind(
                  "vmsup: long store not healthy after 30s: Get \"http://127.0.0.1:1/api/v1/query?query=1\": ", 0),
              0u)
        << startErr.message();
    EXPECT_EQ(clk->Now().Sub(t0), 30s);
    EXPECT_FALSE((*sup)->Healthy("hot"));
}

// --- against the real store ---

// A build without the embedded store still tests against the installed one,
// named through ORVO_VM_BINARY (it has the pinned digest).
const char* kInstalledStore = "/usr/bin/victoria-metrics";

bool haveStore() { return !EmbeddedArchive().empty() || fileSHA256(kInstalledStore).value_or("") == kPinnedSHA256; }

#define NEED_STORE() \
    if (!haveStore()) SKIP_MISSING("no store executable to test with")

struct realRig {
    TempDir dir;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    EnvVar bin{"ORVO_VM_BINARY",
               EmbeddedArchive().empty() ? std::optional<std::string>(kInstalledStore) : std::nullopt};

    Options options() {
        Options o;
        o.DataDir = dir / "data";
        o.Logger = Logger(rec);
        o.OnEvent = [this](const Event& e) {
            {
                MutexLock l(&mu);
                events.push_back(e);
            }
            eventsChanged.Notify();
        };
        return o;
    }
    // The options with the long-term store played by a fake one.
    Options options(const FakeServer& lng) {
        Options o = options();
        o.LongURL = lng.URL();
        return o;
    }
    std::vector<Event> seen() {
        MutexLock l(&mu);
        return events;
    }
    // Waits (at most a minute of real time) until n events have come. It
    // waits on the events themselves: an event comes after its log record.
    bool waitEvents(size_t n) {
        auto enough = [&] { return seen().size() >= n; };
        const int64_t deadline = MonoNow() + std::chrono::nanoseconds(60s).count();
        while (!enough())
            if (Select({Case{&eventsChanged, enough}}, deadline) < 0) return enough();
        return true;
    }

private:
    Mutex mu;
    std::vector<Event> events GUARDED_BY(mu);
    Notifier eventsChanged;
};

// A GET, with the store's credentials when auth is a supervisor.
Result<httpclient::Response> get(const std::string& url, httpclient::Values q = {}, const Supervisor* auth = nullptr) {
    static httpclient::Client c({.Timeout = 30s});
    httpclient::Request r;
    r.URL = url;
    r.Query = std::move(q);
    if (auth) Authorize(r, *auth, "hot");
    return c.Do(Context::Background(), r);
}

TEST(RealStore, StartHealthAndStop) {
    NEED_STORE();
    realRig rig;
    auto sup = New(rig.options());
    ASSERT_TRUE(sup);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    EXPECT_TRUE((*sup)->Healthy("hot"));
    EXPECT_TRUE((*sup)->Healthy("long"));
    std::string hot = (*sup)->HotURL(), lng = (*sup)->LongURL();
    EXPECT_TRUE(hot.starts_with("http://127.0.0.1:"));
    EXPECT_NE(hot, lng);
    for (const auto& u : {hot, lng}) {
        auto r = get(u + "/health");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Status, 200);
    }
    if (!EmbeddedArchive().empty()) {
        EXPECT_EQ(fileSHA256(rig.dir / "data/bin/victoria-metrics-prod").value_or(""), kPinnedSHA256);
    }
    EXPECT_TRUE(std::filesystem::is_directory(rig.dir / "data/vm-hot"));
    EXPECT_TRUE(std::filesystem::is_directory(rig.dir / "data/vm-long"));
    int hotPid = testAccess::pid(**sup, "hot"), longPid = testAccess::pid(**sup, "long");
    EXPECT_TRUE(testing::processExists(hotPid));
    EXPECT_EQ(testing::childPids().size(), 2u);

    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_FALSE((*sup)->Healthy("hot"));
    EXPECT_FALSE((*sup)->Healthy("long"));
    EXPECT_EQ((*sup)->HotURL(), hot);
    EXPECT_FALSE(testing::processExists(hotPid));
    EXPECT_FALSE(testing::processExists(longPid));
    EXPECT_TRUE(testing::childPids().empty());
    EXPECT_TRUE(rig.seen().empty());
    EXPECT_TRUE(rig.rec->records("store down").empty());
}

TEST(RealStore, AKilledChildIsRestarted) {
    NEED_STORE();
    realRig rig;
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    o.backoff = 10ms;
    auto sup = New(o);
    ASSERT_TRUE(sup);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    std::string url = (*sup)->HotURL();
    int pid = testAccess::pid(**sup, "hot");
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(rig.waitEvents(2));

    auto evs = rig.seen();
    EXPECT_EQ(evs[0].Type, "store_restarted");
    EXPECT_EQ(evs[0].Detail, "restarted after: exited: signal: killed");
    EXPECT_EQ(evs[0].Restarts, 1);
    EXPECT_EQ(evs[1].Type, "store_recovered");
    EXPECT_EQ(evs[1].Detail, "answering /health");
    EXPECT_TRUE((*sup)->Healthy("hot"));
    EXPECT_EQ((*sup)->HotURL(), url);  // the port was free again
    EXPECT_NE(testAccess::pid(**sup, "hot"), pid);

    std::vector<std::string> seq;
    for (const auto& r : rig.rec->records()) {
        if (r.msg == "store down") {
            EXPECT_EQ(r.attr("reason"), "exited: signal: killed");
            seq.push_back("down");
        } else if (r.msg == "store started") {
            seq.push_back("started");
        } else if (r.msg == "store event") {
            seq.push_back(r.attr("type"));
        }
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"started", "down", "started", "store_restarted", "store_recovered"}));
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_TRUE(testing::childPids().empty());
}

TEST(RealStore, ASuppliedExecutable) {
    NEED_STORE();
    realRig rig;
    // A wrapper runs the real store, but its digest is not the pinned one.
    std::string wrapper = writeScript(rig.dir / "vm-wrapper", "exec /usr/bin/victoria-metrics \"$@\"\n");
    if (!std::filesystem::exists("/usr/bin/victoria-metrics")) GTEST_SKIP() << "no /usr/bin/victoria-metrics";
    EnvVar bin("ORVO_VM_BINARY", wrapper);
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    {
        EnvVar unv("ORVO_VM_BINARY_UNVERIFIED", "true");
        auto sup = New(o);
        ASSERT_TRUE(sup);
        Error e = (*sup)->Start(Context::Background());
        EXPECT_TRUE(Is(e, ErrBinaryChecksum));
        EXPECT_TRUE(e.message().starts_with("vmsup: store binary failed its checksum: " + wrapper + " has sha256 "))
            << e.message();
        EXPECT_TRUE(testing::childPids().empty());
        EXPECT_FALSE(std::filesystem::exists(rig.dir / "data/bin"));

        // A failed preparation may be tried again.
        EnvVar ok("ORVO_VM_BINARY_UNVERIFIED", "1");
        ASSERT_FALSE((*sup)->Start(Context::Background()));
        EXPECT_TRUE((*sup)->Healthy("hot"));
        auto r = get((*sup)->HotURL() + "/health");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 200);
        ASSERT_FALSE((*sup)->Stop(Context::Background()));
    }
    EXPECT_TRUE(testing::childPids().empty());
}

// The series of an export, one JSON object each.
std::vector<nlohmann::json> exportSeries(const Supervisor& sup, const std::string& match) {
    std::vector<nlohmann::json> out;
    auto r = get(sup.HotURL() + "/api/v1/export", {{"match[]", match}}, &sup);
    if (!r || r->Status != 200) return out;
    size_t start = 0;
    while (start < r->Body.size()) {
        size_t end = r->Body.find('\n', start);
        if (end == std::string::npos) end = r->Body.size();
        out.push_back(nlohmann::json::parse(r->Body.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// The store makes new series searchable a moment after it has taken them
// in, on its own schedule (queries over a short range a little later than
// exports): ask again until `done` holds, for at most 30 s.
bool eventually(const std::function<bool()>& done) {
    int64_t deadline = MonoNow() + Duration(30s).count();
    Latch never;
    for (;;) {
        if (done()) return true;
        if (MonoNow() > deadline) return false;
        never.WaitUntil(MonoNow() + Duration(50ms).count());
    }
}

std::vector<nlohmann::json> exportWhenVisible(Supervisor& sup, const std::string& match, size_t n) {
    EXPECT_FALSE(sup.ForceFlush(Context::Background(), "hot"));
    std::vector<nlohmann::json> got;
    eventually([&] { return (got = exportSeries(sup, match)).size() >= n; });
    return got;
}

TEST(RealStore, SamplesComeBackWithTheirLabels) {
    NEED_STORE();
    realRig rig;
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    o.ExtraArgs = {{"hot", {"-search.disableCache"}}};
    auto sup = New(o);
    ASSERT_TRUE(sup);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    auto q = NewQueue("hot", *sup);
    auto querier = NewQuerier(*sup);

    struct {
        std::string written, stored;
    } values[] = {
        {"plain", "plain"},
        {"tab\there", "tab\there"},
        {"a\"quote", "a\"quote"},
        {"back\\slash\\n", "back\\slash\\n"},
        {"line\nfeed", "line\nfeed"},
        {"cr\rhere", "cr\rhere"},
        {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"bad\xff byte", "bad\xef\xbf\xbd byte"},
        {"\x01", "\x01"},  // (its JSON answers leave out U+007F, so it is not tried here)
    };
    const Time ts = WallNow().Truncate(1ms);
    std::vector<metrics::Sample> batch;
    for (size_t i = 0; i < std::size(values); i++)
        batch.push_back(metrics::New("orvo_label_test", static_cast<double>(i) + 0.5, ts,
                                     {"case", std::to_string(i), "v", values[i].written}));
    ASSERT_FALSE(q->Write(Context::Background(), batch));
    ASSERT_FALSE(q->Flush(Context::Background()));
    EXPECT_EQ(q->Depth(), 0);
    std::map<int, std::string> stored;
    for (const auto& j : exportWhenVisible(**sup, "{__name__=\"orvo_label_test\"}", std::size(values))) {
        int i = std::stoi(j["metric"]["case"].get<std::string>());
        stored[i] = j["metric"]["v"].get<std::string>();
        EXPECT_EQ(j["values"][0].get<double>(), i + 0.5);
        EXPECT_EQ(j["timestamps"][0].get<int64_t>(), ts.UnixMilli());
    }
    ASSERT_EQ(stored.size(), std::size(values));
    for (size_t i = 0; i < std::size(values); i++) EXPECT_EQ(stored[static_cast<int>(i)], values[i].stored) << i;

    // Through the query client.
    nlohmann::json j;
    ASSERT_TRUE(eventually([&] {
        auto r = querier->Query(Context::Background(), "hot", "count(orvo_label_test)", Time());
        EXPECT_TRUE(r) << r.error().message();
        if (!r) return true;
        j = nlohmann::json::parse(*r);
        return !j["data"]["result"].empty();
    }));
    EXPECT_EQ(j["status"], "success");
    EXPECT_EQ(j["data"]["result"][0]["value"][1], std::to_string(std::size(values)));
    auto one = querier->Query(Context::Background(), "hot", "orvo_label_test{case=\"1\"}", ts);
    ASSERT_TRUE(one);
    auto jo = nlohmann::json::parse(*one);
    EXPECT_EQ(jo["data"]["result"][0]["metric"]["v"], "tab\there");
    EXPECT_EQ(jo["data"]["result"][0]["value"][1], "1.5");
    auto range = querier->QueryRange(Context::Background(), "hot", "orvo_label_test{case=\"0\"}", ts.Add(-1min),
                                     ts.Add(1min), 30s);
    ASSERT_TRUE(range) << range.error().message();
    EXPECT_EQ(nlohmann::json::parse(*range)["data"]["resultType"], "matrix");

    auto bad = querier->Query(Context::Background(), "hot", "sum(", Time());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().message().starts_with("vmsup: hot store: 422 Unprocessable Entity: error when executing "
                                          "query=\"sum(\""))
        << bad.error().message();
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    auto down = querier->Query(Context::Background(), "hot", "up", Time());
    EXPECT_TRUE(Is(down.error(), ErrStoreDown));
}

// A Target that follows whichever supervisor currently runs the store.
struct follow : Target {
    mutable Mutex mu;
    std::shared_ptr<Supervisor> sup GUARDED_BY(mu);
    void set(std::shared_ptr<Supervisor> s) {
        MutexLock l(&mu);
        sup = std::move(s);
    }
    bool Healthy(std::string_view n) const override {
        MutexLock l(&mu);
        return sup && sup->Healthy(n);
    }
    std::string URL(std::string_view n) const override {
        MutexLock l(&mu);
        return sup ? sup->URL(n) : "";
    }
    std::string Authorization(std::string_view n) const override {
        MutexLock l(&mu);
        return sup ? sup->Authorization(n) : "";
    }
};

TEST(RealStore, TheQueueHoldsItsBoundWhileTheStoreIsDown) {
    NEED_STORE();
    realRig rig;
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    auto target = std::make_shared<follow>();
    auto qclk = clock::FakeClock::New();
    auto q = NewQueue("hot", target, QueueOptions{.MaxSamples = 100, .Clock = qclk});
    const double droppedBefore =
        selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", "hot"}).Value();
    auto write = [&](const std::string& phase, int from, int n) {
        std::vector<metrics::Sample> b;
        const Time ts = WallNow();
        for (int i = from; i < from + n; i++)
            b.push_back(metrics::New("orvo_down_test", i, ts, {"phase", phase, "i", std::to_string(i)}));
        ASSERT_FALSE(q->Write(Context::Background(), b));
    };

    auto first = New(o);
    ASSERT_TRUE(first);
    ASSERT_FALSE((*first)->Start(Context::Background()));
    target->set(*first);
    write("before", 0, 10);
    ASSERT_FALSE(q->Flush(Context::Background()));
    ASSERT_FALSE((*first)->Stop(Context::Background()));

    for (int k = 0; k < 15; k++) {
        write("during", k * 10, 10);
        EXPECT_LE(q->Depth(), 100);
        EXPECT_EQ(q->Flush(Context::Background()), ErrStoreDown);
    }
    EXPECT_EQ(q->Depth(), 100);
    EXPECT_EQ(selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", "hot"}).Value() - droppedBefore,
              50);

    // The store comes back on the same data.
    auto second = New(o);
    ASSERT_TRUE(second);
    ASSERT_FALSE((*second)->Start(Context::Background()));
    target->set(*second);
    ASSERT_FALSE(q->Flush(Context::Background()));
    EXPECT_EQ(q->Depth(), 0);
    std::set<std::string> series;
    for (const auto& j : exportWhenVisible(**second, "orvo_down_test", 110))
        series.insert(j["metric"]["phase"].get<std::string>() + " " + j["metric"]["i"].get<std::string>());
    EXPECT_EQ(series.size(), 110u);
    EXPECT_TRUE(series.count("before 0"));
    EXPECT_FALSE(series.count("during 49"));  // pushed out while the store was down
    EXPECT_TRUE(series.count("during 50"));
    EXPECT_TRUE(series.count("during 149"));
    ASSERT_FALSE((*second)->Stop(Context::Background()));
    EXPECT_TRUE(testing::childPids().empty());
}


double droppedHot() {
    return selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", "hot"}).Value();
}

// n samples of the series orvo_crash_test{phase}, one per millisecond.
std::vector<metrics::Sample> crashBatch(const std::string& phase, int n) {
    std::vector<metrics::Sample> b;
    const Time ts = WallNow().Truncate(1ms);
    for (int i = 0; i < n; i++) b.push_back(metrics::New("orvo_crash_test", i, ts.Add(i * 1ms), {"phase", phase}));
    return b;
}

// The samples of orvo_crash_test{phase} in the hot store, once they are n
// (or after 30 s).
double storedCrash(Supervisor& sup, const std::string& phase, double n) {
    auto q = NewQuerier(std::shared_ptr<Target>(&sup, [](Target*) {}));
    double got = -1;
    eventually([&] {
        (void)sup.ForceFlush(Context::Background(), "hot");
        auto r = q->Query(Context::Background(), "hot",
                          "sum(count_over_time(orvo_crash_test{phase=\"" + phase + "\"}[1h]))", Time());
        if (!r) return false;
        auto j = nlohmann::json::parse(*r, nullptr, false);
        if (j.is_discarded()) return false;
        const auto& res = j["data"]["result"];
        got = res.empty() ? 0 : std::stod(res[0]["value"][1].get<std::string>());
        return got >= n;
    });
    return got;
}

TEST(RealStore, WhatALostChildHadNotSavedIsSentAgain) {
    NEED_STORE();
    realRig rig;
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    o.backoff = 10ms;
    auto sup = New(o);
    ASSERT_TRUE(sup);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    auto qclk = clock::FakeClock::New();
    auto q = NewQueue("hot", *sup, QueueOptions{.Clock = qclk});
    const double dropped0 = droppedHot();
    auto killHot = [&](size_t events) {
        ASSERT_EQ(::kill(testAccess::pid(**sup, "hot"), SIGKILL), 0);
        ASSERT_TRUE(rig.waitEvents(events));  // restarted, then recovered
    };

    // Sent longer ago than the queue keeps what it sent: taken as saved.
    ASSERT_FALSE(q->Write(Context::Background(), crashBatch("old", 10)));
    ASSERT_FALSE(q->Flush(Context::Background()));
    qclk->Advance(31s);
    // Accepted by the child, which dies before it saves them.
    ASSERT_FALSE(q->Write(Context::Background(), crashBatch("sent", 100)));
    ASSERT_FALSE(q->Flush(Context::Background()));
    EXPECT_EQ(q->Depth(), 0);
    killHot(2);
    EXPECT_EQ(q->Depth(), 100);
    ASSERT_FALSE(q->Flush(Context::Background()));
    EXPECT_EQ(storedCrash(**sup, "sent", 100), 100);
    EXPECT_EQ(droppedHot(), dropped0);

    // Sent again only while they are young enough to be queued; what ages
    // out before the store is back is counted as dropped.
    qclk->Advance(31s);
    ASSERT_FALSE(q->Write(Context::Background(), crashBatch("late", 40)));
    ASSERT_FALSE(q->Flush(Context::Background()));
    killHot(4);
    EXPECT_EQ(q->Depth(), 40);
    qclk->Advance(61s);
    ASSERT_FALSE(q->Flush(Context::Background()));
    EXPECT_EQ(q->Depth(), 0);
    EXPECT_EQ(droppedHot() - dropped0, 40);

    // A sample that reaches the store twice is kept once.
    const auto twice = crashBatch("twice", 50);
    ASSERT_FALSE(q->Write(Context::Background(), twice));
    ASSERT_FALSE(q->Write(Context::Background(), twice));
    ASSERT_FALSE(q->Flush(Context::Background()));
    EXPECT_EQ(storedCrash(**sup, "twice", 50), 50);
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

TEST(RealStore, TheChildrenOfADyingOrvoSaveWhatTheyTookIn) {
    NEED_STORE();
    realRig rig;
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    auto sup = New(o);
    ASSERT_TRUE(sup);
    ASSERT_TRUE(testAccess::prepare(**sup));

    // The child's parent is the thread that spawned it: when that thread
    // ends, it is as if orvo had been killed.
    std::unique_ptr<proc> child;
    Latch spawned, die;
    Thread orvo("orvo", [&] {
        auto p = testAccess::spawn(**sup, "hot");
        if (p) child = std::move(*p);
        spawned.Set();
        die.Wait();
    });
    spawned.Wait();
    ASSERT_TRUE(child);
    struct direct : Target {
        std::shared_ptr<Supervisor> sup;
        bool Healthy(std::string_view) const override { return true; }
        std::string URL(std::string_view n) const override { return sup->URL(n); }
        std::string Authorization(std::string_view n) const override { return sup->Authorization(n); }
    };
    auto t = std::make_shared<direct>();
    t->sup = *sup;
    ASSERT_TRUE(eventually([&] {
        auto r = get(t->URL("hot") + "/health");
        return r && r->Status == 200;
    }));
    auto q = NewQueue("hot", t);
    ASSERT_FALSE(q->Write(Context::Background(), crashBatch("parent", 100)));
    ASSERT_FALSE(q->Flush(Context::Background()));
    die.Set();
    orvo.Join();
    child->exited.Wait();
    EXPECT_EQ(WaitStatusText(child->status), "exit status 0");

    // Started again over the same folder, everything is there.
    auto again = New(o);
    ASSERT_TRUE(again);
    ASSERT_FALSE((*again)->Start(Context::Background()));
    EXPECT_EQ(storedCrash(**again, "parent", 100), 100);
    ASSERT_FALSE((*again)->Stop(Context::Background()));
}

// A store that cannot start (its lock file is a folder) is given up on,
// then tried again; once the fault is gone it runs within seconds, not
// the minutes of the longest retry delay, and no longer counts as failed.
TEST(RealStore, AGivenUpStoreComesBackOnceItCanStart) {
    NEED_STORE();
    realRig rig;
    Options o = rig.options();
    o.backoff = 1ms;
    auto reg = selfmon::New();
    o.Registry = reg.get();
    auto sup = New(o);
    ASSERT_TRUE(sup);
    const std::string lock = rig.dir / "data/vm-hot/flock.lock";
    std::filesystem::create_directories(lock);
    ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
    ASSERT_TRUE(rig.waitEvents(4));
    auto evs = rig.seen();
    EXPECT_EQ(evs[3].Type, "store_failed");
    EXPECT_TRUE(evs[3].Detail.starts_with("exited: ")) << evs[3].Detail;
    auto st = (*sup)->Status()[0];
    EXPECT_TRUE(st.Failed);
    EXPECT_EQ(st.LastExit, evs[3].Detail);
    EXPECT_EQ(reg->Gauge(selfmon::kStoreFailed, {"store", "hot"}).Value(), 1);

    std::filesystem::remove(lock);
    const int64_t fixed = MonoNow();
    ASSERT_TRUE(eventually([&] { return (*sup)->Healthy("hot"); }));
    EXPECT_LT(MonoNow() - fixed, Duration(15s).count());
    EXPECT_FALSE((*sup)->Status()[0].Failed);
    EXPECT_EQ(reg->Gauge(selfmon::kStoreFailed, {"store", "hot"}).Value(), 0);
    EXPECT_EQ(reg->Gauge(selfmon::kStoreUp, {"store", "hot"}).Value(), 1);
    EXPECT_FALSE(rig.rec->records("retrying failed store").empty());
    auto r = get((*sup)->HotURL() + "/health", {}, sup->get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

// A store that crashes on a full disk is given up on, and tried again as
// soon as space is freed, without waiting for the retry period.
TEST(RealStore, AStoreGivenUpOnAFullDiskComesBackWhenSpaceIsFreed) {
    NEED_STORE();
    realRig rig;
    Options o = rig.options();
    o.backoff = 1ms;
    o.retryFirst = 24h;
    o.retryEvery = 24h;
    auto sup = New(o);
    ASSERT_TRUE(sup);
    const std::string hot = rig.dir / "data/vm-hot";
    SMALL_FS(disk, hot, 32 << 20);
    disk->Fill();
    ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
    ASSERT_TRUE(rig.waitEvents(4));
    EXPECT_EQ(rig.seen()[3].Type, "store_failed");
    EXPECT_TRUE((*sup)->Status()[0].Failed);

    disk->Free();
    ASSERT_TRUE(eventually([&] { return (*sup)->Healthy("hot"); }));
    auto retry = rig.rec->records("retrying failed store");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].attr("why"), "space freed");
    EXPECT_FALSE((*sup)->Status()[0].Failed);
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

// A store with less free disk than its minimum answers its health probe and
// its queries but refuses every import: it is shown so (its status, the
// gauges, one log line) while it does, and as taking imports again once
// they pass, and what was queued meanwhile is stored.
TEST(RealStore, AStoreThatRefusesImportsAtAFullDiskIsShownSo) {
    NEED_STORE();
    realRig rig;
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    auto reg = selfmon::New();
    o.Registry = reg.get();
    auto sup = New(o);
    ASSERT_TRUE(sup);
    SMALL_FS(disk, rig.dir / "data/vm-hot", 32 << 20);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    auto q = NewQueue("hot", *sup);
    auto gauge = [&](std::string_view name) { return reg->Gauge(name, {"store", "hot"}).Value(); };
    EXPECT_EQ(gauge(selfmon::kStoreUp), 1);
    EXPECT_EQ(gauge(selfmon::kStoreImportsUp), 1);

    // Less than the store's 10 MB minimum left: it goes read-only within
    // a second or so.
    disk->Fill(4 << 20);
    const Time t0 = WallNow();
    int64_t k = 0;
    auto writeOne = [&] {
        (void)q->Write(Context::Background(), {{metrics::New("orvo_full_disk", double(k), t0.Add(Duration(k * 1000000)),
                                                             {"k", std::to_string(k)})}});
        k++;
    };
    ASSERT_TRUE(eventually([&] {
        writeOne();
        (void)q->Flush(Context::Background());
        return !(*sup)->Status()[0].TakesImports;
    })) << rig.rec->dump();
    for (int i = 0; i < 3; i++) {
        writeOne();
        EXPECT_TRUE(q->Flush(Context::Background()));
    }
    auto st = (*sup)->Status()[0];
    EXPECT_TRUE(st.Healthy);
    EXPECT_NE(st.ImportError.find("read-only mode"), std::string::npos) << st.ImportError;
    EXPECT_EQ(gauge(selfmon::kStoreUp), 0);
    EXPECT_EQ(gauge(selfmon::kStoreQueriesUp), 1);
    EXPECT_EQ(gauge(selfmon::kStoreImportsUp), 0);
    EXPECT_EQ(rig.rec->records("import failed").size(), 1u) << rig.rec->dump();
    EXPECT_GT(q->Depth(), 0);

    disk->Free();
    ASSERT_TRUE(eventually([&] { return !q->Flush(Context::Background()); })) << rig.rec->dump();
    st = (*sup)->Status()[0];
    EXPECT_TRUE(st.TakesImports);
    EXPECT_EQ(st.ImportError, "");
    EXPECT_EQ(gauge(selfmon::kStoreUp), 1);
    EXPECT_EQ(gauge(selfmon::kStoreImportsUp), 1);
    ASSERT_EQ(rig.rec->records("imports pass again").size(), 1u);
    EXPECT_EQ(q->Depth(), 0);
    ASSERT_FALSE((*sup)->ForceFlush(Context::Background(), "hot"));
    auto got = NewQuerier(*sup)->Query(Context::Background(), "hot", "count(last_over_time(orvo_full_disk[1h]))",
                                       t0.Add(Duration(k * 1000000)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(nlohmann::json::parse(*got)["data"]["result"][0]["value"][1], std::to_string(k));
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

TEST(RealStore, AChildLeftByAnEarlierRunIsEnded) {
    NEED_STORE();
    realRig rig;
    FakeServer lng(healthy);
    Options o = rig.options(lng);
    o.backoff = 10ms;
    auto sup = New(o);
    ASSERT_TRUE(sup);
    auto exe = testAccess::prepare(**sup);
    ASSERT_TRUE(exe);

    // A store child whose orvo is gone, still holding the hot folder: the
    // shell that starts it ends at once, so it belongs to no orvo.
    const std::string dir = o.DataDir + "/vm-hot";
    SubprocessOptions so;
    so.Path = "/bin/sh";
    so.Args = {"-c",
               "\"$0\" -storageDataPath=\"$1\" -httpListenAddr=127.0.0.1:0 -loggerLevel=ERROR >/dev/null 2>&1 & echo $!",
               *exe, dir};
    so.Stdout = Redirect::Pipe();
    auto sh = Subprocess::Start(so);
    ASSERT_TRUE(sh);
    std::string out;
    ASSERT_TRUE(ReadOutputs({{(*sh)->Stdout(), [&](std::string_view b) { out.append(b); }}}, -1));
    (void)(*sh)->Reap();
    const int stray = std::atoi(out.c_str());
    ASSERT_GT(stray, 0) << out;
    struct reaper {
        int pid;
        ~reaper() {
            if (testing::processRuns(pid)) ::kill(pid, SIGKILL);
        }
    } cleanup{stray};
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir + "/flock.lock"); }));

    Error started = (*sup)->Start(Context::Background());
    ASSERT_FALSE(started) << started.message();
    EXPECT_FALSE(testing::processRuns(stray));
    auto recs = rig.rec->records("store child of an earlier run");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].attr("store"), "hot");
    EXPECT_EQ(recs[0].attr("pid"), std::to_string(stray));
    EXPECT_TRUE(rig.rec->records("store down").empty()) << rig.rec->dump();
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}


// The first three digits after "HTTP/1.1 " of one request to 127.0.0.1:port,
// or -1; only system calls, so that a forked child of this threaded
// process may use it.
int rawStatus(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[16];
        size_t got = 0;
        for (ssize_t n; got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0;)
            got += static_cast<size_t>(n);
        if (got >= 12 && std::memcmp(buf, "HTTP/1.1 ", 9) == 0)
            status = (buf[9] - '0') * 100 + (buf[10] - '0') * 10 + (buf[11] - '0');
    }
    ::close(fd);
    return status;
}

TEST(RealStore, AnotherLocalUserReachesNoEndpoint) {
    NEED_STORE();
    if (::geteuid() != 0) SKIP_MISSING("acting as another local user needs root");
    realRig rig;
    auto sup = New(rig.options());
    ASSERT_TRUE(sup);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    auto q = NewQueue("hot", *sup);
    ASSERT_FALSE(q->Write(Context::Background(), crashBatch("real", 10)));
    ASSERT_FALSE(q->Flush(Context::Background()));
    ASSERT_EQ(storedCrash(**sup, "real", 10), 10);

    // What the other user tries, on both stores: every endpoint but the
    // store's /health, /ping and /favicon.ico, which tell nothing but that
    // it runs.
    const std::string import = "orvo_crash_test{phase=\"forged\"} 1\n";
    struct {
        std::string method, path, body;
    } tries[] = {
        {"POST", "/api/v1/import/prometheus", import},
        {"POST", "/api/v1/import", "{\"metric\":{\"__name__\":\"orvo_crash_test\"},\"values\":[1],\"timestamps\":[1]}"},
        {"POST", "/api/v1/import/csv?format=1:metric:orvo_crash_test", "1"},
        {"POST", "/api/v1/import/native", ""},
        {"POST", "/api/v1/write", ""},
        {"POST", "/write", "orvo_crash_test value=1"},
        {"POST", "/influx/write", "orvo_crash_test value=1"},
        {"POST", "/datadog/api/v1/series", "{}"},
        {"GET", "/api/v1/query?query=orvo_crash_test", ""},
        {"GET", "/api/v1/query_range?query=orvo_crash_test&start=0&end=1&step=1", ""},
        {"GET", "/prometheus/api/v1/query?query=1", ""},
        {"GET", "/api/v1/export?match[]=orvo_crash_test", ""},
        {"GET", "/api/v1/export/native?match[]=orvo_crash_test", ""},
        {"GET", "/federate?match[]=orvo_crash_test", ""},
        {"GET", "/api/v1/series?match[]=orvo_crash_test", ""},
        {"GET", "/api/v1/labels", ""},
        {"GET", "/api/v1/label/__name__/values", ""},
        {"GET", "/api/v1/status/tsdb", ""},
        {"GET", "/api/v1/status/active_queries", ""},
        {"GET", "/graphite/metrics/find?query=*", ""},
        {"POST", "/api/v1/admin/tsdb/delete_series?match[]=orvo_crash_test", ""},
        {"POST", "/api/v1/admin/tsdb/delete_series?match[]=orvo_crash_test&authKey=", ""},
        {"GET", "/snapshot/create", ""},
        {"GET", "/snapshot/list", ""},
        {"GET", "/snapshot/delete_all", ""},
        {"GET", "/internal/force_flush", ""},
        {"GET", "/internal/force_merge", ""},
        {"GET", "/internal/resetRollupResultCache", ""},
        {"GET", "/metrics", ""},
        {"GET", "/flags", ""},
        {"GET", "/config", ""},
        {"GET", "/debug/pprof/heap", ""},
        {"GET", "/vmui/", ""},
        {"GET", "/", ""},
    };
    std::vector<std::string> requests;
    std::vector<int> ports, pids;
    for (const char* name : {"hot", "long"}) {
        const std::string url = (*sup)->URL(name);
        const int port = std::stoi(url.substr(url.rfind(':') + 1));
        pids.push_back(testAccess::pid(**sup, name));
        for (const auto& t : tries) {
            requests.push_back(
                t.method + " " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                "Content-Type: " + (t.method == "POST" && t.body.starts_with("{") ? "application/json" : "text/plain") +
                "\r\nContent-Length: " + std::to_string(t.body.size()) + "\r\n\r\n" + t.body);
            ports.push_back(port);
        }
    }
    const std::string secret = testAccess::secret(**sup);
    const std::vector<std::string> environs = {"/proc/" + std::to_string(pids[0]) + "/environ",
                                               "/proc/" + std::to_string(pids[1]) + "/environ"};
    const std::vector<std::string> cmdlines = {"/proc/" + std::to_string(pids[0]) + "/cmdline",
                                               "/proc/" + std::to_string(pids[1]) + "/cmdline"};
    const std::string creds = CredentialsFile(rig.options().DataDir);
    // The stores' files: their folders, and a file the store keeps in each.
    const std::vector<std::string> folders = {rig.dir / "data/vm-hot", rig.dir / "data/vm-long"};
    const std::vector<std::string> inside = {rig.dir / "data/vm-hot/flock.lock", rig.dir / "data/vm-long/flock.lock"};
    for (const auto& f : inside) ASSERT_TRUE(std::filesystem::exists(f)) << f;
    // Above them, folders anyone may pass, as a data folder is.
    for (const std::string& d : {rig.dir.path(), rig.dir / "data"}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);

    // As nobody: the secret is nowhere to be read, and every request
    // without it is refused. One status per request, then what it could
    // read (0: nothing), through a pipe.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(p[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::vector<int> out(requests.size() + 1, 0);
        for (size_t i = 0; i < requests.size(); i++) out[i] = rawStatus(ports[i], requests[i]);
        char buf[4096];
        for (const auto& path : environs)
            if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) out.back() |= 1, ::close(fd);
        if (int fd = ::open(creds.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) out.back() |= 2, ::close(fd);
        for (const auto& path : folders)
            if (int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0)
                out.back() |= 8, ::close(fd);
        for (const auto& path : inside)
            if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) out.back() |= 16, ::close(fd);
        for (const auto& path : cmdlines)
            if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(secret) != std::string_view::npos)
                    out.back() |= 4;
                ::close(fd);
            }
        ssize_t w = ::write(p[1], out.data(), out.size() * sizeof(int));
        ::_exit(w == static_cast<ssize_t>(out.size() * sizeof(int)) ? 0 : 3);
    }
    ::close(p[1]);
    std::vector<int> got(requests.size() + 1, -2);
    size_t have = 0;
    char* dst = reinterpret_cast<char*>(got.data());
    for (ssize_t n;
         have < got.size() * sizeof(int) && (n = ::read(p[0], dst + have, got.size() * sizeof(int) - have)) > 0;)
        have += static_cast<size_t>(n);
    ::close(p[0]);
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_EQ(WaitStatusText(st), "exit status 0");
    for (size_t i = 0; i < requests.size(); i++)
        EXPECT_EQ(got[i], 401) << (i < std::size(tries) ? "hot " : "long ") << tries[i % std::size(tries)].method << " "
                               << tries[i % std::size(tries)].path;
    EXPECT_EQ(got.back(), 0) << "1: an environment, 2: the credentials file, 4: the secret in a command line, "
                                "8: a store's folder, 16: a store's file";
    struct stat cs {};
    ASSERT_EQ(::stat(creds.c_str(), &cs), 0);
    EXPECT_EQ(cs.st_mode & 0777, 0600u);

    // orvo's own requests go on working, on data nobody could touch.
    ASSERT_FALSE(q->Write(Context::Background(), crashBatch("real", 20)));
    ASSERT_FALSE(q->Flush(Context::Background()));
    EXPECT_EQ(storedCrash(**sup, "real", 30), 30);
    EXPECT_TRUE(exportSeries(**sup, "orvo_crash_test{phase=\"forged\"}").empty());
    for (const char* name : {"hot", "long"}) EXPECT_FALSE((*sup)->ForceFlush(Context::Background(), name));
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_FALSE(std::filesystem::exists(creds));
}

}  // namespace
}  // namespace orvo::vmsup
