/*
 * Runs write queues against an in-process HTTP server and checks what arrives there, what stays
 * queued and what is counted, logged or told to the target. In most tests a rig joins the parts:
 * the queue asks fakeTarget whether and where it may send, posts to the rig's server, and the
 * server replies with whatever answer the test has set. The rig's clock stands still until a test
 * advances it, so ages and log intervals are exact, and tests call Flush themselves except where
 * Run is the subject. The metrics registry is shared by the whole process, hence a queue name per
 * test and a baseline for drops. The last test puts a real Supervisor in place of the fake target.
 */
#include "vmsup/queue.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/descriptors_test.h"
#include "httpclient/fakeserver_test.h"
#include "selfmon/registry.h"
#include "vmsup/testutil_test.h"

namespace orvo::vmsup {
namespace {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;

// A store state that tests change while a queue reads it. The flags are atomic and url and refused
// have a mutex because a flush may run on another thread, as under Run; auth has neither, so it
// must not change once the queue is in use.
struct fakeTarget : Target {
    std::atomic<bool> healthy{true};
    std::atomic<int> writable{-1};  // -1: as healthy
    mutable Mutex mu;
    std::string url GUARDED_BY(mu);
    std::string auth;                                 // set before the queue is used
    std::vector<std::string> refused GUARDED_BY(mu);  // what ImportsRefused was told, "" for none
    bool Healthy(std::string_view) const override { return healthy; }
    // Three-valued: below zero it follows healthy, so a test that sets healthy alone opens or
    // closes both routes; 0 and 1 decide for imports whatever healthy says.
    bool Writable(std::string_view) const override { return writable < 0 ? healthy.load() : writable > 0; }
    void ImportsRefused(std::string_view, const Error& why) override {
        MutexLock l(&mu);
        refused.push_back(why.message());
    }
    // Gives a copy, so a test can compare it without holding mu against a flush that appends.
    std::vector<std::string> told() {
        MutexLock l(&mu);
        return refused;
    }
    std::string URL(std::string_view) const override {
        MutexLock l(&mu);
        return url;
    }
    std::string Authorization(std::string_view) const override { return auth; }
};

// The label i differs from sample to sample, so n samples are n separate series, and all carry the
// same timestamp. With n = 2 the names are m{i="0"} and m{i="1"}.
std::vector<metrics::Sample> samples(size_t n, Time ts, const std::string& name = "m") {
    std::vector<metrics::Sample> out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++)
        out.push_back(metrics::New(name, static_cast<double>(i), ts, {"i", std::to_string(i)}));
    return out;
}

// Each sample is posted as one line ended by a newline, so the count of newlines is the count of
// samples in a body.
size_t lines(const std::string& body) { return static_cast<size_t>(std::count(body.begin(), body.end(), '\n')); }

double depth(const std::string& q) {
    return selfmon::DefaultRegistry().Gauge(selfmon::kWriteQueueDepth, {"queue", q}).Value();
}
double highWater(const std::string& q) {
    return selfmon::DefaultRegistry().Gauge(selfmon::kWriteQueueHighWater, {"queue", q}).Value();
}
// The label is path here, where the two gauges above use queue; the value is the queue's name in
// all three.
double dropped(const std::string& q) {
    return selfmon::DefaultRegistry().Counter(selfmon::kDroppedSamplesTotal, {"path", q}).Value();
}

// A queue over a fake store whose answers the test chooses.
struct rig {
    std::shared_ptr<clock::FakeClock> clk = clock::FakeClock::New();
    std::shared_ptr<fakeTarget> target = std::make_shared<fakeTarget>();
    Mutex mu;
    std::function<FakeResponse(const FakeRequest&)> answer GUARDED_BY(mu) = [](const FakeRequest&) {
        FakeResponse r;
        r.Status = 204;
        r.Reason = "No Content";
        return r;
    };
    // Declared after mu and answer, which its handler uses, and before q: members are destroyed in
    // reverse, so the queue goes first, then the server, then what the handler reads.
    FakeServer store{[this](const FakeRequest& r) {
        std::function<FakeResponse(const FakeRequest&)> a;
        {
            MutexLock l(&mu);
            // Copied under the lock and called outside it, so an answer may take its time or write
            // to the queue itself without blocking a setAnswer.
            a = answer;
        }
        return a(r);
    }};
    std::shared_ptr<Queue> q;
    std::string name;
    // Read before the queue exists. Rigs may share a name: the cases in Answers all use q-ans, and
    // after its two rejections of 7 the registry has grown by 14 while the second rig's drops()
    // still says 7.
    double dropped0;

