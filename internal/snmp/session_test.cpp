/*
 * Drives the blocking session over UDP against scripted agents, most of them a function from
 * request to reply. The tests look at both ends: what Get, Walk and Dial return, and what the
 * agent received, by count and by content. Counters belong to the process-wide registry and are
 * shared between tests, so they are compared as differences around a call. Where time-outs matter
 * a fake clock is used, so that no test has to wait them out.
 */
#include <gtest/gtest.h>

#include <map>

#include "clock/clock.h"
#include "selfmon/registry.h"
#include "snmp/fake_agent_test.h"
#include "snmp/oid.h"
#include "snmp/snmp.h"
#include "snmp/v3.h"
#include "snmpcodec/errors.h"

namespace orvo::snmp {
namespace {

using testing::Answer;
using testing::FakeAgent;
using testing::Message;
using testing::PduType;
using testing::pdus;
using testing::timeouts;
using testing::Int;

// The community is set whatever the version; SNMPv3 tests add their user and pass phrases to the
// result.
Target target(const AddrPort& a, std::string version = "2c") {
    Target t;
    t.Addr = a;
    t.Cred.Version = std::move(version);
    t.Cred.Community = "public";
    return t;
}

// Records a failure and returns null when the dial fails, so a test that may get here with a bad
// target should assert the pointer before using it.
std::unique_ptr<Session> dial(std::string_view path, const Target& t) {
    auto s = Dial(Context::Background(), path, t);
    if (!s) ADD_FAILURE() << s.error().message();
    return s ? std::move(*s) : nullptr;
}

// The OIDs of a request in the order sent, for checking what a session asked again or where a walk
// went on.
std::vector<std::string> oidsOf(const Message& m) {
    std::vector<std::string> out;
    for (const auto& vb : m.PDU.Varbinds) out.push_back(vb.OID);
    return out;
}

// A small MIB served the way agents do: Get, GetNext, GetBulk; SNMPv1
// answers noSuchName where later versions give exceptions.
struct Mib {
    // Ordered by OIDLess rather than as text, so that row 2 comes before row 10 and iteration
    // follows MIB order.
    std::map<std::string, Varbind, decltype([](const std::string& a, const std::string& b) { return OIDLess(a, b); })>
        vars;

    explicit Mib(std::vector<Varbind> vbs) {
        // With duplicate OIDs the first one stays, as emplace does not overwrite.
        for (auto& vb : vbs) vars.emplace(vb.OID, vb);
    }

    std::optional<Varbind> next(const std::string& oid) const {
        // upper_bound finds the first OID strictly after the given one, which itself need not
        // exist. GETNEXT on a table's root therefore works.
        auto it = vars.upper_bound(oid);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }

