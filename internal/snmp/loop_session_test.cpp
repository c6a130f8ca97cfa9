// The event-loop session against a scripted agent: answers, the agent's
// errors, SNMPv1's noSuchName, silence on the loop's clock, answers that are
// not ours, and a session closed with a request in flight.
#include <gtest/gtest.h>

#include <map>

#include "base/descriptors_test.h"
#include "base/eventually_test.h"
#include "base/oserror.h"
#include "base/sync.h"
#include "snmp/fake_agent_test.h"
#include "snmp/loop_session.h"

namespace orvo::snmp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeAgent;
using testing::Int;
using testing::pdus;
using testing::timeouts;
using snmpcodec::Message;

// A request's outcome, set on the loop's thread.
struct outcome {
    Error err;
    std::vector<Varbind> vbs;
    Latch done;
};

// A loop on clk with one session to agent.
struct Rig {
    std::unique_ptr<evloop::Loop> loop;
    std::unique_ptr<LoopSession> s;

    Rig(const AddrPort& agent, std::string version, std::shared_ptr<clock::Clock> clk = nullptr, int retries = 0) {
        auto l = evloop::Loop::Start({.Name = "session", .Clock = clk});
        EXPECT_TRUE(l) << l.error().message();
        loop = std::move(*l);
        Target t;
        t.Addr = agent;
        t.Cred.Version = std::move(version);
        t.Cred.Community = "public";
        t.Clock = clk;
        t.Retries = retries;
        on([&] {
            auto d = DialOn(*loop, kPathPoll, t);
            EXPECT_TRUE(d) << d.error().message();
            if (d) s = std::move(*d);
        });
    }
    ~Rig() {
        on([&] { s.reset(); });
        loop.reset();
    }
    void on(std::function<void()> fn) {
        auto done = std::make_shared<Latch>();  // set on the loop's thread, which may still hold it
        loop->Post([&fn, done] {
            fn();
            done->Set();
        });
        done->Wait();
    }
    // Starts a GET.
    std::shared_ptr<outcome> start(std::vector<std::string> oids) {
        auto out = std::make_shared<outcome>();
        on([&, oids] {
            s->Get(oids, [out](const Error& err, std::span<const Varbind> vbs) {
                out->err = err;
                out->vbs.assign(vbs.begin(), vbs.end());
                out->done.Set();
            });
        });
        return out;
    }
    std::shared_ptr<outcome> get(std::vector<std::string> oids) {
        auto out = start(std::move(oids));
        EXPECT_TRUE(out->done.WaitUntil(MonoNow() + (10 * kSecond).count()));
        return out;
    }
};

std::optional<Message> table(const Message& req, const std::map<std::string, Varbind>& vals) {
    std::vector<Varbind> out;
    const auto& in = req.PDU.Varbinds;
    for (size_t i = 0; i < in.size(); i++) {
        auto it = vals.find(in[i].OID);
        if (it != vals.end()) {
            out.push_back(it->second);
        } else if (req.Ver == snmpcodec::Version::V1) {
            return Answer(req, in, 2, static_cast<int32_t>(i + 1));
        } else {
            out.push_back(Varbind{in[i].OID, kNoSuchInstance, {}});
        }
    }
    return Answer(req, out);
}

TEST(LoopSession, AnswersInOrderAndSNMPv1NoSuchName) {
    const std::map<std::string, Varbind> vals = {{"1.3.6.1.2.1.1.3.0",
                                                  Varbind{"1.3.6.1.2.1.1.3.0", kTimeTicks, uint64_t(4200)}},
                                                 {"1.3.6.1.2.1.1.7.0", Int("1.3.6.1.2.1.1.7.0", 72)}};
    FakeAgent agent([&](const Message& req) { return table(req, vals); });
    for (const char* v : {"2c", "1"}) {
        SCOPED_TRACE(v);
        Rig r(agent.Addr(), v);
        const double sent = pdus("poll", "get");
        auto got = r.get({"1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.7.0"});
        ASSERT_FALSE(got->err) << got->err.message();
        ASSERT_EQ(got->vbs.size(), 3u);
        EXPECT_EQ(got->vbs[0].V, Value(uint32_t(4200)));  // narrowed to 32 bits
        EXPECT_EQ(got->vbs[1].OID, "1.3.6.1.2.1.1.5.0");
        EXPECT_TRUE(got->vbs[1].Exception());
        EXPECT_EQ(got->vbs[2].Int64().first, 72);
        // SNMPv1 asks once more without the OID the agent lacks.
        EXPECT_EQ(pdus("poll", "get") - sent, std::string(v) == "1" ? 2 : 1);
    }
}

