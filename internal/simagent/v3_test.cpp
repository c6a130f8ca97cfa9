/*
 * Talks SNMPv3 to a running agent over loopback, both through the codec's client and through
 * hand-built datagrams. V3Agent starts the agent on a fake clock, so its engine time moves only
 * when a test advances it. `bobRequest` makes a signed and encrypted request with chosen engine
 * values, Peer sends it, and replies that are encrypted or signed are decoded with a UserKeys
 * holding the same passphrases. Statistics are compared exactly, so an extra request in a test
 * changes the expected numbers.
 */
#include <gtest/gtest.h>

#include "simagent/agent.h"
#include "simagent/peer_test.h"
#include "snmpcodec/client.h"

namespace orvo::simagent {
namespace {

using snmpcodec::AuthProtocol;
using snmpcodec::Message;
using snmpcodec::PduType;
using snmpcodec::PrivProtocol;
using snmpcodec::Version;
using testing::Peer;
using testing::Request;

// The 200 rows are there to make a bulk answer that cannot fit in 1500 bytes; the single name is
// the value the GET tests read.
std::shared_ptr<const Recording> rec() {
    std::vector<Record> recs;
    for (int i = 1; i <= 200; i++)
        recs.push_back(
            {"1.3.6.1.2.1.2.2.1.2." + std::to_string(i), kTagOctetString, Octets{"interface " + std::to_string(i)}, {}});
    recs.push_back({"1.3.6.1.2.1.1.5.0", kTagOctetString, Octets{"v3-agent"}, {}});
    return NewRecording(std::move(recs));
}

// Used for the agent's configuration as well as for the requests and reply keys, so the two sides
// cannot drift apart.
const V3User kBob{"bob", AuthProtocol::SHA256, "bob-auth-pass", PrivProtocol::AES, "bob-priv-pass"};

// Port 0 lets the system choose a free port; tests ask `Addr()` for it. If the start fails,
// `agent` stays null.
struct V3Agent {
    std::shared_ptr<clock::FakeClock> clk = clock::FakeClock::New();
    std::shared_ptr<Agent> agent;
    explicit V3Agent(std::vector<V3User> users = {kBob}) {
        auto a = Start(Context::Background(),
                       Config{.Addr = "127.0.0.1:0", .Recording = rec(), .V3 = std::move(users), .Clock = clk});
        EXPECT_TRUE(a) << a.error().message();
        if (a) agent = *a;
    }
};

// A request of bob's, authenticated and encrypted, naming these engine values.
Message bobRequest(const std::string& engineID, uint32_t boots, uint32_t time, int32_t id = 7) {
    Message m = Request(Version::V3, PduType::GetRequest, {"1.3.6.1.2.1.1.5.0"}, id);
    m.MsgID = id;
    m.Flags = snmpcodec::AuthPriv | snmpcodec::Reportable;
    m.ContextEngineID = engineID;
    m.Usm.EngineID = engineID;
    m.Usm.EngineBoots = boots;
    m.Usm.EngineTime = time;
    m.Usm.UserName = "bob";
    snmpcodec::UsmUser u{kBob.Name, kBob.AuthProto, kBob.AuthPass, kBob.PrivProto, kBob.PrivPass};
    // Derives the keys from the passphrases for this engine ID, so it has to run with the same ID
    // as the message names. An Error that tests false means success.
    EXPECT_FALSE(snmpcodec::LocalizeUser(u, engineID, m.Usm));
    return m;
}

// Six authentication and six privacy protocols give 36 users on one agent, each with a name made
// from its pair.
TEST(AgentV3, EveryProtocolPairReadsTheRecording) {
    std::vector<V3User> users;
    const AuthProtocol auths[] = {AuthProtocol::MD5,    AuthProtocol::SHA,    AuthProtocol::SHA224,
                                  AuthProtocol::SHA256, AuthProtocol::SHA384, AuthProtocol::SHA512};
    const PrivProtocol privs[] = {PrivProtocol::DES,    PrivProtocol::AES,     PrivProtocol::AES192,
                                  PrivProtocol::AES256, PrivProtocol::AES192C, PrivProtocol::AES256C};
    for (auto a : auths)
        for (auto p : privs)
            users.push_back({std::string("u-") + snmpcodec::AuthProtocolName(a) + "-" + snmpcodec::PrivProtocolName(p),
                             a, "auth-pass-phrase", p, "priv-pass-phrase"});
    V3Agent v(users);
    ASSERT_TRUE(v.agent);
    for (const auto& u : users) {
        // A new client per user knows no engine yet, so each one performs its own discovery; the
        // count of `Disc` below depends on this.
        snmpcodec::Client c;
        auto& o = c.Options();
        o.Address = "127.0.0.1";
        o.Port = v.agent->Addr().Port;
        o.Ver = Version::V3;
        o.MsgFlags = snmpcodec::AuthPriv;
        o.User = {u.Name, u.AuthProto, u.AuthPass, u.PrivProto, u.PrivPass};
        o.Timeout = 10s;
        // No retries: a repeated request would raise the counters and hide a lost answer.
        o.Retries = 0;
        ASSERT_FALSE(c.Connect());
        auto r = c.Get({"1.3.6.1.2.1.1.5.0"});
        ASSERT_TRUE(r) << u.Name << ": " << r.error().message();
        EXPECT_EQ(r->Varbinds[0].V, snmpcodec::Value(std::string("v3-agent"))) << u.Name;
        // The client was never told the engine ID, so a match shows it was learned by discovery.
        EXPECT_EQ(c.EngineID(), v.agent->EngineID());
        auto b = c.GetBulk({"1.3.6.1.2.1.2.2.1.2"}, 0, 5);
        ASSERT_TRUE(b) << u.Name;
        EXPECT_EQ(b->Varbinds.size(), 5u);
    }
    auto st = v.agent->Statistics();
    EXPECT_EQ(st.Disc, users.size());
    EXPECT_EQ(st.Get, users.size());
    EXPECT_EQ(st.Invalid, 0u);
}

TEST(AgentV3, DiscoveryTimeWindowAndOtherEngines) {
    V3Agent v;
    ASSERT_TRUE(v.agent);
    const std::string& eid = v.agent->EngineID();
    Peer p(v.agent->Addr());
    // At engine time 200 the window runs from 50 to 350, so its lower edge can be tested without
    // going below zero.
    v.clk->Advance(200s);

    // Engine discovery: no user, no engine id; and an unauthenticated GET
    // naming our engine: both get the Report, never data.
    Message probe = Request(Version::V3, PduType::GetRequest, {}, 41);
    probe.MsgID = 41;
    probe.Flags = snmpcodec::Reportable;
    probe.ContextName = "ctx";
    Message unauth = probe;
    unauth.PDU.RequestID = unauth.MsgID = 42;
    unauth.Usm.EngineID = eid;
    unauth.Usm.UserName = "bob";
    unauth.PDU.Varbinds = {{"1.3.6.1.2.1.1.5.0", snmpcodec::kNull, {}}};
    // Both messages raise the same counter, so the second report carries 2. Naming the right
    // engine does not help a request that is not authenticated.
    for (auto [m, count] : {std::pair{&probe, 1u}, std::pair{&unauth, 2u}}) {
        p.Send(*m);
        auto r = p.Recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PDU.Type, PduType::Report);
        EXPECT_EQ(r->MsgID, m->MsgID);
        EXPECT_EQ(r->PDU.RequestID, m->PDU.RequestID);
        EXPECT_EQ(r->Flags, 0);
        EXPECT_EQ(r->Usm.EngineID, eid);
        EXPECT_EQ(r->Usm.EngineBoots, 1u);
        EXPECT_EQ(r->Usm.EngineTime, 200u);
        EXPECT_EQ(r->ContextName, "ctx");
        ASSERT_EQ(r->PDU.Varbinds.size(), 1u);
        EXPECT_EQ(r->PDU.Varbinds[0].OID, snmpcodec::kUsmStatsUnknownEngineIDs);
        EXPECT_EQ(r->PDU.Varbinds[0].V, snmpcodec::Value(uint32_t(count)));
    }