    std::optional<Message> operator()(const Message& req) const {
        bool v1 = req.Ver == snmpcodec::Version::V1;
        std::vector<Varbind> out;
        const auto& in = req.PDU.Varbinds;
        for (size_t i = 0; i < in.size(); i++) {
            const std::string& oid = in[i].OID;
            if (req.PDU.Type == PduType::GetRequest) {
                auto it = vars.find(oid);
                if (it != vars.end()) {
                    out.push_back(it->second);
                } else if (v1) {
                    // SNMPv1 rejects the request as a whole, echoing its varbinds with the
                    // position of the first absent OID, counted from 1.
                    return Answer(req, in, 2, static_cast<int32_t>(i + 1));
                } else {
                    out.push_back(Varbind{oid, kNoSuchObject, {}});
                }
            } else if (req.PDU.Type == PduType::GetNextRequest) {
                auto n = next(oid);
                if (!n) {
                    if (v1) return Answer(req, in, 2, static_cast<int32_t>(i + 1));
                    out.push_back(Varbind{oid, kEndOfMibView, {}});
                } else {
                    out.push_back(*n);
                }
            } else {
                // The remaining case is GETBULK: each OID is followed for up to MaxRepetitions
                // steps, every step starting from the OID just returned. The end of the map adds
                // one kEndOfMibView and stops. NonRepeaters is not looked at.
                std::string cur = oid;
                for (int r = 0; r < req.PDU.MaxRepetitions; r++) {
                    auto n = next(cur);
                    if (!n) {
                        out.push_back(Varbind{cur, kEndOfMibView, {}});
                        break;
                    }
                    out.push_back(*n);
                    cur = n->OID;
                }
            }
        }
        return Answer(req, out);
    }
};

// An interface table of three rows and its neighbours.
Mib sampleMib() {
    // Row 10 follows row 2 here but would precede it in text order. Another column follows the
    // first, and one more table follows this one, so walks have a neighbour to stop at.
    return Mib({
        Int("1.3.6.1.2.1.1.3.0", 4242),
        Int("1.3.6.1.2.1.2.1.0", 3),
        Int("1.3.6.1.2.1.2.2.1.1.1", 1),
        Int("1.3.6.1.2.1.2.2.1.1.2", 2),
        Int("1.3.6.1.2.1.2.2.1.1.10", 10),
        Int("1.3.6.1.2.1.2.2.1.2.1", 101),
        Int("1.3.6.1.2.1.2.2.1.2.2", 102),
        Int("1.3.6.1.2.1.2.2.1.2.10", 110),
        Int("1.3.6.1.2.1.31.1.1.1.1.1", 7),
    });
}

// Collects the OIDs a walk delivers. Pass err when a failure is expected; without it, an error
// fails the test. Zero repetitions leaves the session's default in force.
std::vector<std::string> walkOIDs(Session& s, std::string_view root, int reps = 0, Error* err = nullptr) {
    std::vector<std::string> got;
    Error e = s.Walk(Context::Background(), root, reps, [&](const Varbind& vb) {
        got.push_back(vb.OID);
        return Error();
    });
    if (err)
        *err = e;
    else if (e)
        ADD_FAILURE() << e.message();
    return got;
}

TEST(Dial, AppliesDefaultsAndCaps) {
    struct Case {
        Duration timeout;
        int retries, max;
        Duration wantTimeout;
        int wantRetries, wantMax;
    } cases[] = {
        {0s, 0, 0, 2s, 2, 40},  {-1s, 0, 100, 2s, 2, 60}, {500ms, -1, 60, 500ms, 0, 60},
        {5s, 4, -3, 5s, 4, 40}, {1s, 1, 61, 1s, 1, 60},   {1s, 1, 7, 1s, 1, 7},
    };
    for (const auto& c : cases) {
        // Connecting a UDP socket sends nothing, so no agent has to listen here.
        Target t = target(*AddrPort::Parse("127.0.0.1:9"));
        t.Timeout = c.timeout;
        t.Retries = c.retries;
        t.MaxVarbinds = c.max;
        auto s = dial("poll", t);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Timeout(), c.wantTimeout);
        EXPECT_EQ(s->Retries(), c.wantRetries);
        EXPECT_EQ(s->MaxVarbinds(), c.wantMax);
        EXPECT_EQ(s->Key(), "127.0.0.1:9");
    }
}

TEST(Dial, RefusesBadSettings) {
    // Cancelled before the table is built, so the context has already ended when Dial sees it.
    auto [done, cancel] = WithCancel(Context::Background());
    cancel();
    struct Case {
        std::string name, path;
        Target t;
        Context ctx;
        std::string text;
    } cases[] = {
        {"path traps", "traps", target(*AddrPort::Parse("127.0.0.1:161")), Context::Background(),
         R"(snmp: unknown path "traps")"},
        {"done context", "poll", target(*AddrPort::Parse("127.0.0.1:161")), done, "context canceled"},
        {"no address", "poll", target(AddrPort{}), Context::Background(), "snmp: invalid target address"},
        {"v2c", "discovery", target(*AddrPort::Parse("127.0.0.1:161"), "v2c"), Context::Background(),
         R"(snmp: unsupported version "v2c")"},
        {"empty version", "discovery", target(*AddrPort::Parse("127.0.0.1:161"), ""), Context::Background(),
         R"(snmp: unsupported version "")"},
        {"v3 without user", "poll", target(*AddrPort::Parse("127.0.0.1:161"), "3"), Context::Background(),
         "snmp: v3 needs a user name"},
    };
    for (const auto& c : cases) {
        auto s = Dial(c.ctx, c.path, c.t);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), c.text) << c.name;
    }
    // Beyond the text compared above, the error must still be recognised as ErrCanceled by callers
    // that test for it.
    auto s = Dial(done, "poll", target(*AddrPort::Parse("127.0.0.1:161")));
    EXPECT_TRUE(Is(s.error(), ErrCanceled));
}