TEST(LoopSession, AgentErrorsFailTheRequest) {
    struct tc {
        std::string name;
        int32_t status, index;
        size_t answered;
        std::string text;
    } cases[] = {
        {"tooBig", 1, 0, 0, "snmp: response too big"},
        {"genErr", 5, 2, 0, "snmp: GenErr (index 2)"},
        {"short answer", 0, 0, 1, "snmp: sent 2 varbinds, got 1"},
        {"long answer", 0, 0, 3, "snmp: sent 2 varbinds, got 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent([&](const Message& req) {
            std::vector<Varbind> vbs;
            for (size_t i = 0; i < (c.status ? req.PDU.Varbinds.size() : c.answered); i++)
                vbs.push_back(Int("1.3." + std::to_string(i), 1));
            return Answer(req, vbs, c.status, c.index);
        });
        Rig r(agent.Addr(), "2c");
        auto got = r.get({"1.3.0", "1.3.1"});
        EXPECT_EQ(got->err.message(), c.text);
        EXPECT_EQ(Is(got->err, ErrResponseTooBig), c.status == 1);
    }
    // An OID that cannot be encoded fails without a packet, on a later turn.
    FakeAgent agent([](const Message& req) { return Answer(req, req.PDU.Varbinds); });
    Rig r(agent.Addr(), "2c");
    EXPECT_EQ(r.get({"1.3.x"})->err.message(), "snmp: invalid OID \"1.3.x\"");
    EXPECT_EQ(agent.Count(), 0u);
}

// Answers that are not ours (another request id, bytes that are no SNMP)
// are passed over: the request times out on the loop's clock after every
// attempt, counted once.
TEST(LoopSession, SilenceAndStrangersTimeOut) {
    FakeAgent agent([](const Message& req) -> std::optional<Message> {
        Message m = Answer(req, req.PDU.Varbinds);
        m.PDU.RequestID ^= 0x5a5a;
        return m;
    });
    auto clk = clock::FakeClock::New();
    Rig r(agent.Addr(), "2c", clk, 1);
    const double lost = timeouts("poll");
    auto out = r.start({"1.3.6.1.2.1.1.3.0"});
    for (int attempt = 0; attempt < 2; attempt++) {
        ASSERT_TRUE(clk->BlockUntil(1));
        EXPECT_FALSE(out->done.IsSet());
        clk->Advance(2s);
    }
    ASSERT_TRUE(out->done.WaitUntil(MonoNow() + (10 * kSecond).count()));
    EXPECT_TRUE(Is(out->err, ErrTimeout));
    EXPECT_TRUE(out->err.message().starts_with("snmp: timeout: no answer from " + agent.Addr().String() +
                                               " (SNMP v2c, community) after 2 attempts"))
        << out->err.message();
    EXPECT_TRUE(orvo::testing::Eventually([&] { return agent.Count() == 2; }));  // its thread reads them in its time
    EXPECT_EQ(timeouts("poll") - lost, 1);
}

// A request abandoned never answers; one given up on by its caller (a
// poll cycle's deadline) counts as a time-out, once, and an idle session
// counts nothing either way.
TEST(LoopSession, ClosedWithARequestInFlightNeverAnswers) {
    FakeAgent agent([](const Message&) -> std::optional<Message> { return std::nullopt; });
    struct tc {
        const char* name;
        bool expire;
        bool inFlight;
        double counted;
    } cases[] = {
        {"closed", false, true, 0},
        {"expired", true, true, 1},
        {"expired idle", true, false, 0},
    };
    for (const auto& c : cases) {
        auto clk = clock::FakeClock::New();
        Rig r(agent.Addr(), "2c", clk);
        const double lost = timeouts("poll");
        std::shared_ptr<outcome> out;
        if (c.inFlight) {
            out = r.start({"1.3.6.1.2.1.1.3.0"});
            ASSERT_TRUE(clk->BlockUntil(1)) << c.name;
        }
        r.on([&] {
            EXPECT_FALSE(c.expire ? r.s->Expire() : r.s->Close()) << c.name;
            EXPECT_FALSE(r.s->Expire()) << c.name << ": once closed, nothing more";
            EXPECT_EQ(r.loop->Timers(), 0u) << c.name << ": the attempt's timer is gone";
        });
        clk->Advance(10s);
        r.on([] {});
        if (out) {
            EXPECT_FALSE(out->done.IsSet()) << c.name;
        }
        EXPECT_EQ(timeouts("poll") - lost, c.counted) << c.name;
    }
}

// A session the host has no descriptor for fails as the host's shortage,
// which the poller tells from a device that does not answer.
TEST(LoopSession, NoDescriptorForTheSocketIsTheHostsShortage) {
    FakeAgent agent([](const Message&) -> std::optional<Message> { return std::nullopt; });
    Rig r(agent.Addr(), "2c");
    Target t;
    t.Addr = agent.Addr();
    t.Cred.Version = "2c";
    t.Cred.Community = "public";
    Error err;
    {
        orvo::testing::SpendDescriptors spent;
        r.on([&] {
            auto d = DialOn(*r.loop, kPathPoll, t);
            if (!d) err = d.error();
        });
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "socket: too many open files");
    EXPECT_TRUE(IsHostShortage(err));
    r.on([&] { EXPECT_TRUE(DialOn(*r.loop, kPathPoll, t)); });
}

}  // namespace
}  // namespace orvo::snmp
