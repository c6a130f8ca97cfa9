/*
 * Drives live agents over UDP on the loopback interface and checks their answers, their counters
 * and their shutdown. In most tests Running starts an agent on a small fixed recording and a fake
 * clock, and a Peer sends requests to the address the agent reports. Time stands still until a
 * test advances that clock, so moving values and delayed answers can be checked exactly. A request
 * that must stay unanswered is followed by one that must be answered, and the next answer received
 * has to belong to the latter. The later tests cover the pool, closing under load and mangled
 * input.
 */
#include "simagent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "base/thread.h"
#include "simagent/peer_test.h"
#include "simagent/pool.h"

namespace orvo::simagent {
namespace {

using snmpcodec::Message;
using snmpcodec::PduType;
using snmpcodec::Version;
using testing::Peer;
using testing::Request;

// Tests lean on the order and number of these records. The two Counter64 records sit directly
// before the last one, which lets SNMPv1 GETNEXT be seen skipping them, and a full walk is
// expected to take exactly nine steps. Adding or moving a record changes the expected names and
// counts in several tests.
std::shared_ptr<const Recording> small() {
    return NewRecording({
        {"1.3.6.1.2.1.1.1.0", kTagOctetString, Octets{"router"}, {}},
        {"1.3.6.1.2.1.1.3.0", kTagTimeTicks, uint32_t(100), {}},
        {"1.3.6.1.2.1.2.2.1.2.1", kTagOctetString, Octets{"ge-0/0/0"}, {}},
        {"1.3.6.1.2.1.2.2.1.2.2", kTagOctetString, Octets{"ge-0/0/1"}, {}},
        {"1.3.6.1.2.1.2.2.1.10.1", kTagCounter32, {}, Dynamic{1000, 5, 0, 0s}},
        {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", kTagIpAddress, Octets{std::string("\x0a\x00\x00\x01", 4)}, {}},
        {"1.3.6.1.2.1.31.1.1.1.6.1", kTagCounter64, uint64_t(1) << 40, {}},
        {"1.3.6.1.2.1.31.1.1.1.6.2", kTagCounter64, uint64_t(7), {}},
        {"1.3.6.1.2.1.31.1.1.1.18.1", kTagOctetString, Octets{"uplink"}, {}},
    });
}

// Starts an agent with test defaults for whatever the config leaves empty. A clock passed in must
// be a FakeClock, since the cast leaves clk null for another kind.
struct Running {
    std::shared_ptr<Agent> agent;
    std::shared_ptr<clock::FakeClock> clk = clock::FakeClock::New();
    explicit Running(Config c = {}) {
        if (!c.Recording) c.Recording = small();
        // Port 0 lets the system pick a free port, so tests do not collide; the real port comes
        // from Addr().
        if (c.Addr.empty()) c.Addr = "127.0.0.1:0";
        if (!c.Clock)
            c.Clock = clk;
        else
            clk = std::dynamic_pointer_cast<clock::FakeClock>(c.Clock);
        auto a = Start(Context::Background(), c);
        // A constructor cannot use ASSERT, so a failed start is only recorded here and agent stays
        // null.
        EXPECT_TRUE(a) << a.error().message();
        if (a) agent = *a;
    }
};

// The names in the order of the answer, duplicates kept, so one comparison checks both content and
// order.
std::vector<std::string> oids(const Message& m) {
    std::vector<std::string> out;
    for (const auto& v : m.PDU.Varbinds) out.push_back(v.OID);
    return out;
}

TEST(Agent, AnswersGetAndGetNextInEachVersion) {
    Running r;
    Peer p(r.agent->Addr());
    // Seven names in one GET: three that exist, the first written with a leading dot, then four
    // misses of different kinds. Under SNMPv2c a miss marks its own varbind and leaves the others
    // answered.
    p.Send(Request(Version::V2c, PduType::GetRequest,
                   {".1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.4.20.1.1.10.0.0.1", "1.3.6.1.2.1.31.1.1.1.6.1",
                    "1.3.6.1.2.1.1.1", "1.3.6.1.2.1.2.2.1.2.99", "1.3.6.1.2.1.99.1.0", "1.3.6.1.2.1.2.2.1.2"}));
    auto m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PDU.Type, PduType::GetResponse);
    EXPECT_EQ(m->PDU.RequestID, 1);
    ASSERT_EQ(m->PDU.Varbinds.size(), 7u);
    const auto& v = m->PDU.Varbinds;
    // The answer carries the name without the leading dot it was asked with.
    EXPECT_EQ(v[0].OID, "1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(v[0].V, snmpcodec::Value(std::string("router")));
    EXPECT_EQ(v[1].Type, snmpcodec::kIpAddress);
    // The recording holds four raw address bytes; the decoded message shows them as dotted text.
    EXPECT_EQ(v[1].V, snmpcodec::Value(std::string("10.0.0.1")));
    // 2^40 does not fit in 32 bits, so a value cut to 32 bits on the way would show here.
    EXPECT_EQ(v[2].V, snmpcodec::Value(uint64_t(1) << 40));
    // The object without its instance, another instance of an object, a
    // subtree with nothing near, and a column asked as an instance.
    EXPECT_EQ(v[3].Type, snmpcodec::kNoSuchInstance);
    EXPECT_EQ(v[4].Type, snmpcodec::kNoSuchInstance);
    EXPECT_EQ(v[5].Type, snmpcodec::kNoSuchObject);
    EXPECT_EQ(v[6].Type, snmpcodec::kNoSuchInstance);
    EXPECT_EQ(v[4].OID, "1.3.6.1.2.1.2.2.1.2.99");

    // An exact record, the last record and a name before all records. They give the following
    // record, endOfMibView under the name that was asked, and the first record.
    p.Send(Request(Version::V2c, PduType::GetNextRequest, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.31.1.1.1.18.1", "1"}, 2));
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(oids(*m),
              (std::vector<std::string>{"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.31.1.1.1.18.1", "1.3.6.1.2.1.1.1.0"}));
    EXPECT_EQ(m->PDU.Varbinds[1].Type, snmpcodec::kEndOfMibView);

    // SNMPv1 sees no Counter64 and answers misses with noSuchName.
    p.Send(Request(Version::V1, PduType::GetNextRequest, {"1.3.6.1.2.1.4.20"}, 3));
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(oids(*m), (std::vector<std::string>{"1.3.6.1.2.1.4.20.1.1.10.0.0.1"}));
    // The next record in order is the Counter64 6.1 and after it 6.2; SNMPv1 has no such type, so
    // the walk must pass both and land on 18.1.
    p.Send(Request(Version::V1, PduType::GetNextRequest, {"1.3.6.1.2.1.4.20.1.1.10.0.0.1"}, 4));
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(oids(*m), (std::vector<std::string>{"1.3.6.1.2.1.31.1.1.1.18.1"}));
    // Three SNMPv1 misses: a GET of a Counter64, a GET whose second name is absent, and a GETNEXT
    // from the last record. The index counts from 1, so the absent middle name gives 2.
    for (auto [kind, names, index] : {
             std::tuple{PduType::GetRequest, std::vector<std::string>{"1.3.6.1.2.1.31.1.1.1.6.1"}, 1},
             std::tuple{PduType::GetRequest,
                        std::vector<std::string>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0"}, 2},
             std::tuple{PduType::GetNextRequest, std::vector<std::string>{"1.3.6.1.2.1.31.1.1.1.18.1"}, 1},
         }) {
        p.Send(Request(Version::V1, kind, names, 5));
        m = p.Recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->PDU.ErrorStatus, snmpcodec::kNoSuchName);
        EXPECT_EQ(m->PDU.ErrorIndex, index);
        // One miss fails the whole SNMPv1 request: the names come back as asked, and even the
        // first name of the second case, which exists, carries no value.
        EXPECT_EQ(oids(*m), names);
        EXPECT_EQ(m->PDU.Varbinds[0].Type, snmpcodec::kNull);
    }
    auto st = r.agent->Statistics();
    // Requests answered with an error count too: one SNMPv2c GET and two from the loop make 3; one
    // SNMPv2c GETNEXT, two single SNMPv1 ones and one from the loop make 4.
    EXPECT_EQ(st.Get, 3u);
    EXPECT_EQ(st.Next, 4u);
}

TEST(Agent, GetBulkRepeatsUntilTheEnd) {
    Running r;
    Peer p(r.agent->Addr());
    Message req = Request(Version::V2c, PduType::GetBulkRequest,
                          {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.31.1.1.1.6"});
    // The first name is stepped once and the other two repeat, so the answer holds 1 + 2 * 3 = 7
    // varbinds. Repeaters do not stop at the end of their column: in repetition 3 they move on to
    // 10.1 and 18.1.
    req.PDU.NonRepeaters = 1;
    req.PDU.MaxRepetitions = 3;
    p.Send(req);
    auto m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(oids(*m), (std::vector<std::string>{"1.3.6.1.2.1.1.3.0",                                  // non-repeater
                                                  "1.3.6.1.2.1.2.2.1.2.1", "1.3.6.1.2.1.31.1.1.1.6.1",  // repetition 1
                                                  "1.3.6.1.2.1.2.2.1.2.2", "1.3.6.1.2.1.31.1.1.1.6.2",  // 2
                                                  "1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.31.1.1.1.18.1"}));  // 3

    // Repeaters past the end stay at the name they stood at; a repetition
    // that is all ends is the last.
    req.PDU.Varbinds = {{"1.3.6.1.2.1.31.1.1.1.6.2", 5, {}}, {"1.3.6.1.2.1.31.1.1.1.18", 5, {}}};
    // A negative count acts as 0, so both names repeat. Repetition 1 takes both to 18.1, the last
    // record; repetition 2 finds both at the end and stops the walk at 4 varbinds, far short of 50
    // repetitions.
    req.PDU.NonRepeaters = -4;
    req.PDU.MaxRepetitions = 50;
    p.Send(req);
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(oids(*m), (std::vector<std::string>{"1.3.6.1.2.1.31.1.1.1.18.1", "1.3.6.1.2.1.31.1.1.1.18.1",
                                                  "1.3.6.1.2.1.31.1.1.1.18.1", "1.3.6.1.2.1.31.1.1.1.18.1"}));
    EXPECT_EQ(m->PDU.Varbinds[0].Type, kTagOctetString);
    EXPECT_EQ(m->PDU.Varbinds[1].Type, kTagOctetString);
    EXPECT_EQ(m->PDU.Varbinds[2].Type, snmpcodec::kEndOfMibView);
    EXPECT_EQ(m->PDU.Varbinds[3].Type, snmpcodec::kEndOfMibView);

    // No repetitions: only the non-repeaters.
    req.PDU.Varbinds = {{"1.3.6.1.2.1.1.1.0", 5, {}}, {"1.3.6.1.2.1.2", 5, {}}};
    // The second name is a repeater and gets no varbind at all when the repetitions are 0.
    req.PDU.NonRepeaters = 1;
    req.PDU.MaxRepetitions = 0;
    p.Send(req);
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(oids(*m), (std::vector<std::string>{"1.3.6.1.2.1.1.3.0"}));
}

TEST(Agent, RefusesSetsWrongCommunitiesAndBulkInSNMPv1) {
    Running r;
    Peer p(r.agent->Addr());
    Message set = Request(Version::V2c, PduType::SetRequest, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0"});
    // A real value in the first varbind lets the check below see that a refused SET echoes the
    // request's values, not just its names.
    set.PDU.Varbinds[0] = {"1.3.6.1.2.1.1.5.0", snmpcodec::kOctetString, std::string("x")};
    // notWritable came with SNMPv2, so an SNMPv1 manager gets noSuchName for the same refusal.
    for (auto [v, status] :
         {std::pair{Version::V2c, snmpcodec::kNotWritable}, std::pair{Version::V1, snmpcodec::kNoSuchName}}) {
        set.Ver = v;
        p.Send(set);
        auto m = p.Recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->PDU.ErrorStatus, status);
        EXPECT_EQ(m->PDU.ErrorIndex, 1);
        ASSERT_EQ(m->PDU.Varbinds.size(), 2u);
        EXPECT_EQ(m->PDU.Varbinds[0].V, snmpcodec::Value(std::string("x")));
    }
    // None of these is answered: the next answer is the final GET's.
    Message bulk1 = Request(Version::V1, PduType::GetBulkRequest, {"1.3"}, 10);
    bulk1.PDU.MaxRepetitions = 5;
    p.Send(bulk1);
    // Differs from the community "kestor" only in the case of one letter, and the next request
    // only by a missing last letter; both must fail, so the match is exact.
    p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, 11, "kestoR"));
    p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, 12, "kesto"));
    // A response is not a request, even with the right community.
    p.Send(Request(Version::V2c, PduType::GetResponse, {"1.3.6.1.2.1.1.1.0"}, 13));
    Message v3 = Request(Version::V3, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, 14);
    v3.Flags = snmpcodec::Reportable;
    v3.MsgID = 14;
    p.Send(v3);
    // The header announces three bytes of content but only two follow.
    p.SendRaw("\x30\x03\x02\x01");
    // The lengths are consistent here, but the version number is 7 and nothing follows the
    // community.
    p.SendRaw(std::string("\x30\x0b\x02\x01\x07\x04\x06kestor", 13));
    // A request longer than the receive buffer arrives cut and is refused.
    Message huge = Request(Version::V2c, PduType::GetRequest, std::vector<std::string>(700, "1.3.6.1.2.1.1.1.0"), 15);
    // Each varbind takes 14 bytes encoded, so 700 of them come to about 9800 bytes.
    p.Send(huge);
    p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, 99));
    auto m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PDU.RequestID, 99);
    auto st = r.agent->Statistics();
    // Eight datagrams went unanswered but six count as Invalid, so silence alone does not mean
    // this counter rose. The SNMPv1 GETBULK shows up in Bulk, while the GETs with a wrong
    // community and the overlong one are missing from Get, which holds the final request only.
    EXPECT_EQ(st.Invalid, 6u);
    EXPECT_EQ(st.Set, 2u);
    EXPECT_EQ(st.Bulk, 1u);
    EXPECT_EQ(st.Get, 1u);
    r.agent->ResetStats();
    EXPECT_EQ(r.agent->Statistics().Invalid, 0u);
}