// The flags add up from 1 for authentication and 2 for privacy, so both pass phrases give 3. In
// the second row the privacy pass phrase stands alone and leaves 0. In the last row both names are
// wrong, and the authentication one is reported because it is parsed first.
TEST(Dial, DerivesTheSNMPv3LevelFromThePassPhrases) {
    struct Case {
        std::string authPass, privPass, authProto, privProto;
        uint8_t flags;  // 0xff: the dial fails
        std::string error;
    } cases[] = {
        {"", "", "", "", 0},
        {"", "privpass1", "", "", 0},
        {"authpass1", "", "SHA", "", 1},
        {"authpass1", "privpass1", "md5", "des", 3},
        // A misspelt name fails even where it would not be used.
        {"", "", "", "aes-256", 0xff, R"(snmp: unknown privacy protocol "aes-256")"},
        {"", "", "SHA2", "", 0xff, R"(snmp: unknown auth protocol "SHA2")"},
        {"", "", "SHA2", "bogus", 0xff, R"(snmp: unknown auth protocol "SHA2")"},
    };
    for (const auto& c : cases) {
        Target t = target(*AddrPort::Parse("127.0.0.1:9"), "3");
        t.Cred.V3User = "ops";
        t.Cred.V3AuthPass = c.authPass;
        t.Cred.V3PrivPass = c.privPass;
        t.Cred.V3AuthProto = c.authProto;
        t.Cred.V3PrivProto = c.privProto;
        auto s = Dial(Context::Background(), "poll", t);
        if (c.flags == 0xff) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ((*s)->MsgFlags(), c.flags) << c.authPass << "/" << c.privPass;
    }
}

TEST(Dial, CreatesThePathsCountersAtOnce) {
    // No request is made, yet the three series must already show up in the registry's text.
    auto s = dial("trap", target(*AddrPort::Parse("127.0.0.1:9")));
    std::string text = selfmon::DefaultRegistry().PrometheusText();
    for (std::string type : {"get", "getnext", "getbulk"})
        EXPECT_NE(text.find("orvo_pdus_total{path=\"trap\",type=\"" + type + "\"}"), std::string::npos) << text;
}

TEST(Dial, ReachesMappedAndZonedAddresses) {
    FakeAgent v4(sampleMib());
    // The agent listens on IPv4 while the target names it in IPv6-mapped form. The dial has to
    // unmap the address, but the key keeps the form the caller gave.
    auto mapped = AddrPort{*Addr::Parse("::ffff:127.0.0.1"), v4.Port()};
    auto s = dial("discovery", target(mapped));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Key(), fmt::format("[::ffff:127.0.0.1]:{}", v4.Port()));
    auto r = s->Get(Context::Background(), {"1.3.6.1.2.1.1.3.0"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0].Int64().first, 4242);

    FakeAgent v6(sampleMib(), true);
    // The zone must survive both in the key and in the address that is dialled.
    auto zoned = AddrPort{*Addr::Parse("::1%lo"), v6.Port()};
    auto z = dial("discovery", target(zoned));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->Key(), fmt::format("[::1%lo]:{}", v6.Port()));
    r = z->Get(Context::Background(), {"1.3.6.1.2.1.1.3.0"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0].Int64().first, 4242);
}