    rig(const std::string& n, QueueOptions o = {}) : name(n), dropped0(dropped(n)) {
        // Needs no lock yet: the target is handed to the queue two lines below.
        target->url = store.URL();
        // Replaces any clock in the options, so that the queue's ages and ticks follow clk.
        o.Clock = clk;
        q = NewQueue(name, target, o);
    }
    // Dropped since the queue was made (the registry outlives the test).
    double drops() const { return dropped(name) - dropped0; }
    // One call is one Write stamped with the fake time. An Error is true when it holds a failure,
    // so EXPECT_FALSE means success here and in the tests below.
    void write(size_t n, const std::string& metric = "m") {
        EXPECT_FALSE(q->Write(Context::Background(), samples(n, clk->Now(), metric)));
    }
    // Samples per request in order of arrival, whatever the store answered: a batch refused with
    // 400 is listed like one that was taken.
    std::vector<size_t> posted() {
        std::vector<size_t> out;
        for (const auto& r : store.Requests()) out.push_back(lines(r.Body));
        return out;
    }
    void setAnswer(int status, std::string reason, std::string body = "") {
        MutexLock l(&mu);
        // Captures copies, because the arguments are gone by the time a request comes. The answer
        // holds for all later requests until it is replaced.
        answer = [=](const FakeRequest&) {
            FakeResponse r;
            r.Status = status;
            r.Reason = reason;
            r.Body = body;
            return r;
        };
    }
};

TEST(Queue, WriteOfNothingChangesNothing) {
    rig r("q-nothing");
    r.write(0);
    EXPECT_EQ(r.q->Depth(), 0);
    // Nobody waits on the clock: neither making a queue nor writing to it sets a timer.
    EXPECT_EQ(r.clk->Waiters(), 0u);
    EXPECT_FALSE(r.q->Flush(Context::Background()));
    EXPECT_EQ(r.store.Count(), 0u);
    // The rig passed MaxSamples as zero; Capacity gives the default that NewQueue put in its
    // place.
    EXPECT_EQ(r.q->Capacity(), 2000000);
}

TEST(Queue, PostsPrometheusTextInBatches) {
    rig r("q-text");
    r.target->auth = "Basic b3J2bzpzM2NyZXQ=";
    const Time ts = r.clk->Now();
    std::vector<metrics::Sample> two{metrics::New("up", 1, ts, {"device", "r1"}), metrics::New("rtt", 0.5, ts)};
    EXPECT_FALSE(r.q->Write(Context::Background(), two));
    EXPECT_EQ(r.q->Depth(), 2);
    EXPECT_EQ(depth("q-text"), 2);
    ASSERT_FALSE(r.q->Flush(Context::Background()));
    auto reqs = r.store.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Path, "/api/v1/import/prometheus");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Basic b3J2bzpzM2NyZXQ=");
    // Timestamps are in milliseconds: the fake clock starts at second 1767225600, hence the three
    // zeros. A sample without labels gets no braces.
    EXPECT_EQ(reqs[0].Body, "up{device=\"r1\"} 1 1767225600000\nrtt 0.5 1767225600000\n");
    EXPECT_EQ(r.q->Depth(), 0);
    EXPECT_EQ(depth("q-text"), 0);
    // The high-water mark keeps the largest depth reached, so it stays at 2 when the flush brings
    // the depth back to 0.
    EXPECT_EQ(highWater("q-text"), 2);
}

