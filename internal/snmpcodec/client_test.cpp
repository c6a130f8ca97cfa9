/*
 * Runs the SNMP client against an in-process test agent over loopback UDP, and the conversation
 * under it alone with packets passed by hand. Most tests build a fixture that starts an agent,
 * points a client at its port and counts the packets written, so that the count shows whether a
 * probe, retry or resend took place. Options may change after the fixture has connected, as long
 * as address and transport stay put. Tests about time run the request on a second thread and steer
 * it with a fake clock or a latch, reading the result only after the join.
 */
#include "snmpcodec/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/thread.h"
#include "snmpcodec/test_agent.h"

namespace orvo::snmpcodec {
namespace {

using testing::TestAgent;

// Listed in ascending OID order with few entries, so successors are easy to work out by hand. The
// last entry has none, which the version 1 GetNext check relies on.
std::vector<Varbind> mib() {
    return {
        {"1.3.6.1.2.1.1.1.0", kOctetString, std::string("test agent")},
        {"1.3.6.1.2.1.1.3.0", kTimeTicks, uint32_t(4242)},
        {"1.3.6.1.2.1.2.2.1.10.1", kCounter32, uint32_t(100)},
        {"1.3.6.1.2.1.2.2.1.10.2", kCounter32, uint32_t(200)},
        {"1.3.6.1.2.1.31.1.1.1.6.1", kCounter64, uint64_t(1) << 40},
    };
}

// Serves both as the agent's configured user and as the client's credentials; the refusal cases
// further down each differ from it in one respect.
const UsmUser kAlice{"alice", AuthProtocol::SHA256, "alice-auth", PrivProtocol::AES, "alice-priv"};

// The agent is declared before the client because the client needs its port, and members are built
// in declaration order. The send counter is atomic since a request may run on another thread. The
// callback holds this fixture's address, so the object must stay where it was built.
struct Fixture {
    TestAgent agent;
    Client client;
    std::atomic<int> sent{0};