TEST(Get, SplitsIntoRequestsOfTheLimitAndKeepsOrder) {
    FakeAgent agent([](const Message& req) {
        std::vector<Varbind> vbs;
        // Each value is the last component of its OID, so a value that ends up in the wrong place
        // shows.
        for (const auto& vb : req.PDU.Varbinds)
            vbs.push_back(Int(vb.OID, std::stoll(vb.OID.substr(vb.OID.rfind('.') + 1))));
        return Answer(req, vbs);
    });
    auto s = dial("poll", target(agent.Addr()));
    std::vector<std::string> oids;
    // Odd entries are asked with a leading dot, and the results must come back without it.
    for (int i = 0; i < 100; i++) oids.push_back((i % 2 ? "." : "") + fmt::format("1.3.6.1.4.1.9.{}", i));
    double before = pdus("poll", "get");
    auto r = s->Get(Context::Background(), oids);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 100u);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ((*r)[i].OID, fmt::format("1.3.6.1.4.1.9.{}", i));
        EXPECT_EQ((*r)[i].Int64().first, i);
    }
    auto reqs = agent.Requests();
    // No limit was set, so the default of 40 applies: 100 OIDs make requests of 40, 40 and 20.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].PDU.Varbinds.size(), 40u);
    EXPECT_EQ(reqs[1].PDU.Varbinds.size(), 40u);
    EXPECT_EQ(reqs[2].PDU.Varbinds.size(), 20u);
    EXPECT_EQ(pdus("poll", "get") - before, 3);

    // An empty list succeeds with an empty result, and the agent's count stays at 3.
    auto none = s->Get(Context::Background(), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(agent.Count(), 3u);
}

TEST(Get, RecoversFromSNMPv1NoSuchName) {
    FakeAgent agent(Mib({Int("1.3.6.1.2.1.1.3.0", 1), Int("1.3.6.1.2.1.1.7.0", 72)}));
    auto s = dial("poll", target(agent.Addr(), "1"));
    // The agent lacks the middle OID. Its place is kept and marked as kNoSuchObject, while its
    // neighbours are read by a second request.
    auto r = s->Get(Context::Background(), {"1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.7.0"});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].Int64().first, 1);
    EXPECT_EQ((*r)[1].OID, "1.3.6.1.2.1.1.5.0");
    EXPECT_EQ((*r)[1].Type, kNoSuchObject);
    EXPECT_TRUE((*r)[1].Exception());
    EXPECT_EQ((*r)[2].Int64().first, 72);
    auto reqs = agent.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(oidsOf(reqs[1]), (std::vector<std::string>{"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.7.0"}));

    // Every OID rejected: one request each, no answer left to read.
    auto all = s->Get(Context::Background(), {"1.2.3", "1.2.4"});
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ((*all)[0].Type, kNoSuchObject);
    EXPECT_EQ((*all)[1].Type, kNoSuchObject);
    // Two requests from the first read and two from this one: after the second rejection nothing
    // is left to ask, so no third follows.
    EXPECT_EQ(agent.Count(), 4u);
}

// The request has three OIDs, so an SNMPv1 index of 0 or 4 points at none of them and the error
// stands. SNMPv2c gets no second request for noSuchName, whatever the index.
TEST(Get, AgentErrorsFailTheRead) {
    struct Case {
        std::string name, version;
        int32_t status, index;
        size_t answered;  // varbinds in a clean answer
        std::string text;
        bool tooBig = false;
    } cases[] = {
        {"v2c noSuchName", "2c", 2, 1, 0, "snmp: NoSuchName (index 1)"},
        {"genErr", "2c", 5, 2, 0, "snmp: GenErr (index 2)"},
        {"v1 noSuchName without index", "1", 2, 0, 0, "snmp: NoSuchName (index 0)"},
        {"v1 noSuchName beyond the request", "1", 2, 4, 0, "snmp: NoSuchName (index 4)"},
        {"unknown status", "2c", 42, 3, 0, "snmp: SNMPError(42) (index 3)"},
        {"tooBig", "2c", 1, 0, 0, "snmp: response too big", true},
        {"short answer", "2c", 0, 0, 2, "snmp: sent 3 varbinds, got 2"},
        {"long answer", "2c", 0, 0, 4, "snmp: sent 3 varbinds, got 4"},
    };
    for (const auto& c : cases) {
        FakeAgent agent([&](const Message& req) {
            std::vector<Varbind> vbs;
            // Error replies carry as many varbinds as were asked, so the status alone makes them
            // fail; clean replies carry the count under test.
            for (size_t i = 0; i < (c.status ? req.PDU.Varbinds.size() : c.answered); i++)
                vbs.push_back(Int("1.3." + std::to_string(i), 1));
            return Answer(req, vbs, c.status, c.index);
        });
        auto s = dial("poll", target(agent.Addr(), c.version));
        auto r = s->Get(Context::Background(), {"1.3.0", "1.3.1", "1.3.2"});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
        EXPECT_EQ(Is(r.error(), ErrResponseTooBig), c.tooBig) << c.name;
        // Status 1 is reported as ErrResponseTooBig, not as a PDUError, and 0 stands for a bad
        // count.
        if (c.status > 1) {
            auto* p = As<PDUError>(r.error());
            ASSERT_NE(p, nullptr) << c.name;
            EXPECT_EQ(p->Status, c.status);
            EXPECT_EQ(p->Index, c.index);
        }
        // None of these failures is asked again.
        EXPECT_EQ(agent.Count(), 1u) << c.name;
    }
}