TEST(Queue, ChunksAndBatchesFollowBatchSize) {
    {
        // 120,000 samples with the defaults: three chunks, posted one each.
        rig r("q-chunks");
        r.write(120000);
        ASSERT_FALSE(r.q->Flush(Context::Background()));
        EXPECT_EQ(r.posted(), (std::vector<size_t>{50000, 50000, 20000}));
    }
    // A write is cut into chunks of at most 50, and a post takes whole chunks from the head while
    // their sum stays within 50. So 20, 20, 20 gives 40 and 20, since a third chunk would make 60,
    // and 120 becomes chunks of 50, 50 and 20 that cannot share a post.
    struct {
        std::vector<size_t> writes;
        std::vector<size_t> posts;
    } cases[] = {
        {{30, 30}, {30, 30}}, {{20, 20, 10}, {50}}, {{20, 20, 20}, {40, 20}}, {{50, 1}, {50, 1}}, {{120}, {50, 50, 20}},
    };
    int i = 0;
    for (const auto& c : cases) {
        rig r("q-batch-" + std::to_string(i++), QueueOptions{.BatchSize = 50});
        for (size_t n : c.writes) r.write(n);
        ASSERT_FALSE(r.q->Flush(Context::Background()));
        EXPECT_EQ(r.posted(), c.posts);
    }
}

TEST(Queue, SizeBoundDropsOldestChunks) {
    // Scaled down from 2,000,000: 199 chunks of 10 and then a write of 20.
    rig r("q-size", QueueOptions{.MaxSamples = 2000});
    // Each write makes one chunk, and its metric name tells which chunk is still there at the end.
    for (int i = 0; i < 199; i++) r.write(10, "old" + std::to_string(i));
    EXPECT_EQ(r.q->Depth(), 1990);
    // 1990 + 20 is 10 over the bound, so exactly one chunk of 10 has to go to make room.
    r.write(20, "new");
    EXPECT_EQ(r.q->Depth(), 2000);
    EXPECT_EQ(depth("q-size"), 2000);
    EXPECT_EQ(r.drops(), 10);
    ASSERT_FALSE(r.q->Flush(Context::Background()));
    std::string all;
    for (const auto& req : r.store.Requests()) all += req.Body;
    EXPECT_EQ(all.find("old0{"), std::string::npos);  // the oldest went
    // The brace ends the name; without it, old1 would also be found in old10 or old100.
    EXPECT_NE(all.find("old1{"), std::string::npos);
    EXPECT_EQ(lines(all), 2000u);

    // A chunk larger than the bound is dropped whole, and nothing for it.
    rig big("q-size-big", QueueOptions{.MaxSamples = 100, .BatchSize = 500});
    // The batch size of 500 matters: it leaves the coming write of 150 in one chunk, which alone
    // exceeds the bound of 100. A batch size of 50 would cut it into three chunks that each fit.
    big.write(50);
    big.write(150);
    EXPECT_EQ(big.q->Depth(), 50);
    EXPECT_EQ(big.drops(), 150);
}

TEST(Queue, AgeBound) {
    rig r("q-age");
    r.write(120000);
    r.clk->Advance(60s);
    r.write(5);  // exactly 60 seconds old stays
    EXPECT_EQ(r.q->Depth(), 120005);
    // Write expires old chunks too, not just Flush. The first write is now 60.001 s old and goes,
    // which leaves 5 + 1.
    r.clk->Advance(1ms);
    r.write(1);  // older goes, all three chunks of one write together
    EXPECT_EQ(r.q->Depth(), 6);
    EXPECT_EQ(r.drops(), 120000);
    // The 5 are now 60.001 s old and the 1 exactly 60 s, so they fall on different sides of the
    // bound.
    r.clk->Advance(60s);
    ASSERT_FALSE(r.q->Flush(Context::Background()));  // the 5 expire at the flush, the 1 is sent
    EXPECT_EQ(r.posted(), std::vector<size_t>{1});
    EXPECT_EQ(r.drops(), 120005);
    EXPECT_EQ(highWater("q-age"), 120005);
}