TEST(Agent, DropsEveryNthAndAnswersTooBig) {
    Config c;
    c.Behaviour.DropEvery = 2;
    c.Behaviour.TooBigAbove = 3;
    Running r(c);
    Peer p(r.agent->Addr());
    // Ids are sent in order from 1 so that they equal the agent's own request count; with
    // DropEvery at 2 the even ones are lost.
    for (int id = 1; id <= 5; id++) p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, id));
    for (int want : {1, 3, 5}) {
        auto m = p.Recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->PDU.RequestID, want);
    }
    EXPECT_EQ(r.agent->Statistics().Dropped, 2u);

    // Request 6 is dropped; 7 (four names) is tooBig, 9 (three) and the
    // bulk 11 are answered.
    std::vector<std::string> four(4, "1.3.6.1.2.1.1.1.0");
    p.Send(Request(Version::V2c, PduType::GetRequest, four, 6));
    p.Send(Request(Version::V2c, PduType::GetNextRequest, four, 7));
    p.Send(Request(Version::V2c, PduType::GetRequest, four, 8));
    p.Send(Request(Version::V2c, PduType::GetRequest, {four.begin(), four.end() - 1}, 9));
    p.Send(Request(Version::V2c, PduType::GetRequest, four, 10));
    Message bulk = Request(Version::V2c, PduType::GetBulkRequest, four, 11);
    bulk.PDU.MaxRepetitions = 2;
    p.Send(bulk);
    auto m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PDU.RequestID, 7);
    EXPECT_EQ(m->PDU.ErrorStatus, snmpcodec::kTooBig);
    // tooBig concerns the answer as a whole, so it points at no varbind and carries none.
    EXPECT_EQ(m->PDU.ErrorIndex, 0);
    EXPECT_TRUE(m->PDU.Varbinds.empty());
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PDU.RequestID, 9);
    EXPECT_EQ(m->PDU.Varbinds.size(), 3u);
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PDU.RequestID, 11);
    // The limit on names does not apply to GETBULK: four names with two repetitions give 4 * 2 = 8
    // varbinds.
    EXPECT_EQ(m->PDU.Varbinds.size(), 8u);
    // Requests 6, 8 and 10 also had four names, but they were dropped and so do not count as
    // tooBig.
    EXPECT_EQ(r.agent->Statistics().TooBig, 1u);
}

