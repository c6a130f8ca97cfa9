// The store's child processes, with scripts standing in for the store.
#include "vmsup/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "base/require_test.h"
#include "base/descriptors_test.h"
#include "httpclient/fakeserver_test.h"
#include "secrets/base64.h"
#include "selfmon/registry.h"
#include "vmsup/queue.h"
#include "vmsup/supervisor.h"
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

TEST(RetentionArg, WholeDaysRoundedUp) {
    struct {
        Duration d;
        const char* want;
    } cases[] = {
        {30 * 24h, "30d"},
        {730 * 24h, "2y"},
        {365 * 24h, "1y"},
        {366 * 24h, "366d"},
        {1h, "1d"},
        {25h, "2d"},
        {0s, "1d"},
        {-5h, "1d"},
        {24h + 1ns, "2d"},
        {24h, "1d"},
        // The largest durations a configuration accepts.
        {Duration::max(), "106752d"},
        {106751 * 24h, "106751d"},
        {Duration::min(), "1d"},
    };
    for (const auto& c : cases) EXPECT_EQ(RetentionArg(c.d), c.want) << FormatDuration(c.d);
}

// Peaks over a whole retention fit: a month at one minute in the hot
// store, two years at one hour in the long one.
TEST(MaxPointsPerSeries, TheRetentionAtTheGraphsResolution) {
    struct {
        const char* store;
        Duration retention;
        int64_t want;
    } cases[] = {
        {"hot", 30 * 24h, 86403},
        {"long", 730 * 24h, 35043},
        {"hot", 24h, 30000},
        {"long", 5 * 365 * 24h, 87603},
        {"hot", 0s, 30000},
        {"long", -1h, 30000},
        {"hot", Duration::max(), INT64_MAX / 60000000000 * 2 + 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaxPointsPerSeries(c.store, c.retention), c.want) << c.store << " " << FormatDuration(c.retention);
}

// The restart window keeps the restarts strictly after its cutoff: one
// exactly ten minutes old no longer counts towards giving up.
TEST(PruneBefore, KeepsTheTimesStrictlyAfterTheCutoff) {
    const Time t0 = Time::FromUnix(1767225600);
    const std::vector<Time> times{t0, t0.Add(1s), t0.Add(10min), t0.Add(11min)};
    struct {
        Duration cutoff;  // after t0
        size_t kept;      // the last ones of times
    } cases[] = {{-1ns, 4}, {0s, 3}, {1s, 2}, {10min - 1ns, 2}, {10min, 1}, {11min, 0}};
    for (const auto& c : cases) {
        auto got = pruneBefore(times, t0.Add(c.cutoff));
        EXPECT_EQ(got, std::vector<Time>(times.end() - static_cast<long>(c.kept), times.end()))
            << FormatDuration(c.cutoff);
    }
    EXPECT_TRUE(pruneBefore({}, t0).empty());
}

TEST(LineLogger, LinesPiecesAndTheRest) {
    auto rec = std::make_shared<Recorder>();
    lineLogger ll(Logger(rec), "hot");
    auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& r : rec->records()) {
            EXPECT_EQ(r.msg, "store output");
            EXPECT_EQ(r.attr("store"), "hot");
            out.push_back(r.attr("line"));
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ll.Write("a\r\n"), 3u);
    ll.Write("\r\n");
    ll.Write("\r\r\n");
    ll.Write("b");
    EXPECT_EQ(lines(), V{"a"});
    ll.flush();
    EXPECT_EQ(lines(), (V{"a", "b"}));
    ll.flush();
    EXPECT_EQ(lines().size(), 2u);

    // Split writes join into one line.
    ll.Write("par");
    ll.Write("t\nnext");
    EXPECT_EQ(lines().back(), "part");

    // Exactly 64 KiB pending waits; one byte more is logged at once.
    ll.flush();
    size_t before = lines().size();
    ll.Write(std::string(lineLogger::kMaxPending, 'x'));
    EXPECT_EQ(lines().size(), before);
    ll.Write("y");
    ASSERT_EQ(lines().size(), before + 1);
    EXPECT_EQ(lines().back(), std::string(lineLogger::kMaxPending, 'x') + "y");
    ll.Write("z\n");
    EXPECT_EQ(lines().back(), "z");
}

// What a store says every second at a full disk is logged once, then
// counted: lines that differ in their digits alone (its time stamp, the
// bytes left) are one line, and the count comes once a minute, when they
// stop (a sweep a minute later), and when the child ends.
TEST(LineLogger, ALineTheStoreRepeatsIsLoggedOnceThenCounted) {
    auto rec = std::make_shared<Recorder>();
    auto clk = clock::FakeClock::New();
    lineLogger ll(Logger(rec), "hot", [clk] { return clk->Now(); });
    const auto readOnly = [](int s, int left) {
        return fmt::format(
            "2026-12-25T04:37:{:02}.375Z\twarn\tVictoriaMetrics/lib/storage/storage.go:631\tswitching "
            "the storage at /data/vm-hot to read-only mode, since it has less than "
            "-storage.minFreeDiskSpaceBytes=10000000 of free space: {} bytes left\n",
            s, left);
    };
    for (int s = 0; s < 90; s++) {
        ll.Write(readOnly(s % 60, 4096 - s));
        if (s == 10)
            ll.Write("2026-12-25T04:37:10.500Z\twarn\tVictoriaMetrics/app/vminsert/main.go:155\tcannot store\n");
        clk->Advance(1s);
        ll.sweep();
    }
    auto recs = rec->records("store output");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].attr("line"), readOnly(0, 4096).substr(0, readOnly(0, 4096).size() - 1));
    EXPECT_FALSE(recs[0].attrs.size() > 2);
    EXPECT_NE(recs[1].attr("line").find("cannot store"), std::string::npos);
    EXPECT_EQ(recs[2].attr("repeated"), "60");  // the first minute's
    // Quiet for a minute: the rest is counted, with the last line.
    clk->Advance(61s);
    ll.sweep();
    recs = rec->records("store output");
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[3].attr("repeated"), "29");
    EXPECT_NE(recs[3].attr("line").find(": 4007 bytes left"), std::string::npos) << recs[3].attr("line");
    // Said again later, it is logged anew; the child's end counts it.
    ll.Write(readOnly(1, 100));
    ll.Write(readOnly(2, 99));
    ll.flush();
    recs = rec->records("store output");
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_FALSE(recs[4].attrs.size() > 2);
    EXPECT_EQ(recs[5].attr("repeated"), "1");
}