TEST(Queue, StoreDownKeepsDataUntilItExpires) {
    rig r("q-down");
    // With writable left at -1 this closes the import route as well.
    r.target->healthy = false;
    r.write(10);
    r.clk->Advance(30s);
    r.write(20);
    // Repeated flushes against a closed target return the error without posting, and cost no
    // samples.
    for (int i = 0; i < 3; i++) {
        Error e = r.q->Flush(Context::Background());
        EXPECT_EQ(e, ErrStoreDown);
        EXPECT_EQ(e.message(), "vmsup: store is down");
    }
    EXPECT_EQ(r.store.Count(), 0u);
    EXPECT_EQ(r.q->Depth(), 30);
    // The first 10 are now 61 s old and the 20 are 31 s old. The flush expires before it gives up
    // on the store, so the queue stays bounded by age through a long outage.
    r.clk->Advance(31s);
    EXPECT_EQ(r.q->Flush(Context::Background()), ErrStoreDown);
    EXPECT_EQ(r.q->Depth(), 20);
    EXPECT_EQ(depth("q-down"), 20);
    EXPECT_EQ(highWater("q-down"), 30);
    EXPECT_EQ(r.drops(), 10);

    // Healthy without a URL counts as down too.
    r.target->healthy = true;
    {
        MutexLock l(&r.target->mu);
        r.target->url.clear();
    }
    EXPECT_TRUE(Is(r.q->Flush(Context::Background()), ErrStoreDown));
    EXPECT_EQ(r.q->Depth(), 20);
}