// One column of n equal values, followed by a single value of 70000 bytes, which is above the
// default response limit of 65000. It sorts right after the column, so a GETNEXT step from the
// column's last row lands on it.
std::shared_ptr<const Recording> large(int n, size_t valueSize = 20) {
    std::vector<Record> recs;
    for (int i = 1; i <= n; i++)
        recs.push_back(
            {"1.3.6.1.4.1.99.1." + std::to_string(i), kTagOctetString, Octets{std::string(valueSize, 'v')}, {}});
    recs.push_back({"1.3.6.1.4.1.99.2.0", kTagOctetString, Octets{std::string(70000, 'b')}, {}});
    return NewRecording(std::move(recs));
}

TEST(Agent, KeepsResponsesWithinTheSizeLimit) {
    Config c;
    c.Recording = large(20000);
    Running r(c);
    Peer p(r.agent->Addr());
    Message bulk = Request(Version::V2c, PduType::GetBulkRequest, {"1.3.6.1.4.1.99.1"});
    // At 20 bytes of value each, 10000 repetitions need over 200000 bytes, and the column has
    // 20000 rows, so it is the size limit that ends the answer and not the end of the data.
    bulk.PDU.MaxRepetitions = 10000;
    p.Send(bulk);
    // The raw datagram is needed because the limit is on the encoded size.
    auto raw = p.RecvRaw();
    ASSERT_TRUE(raw);
    EXPECT_LE(raw->size(), 65000u);
    EXPECT_GT(raw->size(), 50000u);  // cut in proportion, not to a sliver
    Message m;
    ASSERT_FALSE(snmpcodec::Decode(*raw, m));
    EXPECT_LT(m.PDU.Varbinds.size(), 8126u);
    EXPECT_EQ(m.PDU.Varbinds[0].OID, "1.3.6.1.4.1.99.1.1");

    // A value larger than the limit: tooBig, whatever the request.
    for (auto t : {PduType::GetRequest, PduType::GetBulkRequest}) {
        Message q = Request(Version::V2c, t,
                            {t == PduType::GetRequest ? "1.3.6.1.4.1.99.2.0" : "1.3.6.1.4.1.99.1.20000"});
        // With one name and one repetition the GETBULK steps from row 20000 straight to the large
        // value, leaving no smaller set of varbinds to send instead.
        q.PDU.MaxRepetitions = 1;
        p.Send(q);
        auto a = p.Recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->PDU.ErrorStatus, snmpcodec::kTooBig);
        EXPECT_TRUE(a->PDU.Varbinds.empty());
    }

    Config small484;
    small484.Recording = c.Recording;
    small484.Behaviour.MaxResponseSize = 484;
    Running s(small484);
    Peer q(s.agent->Addr());
    q.Send(bulk);
    raw = q.RecvRaw();
    ASSERT_TRUE(raw);
    EXPECT_LE(raw->size(), 484u);
    ASSERT_FALSE(snmpcodec::Decode(*raw, m));
    // A shortened GETBULK answer is an ordinary success; the manager carries on from the last name
    // it got.
    EXPECT_EQ(m.PDU.ErrorStatus, 0);
    EXPECT_GT(m.PDU.Varbinds.size(), 5u);
}