    testing::UserKeys keys;
    keys.user = {kBob.Name, kBob.AuthProto, kBob.AuthPass, kBob.PrivProto, kBob.PrivPass};
    // 150 s either way is inside the window; 151 s or other boots are not.
    struct Case {
        uint32_t boots, time;
        bool inTime;
    };
    // The edges are 200 - 150 = 50 and 200 + 150 = 350, each paired with the value one second
    // outside. Boots of 0 and 2 fail even with the exact time.
    const Case cases[] = {{1, 200, true},  {1, 50, true},   {1, 350, true}, {1, 49, false},
                          {1, 351, false}, {2, 200, false}, {0, 200, false}};
    // Counts the refusals so far, which each report must carry as its value.
    uint64_t late = 0;
    for (const auto& c : cases) {
        p.Send(bobRequest(eid, c.boots, c.time));
        auto r = p.Recv(&keys);
        ASSERT_TRUE(r);
        if (c.inTime) {
            EXPECT_EQ(r->PDU.Type, PduType::GetResponse) << c.time;
            EXPECT_EQ(r->Flags, snmpcodec::AuthPriv);
            EXPECT_EQ(r->PDU.Varbinds[0].V, snmpcodec::Value(std::string("v3-agent")));
            // With AES the privacy parameters are the 8-byte salt.
            EXPECT_EQ(r->Usm.PrivParams.size(), 8u);
            continue;
        }
        late++;
        EXPECT_EQ(r->PDU.Type, PduType::Report) << c.boots << " " << c.time;
        // The time report is signed but not encrypted, while an ordinary answer is both.
        EXPECT_EQ(r->Flags, snmpcodec::AuthNoPriv);
        EXPECT_EQ(r->Usm.EngineTime, 200u);
        EXPECT_EQ(r->Usm.EngineBoots, 1u);
        EXPECT_EQ(r->PDU.Varbinds[0].OID, snmpcodec::kUsmStatsNotInTimeWindows);
        EXPECT_EQ(r->PDU.Varbinds[0].V, snmpcodec::Value(uint32_t(late)));
    }
    EXPECT_EQ(v.agent->Statistics().NotInTime, late);