TEST(Queue, Answers) {
    // The 510 letters expected below are what is left of the body's first 512 bytes once the two
    // leading blanks are trimmed.
    const std::string longMsg = "  " + std::string(600, 'e') + "  ";
    // A 400 says that the store will not take this data, so the batch is dropped and later ones
    // can pass; 500 and 503 may pass on a retry, so all 7 samples stay queued. The error text ends
    // in a colon and a blank when the body is empty.
    struct {
        int status;
        std::string reason, body;
        std::string err;  // empty: success
        int64_t depthAfter;
        double droppedAfter;
    } cases[] = {
        {204, "No Content", "", "", 0, 0},
        {200, "OK", "fine", "", 0, 0},
        {400, "Bad Request", " \n cannot parse line \"x\"\n",
         "vmsup: q-ans store rejected batch: 400 Bad Request: cannot parse line \"x\"", 0, 7},
        {400, "Bad Request", longMsg, "vmsup: q-ans store rejected batch: 400 Bad Request: " + std::string(510, 'e'), 0,
         7},
        {503, "Service Unavailable", "busy\n", "vmsup: write to q-ans store: 503 Service Unavailable: busy", 7, 0},
        {500, "Internal Server Error", "", "vmsup: write to q-ans store: 500 Internal Server Error: ", 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        rig r("q-ans");
        r.setAnswer(c.status, c.reason, c.body);
        r.write(7);
        Error e = r.q->Flush(Context::Background());
        EXPECT_EQ(e.message(), c.err);
        EXPECT_EQ(r.q->Depth(), c.depthAfter);
        EXPECT_EQ(r.drops(), c.droppedAfter);
    }

    // A rejected batch is dropped; the next flush goes on with the next one.
    rig r("q-next", QueueOptions{.BatchSize = 5});
    r.write(5);
    r.write(3);
    // Atomic because the answer runs while the test's thread is inside Flush.
    std::atomic<int> n{0};
    {
        MutexLock l(&r.mu);
        r.answer = [&](const FakeRequest&) {
            FakeResponse resp;
            if (n++ == 0) {
                resp.Status = 400;
                resp.Reason = "Bad Request";
            } else {
                resp.Status = 204;
            }
            return resp;
        };
    }
    // Flush stops at the rejection instead of going on to the second batch: the 5 are dropped and
    // the 3 wait for the next call.
    EXPECT_TRUE(r.q->Flush(Context::Background()));
    EXPECT_EQ(r.q->Depth(), 3);
    EXPECT_FALSE(r.q->Flush(Context::Background()));
    EXPECT_EQ(r.posted(), (std::vector<size_t>{5, 3}));
}

double failedSends(const std::string& q) {
    return selfmon::DefaultRegistry().Counter(selfmon::kWriteQueueFailedSendsTotal, {"queue", q}).Value();
}

// Only what the target says of imports holds the sends back: a store
// whose query route fails (not Healthy) still takes them while Writable.
TEST(Queue, SendsFollowTheImportRouteNotTheQueryRoute) {
    rig r("q-routes");
    r.target->healthy = false;
    r.target->writable = 1;
    r.write(5);
    EXPECT_FALSE(r.q->Flush(Context::Background()));
    EXPECT_EQ(r.posted(), (std::vector<size_t>{5}));
    // healthy is still false, as it was for the send that passed, so Writable alone makes the
    // difference.
    r.target->writable = 0;
    r.write(5);
    EXPECT_EQ(r.q->Flush(Context::Background()), ErrStoreDown);
    EXPECT_EQ(r.q->Depth(), 5);
}

// A send that fails is counted and logged, the first of a run only; two in
// a row show the store as refusing imports, until one passes. One alone
// between sends that pass (a node of a cluster down behind its proxy) is
// counted, not shown as refusing. The host's own shortage is its own.
TEST(Queue, FailedSendsAreCountedLoggedOnceAndShowAStoreThatRefuses) {
    auto logs = std::make_shared<CaptureHandler>();
    rig r("q-refusing", QueueOptions{.Logger = Logger(logs)});
    const double sends0 = failedSends("q-refusing");
    const std::string readOnly =
        "vmsup: write to q-refusing store: 503 Service Unavailable: cannot store metrics: "
        "the storage is in read-only mode";
    r.setAnswer(503, "Service Unavailable", "cannot store metrics: the storage is in read-only mode");
    r.write(5);
    EXPECT_EQ(r.q->Flush(Context::Background()).message(), readOnly);
    // One failure is not yet a run, so the target has been told nothing.
    EXPECT_TRUE(r.target->told().empty());
    for (int i = 0; i < 4; i++) {
        r.clk->Advance(1s);
        EXPECT_TRUE(r.q->Flush(Context::Background()));
    }
    // Failures two to five each told the target, which makes four calls for five failed sends.
    EXPECT_EQ(r.target->told(), std::vector<std::string>(4, readOnly));
    EXPECT_EQ(failedSends("q-refusing") - sends0, 5);
    // The four later failures are held back by the repeat filter and show up as a count once the
    // run ends.
    ASSERT_EQ(logs->Messages(), (std::vector<std::string>{"import failed"}));
    EXPECT_EQ(logs->Records()[0].Attr("err"), readOnly);
    EXPECT_EQ(logs->Records()[0].Attr("queue"), "q-refusing");

    r.setAnswer(204, "No Content");
    r.clk->Advance(1s);
    EXPECT_FALSE(r.q->Flush(Context::Background()));
    EXPECT_EQ(r.q->Depth(), 0);
    EXPECT_EQ(r.target->told().back(), "");
    auto recs = logs->Records();
    // The first failure, then the summary of the 4 held back, then the recovery. The recovery
    // counts the whole run, 5 sends, and its time runs from the first failure: four steps of 1 s
    // and one more before the send that passed.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].msg, "import failed");
    EXPECT_EQ(recs[1].Attr("repeated"), "4");
    EXPECT_EQ(recs[2].msg, "imports pass again");
    EXPECT_EQ(recs[2].Attr("failed_sends"), "5");
    EXPECT_EQ(recs[2].Attr("down_for"), "5s");

    // Every other send refused: counted, logged once, never refusing.
    const size_t toldBefore = r.target->told().size();
    // Sends 0, 2 and 4 fail and keep their sample; sends 1, 3 and 5 pass, take the kept sample
    // along and end the run at length one. That adds three failed sends, 5 + 3 = 8, but a single
    // log record.
    for (int i = 0; i < 6; i++) {
        if (i % 2 == 0)
            r.setAnswer(502, "Bad Gateway", "dial tcp 127.0.0.1:8480: connect: connection refused");
        else
            r.setAnswer(204, "No Content");
        r.write(1);
        r.clk->Advance(1s);
        (void)r.q->Flush(Context::Background());
    }
    EXPECT_EQ(r.q->Depth(), 0);
    EXPECT_EQ(r.target->told().size(), toldBefore);
    EXPECT_EQ(failedSends("q-refusing") - sends0, 8);
    EXPECT_EQ(logs->Records().size(), 4u);
    EXPECT_EQ(logs->Records()[3].msg, "import failed");

    // The host's own shortage: counted as a failed send, never the store's.
    // (The store closes its connections, so that a send needs a socket.)
    {
        MutexLock l(&r.mu);
        r.answer = [](const FakeRequest&) { return FakeResponse{.Status = 204, .Close = true}; };
    }
    // This send may still go over a connection kept from earlier; its answer closes that
    // connection, so the next send has to open a new one.
    r.write(1);
    EXPECT_FALSE(r.q->Flush(Context::Background()));
    r.write(1);
    {
        // Leaves no descriptor for a new socket until the block ends. Two sends fail in a row
        // here, which would show a store as refusing, yet the target hears nothing; the counter
        // still goes from 8 to 10.
        orvo::testing::SpendDescriptors spent;
        EXPECT_TRUE(r.q->Flush(Context::Background()));
        EXPECT_TRUE(r.q->Flush(Context::Background()));
    }
    EXPECT_EQ(r.target->told().size(), toldBefore);
    EXPECT_EQ(failedSends("q-refusing") - sends0, 10);
    EXPECT_EQ(logs->Records().back().msg, "host short of resources");
    EXPECT_EQ(logs->Records().back().Attr("during"), "import");
    // Descriptors are available again, and the sample kept through both failures goes out.
    EXPECT_FALSE(r.q->Flush(Context::Background()));
    EXPECT_EQ(r.q->Depth(), 0);
}

TEST(Queue, TransportFailureKeepsTheBatch) {
    rig r("q-refused");
    r.store.Stop();
    r.write(4);
    Error e = r.q->Flush(Context::Background());
    ASSERT_TRUE(e);
    // Just the start is compared, since the rest is the system's own wording of the connection
    // failure.
    EXPECT_TRUE(e.message().starts_with("vmsup: write to q-refused store: Post \"" + r.target->URL("") +
                                        "/api/v1/import/prometheus\": "))
        << e.message();
    EXPECT_EQ(r.q->Depth(), 4);
}

TEST(Queue, ChunksDroppedDuringAPostAreNotRemovedTwice) {
    // Room for two chunks, one chunk per post. The write of c during the post of a makes 30
    // samples, so a is dropped from the head while it is being sent. The flush must then remove
    // what it sent by identity, not by position, or b would be lost unsent.
    rig r("q-race", QueueOptions{.MaxSamples = 20, .BatchSize = 10});
    r.write(10, "a");
    r.write(10, "b");
    std::atomic<bool> once{false};
    {
        MutexLock l(&r.mu);
        // Works only because Flush does not hold the queue's lock while it posts: otherwise this
        // write would wait for the lock and Flush for this answer.
        r.answer = [&](const FakeRequest&) {
            // While "a" is on its way, a write pushes "a" out of the queue.
            if (!once.exchange(true)) r.write(10, "c");
            FakeResponse resp;
            resp.Status = 204;
            return resp;
        };
    }
    ASSERT_FALSE(r.q->Flush(Context::Background()));
    auto reqs = r.store.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].Body.starts_with("a{"));
    EXPECT_TRUE(reqs[1].Body.starts_with("b{"));
    EXPECT_TRUE(reqs[2].Body.starts_with("c{"));
    EXPECT_EQ(r.q->Depth(), 0);
    // a counts as dropped although the store received it, because it left the queue by the size
    // bound before its post was confirmed.
    EXPECT_EQ(r.drops(), 10);
}