// The counter in the recording starts at 5 and grows by 1000 a second on the agent's clock.
TEST(Agent, ValuesMoveWithTheAgentsClock) {
    Running r;
    Peer p(r.agent->Addr());
    auto read = [&] {
        // The same name twice in one request: both varbinds must show the same value, as if read
        // at one instant.
        p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.2.2.1.10.1"}));
        auto m = p.Recv();
        EXPECT_TRUE(m);
        EXPECT_EQ(m->PDU.Varbinds[0].V, m->PDU.Varbinds[1].V);
        return std::get<uint32_t>(m->PDU.Varbinds[0].V);
    };
    EXPECT_EQ(read(), 5u);
    r.clk->Advance(10s);
    // 5 + 1000 * 10 = 10005; the further 1.5 seconds below add 1500, so parts of a second count as
    // well.
    EXPECT_EQ(read(), 10005u);
    r.clk->Advance(1500ms);
    EXPECT_EQ(read(), 11505u);
}

TEST(Agent, LatencyWaitsOnTheClockAndCloseCutsItShort) {
    Config c;
    c.Behaviour.Latency = 5s;
    Running r(c);
    Peer p(r.agent->Addr());
    p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, 1));
    p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, 2));
    // Both requests must already be waiting before the clock moves. One that arrived after Advance
    // would start its five seconds from the new time and never be answered, since nothing moves
    // the clock again.
    ASSERT_TRUE(r.clk->BlockUntil(2));
    r.clk->Advance(5s);
    // Both answers fall due at the same moment, so the test accepts either order.
    std::set<int32_t> ids;
    for (int i = 0; i < 2; i++) {
        auto m = p.Recv();
        ASSERT_TRUE(m);
        ids.insert(m->PDU.RequestID);
    }
    EXPECT_EQ(ids, (std::set<int32_t>{1, 2}));

    p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, 3));
    // Makes sure request 3 is being held when Close runs; otherwise Close might meet an idle agent
    // and the check on waiters would prove nothing.
    ASSERT_TRUE(r.clk->BlockUntil(1));
    EXPECT_FALSE(r.agent->Close());
    // A repeated Close finds the work done and reports no error.
    EXPECT_FALSE(r.agent->Close());
    // The held request's timer must be gone from the clock, not merely ignored when it fires.
    EXPECT_EQ(r.clk->Waiters(), 0u);
}