    // A manager that remembers another engine here learns ours.
    p.Send(bobRequest("another-engine", 1, 200, 9));
    // Read without keys, because the report for an unknown engine is sent in the clear.
    auto r = p.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PDU.Type, PduType::Report);
    EXPECT_EQ(r->Usm.EngineID, eid);

    // Salts differ from response to response.
    std::set<std::string> salts;
    for (int i = 0; i < 3; i++) {
        p.Send(bobRequest(eid, 1, 200));
        auto a = p.Recv(&keys);
        ASSERT_TRUE(a);
        // A set drops repeats, so three entries mean three different salts for three identical
        // requests.
        salts.insert(a->Usm.PrivParams);
    }
    EXPECT_EQ(salts.size(), 3u);

    // A wrong key, an unknown user: no answer; SNMPv2c still works.
    Message wrong = bobRequest(eid, 1, 200, 11);
    wrong.Usm.AuthKey[0] ^= 1;
    // Cleared together with the key change, so that no state made from the unaltered key signs the
    // message.
    wrong.Usm.AuthState.reset();
    p.Send(wrong);
    Message stranger = bobRequest(eid, 1, 200, 12);
    // Changed after the keys were made, so only the name is wrong.
    stranger.Usm.UserName = "eve";
    p.Send(stranger);
    // Sent last as a marker: had either message before it been answered, the first reply read
    // would carry 11 or 12 instead of 13.
    p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.5.0"}, 13));
    r = p.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PDU.RequestID, 13);
    EXPECT_EQ(v.agent->Statistics().Invalid, 2u);
}

TEST(AgentV3, HonoursTheManagersMaximumSize) {
    V3Agent v;
    Peer p(v.agent->Addr());
    testing::UserKeys keys;
    keys.user = {kBob.Name, kBob.AuthProto, kBob.AuthPass, kBob.PrivProto, kBob.PrivPass};
    // The clock has not moved, so engine time 0 is in the window.
    Message m = bobRequest(v.agent->EngineID(), 1, 0);
    m.PDU.Type = PduType::GetBulkRequest;
    m.PDU.Varbinds = {{"1.3.6.1.2.1.2.2.1.2", snmpcodec::kNull, {}}};
    m.PDU.MaxRepetitions = 200;
    // The limit comes from the manager's message; the agent itself is started with no size
    // setting.
    m.MaxSize = 1500;
    p.Send(m);
    // Takes the undecoded datagram, since the limit applies to its full length, encryption and
    // header included.
    auto raw = p.RecvRaw();
    ASSERT_TRUE(raw);
    EXPECT_LE(raw->size(), 1500u);
    Message r;
    ASSERT_FALSE(snmpcodec::Decode(*raw, r, &keys));
    // More than 20 rows shows the answer is cut to fit and not refused or nearly empty; fewer than
    // 200 shows it was cut at all.
    EXPECT_GT(r.PDU.Varbinds.size(), 20u);
    EXPECT_LT(r.PDU.Varbinds.size(), 200u);
}

TEST(AgentV3, RefusesUsersItCannotServe) {
    struct Case {
        V3User user;
        std::string err;
    };
    // For `dave` only the start of the message is compared, because the rest comes from the user
    // table's own check of the passphrase.
    const Case cases[] = {
        {{"carol", AuthProtocol::SHA, "auth-pass", PrivProtocol::AES, ""},
         "simagent: v3 user \"carol\" needs a name, auth and priv passphrases"},
        {{"", AuthProtocol::SHA, "auth-pass", PrivProtocol::AES, "priv-pass"},
         "simagent: v3 user \"\" needs a name, auth and priv passphrases"},
        {{"dave", AuthProtocol::SHA, "short", PrivProtocol::AES, "priv-pass"}, "simagent: v3 user \"dave\": "},
    };
    // Find a free port, then fail on it and bind it again: nothing stays
    // open. Another process may take the port in between; a socket the
    // failures left open would take every port tried.
    Error last;
    for (int round = 0; round < 3; round++) {
        std::string addr;
        {
            // The inner block destroys this agent before its address is used again, which frees
            // the port.
            V3Agent probe;
            addr = probe.agent->Addr().String();
        }
        for (const auto& c : cases) {
            // A good user stands before the bad one, so the refusal comes when the table already
            // has an entry.
            auto a = Start(Context::Background(), Config{.Addr = addr, .Recording = rec(), .V3 = {kBob, c.user}});
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().message().substr(0, c.err.size()), c.err);
        }
        auto ok = Start(Context::Background(), Config{.Addr = addr, .Recording = rec(), .V3 = {kBob}});
        // One round that can bind the port after all the refusals is enough; otherwise the last
        // error is kept for the final message.
        if (ok) return;
        last = ok.error();
    }
    ADD_FAILURE() << last.message();
}

}  // namespace
}  // namespace orvo::simagent