TEST(Queue, ConcurrentWritersLoseNothing) {
    rig r("q-many");
    std::vector<Thread> ts;
    // 8 writers times 200 writes of 10 make 16000 samples, far below the default bound, and the
    // clock stands still, so neither size nor age may drop one.
    for (int i = 0; i < 8; i++)
        ts.emplace_back("writer", [&] {
            for (int j = 0; j < 200; j++) r.write(10);
        });
    for (auto& t : ts) t.Join();
    EXPECT_EQ(r.q->Depth(), 16000);
    ASSERT_FALSE(r.q->Flush(Context::Background()));
    size_t total = 0;
    for (size_t n : r.posted()) total += n;
    EXPECT_EQ(total, 16000u);
}

TEST(Queue, RunFlushesOnEveryTick) {
    rig r("q-run");
    Latch posted;
    {
        MutexLock l(&r.mu);
        r.answer = [&](const FakeRequest&) {
            posted.Set();
            FakeResponse resp;
            resp.Status = 204;
            return resp;
        };
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    Thread runner("run", [&, ctx = ctx] { r.q->Run(ctx); });
    r.write(3);
    // Waits until Run is waiting on the clock; advancing earlier could pass before its ticker
    // exists, and no tick would come.
    ASSERT_TRUE(r.clk->BlockUntil(1));
    // Run sends nothing on its own start, so the samples wait for the first tick.
    EXPECT_EQ(r.store.Count(), 0u);
    r.clk->Advance(1s);
    // A limit in real time, so that a flush that does not come fails the test instead of hanging
    // it.
    EXPECT_TRUE(posted.WaitUntil(MonoNow() + Duration(30s).count()));
    cancel();
    runner.Join();
    EXPECT_EQ(r.clk->Waiters(), 0u);  // the ticker is stopped
    EXPECT_EQ(r.posted(), std::vector<size_t>{3});
}

TEST(Queue, DropsAreLoggedWithTheirCountsAtMostOnceAMinute) {
    auto rec = std::make_shared<testing::Recorder>();
    rig r("q-droplog", {.MaxSamples = 1000, .Logger = Logger(rec)});
    r.target->healthy = false;
    auto report = [&] {
        // Run is not active in this test, so calling from the test's thread keeps the rule that
        // one thread reports.
        testAccess::reportDrops(*r.q, false);
        return rec->records("samples dropped").size();
    };
    EXPECT_EQ(report(), 0u);  // nothing dropped, nothing said
    r.write(800);
    // 800 + 400 exceeds 1000, and the 800 are one chunk, so all of them go.
    r.write(400);  // pushes the 800 out
    EXPECT_EQ(report(), 1u);
    r.clk->Advance(30s);
    r.write(900);             // pushes the 400 out
    EXPECT_EQ(report(), 1u);  // within the minute
    r.clk->Advance(31s);
    // 61 s have passed since the first report, so the 400 held back at 30 s are now logged.
    EXPECT_EQ(report(), 2u);
    r.clk->Advance(31s);  // the 900 are 62 s old
    // No error although the store is down: the 900 expire first, and an empty queue has nothing to
    // fail on.
    EXPECT_FALSE(r.q->Flush(Context::Background()));
    EXPECT_EQ(r.q->Depth(), 0);
    r.target->healthy = true;
    r.setAnswer(400, "Bad Request", "cannot parse line");
    r.write(5);
    EXPECT_TRUE(r.q->Flush(Context::Background()));
    // 31 s after the second report: the 900 expired and 5 rejected wait together and come out as
    // one record of 905.
    EXPECT_EQ(report(), 2u);
    r.clk->Advance(30s);
    EXPECT_EQ(report(), 3u);
    r.clk->Advance(60s);
    EXPECT_EQ(report(), 3u);  // a quiet minute: the next drop is said at once
    r.write(7);
    EXPECT_TRUE(r.q->Flush(Context::Background()));
    // The last report was 60 s ago and had left nothing over, so these 7 need not wait.
    EXPECT_EQ(report(), 4u);
    r.write(2);
    EXPECT_TRUE(r.q->Flush(Context::Background()));
    // The 2 were dropped within a minute of the last report; final logs them regardless.
    testAccess::reportDrops(*r.q, true);  // the end of the flush loop says the rest

    const std::string rejected = "vmsup: q-droplog store rejected batch: 400 Bad Request: cannot parse line";
    // One row per record in order. The reasons in a row add up to dropped, and err is filled just
    // where a rejection is among them.
    struct want {
        std::string dropped, expired, overLimit, rejected, err;
    } wants[] = {
        {"800", "0", "800", "0", ""},   {"400", "0", "400", "0", ""},   {"905", "900", "0", "5", rejected},
        {"7", "0", "0", "7", rejected}, {"2", "0", "0", "2", rejected},
    };
    auto got = rec->records("samples dropped");
    ASSERT_EQ(got.size(), std::size(wants));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].attr("queue"), "q-droplog") << i;
        EXPECT_EQ(got[i].attr("component"), "vmsup") << i;
        EXPECT_EQ(got[i].attr("dropped"), wants[i].dropped) << i;
        EXPECT_EQ(got[i].attr("expired"), wants[i].expired) << i;
        EXPECT_EQ(got[i].attr("over_limit"), wants[i].overLimit) << i;
        EXPECT_EQ(got[i].attr("rejected"), wants[i].rejected) << i;
        EXPECT_EQ(got[i].attr("err"), wants[i].err) << i;
    }
    EXPECT_EQ(r.q->Dropped(), 800 + 400 + 905 + 7 + 2);
    EXPECT_EQ(r.drops(), 800 + 400 + 905 + 7 + 2);
}