// Requests held back for latency wait on the serving threads' timers: as
// many as arrive, and not a thread more.
TEST(Agent, LatencyHoldsManyRequestsWithoutThreads) {
    Config c;
    c.Behaviour.Latency = 5s;
    Running r(c);
    Peer p(r.agent->Addr());
    // Linux lists one entry per thread of the process in this directory.
    auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    constexpr int kHeld = 100;
    // Taken after the agent has started, so its serving threads are part of the baseline.
    const auto before = threads();
    for (int i = 1; i <= kHeld; i++) {
        p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, i));
        // UDP discards datagrams silently when a socket buffer is full. Waiting after each 20
        // until all sent so far are held keeps the bursts small enough that none should be lost.
        if (i % 20 == 0) ASSERT_TRUE(r.clk->BlockUntil(static_cast<size_t>(i)));
    }
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(r.clk->Waiters(), size_t(kHeld));
    r.clk->Advance(5s);
    std::set<int32_t> ids;
    for (int i = 0; i < kHeld; i++) {
        auto m = p.Recv();
        ASSERT_TRUE(m) << i;
        ids.insert(m->PDU.RequestID);
    }
    // Ids collapse in a set, so 100 distinct ones from 100 answers means none was answered twice.
    EXPECT_EQ(ids.size(), size_t(kHeld));
}