TEST(Get, FirstFailingChunkDiscardsTheRest) {
    FakeAgent agent([](const Message& req) {
        // With the default limit of 40, this OID opens the second of three chunks.
        if (req.PDU.Varbinds[0].OID == "1.3.40") return Answer(req, req.PDU.Varbinds, 5, 1);
        std::vector<Varbind> vbs;
        for (const auto& vb : req.PDU.Varbinds) vbs.push_back(Int(vb.OID, 1));
        return Answer(req, vbs);
    });
    Target t = target(agent.Addr());
    auto s = dial("poll", t);
    std::vector<std::string> oids;
    for (int i = 0; i < 100; i++) oids.push_back(fmt::format("1.3.{}", i));
    auto r = s->Get(Context::Background(), oids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "snmp: GenErr (index 1)");
    // The third chunk is never sent, and the 40 values of the first are not returned.
    EXPECT_EQ(agent.Count(), 2u);
}

TEST(Walk, DeliversRowsInOrderAndStopsOutsideTheRoot) {
    FakeAgent agent(sampleMib());
    auto s = dial("discovery", target(agent.Addr()));
    double bulk = pdus("discovery", "getbulk");
    // With two rows per answer, the first brings rows 1 and 2. The second starts after row 2 and
    // brings row 10 and then the next column, which ends the walk without a third request.
    EXPECT_EQ(walkOIDs(*s, ".1.3.6.1.2.1.2.2.1.1", 2),
              (std::vector<std::string>{"1.3.6.1.2.1.2.2.1.1.1", "1.3.6.1.2.1.2.2.1.1.2", "1.3.6.1.2.1.2.2.1.1.10"}));
    auto reqs = agent.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].PDU.Type, PduType::GetBulkRequest);
    EXPECT_EQ(reqs[0].PDU.MaxRepetitions, 2);
    EXPECT_EQ(reqs[0].PDU.NonRepeaters, 0);
    EXPECT_EQ(oidsOf(reqs[1]), (std::vector<std::string>{"1.3.6.1.2.1.2.2.1.1.2"}));
    EXPECT_EQ(pdus("discovery", "getbulk") - bulk, 2);

    // The default repetition count is 25: the whole table in one answer.
    EXPECT_EQ(walkOIDs(*s, "1.3.6.1.2.1.2.2").size(), 6u);
    EXPECT_EQ(agent.Requests().back().PDU.MaxRepetitions, 25);
    EXPECT_EQ(agent.Count(), 3u);
}

TEST(Walk, FallsBackToTheLeafOrDeliversNothing) {
    for (std::string version : {"1", "2c"}) {
        FakeAgent agent(sampleMib());
        auto s = dial("discovery", target(agent.Addr(), version));
        // Nothing lies below a scalar instance, so the first reply is already outside the root and
        // a plain GET fetches the value itself.
        EXPECT_EQ(walkOIDs(*s, "1.3.6.1.2.1.1.3.0"), (std::vector<std::string>{"1.3.6.1.2.1.1.3.0"})) << version;
        auto reqs = agent.Requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].PDU.Type, version == "1" ? PduType::GetNextRequest : PduType::GetBulkRequest);
        EXPECT_EQ(reqs[1].PDU.Type, PduType::GetRequest);
        // Absent OIDs, in the middle of the MIB and past its end.
        EXPECT_TRUE(walkOIDs(*s, "1.3.6.1.2.1.1.9").empty()) << version;
        // Past the last OID, SNMPv1 replies noSuchName and SNMPv2c kEndOfMibView; both lead to the
        // GET, which finds nothing.
        EXPECT_TRUE(walkOIDs(*s, "1.3.6.1.4.1").empty()) << version;
        // The last table of the MIB ends with the end of the view.
        EXPECT_EQ(walkOIDs(*s, "1.3.6.1.2.1.31"), (std::vector<std::string>{"1.3.6.1.2.1.31.1.1.1.1.1"})) << version;
    }
}