TEST(Queue, ARejectionNeverShowsTheCredentials) {
    rig r("q-redact");
    r.target->auth = "Bearer very-secret-token";
    // The store quotes the header back. The whole value, scheme word included, is replaced in the
    // error text, while the quotes around it stay.
    r.setAnswer(400, "Bad Request", "unknown token \"Bearer very-secret-token\"");
    r.write(1);
    EXPECT_EQ(r.q->Flush(Context::Background()).message(),
              "vmsup: q-redact store rejected batch: 400 Bad Request: unknown token \"[redacted]\"");
}

// A Target that is not a Supervisor.
struct forward : Target {
    // The calls are passed on, but NewQueue sees no Supervisor and so does not register the queue
    // with one. Writable and ImportsRefused are left to Target's defaults.
    std::shared_ptr<Supervisor> sup;
    bool Healthy(std::string_view n) const override { return sup->Healthy(n); }
    std::string URL(std::string_view n) const override { return sup->URL(n); }
    std::string Authorization(std::string_view n) const override { return sup->Authorization(n); }
};

TEST(Queue, SupervisorStopFlushesOnlyItsOwnQueues) {
    auto importer = [](const FakeRequest& req) {
        FakeResponse r;
        // Health checks get the default status of FakeResponse, other requests the 204 that an
        // import expects.
        if (req.Path != "/health") r.Status = 204;
        return r;
    };
    FakeServer hot(importer), lng(importer);
    auto sup = New(
        Options{.HotURL = hot.URL(), .LongURL = lng.URL(), .Logger = Logger(std::make_shared<CaptureHandler>())});
    ASSERT_TRUE(sup);
    auto fwd = std::make_shared<forward>();
    fwd->sup = *sup;
    auto own = NewQueue("hot", *sup);
    auto other = NewQueue("long", fwd);
    ASSERT_FALSE((*sup)->Start(Context::Background()));
    // A fixed timestamp does no harm under the wall clock: a chunk ages from its Write, not from
    // the time in its samples.
    const Time ts = Time::FromUnix(1767225600);
    ASSERT_FALSE(own->Write(Context::Background(), samples(2, ts)));
    ASSERT_FALSE(other->Write(Context::Background(), samples(3, ts)));
    ASSERT_FALSE((*sup)->Stop(Context::Background()));
    auto posts = [](const FakeServer& s) {
        size_t n = 0;
        // Counts imports alone, because the supervisor's health checks reach the same servers.
        for (const auto& r : s.Requests()) n += r.Path == "/api/v1/import/prometheus";
        return n;
    };
    EXPECT_EQ(posts(hot), 1u);
    EXPECT_EQ(posts(lng), 0u);
    EXPECT_EQ(own->Depth(), 0);
    // Stop did not know this queue, so its 3 samples are still waiting although its store could
    // have taken them.
    EXPECT_EQ(other->Depth(), 3);
    EXPECT_FALSE((*sup)->Healthy("hot"));
}

}  // namespace
}  // namespace orvo::vmsup