TEST(Agent, StartsClosesAndFreesItsPort) {
    auto none = Start(Context::Background(), Config{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "simagent: no recording");
    // No port at all in the first two, a port above 65535, and an address part above 255.
    for (std::string bad : {"nonsense", "127.0.0.1", "[::1]:99999", "192.0.2.300:1"}) {
        auto a = Start(Context::Background(), Config{.Addr = bad, .Recording = small()});
        ASSERT_FALSE(a) << bad;
        // Only the prefix is fixed; the text after it is the cause and may differ by system.
        EXPECT_EQ(a.error().message().rfind("simagent: ", 0), 0u) << a.error().message();
    }

    // The default address is the IPv6 loopback; the engine id follows it.
    auto a = Start(Context::Background(), Config{.Recording = small()});
    ASSERT_TRUE(a) << a.error().message();
    AddrPort addr = (*a)->Addr();
    EXPECT_EQ(addr.IP.String(), "::1");
    EXPECT_NE(addr.Port, 0);
    // The explicit length of 5 is needed because the second byte is zero and would otherwise end
    // the string.
    EXPECT_EQ((*a)->EngineID(), std::string("\x80\x00\x1f\x88\x04", 5) + "orvo-[::1]:" + std::to_string(addr.Port));
    // The first agent is still open and holds the port, so binding it again must fail.
    auto busy = Start(Context::Background(), Config{.Addr = addr.String(), .Recording = small()});
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().message().find("address already in use"), std::string::npos) << busy.error().message();

    // The end of the start context closes the agent and frees its port.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto b = Start(ctx, Config{.Addr = "127.0.0.1:0", .Recording = small()});
    ASSERT_TRUE(b);
    std::string at = (*b)->Addr().String();
    // The agent closes on the thread that ends the context, so the port is already free when
    // cancel returns and the next Start needs no wait or retry.
    cancel();
    auto again = Start(Context::Background(), Config{.Addr = at, .Recording = small()});
    ASSERT_TRUE(again) << again.error().message();
    // The context already closed this agent, so an explicit Close has nothing left to do and gives
    // no error.
    EXPECT_FALSE((*b)->Close());
    // A long address text is cut so the engine id stays at 32 bytes.
    auto mapped = Start(Context::Background(), Config{.Addr = "[::ffff:127.0.0.1]:0", .Recording = small()});
    ASSERT_TRUE(mapped) << mapped.error().message();
    std::string text = "orvo-" + (*mapped)->Addr().String();
    // Guards the test itself: with a shorter text nothing would be cut. The five leading bytes
    // plus 27 of text make the 32.
    ASSERT_GT(text.size(), 27u) << text;
    EXPECT_EQ((*mapped)->EngineID(), std::string("\x80\x00\x1f\x88\x04", 5) + text.substr(0, 27));
}