TEST(Walk, HalvesTheRepetitionsOnTooBig) {
    for (std::string version : {"1", "2c"}) {
        // Refuses whatever it is asked, so the walk runs through its whole series of halvings.
        FakeAgent agent([](const Message& req) { return Answer(req, {}, 1, 0); });
        auto s = dial("discovery", target(agent.Addr(), version));
        Error err;
        walkOIDs(*s, "1.3.6.1.2.1.2.2", 0, &err);
        EXPECT_TRUE(Is(err, ErrResponseTooBig)) << err.message();
        auto reqs = agent.Requests();
        // GETNEXT carries no repetition count, yet SNMPv1 goes through the same five steps before
        // it gives up.
        ASSERT_EQ(reqs.size(), 5u) << version;
        if (version == "2c") {
            std::vector<int> reps;
            for (const auto& r : reqs) reps.push_back(r.PDU.MaxRepetitions);
            EXPECT_EQ(reps, (std::vector<int>{25, 12, 6, 3, 1}));
        }
    }
    // A smaller count that fits goes on with that count.
    Mib mib = sampleMib();
    FakeAgent agent([&](const Message& req) -> std::optional<Message> {
        if (req.PDU.MaxRepetitions > 4) return Answer(req, {}, 1, 0);
        return mib(req);
    });
    auto s = dial("discovery", target(agent.Addr()));
    EXPECT_EQ(walkOIDs(*s, "1.3.6.1.2.1.2.2.1", 40).size(), 6u);
    std::vector<int> reps;
    for (const auto& r : agent.Requests()) reps.push_back(r.PDU.MaxRepetitions);
    // 40, 20, 10 and 5 are refused, and 5 halves to 2. Six rows at two per answer take three
    // requests, and a fourth meets the neighbouring table and ends the walk.
    EXPECT_EQ(reps, (std::vector<int>{40, 20, 10, 5, 2, 2, 2, 2}));
}

TEST(Walk, FailsOnAgentFaults) {
    struct Case {
        std::string name;
        std::function<std::optional<Message>(const Message&)> h;
        std::string text;
    } cases[] = {
        {"repeated OID",
         [](const Message& req) {
             // The first varbind is accepted because it lies after the root; the second equals it
             // and so makes no progress.
             return Answer(req, {Int("1.3.6.1.2.1.2.2.1.1.1", 1), Int("1.3.6.1.2.1.2.2.1.1.1", 1)});
         },
         "snmp: OID not increasing: 1.3.6.1.2.1.2.2.1.1.1 >= 1.3.6.1.2.1.2.2.1.1.1"},
        {"going back",
         [](const Message& req) {
             // Row 9 after row 10 is a step back in number, though text order would accept it.
             return Answer(req, {Int("1.3.6.1.2.1.2.2.1.1.10", 1), Int("1.3.6.1.2.1.2.2.1.1.9", 1)});
         },
         "snmp: OID not increasing: 1.3.6.1.2.1.2.2.1.1.10 >= 1.3.6.1.2.1.2.2.1.1.9"},
        {"genErr", [](const Message& req) { return Answer(req, {}, 5, 1); }, "snmp: GenErr (index 1)"},
        {"noSuchName on v2c", [](const Message& req) { return Answer(req, {}, 2, 1); }, "snmp: NoSuchName (index 1)"},
    };
    for (const auto& c : cases) {
        FakeAgent agent(c.h);
        auto s = dial("discovery", target(agent.Addr()));
        Error err;
        walkOIDs(*s, "1.3.6.1.2.1.2.2.1.1", 0, &err);
        EXPECT_EQ(err.message(), c.text) << c.name;
    }
}

