/*
 * Checks how sessions use the process-wide SNMPv3 engine cache, against a scripted agent on
 * loopback UDP and a fake clock. A test builds a Fixture, may store a cache entry, dials, and runs
 * one Get at a time while dropped requests push the clock forward. It then reads back the requests
 * the agent decoded, the session's Seeded flag, the cache entry and the counters. Cache and
 * counters outlive a single test, so the fixture deletes its own key and counters are compared
 * with a value read beforehand.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "clock/clock.h"
#include "selfmon/registry.h"
#include "snmp/fake_agent_test.h"
#include "snmp/snmp.h"
#include "snmp/v3.h"

namespace orvo::snmp {
namespace {

using testing::Answer;
using testing::FakeAgent;
using testing::Message;
using testing::PduType;
using testing::pdus;
using testing::timeouts;

// An SNMPv3 agent without security: it reveals its engine to a discovery
// probe, answers requests that name its engine and ignores all others. It
// answers on the fake agent's thread, which a test's later edits reach only
// through a datagram: they are atomic.
struct V3Agent {
    std::string engine = "fake-engine";
    std::atomic<uint32_t> boots{7}, time{1000};
    std::atomic<bool> silent{false};

    std::optional<Message> operator()(const Message& req) const {
        // A dropped request is also what makes Driving move the clock, so silence here turns into
        // time-outs without real waiting.
        if (req.Ver != snmpcodec::Version::V3 || silent) return std::nullopt;
        Message m;
        // An empty engine ID marks the discovery probe. The Report sent back carries the agent's
        // engine, boots and time, filled in below.
        if (req.Usm.EngineID.empty()) {
            m = Answer(req, {Varbind{std::string(snmpcodec::kUsmStatsUnknownEngineIDs), kCounter32, uint32_t{1}}});
            m.PDU.Type = PduType::Report;
        } else if (req.Usm.EngineID == engine) {
            m = Answer(req, {Varbind{req.PDU.Varbinds[0].OID, kInteger, int64_t{1}}});
        } else {
            return std::nullopt;
        }
        m.Flags = 0;
        m.Usm.EngineID = engine;
        m.Usm.EngineBoots = boots;
        m.Usm.EngineTime = time;
        return m;
    }
};

struct Fixture {
    // Declared before agent, whose handler reads it: members are destroyed in reverse, so the
    // agent's thread is joined before v3 goes.
    V3Agent v3;
    FakeAgent agent{[this](const Message& req) { return v3(req); }};
    std::shared_ptr<clock::FakeClock> clk = clock::FakeClock::New();

    // Ports come round again; an earlier test's entry must not seed us.
    Fixture() { engineCache().Delete(key()); }

    Target target() const {
        Target t;
        t.Addr = agent.Addr();
        t.Cred.Version = "3";
        t.Cred.V3User = "watcher";
        t.Clock = clk;
        // One retry makes two attempts a round; the request counts of 2 and 4 in the tests below
        // rest on this.
        t.Retries = 1;
        return t;
    }
    std::unique_ptr<Session> dial() const {
        auto s = Dial(Context::Background(), "poll", target());
        if (!s) ADD_FAILURE() << s.error().message();
        return s ? std::move(*s) : nullptr;
    }
    std::string key() const { return agent.Addr().String(); }
    // Runs one Get, moving the fake clock past each attempt's time-out.
    Result<std::vector<Varbind>> get(Session& s) {
        // Holds a placeholder until the worker thread assigns it; Driving joins that thread before
        // returning, so reading r afterwards is no race.
        Result<std::vector<Varbind>> r = std::vector<Varbind>{};
        testing::Driving(agent, clk, 2s, [&] { r = s.Get(Context::Background(), {"1.3.6.1.2.1.1.3.0"}); });
        return r;
    }
};

TEST(EngineCacheSession, LaterSessionsStartFromTheCachedEngine) {
    Fixture f;
    double gets = pdus("poll", "get");
    auto first = f.dial();
    EXPECT_FALSE(first->Seeded());
    ASSERT_TRUE(f.get(*first));
    // The discovery probe counts as a get.
    EXPECT_EQ(pdus("poll", "get") - gets, 2);
    auto reqs = f.agent.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].Usm.EngineID.empty());
    auto st = engineCache().Load(f.key());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->id, "fake-engine");
    EXPECT_EQ(st->boots, 7u);
    EXPECT_EQ(st->time, 1000u);
    // The agent dropped nothing, so the clock has not moved since the answer was stored.
    EXPECT_EQ(st->at, f.clk->Now());

    // 90.7 seconds pass and whole seconds count: the second session must send 1000 + 90 = 1090.
    f.clk->Advance(90s + 700ms);
    auto second = f.dial();
    EXPECT_TRUE(second->Seeded());
    ASSERT_TRUE(f.get(*second));
    // The flag drops once an answer has confirmed the cached engine.
    EXPECT_FALSE(second->Seeded());
    reqs = f.agent.Requests();
    ASSERT_EQ(reqs.size(), 3u) << "a seeded session sends no probe";
    EXPECT_EQ(reqs[2].Usm.EngineID, "fake-engine");
    EXPECT_EQ(reqs[2].Usm.EngineBoots, 7u);
    EXPECT_EQ(reqs[2].Usm.EngineTime, 1090u);
    EXPECT_EQ(reqs[2].ContextEngineID, "fake-engine");
}

TEST(EngineCacheSession, StaleEntryCostsOneFailureAndIsReplaced) {
    Fixture f;
    engineCache().Store(f.key(), {"old-engine", 3, 50, f.clk->Now()});
    double gets = pdus("poll", "get"), lost = timeouts("poll");
    auto s = f.dial();
    ASSERT_TRUE(s->Seeded());
    auto r = f.get(*s);
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = f.agent.Requests();
    // Two attempts with the old engine go unanswered, then one probe and one request with the
    // engine it revealed: 2 + 1 + 1 = 4.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].Usm.EngineID, "old-engine");
    EXPECT_EQ(reqs[1].Usm.EngineID, "old-engine");
    EXPECT_TRUE(reqs[2].Usm.EngineID.empty());
    EXPECT_EQ(reqs[3].Usm.EngineID, "fake-engine");
    EXPECT_EQ(reqs[3].ContextEngineID, "fake-engine");
    EXPECT_EQ(pdus("poll", "get") - gets, 4);
    // The lost first round is not counted, because the Get as a whole succeeded.
    EXPECT_EQ(timeouts("poll"), lost);
    EXPECT_EQ(engineCache().Load(f.key())->id, "fake-engine");
    EXPECT_FALSE(s->Seeded());
}

TEST(EngineCacheSession, SilentAgentExhaustsBothRoundsAndCountsOneTimeout) {
    Fixture f;
    f.v3.silent = true;
    engineCache().Store(f.key(), {"fake-engine", 7, 1000, f.clk->Now()});
    double lost = timeouts("poll");
    auto s = f.dial();
    ASSERT_TRUE(s->Seeded());
    auto r = f.get(*s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout));
    // Two attempts with the cached engine, then two probes after it was forgotten. The entry was
    // right, yet silence looks the same as a stale one.
    EXPECT_EQ(f.agent.Count(), 4u);
    EXPECT_EQ(timeouts("poll") - lost, 1);
    // The entry went after the first round, and without an answer nothing was stored in its place.
    EXPECT_FALSE(engineCache().Load(f.key()));
}

TEST(EngineCacheSession, UnseededFailureLeavesTheCacheAlone) {
    Fixture f;
    f.v3.silent = true;
    auto s = f.dial();
    ASSERT_FALSE(s->Seeded());
    // Another session to the agent stored its engine meanwhile.
    engineCache().Store(f.key(), {"fake-engine", 7, 1000, f.clk->Now()});
    auto r = f.get(*s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout));
    // Two probes and no second round, since this session took nothing from the cache that could be
    // stale.
    EXPECT_EQ(f.agent.Count(), 2u);
    auto st = engineCache().Load(f.key());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->id, "fake-engine");
}

TEST(EngineCacheSession, SeededTimeWrapsInThirtyTwoBits) {
    Fixture f;
    f.v3.time = 5;
    engineCache().Store(f.key(), {"fake-engine", 7, 4294967290u, f.clk->Now()});
    f.clk->Advance(10s);
    auto s = f.dial();
    ASSERT_TRUE(f.get(*s));
    auto reqs = f.agent.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // 4294967290 + 10 = 4294967300, which is 4 modulo 2^32.
    EXPECT_EQ(reqs[0].Usm.EngineTime, 4u);
}

}  // namespace
}  // namespace orvo::snmp