TEST(Pool, StartsAllOrNone) {
    Pool pool;
    // Closing a pool that never started an agent is no error.
    EXPECT_FALSE(pool.Close());
    auto ctx = Context::Background();
    ASSERT_FALSE(pool.Start(ctx, {Config{.Addr = "127.0.0.1:0", .Recording = small()}}));
    auto first = pool.Agents();
    ASSERT_EQ(first.size(), 1u);
    // The first config is good and the second has no recording, so an agent that could start must
    // be given up again.
    Error err = pool.Start(ctx, {Config{.Addr = "127.0.0.1:0", .Recording = small()}, Config{},
                                 Config{.Addr = "127.0.0.1:0", .Recording = small()}});
    ASSERT_TRUE(err);
    // The number is the position in this call's list, counted from 0, and not in the pool, which
    // already holds an agent.
    EXPECT_EQ(err.message(), "agent 1: simagent: no recording");
    // The failed call leaves the pool as it was, with its earlier agent still in place.
    EXPECT_EQ(pool.Agents(), first);
    ASSERT_FALSE(pool.Start(ctx, {Config{.Addr = "127.0.0.1:0", .Recording = small()},
                                  Config{.Addr = "127.0.0.1:0", .Recording = small()}}));
    auto all = pool.Agents();
    ASSERT_EQ(all.size(), 3u);
    // A later Start adds to the pool and keeps the earlier agents in front.
    EXPECT_EQ(all[0], first[0]);
    // Every agent answers, and all share the one recording.
    for (const auto& a : all) {
        Peer p(a->Addr());
        p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}));
        ASSERT_TRUE(p.Recv());
    }
    EXPECT_FALSE(pool.Close());
    EXPECT_TRUE(pool.Agents().empty());
    EXPECT_FALSE(pool.Close());
}

}  // namespace
}  // namespace orvo::simagent

namespace orvo::simagent {
namespace {

// Agents closed while requests pour in: no request is handled after Close
// returns (the sanitizers see any late touch of a closed agent).
TEST(Pool, ClosesUnderLoad) {
    Pool pool;
    std::vector<Config> cfgs(16, Config{.Addr = "127.0.0.1:0", .Recording = small()});
    ASSERT_FALSE(pool.Start(Context::Background(), cfgs));
    // These shared pointers keep the agents alive after the pool lets go of them, so their
    // counters can still be read once they are closed.
    auto agents = pool.Agents();
    std::atomic<bool> stop{false};
    std::vector<Thread> senders;
    for (int t = 0; t < 2; t++) {
        // Each sender has its own socket for each agent and never reads the answers; only the
        // agents' counters matter here. The lambda refers to locals of the test, so the threads
        // must be joined before it ends.
        senders.emplace_back("send", [&] {
            std::vector<std::unique_ptr<Peer>> peers;
            for (const auto& a : agents) peers.push_back(std::make_unique<Peer>(a->Addr()));
            Message m = Request(Version::V2c, PduType::GetNextRequest, {"1.3.6.1.2.1.1"});
            while (!stop)
                for (auto& p : peers) p->Send(m);
        });
    }
    auto answered = [&] {
        uint64_t n = 0;
        for (const auto& a : agents) n += a->Statistics().Next;
        return n;
    };
    // Close once traffic flows (a bound on a hung test, not a timing rule).
    auto until = MonoAfter(10s);
    while (answered() < 100 && MonoNow() < until) std::this_thread::yield();
    EXPECT_GE(answered(), 100u);
    // Half the agents are closed directly, so the pool's Close also has to accept agents that are
    // closed already.
    for (size_t i = 0; i < agents.size() / 2; i++) EXPECT_FALSE(agents[i]->Close());
    EXPECT_FALSE(pool.Close());
    // Read while the senders are still running: a request handled after Close would raise the sum
    // and fail the last check. Stopping the senders first would leave nothing to catch.
    uint64_t after = answered();
    stop = true;
    for (auto& s : senders) s.Join();
    EXPECT_EQ(answered(), after);
}

}  // namespace
}  // namespace orvo::simagent