    // The lambda completes the options inside the initialiser, since the agent takes them at
    // construction. An empty value list is replaced by the default one.
    explicit Fixture(TestAgent::Options ao, Version v = Version::V2c, bool ipv6 = false)
        : agent([&] {
              ao.IPv6 = ipv6;
              if (ao.Values.empty()) ao.Values = mib();
              return ao;
          }()) {
        auto& o = client.Options();
        o.Address = ipv6 ? "::1" : "127.0.0.1";
        o.Port = agent.Port();
        o.Ver = v;
        o.Timeout = std::chrono::seconds(5);
        // Without retries a lost or wrongly dropped answer fails the test instead of being hidden
        // by a second attempt, and the packet counts stay exact.
        o.Retries = 0;
        o.OnSent = [this] { sent++; };
        // An Error tests true when it holds a failure, so false means connected.
        EXPECT_FALSE(client.Connect());
    }
    void v3(const UsmUser& u, uint8_t level) {
        client.Options().Ver = Version::V3;
        client.Options().User = u;
        client.Options().MsgFlags = level;
    }
};

TEST(Client, ReadsOverCommunityVersions) {
    for (bool ipv6 : {false, true}) {
        Fixture f({}, Version::V2c, ipv6);
        // The leading dot of the second OID must be accepted. The third is not in the agent's
        // values: version 2c marks that in its own varbind and the request as a whole still
        // succeeds.
        auto r = f.client.Get({"1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.9.0"});
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->Varbinds.size(), 3u);
        EXPECT_EQ(r->Varbinds[0].V, Value(std::string("test agent")));
        EXPECT_EQ(r->Varbinds[1].V, Value(uint32_t(4242)));
        EXPECT_EQ(r->Varbinds[2].Type, kNoSuchInstance);

        // One non-repeater and three repetitions give 1 + 3 = 4 varbinds. The first OID yields its
        // single successor, ...10.1; the second yields ...10.1, ...10.2 and then the Counter64
        // beyond the column, at indices 1 to 3.
        r = f.client.GetBulk({"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.2.2.1.10"}, 1, 3);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->Varbinds.size(), 4u);
        EXPECT_EQ(r->Varbinds[0].OID, "1.3.6.1.2.1.2.2.1.10.1");
        EXPECT_EQ(r->Varbinds[2].OID, "1.3.6.1.2.1.2.2.1.10.2");
        EXPECT_EQ(r->Varbinds[3].V, Value(uint64_t(1) << 40));
        EXPECT_EQ(f.sent, 2);
    }
    Fixture v1({}, Version::V1);
    // The second OID is the last the agent holds, so it has no successor. Version 1 reports this
    // through the error status with a 1-based index, and the client passes it on as an answer, not
    // as a failed call.
    auto r = v1.client.GetNext({"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.31.1.1.1.6.1"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ErrorStatus, kNoSuchName);
    EXPECT_EQ(r->ErrorIndex, 2);
    // Version 1 has no GetBulk PDU, so the call must fail.
    EXPECT_FALSE(v1.client.GetBulk({"1.3.6.1"}, 0, 5));

    v1.client.Options().MaxOids = 2;
    EXPECT_FALSE(v1.client.Get({"1.3.6.1.1", "1.3.6.1.2", "1.3.6.1.3"}));
    // A single OID stays within the limit of 2, so only its malformed text can cause this failure.
    EXPECT_FALSE(v1.client.Get({"1.3.x"}));
}

TEST(Client, DropsAnswersToOtherRequests) {
    Fixture f({});
    f.agent.SetPrelude([](const Message& req) {
        Message stale = ResponseTo(req);
        stale.PDU.RequestID = req.PDU.RequestID - 1;
        stale.PDU.Varbinds = {{"1.3.6.1.2.1.1.1.0", kOctetString, std::string("stale")}};
        return *Encode(stale);
    });
    // With no retries, the stale datagram has to be skipped within the one attempt; accepting it
    // would return "stale".
    auto r = f.client.Get({"1.3.6.1.2.1.1.1.0"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Varbinds[0].V, Value(std::string("test agent")));

    // The same for SNMPv3: a right request id under a wrong message id.
    Fixture g({.Users = {kAlice}});
    g.v3(kAlice, AuthPriv);
    g.agent.SetPrelude([](const Message& req) {
        Message stale = ResponseTo(req);
        stale.MsgID = req.MsgID + 1;
        stale.PDU.Varbinds = {{"1.3.6.1.2.1.1.1.0", kOctetString, std::string("stale")}};
        // A response that cannot be encoded becomes an empty string here, where dereferencing the
        // failed result would not be valid.
        return Encode(stale).value_or("");
    });
    r = g.client.Get({"1.3.6.1.2.1.1.1.0"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Varbinds[0].V, Value(std::string("test agent")));
}

// Time-outs follow the client's clock; every attempt is written and counted.
TEST(Client, RetriesThenTimesOut) {
    auto fake = clock::FakeClock::New();
    for (int answerOn : {0, 2}) {  // 0: never answered
        Fixture f({});
        f.client.Options().Clock = fake;
        f.client.Options().Retries = 2;
        f.client.Options().Timeout = std::chrono::seconds(3);
        // For an answer on attempt 2 the agent ignores 2 - 1 = 1 request; 1000 is far beyond the
        // three attempts the client can make.
        f.agent.Silence(answerOn ? answerOn - 1 : 1000);
        // Starts as an error, so a request that never ran cannot pass for a success.
        Result<Pdu> r = New("not run");
        Thread t("get", [&] { r = f.client.Get({"1.3.6.1.2.1.1.3.0"}); });
        // One advance for each attempt that goes unanswered: 1 when the second is answered,
        // otherwise all 3 (the first plus two retries).
        for (int i = 0; i < (answerOn ? answerOn - 1 : 3); i++) {
            // The client must already be waiting on the clock before it is advanced, or the step
            // could pass before the wait's deadline is set.
            ASSERT_TRUE(fake->BlockUntil(1));
            fake->Advance(std::chrono::seconds(3));
        }
        t.Join();
        if (answerOn) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(f.sent, answerOn);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(Is(r.error(), ErrTimeout));
            EXPECT_NE(r.error().message().find("timeout"), std::string::npos);
            EXPECT_EQ(f.sent, 3);
        }
    }
}

TEST(Client, CancellationUnblocksTheWaitAndKeepsTheClient) {
    auto fake = clock::FakeClock::New();  // never advanced: only cancellation can end the wait
    Fixture f({});
    f.client.Options().Clock = fake;
    f.agent.Silence(1);
    Latch sent;
    // Replaces the fixture's counter. The latch holds the cancellation back until the packet is
    // written, so it meets a request under way and not one that has yet to start.
    f.client.Options().OnSent = [&] { sent.Set(); };
    auto [ctx, cancel] = WithCancel(Context::Background());
    f.client.SetContext(ctx);
    Result<Pdu> r = New("not run");
    Thread t("get", [&] { r = f.client.Get({"1.3.6.1.2.1.1.3.0"}); });
    sent.Wait();
    cancel();
    t.Join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    EXPECT_TRUE(Is(f.client.Get({"1.3.6.1.2.1.1.3.0"}).error(), ErrCanceled));  // nothing sent on a done context

    // A fresh context is enough to go on: the socket survived the cancellation and no new Connect
    // is made.
    f.client.SetContext(Context::Background());
    auto again = f.client.Get({"1.3.6.1.2.1.1.3.0"});
    ASSERT_TRUE(again) << again.error().message();
}

TEST(Client, DiscoversTheEngineAndReusesASeed) {
    Fixture f({.Users = {kAlice}});
    f.v3(kAlice, AuthPriv);
    auto r = f.client.Get({"1.3.6.1.2.1.1.1.0"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Varbinds[0].V, Value(std::string("test agent")));
    EXPECT_EQ(f.sent, 2);  // the probe and the request
    EngineParams e = f.client.Engine();
    // The length is given because the second byte is NUL, which would end a plain C string: 5
    // leading bytes and the 10 of "test-agent" make 15.
    EXPECT_EQ(e.EngineID, std::string("\x80\x00\x1f\x88\x04test-agent", 15));
    EXPECT_EQ(e.Boots, 1u);
    EXPECT_EQ(f.client.ContextEngineID(), e.EngineID);

    Client seeded;
    seeded.Options() = f.client.Options();
    int sent = 0;
    // The copied options still carry the callback that counts for the first client, so it is
    // replaced.
    seeded.Options().OnSent = [&] { sent++; };
    ASSERT_FALSE(seeded.Connect());
    seeded.SeedEngine(e);
    ASSERT_TRUE(seeded.Get({"1.3.6.1.2.1.1.3.0"}));
    // A good seed makes the discovery probe unnecessary.
    EXPECT_EQ(sent, 1);

    // A stale seed (wrong engine id or far-off time) costs one resynchronised retry.
    for (EngineParams bad : {EngineParams{"old-engine", 1, e.Time}, EngineParams{e.EngineID, 1, e.Time + 1000}}) {
        sent = 0;
        seeded.ForgetEngine();
        seeded.SeedEngine(bad);
        auto g = seeded.Get({"1.3.6.1.2.1.1.3.0"});
        ASSERT_TRUE(g) << g.error().message();
        // The copied options allow no retries, yet a second packet goes out: the resend after
        // resynchronising is not charged to them.
        EXPECT_EQ(sent, 2);
        EXPECT_EQ(seeded.Engine().EngineID, e.EngineID);
    }
    seeded.ForgetEngine();
    EXPECT_EQ(seeded.Engine().EngineID, "");
    EXPECT_EQ(seeded.ContextEngineID(), "");
}

// The conversation alone: packets built, answers read, attempts counted,
// with no socket and no clock in the way.
TEST(Conversation, AttemptsAndAnswersByHand) {
    ClientOptions o;
    o.Community = "public";
    o.Retries = 1;
    Conversation c(o);
    std::string varbinds, out;
    ASSERT_TRUE(AppendRequestVarbind(varbinds, "1.3.6.1.2.1.1.3.0"));
    // The span only borrows the string. A temporary lasts to the end of the call, which is enough
    // unless the decoded views are read afterwards.
    auto asBytes = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    // Builds the agent's reply to an encoded request; a non-zero idDelta makes it answer some
    // other request.
    auto answer = [&](const std::string& request, int32_t idDelta) {
        Message req;
        EXPECT_FALSE(Decode(request, req));
        Message a = ResponseTo(req);
        a.PDU.RequestID += idDelta;
        a.PDU.Varbinds = {{"1.3.6.1.2.1.1.3.0", kTimeTicks, uint32_t(4242)}};
        return *Encode(a);
    };

    ASSERT_EQ(c.Begin(PduType::GetRequest, varbinds, 0, 0, out), Step::Send);
    int32_t key = 0;
    ASSERT_TRUE(AnswerKey(asBytes(out), key));
    EXPECT_EQ(key, c.Key());
    // Kept as a copy because later calls build into the same buffer.
    const std::string first = out;
    EXPECT_EQ(c.Received(asBytes(answer(first, 1)), out), Step::Wait);  // someone else's
    // An undecodable datagram is ignored like a stranger's and does not end the request.
    EXPECT_EQ(c.Received(asBytes(std::string("\x30\x00")), out), Step::Wait);
    ASSERT_EQ(c.Expired(out), Step::Send);  // the second attempt, the same request
    // A retransmission keeps its ids, so an answer to either attempt would match.
    EXPECT_EQ(out, first);
    ASSERT_EQ(c.Expired(out), Step::Done);
    EXPECT_TRUE(Is(c.Err(), ErrTimeout)) << c.Err().message();
    EXPECT_EQ(c.Received(asBytes(answer(first, 0)), out), Step::Wait);  // too late

    ASSERT_EQ(c.Begin(PduType::GetRequest, varbinds, 0, 0, out), Step::Send);
    // A new id per request keeps late answers to the previous one from matching.
    EXPECT_NE(c.Key(), key);
    const std::string reply = answer(out, 0);  // the views point into it
    ASSERT_EQ(c.Received(asBytes(reply), out), Step::Done);
    EXPECT_FALSE(c.Err());
    ASSERT_EQ(c.Varbinds().size(), 1u);
    Varbind vb;
    ASSERT_FALSE(ToVarbind(c.Varbinds()[0], vb));
    EXPECT_EQ(vb.OID, "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(vb.V, Value(uint32_t(4242)));

    c.Options().MaxOids = 1;
    // Encoded varbinds simply follow one another, so joining two copies makes a list of two. Begin
    // counts them and ends with Done before anything is sent.
    std::string two = varbinds + varbinds;
    ASSERT_EQ(c.Begin(PduType::GetRequest, two, 0, 0, out), Step::Done);
    EXPECT_EQ(c.Err().message(), "too many OIDs in one request: 2 (at most 1)");
}

TEST(Client, UsmReportsFailFast) {
    struct Case {
        UsmUser user;
        uint8_t level;
        Error want;
        std::string text;  // a part of the error's text
    } cases[] = {
        {{"mallory", AuthProtocol::SHA256, "alice-auth", PrivProtocol::AES, "alice-priv"},
         AuthPriv,
         ErrUnknownUserName,
         "unknown user name"},
        {{"alice", AuthProtocol::SHA256, "wrong-auth", PrivProtocol::AES, "alice-priv"},
         AuthNoPriv,
         ErrWrongDigest,
         "wrong digest (usmStatsWrongDigests): the agent refused the SHA-256 digest of user \"alice\"; check the auth "
         "pass phrase and that the agent's user authenticates with SHA-256 too (many agents use SHA)"},
        // The right pass phrase under another protocol: the text names the
        // protocol that was used.
        {{"alice", AuthProtocol::MD5, "alice-auth", PrivProtocol::AES, "alice-priv"},
         AuthNoPriv,
         ErrWrongDigest,
         "refused the MD5 digest of user \"alice\""},
    };
    // The digest cases run without privacy, so decryption plays no part in their refusal.
    for (const auto& c : cases) {
        Fixture f({.Users = {kAlice}});
        f.v3(c.user, c.level);
        auto r = f.client.Get({"1.3.6.1.2.1.1.1.0"});
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
        EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
        // The discovery probe and the refused request: the Report ends the call at once instead of
        // letting it run into the time-out.
        EXPECT_EQ(f.sent, 2);
    }
}

}  // namespace
}  // namespace orvo::snmpcodec