TEST(Walk, EmptyAnswerEndsQuietlyAndVisitErrorsPassUnchanged) {
    FakeAgent empty([](const Message& req) { return Answer(req, {}); });
    auto s = dial("discovery", target(empty.Addr()));
    EXPECT_TRUE(walkOIDs(*s, "1.3.6.1.2.1.2.2").empty());
    // An answer without varbinds ends the walk at once, with no GET for the root itself.
    EXPECT_EQ(empty.Count(), 1u);

    FakeAgent agent(sampleMib());
    auto t = dial("discovery", target(agent.Addr()));
    const Error stop = New("enough");
    int seen = 0;
    Error err = t->Walk(Context::Background(), "1.3.6.1.2.1.2.2.1", 0,
                        [&](const Varbind&) { return ++seen == 2 ? stop : Error(); });
    EXPECT_EQ(err, stop);
    EXPECT_EQ(seen, 2);
}

TEST(Walk, RefusedOnThePollPathWithoutSending) {
    FakeAgent agent(sampleMib());
    auto s = dial("poll", target(agent.Addr()));
    // The three request kinds are summed, so that a packet of whatever kind would show.
    double before = pdus("poll", "getbulk") + pdus("poll", "getnext") + pdus("poll", "get");
    Error err;
    walkOIDs(*s, "1.3.6.1.2.1.2.2", 0, &err);
    EXPECT_EQ(err, ErrWalkOnPollPath);
    EXPECT_EQ(agent.Count(), 0u);
    EXPECT_EQ(pdus("poll", "getbulk") + pdus("poll", "getnext") + pdus("poll", "get"), before);
}

TEST(Request, TimeOutAfterEveryAttemptIsCountedOnce) {
    FakeAgent agent([](const Message&) { return std::nullopt; });
    auto clk = clock::FakeClock::New();
    Target t = target(agent.Addr());
    t.Clock = clk;
    // One retry makes two attempts: two packets are counted but only one time-out.
    t.Retries = 1;
    auto s = dial("poll", t);
    double sent = pdus("poll", "get"), lost = timeouts("poll");
    // Starts out as a success, so the check below fails if the call never assigns it.
    Result<std::vector<Varbind>> r = std::vector<Varbind>{};
    // The step of 2 seconds equals the session's default time-out, which this target leaves unset.
    testing::Driving(agent, clk, 2s, [&] { r = s->Get(Context::Background(), {"1.3.6.1.2.1.1.3.0"}); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout));
    EXPECT_TRUE(Is(r.error(), snmpcodec::ErrTimeout));
    EXPECT_TRUE(r.error().message().starts_with("snmp: timeout: ")) << r.error().message();
    EXPECT_EQ(pdus("poll", "get") - sent, 2);
    EXPECT_EQ(timeouts("poll") - lost, 1);
    EXPECT_EQ(agent.Count(), 2u);
}