namespace orvo::simagent {
namespace {

// Nothing a peer sends stops the agent: odd but well-formed requests get
// sane answers, and mangled copies of good ones are refused or answered.
TEST(Agent, SurvivesHostileRequests) {
    // With a user configured SNMPv3 is served, so mangled SNMPv3 messages get further than the
    // refusal an agent without users gives.
    Running r(Config{.V3 = {V3User{"bob", snmpcodec::AuthProtocol::SHA, "bob-auth-pass", snmpcodec::PrivProtocol::AES,
                                   "bob-priv-pass"}}});
    Peer p(r.agent->Addr());
    Message bulk = Request(Version::V2c, PduType::GetBulkRequest, {"0.0", "1.3.6.1.2.1.31.1.1.1.18.1"}, 1);
    // The largest counts the field can hold. There are only two names, so both are non-repeaters
    // and each gives one varbind.
    bulk.PDU.NonRepeaters = INT32_MAX;
    bulk.PDU.MaxRepetitions = INT32_MAX;
    p.Send(bulk);
    auto m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PDU.Varbinds.size(), 2u);  // both non-repeaters
    // Now both names repeat. The second stands at the last record and is at its end from the first
    // repetition, yet it keeps its place in each one until the first name has walked the nine
    // records too.
    bulk.PDU.NonRepeaters = 0;
    p.Send(bulk);
    m = p.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PDU.Varbinds.size(), 2u * 10);  // 9 records and a last repetition of ends
    for (auto t : {PduType::GetRequest, PduType::GetNextRequest, PduType::GetBulkRequest, PduType::SetRequest}) {
        // A request without names is still answered, under its own id, for each of the four kinds.
        Message empty = Request(Version::V2c, t, {}, 2);
        empty.PDU.MaxRepetitions = 5;
        p.Send(empty);
        m = p.Recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->PDU.RequestID, 2);
    }

    // Seven sound messages to mangle: three kinds in each of two versions, and one SNMPv3 probe.
    std::vector<std::string> good;
    for (auto v : {Version::V1, Version::V2c})
        for (auto t : {PduType::GetRequest, PduType::GetNextRequest, PduType::GetBulkRequest})
            good.push_back(*snmpcodec::Encode(Request(v, t, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.2.1.10.1"}, 3)));
    Message probe = Request(Version::V3, PduType::GetRequest, {}, 4);
    probe.MsgID = 4;
    probe.Flags = snmpcodec::Reportable;
    good.push_back(*snmpcodec::Encode(probe));
    // A fixed seed gives the same mangled bytes in each run, so a failure can be repeated.
    uint64_t seed = 42;
    auto next = [&] {
        // Unsigned arithmetic wraps by definition. The result uses the high bits, since the low
        // bits of such a generator repeat after short cycles.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(seed >> 33);
    };
    // In rounds small enough for the socket's buffer, each closed by a
    // request that must still be answered (the agent answers in order).
    for (int round = 0; round < 60; round++) {
        for (int i = 0; i < 50; i++) {
            // A copy, so the sound message stays whole for later rounds.
            std::string b = good[next() % good.size()];
            // Overwrites one byte, cuts the message short (possibly to nothing), or flips four
            // bits. Some results are still valid requests, because a byte may get its old value or
            // a change may hit only a name or an id.
            switch (next() % 3) {
            case 0: b[next() % b.size()] = static_cast<char>(next()); break;
            case 1: b.resize(next() % b.size()); break;
            default:
                for (int k = 0; k < 4; k++) b[next() % b.size()] ^= static_cast<char>(1u << (next() % 8));
            }
            p.SendRaw(b);
        }
        // A new id for each round keeps a late answer from an earlier round from being taken for
        // this one.
        int32_t id = 1000 + round;
        p.Send(Request(Version::V2c, PduType::GetRequest, {"1.3.6.1.2.1.1.1.0"}, id));
        // Mangled copies that were still valid have answers queued ahead, so those are skipped
        // until the closing request's own answer arrives.
        for (;;) {
            auto raw = p.RecvRaw();
            ASSERT_TRUE(raw) << "no answer after round " << round;
            Message a;
            if (!snmpcodec::Decode(*raw, a) && a.Ver == Version::V2c && a.PDU.RequestID == id) break;
        }
    }
    // Of 3000 mangled messages some remain valid, so this is a loose lower bound; it shows that
    // the mangling did produce input the agent had to refuse.
    EXPECT_GT(r.agent->Statistics().Invalid, 100u);
}

}  // namespace
}  // namespace orvo::simagent
