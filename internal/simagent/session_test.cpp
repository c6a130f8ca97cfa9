// Our own session layer against the agent, with faults injected: the
// waiting is the fake clock's, shared by the agent and the session.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/thread.h"
#include "simagent/agent.h"
#include "snmp/snmp.h"

namespace orvo::simagent {
namespace {

std::shared_ptr<const Recording> table(int rows, size_t big = 0) {
    std::vector<Record> recs;
    for (int i = 1; i <= rows; i++)
        recs.push_back(
            {"1.3.6.1.2.1.2.2.1.2." + std::to_string(i), kTagOctetString, Octets{"port " + std::to_string(i)}, {}});
    recs.push_back({"1.3.6.1.2.1.1.3.0", kTagTimeTicks, {}, Dynamic{100, 0, 0, 0s}});
    if (big) recs.push_back({"1.3.6.1.2.1.99.1.0", kTagOctetString, Octets{std::string(big, 'x')}, {}});
    return NewRecording(std::move(recs));
}

struct Rig {
    std::shared_ptr<clock::FakeClock> clk = clock::FakeClock::New();
    std::shared_ptr<Agent> agent;
    std::unique_ptr<snmp::Session> session;

    explicit Rig(Behaviour b, std::shared_ptr<const Recording> rec = table(10)) {
        auto a = Start(Context::Background(),
                       Config{.Addr = "127.0.0.1:0", .Recording = rec, .Behaviour = b, .Clock = clk});
        EXPECT_TRUE(a) << a.error().message();
        agent = *a;
        snmp::Target t;
        t.Addr = agent->Addr();
        t.Cred.Version = "2c";
        t.Cred.Community = "kestor";
        t.Timeout = 2s;
        t.Retries = 2;
        t.Clock = clk;
        auto s = snmp::Dial(Context::Background(), snmp::kPathDiscovery, t);
        EXPECT_TRUE(s) << s.error().message();
        session = std::move(*s);
    }

    // Moves the clock past the session's wait once per request the agent
    // drops, until stop: only a lost request may time out.
    Thread advancer(std::atomic<bool>& stop) {
        return Thread("advance", [this, &stop] {
            uint64_t seen = 0;
            while (!stop) {
                if (agent->Statistics().Dropped > seen && clk->BlockUntil(1, 50ms)) {
                    seen++;
                    clk->Advance(2s);
                }
                std::this_thread::yield();
            }
        });
    }
};

TEST(Session, DroppedRequestsBecomeRetriesAndTimeouts) {
    Rig s({.DropEvery = 2});
    auto ctx = Context::Background();
    std::atomic<bool> stop{false};
    Thread adv = s.advancer(stop);
    // Request 1 is answered; request 2 is dropped and its retry answered.
    for (int i = 0; i < 2; i++) {
        auto r = s.session->Get(ctx, {"1.3.6.1.2.1.2.2.1.2.1"});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)[0].V, snmpcodec::Value(std::string("port 1")));
    }
    stop = true;
    adv.Join();
    auto st = s.agent->Statistics();
    EXPECT_EQ(st.Get, 3u);
    EXPECT_EQ(st.Dropped, 1u);

    // Every attempt dropped: a timeout after the retries.
    Rig all({.DropEvery = 1});
    stop = false;
    Thread adv2 = all.advancer(stop);
    auto r = all.session->Get(ctx, {"1.3.6.1.2.1.2.2.1.2.1"});
    stop = true;
    adv2.Join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), snmp::ErrTimeout)) << r.error().message();
    EXPECT_EQ(all.agent->Statistics().Dropped, 3u);
}

TEST(Session, TooBigAboveFailsTheGet) {
    Rig s({.TooBigAbove = 2});
    auto ctx = Context::Background();
    auto r = s.session->Get(ctx, {"1.3.6.1.2.1.2.2.1.2.1", "1.3.6.1.2.1.2.2.1.2.2", "1.3.6.1.2.1.2.2.1.2.3"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), snmp::ErrResponseTooBig)) << r.error().message();
    EXPECT_TRUE(s.session->Get(ctx, {"1.3.6.1.2.1.2.2.1.2.1", "1.3.6.1.2.1.2.2.1.2.2"}));
}

TEST(Session, WalksWithinTheSizeLimit) {
    auto ctx = Context::Background();
    // Answers cut to the limit: the walk still sees every row, in order.
    Rig s({.MaxResponseSize = 200}, table(60));
    std::vector<std::string> seen;
    ASSERT_FALSE(s.session->Walk(ctx, "1.3.6.1.2.1.2.2.1.2", 25, [&](const snmpcodec::Varbind& vb) {
        seen.push_back(vb.OID);
        return Error();
    }));
    ASSERT_EQ(seen.size(), 60u);
    EXPECT_EQ(seen.back(), "1.3.6.1.2.1.2.2.1.2.60");
    EXPECT_GT(s.agent->Statistics().Bulk, 5u);

    // A value larger than the limit: the walk halves its repetitions down to
    // one and then gives up.
    Rig b({.MaxResponseSize = 300}, table(1, 400));
    Error err = b.session->Walk(ctx, "1.3.6.1.2.1.99", 25, [](const snmpcodec::Varbind&) { return Error(); });
    EXPECT_TRUE(Is(err, snmp::ErrResponseTooBig)) << err.message();
    EXPECT_EQ(b.agent->Statistics().Bulk, 5u);  // 25, 12, 6, 3, 1
}

TEST(Session, LatencyIsHonoured) {
    Rig s({.Latency = 1500ms});
    auto ctx = Context::Background();
    std::atomic<bool> done{false};
    std::optional<Result<std::vector<snmpcodec::Varbind>>> r;
    Thread get("get", [&] {
        r = s.session->Get(ctx, {"1.3.6.1.2.1.1.3.0"});
        done = true;
    });
    // The session's 2 s wait and the agent's 1.5 s sleep.
    ASSERT_TRUE(s.clk->BlockUntil(2));
    s.clk->Advance(1s);
    EXPECT_FALSE(done);
    s.clk->Advance(500ms);
    get.Join();
    ASSERT_TRUE(r && *r) << r->error().message();
    // The value is computed when the answer is made, after the wait.
    EXPECT_EQ((**r)[0].V, snmpcodec::Value(uint32_t(150)));
}

}  // namespace
}  // namespace orvo::simagent