// A silent agent's error says where orvo asked, as whom, and what to check;
// it never shows the community itself.
TEST(Request, NoAnswerNamesTheAgentTheCredentialAndTheUsualCauses) {
    struct tc {
        const char* name;
        bool ipv6;
        std::string version, user;
        int retries;
        std::string want;
    };
    // Retries of 0 become the default of 2, hence 3 attempts; -1 means a single one, which also
    // checks the singular "attempt"; 1 gives 2.
    const std::vector<tc> cases = {
        {"v2c", false, "2c", "", 0,
         "(SNMP v2c, community) after 3 attempts; check the address, the port, the community and the agent's access "
         "list (does it answer this host?)"},
        {"v1 over IPv6, one attempt", true, "1", "", -1, "(SNMP v1, community) after 1 attempt;"},
        {"v3", false, "3", "ops", 1,
         "(SNMP v3, user \"ops\") after 2 attempts; check the address, the port, the user and its pass phrases and "
         "the agent's access list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent([](const Message&) { return std::nullopt; }, c.ipv6);
        auto clk = clock::FakeClock::New();
        Target t = target(agent.Addr(), c.version);
        // Set for the SNMPv3 case as well, so the search at the end of the loop means something
        // for each version.
        t.Cred.Community = "sekret";
        t.Cred.V3User = c.user;
        t.Clock = clk;
        t.Retries = c.retries;
        auto s = dial("discovery", t);
        ASSERT_TRUE(s);
        Result<std::vector<Varbind>> r = std::vector<Varbind>{};
        testing::Driving(agent, clk, 2s, [&] { r = s->Get(Context::Background(), {"1.3.6.1.2.1.1.3.0"}); });
        ASSERT_FALSE(r);
        const std::string& msg = r.error().message();
        EXPECT_TRUE(Is(r.error(), ErrTimeout));
        EXPECT_TRUE(msg.starts_with("snmp: timeout: no answer from " + agent.Addr().String() + " ")) << msg;
        EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
        EXPECT_EQ(msg.find("sekret"), std::string::npos) << msg;
    }
}

TEST(Request, CancelUnblocksTheWaitAndLeavesTheSessionUsable) {
    // Atomic because the test changes it while the agent's handler reads it from another thread.
    std::atomic<bool> answer{false};
    FakeAgent agent([&](const Message& req) -> std::optional<Message> {
        if (!answer) return std::nullopt;
        return Answer(req, {Int(req.PDU.Varbinds[0].OID, 5)});
    });
    Target t = target(agent.Addr());
    t.Clock = clock::FakeClock::New();  // the attempt's own time-out never comes
    auto s = dial("discovery", t);
    double lost = timeouts("discovery");
    auto [cctx, cancel] = WithCancel(Context::Background());
    Context ctx = cctx;  // captured below, which clang 14 refuses for a structured binding
    Latch returned;
    Result<std::vector<Varbind>> r = std::vector<Varbind>{};
    Thread th("get", [&] {
        r = s->Get(ctx, {"1.3.6.1.2.1.1.3.0"});
        returned.Set();
    });
    // Cancelling before the request has gone out would test the early check instead of the wait.
    agent.Seen().Wait();
    cancel();
    // Bounded by real time, since the session's own clock stands still in this test.
    EXPECT_TRUE(returned.WaitUntil(MonoNow() + std::chrono::nanoseconds(10s).count())) << "the wait did not end";
    th.Join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
    // A request given up by its caller is not the agent's silence and must not be counted as such.
    EXPECT_EQ(timeouts("discovery"), lost);

    // A context that is already done sends nothing.
    auto again = s->Get(ctx, {"1.3.6.1.2.1.1.3.0"});
    EXPECT_TRUE(Is(again.error(), ErrCanceled));
    EXPECT_EQ(agent.Count(), 1u);

    answer = true;
    // The earlier call put the background context back before it returned, so the cancelled one
    // has no hold on this request.
    auto ok = s->Get(Context::Background(), {"1.3.6.1.2.1.1.3.0"});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ((*ok)[0].Int64().first, 5);
}

// 4000000000 is above the signed 32-bit range and must stay positive. The 64-bit counter has its
// top bit set: it reads back through Uint64, while Int64 reports that it does not fit. The first
// name is given with a leading dot and must arrive without one.
TEST(Request, ConvertsAnswerValues) {
    FakeAgent agent([](const Message& req) {
        return Answer(req, {
                               Varbind{".1.3.6.1.2.1.1.2.0", kObjectIdentifier, std::string("1.3.6.1.4.1.8072.3.2.10")},
                               Varbind{"1.3.6.1.2.1.2.2.1.10.1", kCounter32, uint32_t{4000000000u}},
                               Varbind{"1.3.6.1.2.1.31.1.1.1.6.1", kCounter64, uint64_t{1} << 63},
                               Varbind{"1.3.6.1.2.1.1.3.0", kTimeTicks, uint32_t{99}},
                           });
    });
    auto s = dial("poll", target(agent.Addr()));
    auto r = s->Get(Context::Background(),
                    {"1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.31.1.1.1.6.1", "1.3.6.1.2.1.1.3.0"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0].OID, "1.3.6.1.2.1.1.2.0");
    EXPECT_EQ(*(*r)[0].Text(), "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(std::get<uint32_t>((*r)[1].V), 4000000000u);
    EXPECT_EQ((*r)[2].Uint64(), (std::pair<uint64_t, bool>{uint64_t{1} << 63, true}));
    EXPECT_FALSE((*r)[2].Int64().second);
    EXPECT_EQ(std::get<uint32_t>((*r)[3].V), 99u);
}

}  // namespace
}  // namespace orvo::snmp