TEST(PickPort, KeptWhileFree) {
    store s;
    auto p1 = s.pickPort();
    ASSERT_TRUE(p1) << p1.error().message();
    EXPECT_EQ(s.currentURL(), "http://127.0.0.1:" + std::to_string(*p1));
    EXPECT_EQ(s.pickPort().value_or(0), *p1);
    FakeServer holder([](const FakeRequest&) { return FakeResponse{}; }, static_cast<uint16_t>(*p1));
    ASSERT_TRUE(holder.ok());
    auto p2 = s.pickPort();
    ASSERT_TRUE(p2);
    EXPECT_NE(*p2, *p1);
    EXPECT_EQ(s.currentURL(), "http://127.0.0.1:" + std::to_string(*p2));
}

// A supervisor whose stores run `script` (unverified) on a fake clock.
struct scriptRig {
    TempDir dir;
    std::shared_ptr<clock::FakeClock> clk = clock::FakeClock::New();
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>(clk);
    Mutex mu;
    std::vector<Event> events GUARDED_BY(mu);
    std::optional<EnvVar> bin, unverified;
    std::shared_ptr<Supervisor> sup;

    Options options(const std::string& script) {
        bin.emplace("ORVO_VM_BINARY", script);
        unverified.emplace("ORVO_VM_BINARY_UNVERIFIED", "1");
        Options o;
        o.DataDir = dir / "data";
        o.Clock = clk;
        o.Logger = Logger(rec);
        o.OnEvent = [this](const Event& e) {
            MutexLock l(&mu);
            events.push_back(e);
        };
        return o;
    }
    std::vector<Event> seen() {
        MutexLock l(&mu);
        return events;
    }
    std::vector<std::string> output() {
        std::vector<std::string> out;
        for (const auto& r : rec->records("store output")) out.push_back(r.attr("store") + " " + r.attr("line"));
        return out;
    }
    // A supervisor of the hot store alone, run by exe, started; null (the
    // failure recorded) when it could not be made or started.
    std::shared_ptr<Supervisor> startHot(const std::string& exe) {
        auto s = New(options(exe));
        EXPECT_TRUE(s) << s.error().message();
        if (!s) return nullptr;
        sup = *s;
        if (Error e = testAccess::startOnly(*sup, "hot")) {
            ADD_FAILURE() << e.message();
            return nullptr;
        }
        return sup;
    }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Spawn, CommandLineEnvironmentAndOutput) {
    scriptRig rig;
    std::string script =
        writeScript(rig.dir / "store.sh",
                    "echo \"zero $0\"\n"
                    "for a in \"$@\"; do echo \"arg $a\"; done\n"
                    "/bin/tr '\\0' '\\n' < /proc/$$/environ | while read -r l; do echo \"env $l\"; done\n"
                    "printf 'cr\\r\\n\\r\\nlast'\n"
                    "exec /bin/sleep 1000\n");
    // A relative path is made absolute against the working directory.
    std::string rel = std::filesystem::relative(script, std::filesystem::current_path()).string();
    Options o = rig.options(rel);
    o.ExtraArgs = {{"long", {"--extra", "two words"}}};
    auto sup = New(o);
    ASSERT_TRUE(sup) << sup.error().message();
    rig.sup = *sup;
    ASSERT_FALSE(testAccess::startAll(**sup));
    ASSERT_TRUE(rig.rec->waitFor([&](const auto&) {
        auto out = rig.output();
        return contains(out, "hot cr") && contains(out, "long cr");
    }));
    auto out = rig.output();
    for (const char* name : {"hot", "long"}) {
        std::string n = name;
        std::string port = (*sup)->URL(n).substr(std::string("http://127.0.0.1:").size());
        std::vector<std::string> want = {
            n + " zero " + script,
            n + " arg -envflag.enable",
            n + " arg -storageDataPath=" + (rig.dir / ("data/vm-" + n)),
            n + " arg -retentionPeriod=" + (n == "hot" ? "30d" : "2y"),
            n + " arg -httpListenAddr=127.0.0.1:" + port,
            n + " arg -loggerLevel=WARN",
            n + " arg -memory.allowedPercent=30",
            n + " arg -search.maxUniqueTimeseries=1000000",
            n + " arg -search.latencyOffset=0s",
            n + " arg -search.maxPointsPerTimeseries=" + (n == "hot" ? "86403" : "35043"),
            n + " arg -search.maxConcurrentRequests=24",
            n + " arg -dedup.minScrapeInterval=1ms",
        };
        if (n == "long") {
            want.push_back("long arg --extra");
            want.push_back("long arg two words");
        }
        // The environment holds the secret of every endpoint, and nothing else.
        const std::string secret = testAccess::secret(**sup);
        EXPECT_EQ(secret.size(), 64u);
        want.push_back(n + " env httpAuth_username=orvo");
        for (const char* key :
             {"httpAuth_password", "deleteAuthKey", "snapshotAuthKey", "forceFlushAuthKey", "forceMergeAuthKey",
              "search_resetCacheAuthKey", "pprofAuthKey", "metricsAuthKey", "flagsAuthKey", "configAuthKey"})
            want.push_back(n + " env " + key + "=" + secret);
        want.push_back(n + " cr");
        std::vector<std::string> got;
        for (const auto& l : out)
            if (l.starts_with(n + " ")) got.push_back(l);
        EXPECT_EQ(got, want);
        EXPECT_EQ((*sup)->Authorization(n), "Basic " + secrets::Base64Encode("orvo:" + secret));
    }
    // The records may follow the children's output.
    ASSERT_TRUE(rig.rec->waitForCount("store started", 2));
    auto started = rig.rec->records("store started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].attr("addr"), (*sup)->URL(started[0].attr("store")));
    EXPECT_EQ(started[0].attr("component"), "vmsup");

    // The partial last line comes out when the child ends.
    int pid = testAccess::pid(**sup, "hot");
    ASSERT_GT(pid, 0);
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_TRUE(contains(rig.output(), "hot last"));
    EXPECT_FALSE(testing::processExists(pid));
    EXPECT_TRUE(testing::childPids().empty());
    EXPECT_TRUE(rig.seen().empty());  // a stop is no event
}

// A store that gives up says why in its own log line; that line follows
// the exit status in every reason, and so in a start's final error.
TEST(Supervise, AStoreThatGivesUpSaysWhy) {
    struct {
        const char* name;
        std::string script;
        std::string reason;
    } cases[] = {
        {"its fatal line",
         "echo '2026-01-02T03:04:05.678Z\twarn\tapp/main.go:1\tnot this'\n"
         "echo '2026-01-02T03:04:05.678Z\tfatal\tapp/vmstorage/main.go:113\tcannot open a storage: open /d/txn: "
         "too many open files'\n"
         "echo '2026-01-02T03:04:05.679Z\tfatal\tapp/main.go:2\tnor this'\n"
         "exit 255\n",
         "exited: exit status 255: cannot open a storage: open /d/txn: too many open files"},
        {"a panic with its trace",
         "echo '2026-01-02T03:04:05.678Z\tpanic\tlib/storage.go:1059\tFATAL: cannot save cache: no space left on "
         "device'\n"
         "echo 'panic: FATAL: cannot save cache: no space left on device'\necho\n"
         "echo 'goroutine 1 [running]:'\necho '\tgithub.com/x/y.go:1 +0x2db'\nexit 2\n",
         "exited: exit status 2: FATAL: cannot save cache: no space left on device"},
        {"the Go runtime's last words",
         "echo 'runtime: failed to create new OS thread'\necho 'fatal error: newosproc'\nexit 2\n",
         "exited: exit status 2: newosproc"},
        {"nothing that says", "echo failing\nexit 3\n", "exited: exit status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptRig rig;
        auto sup = rig.startHot(writeScript(rig.dir / "store.sh", c.script));
        ASSERT_TRUE(sup);
        ASSERT_TRUE(drive(*rig.clk, [&] { return !rig.seen().empty() && rig.seen().back().Type == "store_failed"; }));
        EXPECT_EQ(rig.seen().back().Detail, c.reason);
        EXPECT_EQ(testAccess::waitHealthy(*sup, Context::Background()).message(),
                  "vmsup: hot store failed to start: " + c.reason);
        ASSERT_FALSE(sup->Stop(Context::Background()));
    }
}

// The real store, given too few descriptors to open its data: the reason
// names the shortage.
TEST(Supervise, TheRealStoreShortOfDescriptorsSaysSo) {
    const char* vm = "/usr/bin/victoria-metrics";
    if (::access(vm, X_OK) != 0) SKIP_MISSING(std::string("no store executable at ") + vm);
    scriptRig rig;
    auto sup = rig.startHot(writeScript(rig.dir / "store.sh", "ulimit -n 10\nexec " + std::string(vm) + " \"$@\"\n"));
    ASSERT_TRUE(sup);
    // The fake clock stands still, so the child's exit, not the health
    // deadline, ends its first run however long the store takes to fail.
    ASSERT_TRUE(rig.rec->waitForCount("store down", 1));
    const std::string reason = rig.rec->records("store down")[0].attr("reason");
    EXPECT_TRUE(reason.starts_with("exited: exit status ")) << reason;
    EXPECT_TRUE(reason.ends_with(": too many open files")) << reason;
    ASSERT_FALSE(sup->Stop(Context::Background()));
}

TEST(Supervise, RestartsBackOffAndGiveUp) {
    scriptRig rig;
    auto sup = rig.startHot(writeScript(rig.dir / "store.sh", "echo failing\nexit 3\n"));
    ASSERT_TRUE(sup);
    ASSERT_TRUE(drive(*rig.clk, [&] {
        return !rig.rec->records("store event").empty() && rig.seen().back().Type == "store_failed";
    }));

    auto evs = rig.seen();
    ASSERT_EQ(evs.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(evs[i].Type, "store_restarted");
        EXPECT_EQ(evs[i].Detail, "restarted after: exited: exit status 3");
        EXPECT_EQ(evs[i].Restarts, i + 1);
        EXPECT_EQ(evs[i].Store, "hot");
    }
    EXPECT_EQ(evs[3].Detail, "exited: exit status 3");
    EXPECT_EQ(evs[3].Restarts, 3);

    // Each restart follows its "store down" after 1, 2 and 4 seconds.
    auto recs = rig.rec->records();
    std::vector<Time> downs, restarts;
    for (const auto& r : recs) {
        if (r.msg == "store down") {
            EXPECT_EQ(r.attr("reason"), "exited: exit status 3");
            downs.push_back(r.at);
        }
        if (r.msg == "store event" && r.attr("type") == "store_restarted") restarts.push_back(r.at);
    }
    ASSERT_EQ(downs.size(), 4u);
    ASSERT_EQ(restarts.size(), 3u);
    EXPECT_EQ(restarts[0].Sub(downs[0]), 1s);
    EXPECT_EQ(restarts[1].Sub(downs[1]), 2s);
    EXPECT_EQ(restarts[2].Sub(downs[2]), 4s);
    EXPECT_EQ(testAccess::restarts(*sup, "hot"), 3);
    EXPECT_FALSE(sup->Healthy("hot"));

    // Given up: it stays down until resumed.
    EXPECT_TRUE(sup->Restart("long"));  // not failed
    EXPECT_TRUE(sup->Restart("other"));
    ASSERT_FALSE(sup->Restart("hot"));
    ASSERT_TRUE(drive(*rig.clk, [&] { return rig.seen().size() >= 5; }));
    EXPECT_EQ(rig.seen()[4].Type, "store_restarted");
    EXPECT_EQ(rig.seen()[4].Detail, "restarted manually");
    EXPECT_EQ(rig.seen()[4].Restarts, 0);
    ASSERT_FALSE(sup->Stop(Context::Background()));
}

// A store given up on is tried again: after the retry delay, or within
// seconds when it was short of space and space is freed. It counts as
// failed, in its status and its gauge, until it answers again.
TEST(Supervise, AGivenUpStoreIsTriedAgainUntilItAnswers) {
    struct {
        const char* name;
        uint64_t freeAtGiveUp, freeAfter;
        Duration retryAfter;
        const char* why;
        int restartsInWindow;  // of the restart event: freed space opens a fresh window
    } cases[] = {
        {"plenty of space", 10ull << 30, 10ull << 30, 1min, "1m0s passed", 3},
        {"space freed", 1ull << 20, 17ull << 20, 5s, "space freed", 0},
        // Not enough freed: it waits for the delay.
        {"too little freed", 1ull << 20, 16ull << 20, 1min, "1m0s passed", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptRig rig;
        const std::string ok = rig.dir / "ok";
        Options o = rig.options(
            writeScript(rig.dir / "store.sh", "[ -e " + ok + " ] && exec /bin/sleep 1000\nexit 3\n"));
        // Longer than the space check's period, to tell the two apart.
        o.retryFirst = 1min;
        auto reg = selfmon::New();
        o.Registry = reg.get();
        std::atomic<uint64_t> freeBytes{c.freeAtGiveUp};
        o.freeBytes = [&](const std::string&) -> Result<uint64_t> { return freeBytes.load(); };
        auto sup = New(o);
        ASSERT_TRUE(sup);
        rig.sup = *sup;
        auto gauge = [&](std::string_view name) { return reg->Gauge(name, {"store", "hot"}).Value(); };
        ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
        ASSERT_TRUE(drive(*rig.clk, [&] { return !rig.seen().empty() && rig.seen().back().Type == "store_failed"; }));
        const Time gaveUp = rig.seen().back().Time;
        auto st = (*sup)->Status();
        ASSERT_EQ(st.size(), 2u);
        EXPECT_EQ(st[0].Name, "hot");
        EXPECT_TRUE(st[0].Failed);
        EXPECT_FALSE(st[0].Healthy);
        EXPECT_EQ(st[0].LastExit, "exited: exit status 3");
        EXPECT_EQ(st[0].RetryAt, gaveUp.Add(1min));
        EXPECT_FALSE(st[1].Failed);
        EXPECT_EQ(gauge(selfmon::kStoreFailed), 1);
        EXPECT_EQ(gauge(selfmon::kStoreUp), 0);

        // Fixed while given up on: tried again, and it comes up.
        freeBytes = c.freeAfter;
        testing::writeFile(ok, "");
        ASSERT_TRUE(drive(*rig.clk, [&] { return !rig.rec->records("retrying failed store").empty(); }));
        auto retry = rig.rec->records("retrying failed store")[0];
        EXPECT_EQ(retry.at.Sub(gaveUp), c.retryAfter);
        EXPECT_EQ(retry.attr("why"), c.why);
        ASSERT_TRUE(rig.rec->waitForCount("store started", 5));
        EXPECT_TRUE((*sup)->Status()[0].Failed);  // until it answers
        std::string url = (*sup)->URL("hot");
        FakeServer health([](const FakeRequest&) { return FakeResponse{}; },
                          static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
        ASSERT_TRUE(health.ok());
        ASSERT_TRUE(drive(*rig.clk, [&] { return (*sup)->Healthy("hot"); }));
        st = (*sup)->Status();
        EXPECT_FALSE(st[0].Failed);
        EXPECT_EQ(st[0].RetryAt, Time());
        EXPECT_EQ(gauge(selfmon::kStoreFailed), 0);
        EXPECT_EQ(gauge(selfmon::kStoreUp), 1);
        auto evs = rig.seen();
        ASSERT_EQ(evs.size(), 6u);
        EXPECT_EQ(evs[4].Type, "store_restarted");
        EXPECT_EQ(evs[4].Detail, "restarted after: exited: exit status 3");
        EXPECT_EQ(evs[4].Restarts, c.restartsInWindow);
        EXPECT_EQ(evs[5].Type, "store_recovered");
        ASSERT_FALSE((*sup)->Stop(Context::Background()));
        EXPECT_EQ(gauge(selfmon::kStoreUp), 0);
    }
}

// Tried again and still failing, it is given up again at once, one start
// per try, and waits half as long again each time, up to retryEvery: a
// cause that passes in a minute costs about a minute, not 5. Answering
// again starts the delays afresh.
TEST(Supervise, AStoreThatStillFailsIsTriedAgainAfterAGrowingDelay) {
    scriptRig rig;
    const std::string ok = rig.dir / "ok";
    Options o = rig.options(writeScript(rig.dir / "store.sh", "[ -e " + ok + " ] && exec /bin/sleep 1000\nexit 3\n"));
    o.retryEvery = 30s;
    auto sup = New(o);
    ASSERT_TRUE(sup);
    rig.sup = *sup;
    ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
    auto failures = [&] {
        size_t n = 0;
        for (const auto& e : rig.seen()) n += e.Type == "store_failed";
        return n;
    };
    ASSERT_TRUE(drive(*rig.clk, [&] { return failures() == 8; }));
    // The crash loop's four starts, then one per try.
    EXPECT_EQ(rig.rec->records("store started").size(), 4u + 7u);
    std::vector<std::pair<std::string, Time>> seq;
    for (const auto& r : rig.rec->records()) {
        if (r.msg == "retrying failed store") seq.emplace_back("retry", r.at);
        if (r.msg == "store event" && r.attr("type") == "store_failed") seq.emplace_back("failed", r.at);
    }
    ASSERT_EQ(seq.size(), 15u);
    std::vector<Duration> waits;
    for (size_t i = 0; i + 1 < seq.size(); i += 2) {
        EXPECT_EQ(seq[i].first, "failed");
        EXPECT_EQ(seq[i + 1].first, "retry");
        waits.push_back(seq[i + 1].second.Sub(seq[i].second));
    }
    EXPECT_EQ(waits, (std::vector<Duration>{5s, 7500ms, 11250ms, 16875ms, 25312500us, 30s, 30s}));
    EXPECT_TRUE((*sup)->Status()[0].Failed);

    // It answers, then fails again: the delays start short again.
    testing::writeFile(ok, "");
    ASSERT_TRUE(drive(*rig.clk, [&] { return rig.rec->records("store started").size() == 12; }));
    std::string url = (*sup)->URL("hot");
    {
        FakeServer health([](const FakeRequest&) { return FakeResponse{}; },
                          static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
        ASSERT_TRUE(health.ok());
        ASSERT_TRUE(drive(*rig.clk, [&] { return (*sup)->Healthy("hot"); }));
    }
    std::filesystem::remove(ok);
    ASSERT_TRUE(drive(*rig.clk, [&] { return failures() == 9; }));
    EXPECT_EQ((*sup)->Status()[0].RetryAt, rig.seen().back().Time.Add(5s));
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

// A host out of descriptors is no fault of the store's: a probe it cannot
// make does not count against a running child, and starts it cannot make
// (their pipes) are tried again without a restart counted and without a
// give-up, until the descriptors are back. Each is logged once, then
// counted.
TEST(Supervise, TheHostsShortageIsNotTheStores) {
    scriptRig rig;
    auto sup = rig.startHot(writeScript(rig.dir / "store.sh", "exec /bin/sleep 1000\n"));
    ASSERT_TRUE(sup);
    ASSERT_TRUE(rig.rec->waitForCount("store started", 1));
    auto port = [&] {
        std::string url = sup->URL("hot");
        return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    };
    // Each probe on a connection of its own, which needs a descriptor.
    const auto answer = [](const FakeRequest&) { return FakeResponse{.Close = true}; };
    auto health = std::make_unique<FakeServer>(answer, port());
    ASSERT_TRUE(health->ok());
    ASSERT_TRUE(drive(*rig.clk, [&] { return sup->Healthy("hot"); }));
    const int pid = testAccess::pid(*sup, "hot");
    // The first line is logged as it came, the others are counts: the
    // times counted.
    auto countedTries = [](const std::vector<Recorder::Rec>& lines) {
        int n = 0;
        for (size_t k = 0; k < lines.size(); k++) {
            EXPECT_EQ(lines[k].attr("repeated").empty(), k == 0) << k;
            if (k > 0) n += std::stoi(lines[k].attr("repeated"));
        }
        return n;
    };
    auto shortages = [&](const std::string& during) {
        std::vector<Recorder::Rec> out;
        for (const auto& r : rig.rec->records("host short of resources"))
            if (r.attr("during") == during) out.push_back(r);
        return out;
    };
    {
        orvo::testing::SpendDescriptors spent;
        // Six probe periods: three failed probes would kill it.
        const Time t0 = rig.clk->Now();
        ASSERT_TRUE(drive(*rig.clk, [&] { return rig.clk->Now().Sub(t0) >= 30s; }));
        EXPECT_TRUE(sup->Healthy("hot"));
        EXPECT_EQ(testAccess::pid(*sup, "hot"), pid);
        EXPECT_TRUE(rig.rec->records("store down").empty()) << rig.rec->dump();
        ASSERT_EQ(shortages("health probe").size(), 1u);
        EXPECT_EQ(shortages("health probe")[0].attr("store"), "hot");

        // The child goes; no start can open its pipes for minutes: three
        // counts, one a minute.
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(drive(*rig.clk, [&] { return shortages("store start").size() >= 4; }));
        EXPECT_TRUE(rig.rec->records("store started").size() == 1u);
        EXPECT_EQ(rig.rec->records("store down").size(), 1u);  // the kill's
        // Tried every second, logged once, then counted once a minute.
        auto starts = shortages("store start");
        ASSERT_FALSE(starts.empty());
        EXPECT_NE(starts[0].attr("err").find("pipe: too many open files"), std::string::npos) << starts[0].attr("err");
        EXPECT_EQ(starts.size(), 4u);
        EXPECT_GE(countedTries(starts), 150);
        for (const auto& e : rig.seen()) EXPECT_NE(e.Type, "store_failed");
        EXPECT_EQ(testAccess::restarts(*sup, "hot"), 1);
        EXPECT_FALSE(sup->Status()[0].Failed);
    }
    // Descriptors back: the next try starts it, and it answers.
    health.reset();
    ASSERT_TRUE(drive(*rig.clk, [&] { return rig.rec->records("store started").size() == 2u; }));
    health = std::make_unique<FakeServer>(answer, port());
    ASSERT_TRUE(health->ok());
    ASSERT_TRUE(drive(*rig.clk, [&] { return sup->Healthy("hot"); }));
    EXPECT_EQ(testAccess::restarts(*sup, "hot"), 1);
    ASSERT_FALSE(sup->Stop(Context::Background()));
    // The probes' run has ended, and is counted.
    EXPECT_GE(countedTries(shortages("health probe")), 4) << rig.rec->dump();
}

// Started while the host has no descriptor to spare, the store never runs:
// the start's deadline names why, not only how long it waited.
TEST(Supervise, AStartTheHostHasNoDescriptorsForSaysWhyAtItsDeadline) {
    scriptRig rig;
    auto sup = New(rig.options(writeScript(rig.dir / "store.sh", "exec /bin/sleep 1000\n")));
    ASSERT_TRUE(sup);
    rig.sup = *sup;
    Error err;
    {
        // Two left: enough for the start's files one at a time, too few
        // for a child's pipes.
        orvo::testing::SpendDescriptors spent(2);
        ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
        ASSERT_TRUE(rig.rec->waitForCount("host short of resources", 1));
        Latch done;
        Thread waiter("wait", [&] {
            err = testAccess::waitHealthy(**sup, Context::Background());
            done.Set();
        });
        ASSERT_TRUE(drive(*rig.clk, [&] { return done.IsSet(); }));
        waiter.Join();
    }
    EXPECT_TRUE(err.message().starts_with("vmsup: hot store not healthy after 30s: ")) << err.message();
    EXPECT_TRUE(err.message().ends_with(": too many open files")) << err.message();
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
}

TEST(Supervise, NeverHealthyIsKilledAfterTheStartTimeout) {
    scriptRig rig;
    auto sup = rig.startHot(writeScript(rig.dir / "store.sh", "exec /bin/sleep 1000\n"));
    ASSERT_TRUE(sup);
    ASSERT_TRUE(rig.rec->waitForCount("store started", 1));
    int pid = testAccess::pid(*sup, "hot");
    ASSERT_TRUE(drive(*rig.clk, [&] { return !rig.rec->records("store down").empty(); }));
    auto down = rig.rec->records("store down")[0];
    EXPECT_EQ(down.attr("reason"), "not healthy 30s after start");
    Duration after = down.at.Sub(rig.rec->records("store started")[0].at);
    EXPECT_GE(after, 30s);
    EXPECT_LT(after, 30s + 250ms);
    EXPECT_FALSE(testing::processExists(pid));
    ASSERT_FALSE(sup->Stop(Context::Background()));
}

TEST(Supervise, FailedProbesOfARunningChild) {
    scriptRig rig;
    auto sup = rig.startHot(writeScript(rig.dir / "store.sh", "exec /bin/sleep 1000\n"));
    ASSERT_TRUE(sup);
    ASSERT_TRUE(rig.rec->waitForCount("store started", 1));
    // The script does not listen: this server answers the child's probes.
    std::atomic<int> status{200};
    Mutex mu;
    std::vector<Time> failedAt;
    auto clk = rig.clk;
    std::string url = sup->URL("hot");
    FakeServer health(
        [&](const FakeRequest& r) {
            FakeResponse resp;
            resp.Status = r.Path == "/health" ? status.load() : 404;
            if (resp.Status != 200) {
                resp.Reason = "Unavailable";
                MutexLock l(&mu);
                failedAt.push_back(clk->Now());
            }
            return resp;
        },
        static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    ASSERT_TRUE(health.ok());

    ASSERT_TRUE(drive(*rig.clk, [&] { return sup->Healthy("hot"); }));
    status = 503;
    size_t n = health.Count();
    ASSERT_TRUE(drive(*rig.clk, [&] { return health.Count() >= n + 2; }));
    EXPECT_FALSE(sup->Healthy("hot"));
    status = 200;
    ASSERT_TRUE(drive(*rig.clk, [&] { return sup->Healthy("hot"); }));
    EXPECT_TRUE(rig.rec->records("store down").empty());

    status = 503;
    ASSERT_TRUE(drive(*rig.clk, [&] { return !rig.rec->records("store down").empty(); }));
    auto down = rig.rec->records("store down")[0];
    EXPECT_EQ(down.attr("reason"), "killed after 3 failed health checks");
    {
        MutexLock l(&mu);
        ASSERT_EQ(failedAt.size(), 5u);
        EXPECT_EQ(failedAt[1].Sub(failedAt[0]), 5s);
        EXPECT_EQ(failedAt[4].Sub(failedAt[2]), 10s);
        EXPECT_EQ(down.at, failedAt[4]);
    }
    // The first child of a supervision makes no event.
    EXPECT_TRUE(rig.seen().empty());
    ASSERT_FALSE(sup->Stop(Context::Background()));
}

TEST(Terminate, IgnoredTermEndsInAGroupKill) {
    for (bool killNow : {false, true}) {
        SCOPED_TRACE(killNow ? "stop context ended" : "grace time");
        scriptRig rig;
        auto sup = New(rig.options(writeScript(rig.dir / "store.sh",
                                               "trap 'echo term' TERM\n"
                                               "/bin/sleep 1000 &\n"
                                               "echo \"grandchild $!\"\n"
                                               "while :; do wait; done\n")));
        ASSERT_TRUE(sup);
        rig.sup = *sup;
        auto q = NewQueue("proc-test", *sup, QueueOptions{.Clock = rig.clk});
        ASSERT_FALSE(
            q->Write(Context::Background(), std::vector<metrics::Sample>{metrics::New("m", 1, rig.clk->Now())}));
        ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
        int grandchild = 0;
        ASSERT_TRUE(rig.rec->waitFor([&](const auto&) {
            for (const auto& l : rig.output())
                if (l.starts_with("hot grandchild ")) grandchild = std::stoi(l.substr(15));
            return grandchild > 0;
        }));
        int pid = testAccess::pid(**sup, "hot");

        auto [ctx, cancel] = WithCancel(Context::Background());
        if (killNow) cancel();
        Latch stopped;
        Thread stopper("stop", [&, ctx = ctx] {
            (void)(*sup)->Stop(ctx);  // judged by the processes left below
            stopped.Set();
        });
        if (killNow) {
            EXPECT_TRUE(stopped.WaitUntil(MonoNow() + Duration(30s).count()));
            EXPECT_EQ(rig.clk->Now(), rig.rec->records("store started")[0].at);  // no grace time was waited
            auto warn = rig.rec->records("flush on stop failed");
            ASSERT_EQ(warn.size(), 1u);
            EXPECT_EQ(warn[0].attr("queue"), "proc-test");
            EXPECT_EQ(warn[0].attr("err"), "vmsup: store is down");
            EXPECT_EQ(warn[0].attr("depth"), "1");
        }
        // The grace time runs from the moment the child has had its SIGTERM.
        ASSERT_TRUE(
            rig.rec->waitFor([&](const auto&) { return stopped.IsSet() || contains(rig.output(), "hot term"); }));
        Time before = rig.clk->Now();
        ASSERT_TRUE(drive(*rig.clk, [&] { return stopped.IsSet(); }));
        stopper.Join();
        cancel();
        if (!killNow) {
            EXPECT_EQ(rig.clk->Now().Sub(before), 30s);
        }
        EXPECT_FALSE(testing::processExists(pid));
        // The group went with it; the orphaned sleeper may linger unreaped
        // by init for a moment, so wait for it to be gone.
        ASSERT_TRUE(rig.rec->waitFor(
            [&](const auto&) {
                if (!testing::processExists(grandchild)) return true;
                std::ifstream f("/proc/" + std::to_string(grandchild) + "/stat");
                std::string line;
                std::getline(f, line);
                return line.find(") Z") != std::string::npos;
            },
            10s));
        cancel();
    }
}

TEST(Supervise, AMissingUnverifiedExecutableIsRetriedThenGivenUp) {
    scriptRig rig;
    auto sup = rig.startHot(rig.dir / "missing-store");
    ASSERT_TRUE(sup);
    ASSERT_TRUE(drive(*rig.clk, [&] { return !rig.seen().empty(); }));
    const std::string reason = "start " + (rig.dir / "missing-store") + ": fork/exec " + (rig.dir / "missing-store") +
                               ": no such file or directory";
    auto evs = rig.seen();
    ASSERT_EQ(evs.size(), 1u);  // a spawn that fails makes no restarted event
    EXPECT_EQ(evs[0].Type, "store_failed");
    EXPECT_EQ(evs[0].Detail, reason);
    EXPECT_EQ(evs[0].Restarts, 3);
    EXPECT_EQ(rig.rec->records("store down").size(), 4u);
    // A start waiting for this store fails with the last reason.
    EXPECT_EQ(testAccess::waitHealthy(*sup, Context::Background()).message(),
              "vmsup: hot store failed to start: " + reason);
    ASSERT_FALSE(sup->Stop(Context::Background()));
}

TEST(Supervise, AnExecutableThatFailsItsCheckBeforeASpawnIsGivenUpAtOnce) {
    scriptRig rig;
    const std::string script = writeScript(rig.dir / "store.sh", "exec /bin/sleep 1000\n");
    auto sup = New(rig.options(script));
    ASSERT_TRUE(sup);
    rig.sup = *sup;
    // Proved when the supervisor started, changed before the first spawn.
    const std::string want(64, '0');
    ASSERT_FALSE(testAccess::startOnly(**sup, "hot", binarySpec{script, want}));
    ASSERT_TRUE(drive(*rig.clk, [&] { return !rig.seen().empty(); }));
    const std::string reason = "vmsup: store binary failed its checksum: " + script + " has sha256 " +
                               fileSHA256(script).value_or("") + ", want " + want;
    auto evs = rig.seen();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Type, "store_failed");
    EXPECT_EQ(evs[0].Detail, reason);
    EXPECT_EQ(evs[0].Restarts, 0);
    // Nothing was started, and no restart is tried.
    EXPECT_TRUE(rig.rec->records("store started").empty());
    EXPECT_TRUE(rig.rec->records("store down").empty());
    EXPECT_EQ(testAccess::restarts(**sup, "hot"), 0);
    ASSERT_TRUE(rig.clk->BlockUntil(1));  // the event is sent before the retry's wait begins
    EXPECT_EQ(rig.clk->Waiters(), 1u);    // the retry, seconds away
    EXPECT_EQ((*sup)->Status()[0].RetryAt, evs[0].Time.Add(5s));
    EXPECT_EQ(testAccess::waitHealthy(**sup, Context::Background()).message(),
              "vmsup: hot store failed to start: " + reason);
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_TRUE(testing::childPids().empty());
}

TEST(Folders, TheStoresFoldersAreOurUsersOnly) {
    scriptRig rig;
    const std::string script = writeScript(rig.dir / "store.sh", "exec /bin/sleep 1000\n");
    // One folder left open to all by an earlier run, one made now.
    ASSERT_FALSE(MkdirAll(rig.dir / "data/vm-hot", 0755));
    ASSERT_EQ(::chmod((rig.dir / "data/vm-hot").c_str(), 0755), 0);
    auto sup = New(rig.options(script));
    ASSERT_TRUE(sup);
    ASSERT_TRUE(testAccess::prepare(**sup));
    for (const char* d : {"vm-hot", "vm-long"}) {
        struct stat st {};
        ASSERT_EQ(::stat((rig.dir / "data/" + d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
}

TEST(WatchExternal, ProbePeriods) {
    scriptRig rig;
    std::atomic<int> status{200};
    Mutex mu;
    std::vector<std::pair<Time, int>> probes;
    auto clk = rig.clk;
    FakeServer hot([&](const FakeRequest&) {
        FakeResponse r;
        r.Status = status.load();
        MutexLock l(&mu);
        probes.emplace_back(clk->Now(), r.Status);
        return r;
    });
    Options o;
    o.HotURL = hot.URL() + "//";
    o.LongURL = "http://127.0.0.1:1";
    o.Clock = rig.clk;
    o.Logger = Logger(rig.rec);
    auto sup = New(o);
    ASSERT_TRUE(sup);
    EXPECT_EQ((*sup)->URL("hot"), hot.URL());
    ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
    ASSERT_TRUE(drive(*rig.clk, [&] { return (*sup)->Healthy("hot"); }));
    status = 500;
    ASSERT_TRUE(drive(*rig.clk, [&] { return hot.Count() >= 3; }));
    EXPECT_FALSE((*sup)->Healthy("hot"));
    status = 200;
    ASSERT_TRUE(drive(*rig.clk, [&] { return hot.Count() >= 5; }));
    EXPECT_TRUE((*sup)->Healthy("hot"));
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    MutexLock l(&mu);
    ASSERT_GE(probes.size(), 5u);
    std::vector<Duration> gaps;
    for (size_t i = 1; i < 5; i++) gaps.push_back(probes[i].first.Sub(probes[i - 1].first));
    EXPECT_EQ(gaps, (std::vector<Duration>{5s, 250ms, 250ms, 5s}));
    EXPECT_TRUE(rig.rec->records("store event").empty());
}

// A probe of an external store that the host cannot make leaves its health
// as it was.
TEST(WatchExternal, TheHostsShortageLeavesTheHealthAsItWas) {
    scriptRig rig;
    FakeServer hot([&](const FakeRequest&) { return FakeResponse{.Close = true}; });
    Options o;
    o.HotURL = hot.URL();
    o.LongURL = "http://127.0.0.1:1";
    o.Clock = rig.clk;
    o.Logger = Logger(rig.rec);
    auto sup = New(o);
    ASSERT_TRUE(sup);
    ASSERT_FALSE(testAccess::startOnly(**sup, "hot"));
    ASSERT_TRUE(drive(*rig.clk, [&] { return (*sup)->Healthy("hot"); }));
    {
        orvo::testing::SpendDescriptors spent;
        const Time t0 = rig.clk->Now();
        ASSERT_TRUE(drive(*rig.clk, [&] { return rig.clk->Now().Sub(t0) >= 20s; }));
        EXPECT_TRUE((*sup)->Healthy("hot"));
    }
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    EXPECT_TRUE(rig.rec->records("store down").empty()) << rig.rec->dump();
    ASSERT_FALSE(rig.rec->records("host short of resources").empty());
}

}  // namespace
}  // namespace orvo::vmsup
