// Sessions against net-snmp's snmpd, and walks compared with its own tools.
#include <gtest/gtest.h>

#include "snmp/snmp.h"
#include "snmp/v3.h"
#include "snmptest/require_test.h"
#include "snmptest/snmpd.h"
#include "snmptest/toolout.h"

namespace orvo::snmp {
namespace {

using snmptest::ToolVar;

// Our protocol names beside net-snmp's.
struct Proto {
    std::string ours, netsnmp;
};
// Tests pick entries by position: kAuth[3] is SHA256, kPriv[1] is AES and kPriv[5] is AES256C, so
// reordering either table changes which protocols those tests cover.
const Proto kAuth[] = {{"MD5", "MD5"},        {"SHA", "SHA"},        {"SHA224", "SHA-224"},
                       {"SHA256", "SHA-256"}, {"SHA384", "SHA-384"}, {"SHA512", "SHA-512"}};
const Proto kPriv[] = {{"DES", "DES"},        {"AES", "AES"},           {"AES192", "AES-192"},
                       {"AES256", "AES-256"}, {"AES192C", "AES-192-C"}, {"AES256C", "AES-256-C"}};

// net-snmp refuses passphrases shorter than eight characters, so both must stay at least that
// long.
const char* const kAuthPass = "auth-phrase-1";
const char* const kPrivPass = "priv-phrase-2";

// A credential to test: which version and, for SNMPv3, which protocols.
struct Cred {
    std::string version;
    // Null means no authentication or no privacy. The pointers refer to entries of kAuth and
    // kPriv, which outlive every Cred.
    const Proto* auth = nullptr;
    const Proto* priv = nullptr;

    // The name spells out the protocols, as in "u-SHA256-AES256C", so each SNMPv3 credential gets
    // its own user on the agent. credential(), agentUser() and toolArgs() all take it from here
    // and so agree.
    std::string user() const {
        std::string u = "u";
        if (auth) u += "-" + auth->ours;
        if (priv) u += "-" + priv->ours;
        return u;
    }
    std::string name() const {
        if (version != "3") return "v" + version;
        std::string n = user();
        // GoogleTest allows only letters, digits and underscores in parameter names, so
        // "u-SHA-AES" becomes "u_SHA_AES".
        for (auto& c : n)
            if (c == '-') c = '_';
        return n;
    }
    Credential credential() const {
        Credential c;
        c.Version = version;
        c.Community = "public";
        if (version == "3") {
            c.V3User = user();
            if (auth) {
                c.V3AuthProto = auth->ours;
                c.V3AuthPass = kAuthPass;
            }
            if (priv) {
                c.V3PrivProto = priv->ours;
                c.V3PrivPass = kPrivPass;
            }
        }
        return c;
    }
    snmptest::User agentUser() const {
        return {user(), auth ? auth->netsnmp : "", auth ? kAuthPass : "", priv ? priv->netsnmp : "",
                priv ? kPrivPass : ""};
    }
    // The same credential on net-snmp's command line.
    std::vector<std::string> toolArgs() const {
        if (version != "3") return {"-v" + version, "-c", "public"};
        // The security level follows from which protocols are set and has to match the -a and -x
        // options added below.
        std::vector<std::string> a = {"-v3", "-u", user(), "-l",
                                      !auth   ? "noAuthNoPriv"
                                      : !priv ? "authNoPriv"
                                              : "authPriv"};
        if (auth) a.insert(a.end(), {"-a", auth->netsnmp, "-A", kAuthPass});
        if (priv) a.insert(a.end(), {"-x", priv->netsnmp, "-X", kPrivPass});
        return a;
    }
};

// Builds 45 credentials: SNMPv1, SNMPv2c, one SNMPv3 user without protocols, 6 with authentication
// only and 6 x 6 with both. Privacy without authentication is left out because SNMPv3 has no such
// security level.
std::vector<Cred> allCreds() {
    std::vector<Cred> out = {{"1"}, {"2c"}, {"3"}};
    for (const auto& a : kAuth) out.push_back({"3", &a});
    for (const auto& a : kAuth)
        for (const auto& p : kPriv) out.push_back({"3", &a, &p});
    return out;
}


std::pair<Context, CancelFunc> testContext() { return WithTimeout(Context::Background(), 120s); }

// One agent serves a whole suite. GoogleTest treats the TEST_P cases and the TEST_F cases of this
// fixture as separate suites, so set-up and tear-down run once for each, and the TEST_F cases must
// not call GetParam.
class AgentTest : public ::testing::TestWithParam<Cred> {
protected:
    static void SetUpTestSuite() {
        if (!snmptest::Available()) return;
        snmptest::Config cfg;
        cfg.EngineID = "orvo-interop";
        // The Get tests compare against these exact values, so change them together.
        cfg.Extra = {"sysName orvo-test-agent", "sysLocation rack 7", "sysContact ops@example.org"};
        // SNMPv1 and SNMPv2c identify themselves by community, so only the 43 SNMPv3 credentials
        // become agent users.
        for (const auto& c : allCreds())
            if (c.version == "3") cfg.Users.push_back(c.agentUser());
        auto [ctx, cancel] = testContext();
        auto a = snmptest::Snmpd::Start(ctx, cfg);
        // The context bounds only the start; the agent goes on running for the tests after it is
        // cancelled.
        cancel();
        if (!a) {
            // A failure is kept rather than reported here, so that SetUp can fail each test with
            // the reason.
            startErr_ = new std::string(a.error().message());
            return;
        }
        // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
        agent_ = a->release();
    }
    static void TearDownTestSuite() {
        delete agent_;
        // Both pointers go back to null so that the next suite on this fixture doesn't see a
        // deleted agent or an old error.
        agent_ = nullptr;
        delete startErr_;
        startErr_ = nullptr;
    }
    void SetUp() override {
        REQUIRE_NETSNMP();
        ASSERT_TRUE(agent_) << (startErr_ ? *startErr_ : "snmpd did not start");
    }

    // Reads agent_ without a check, so call it only once SetUp has passed. Timeout, retries and
    // varbind limit stay at zero and take Dial's defaults.
    static Target target(const Cred& c, bool ipv6 = false) {
        Target t;
        t.Addr = AddrPort{*Addr::Parse(ipv6 ? "::1" : "127.0.0.1"), static_cast<uint16_t>(agent_->Port())};
        t.Cred = c.credential();
        return t;
    }

    // Our walk of root beside the tool's, in the tool's printed form.
    static void expectWalkLikeTool(Session& s, const Cred& c, const std::string& root) {
        auto [ctx, cancel] = testContext();
        CancelOnExit guard(cancel);
        std::vector<ToolVar> ours;
        Error err = s.Walk(ctx, root, 0, [&](const Varbind& vb) {
            ours.push_back(snmptest::ToolForm(vb));
            return Error();
        });
        ASSERT_FALSE(err) << err.message();
        std::vector<std::string> args = snmptest::kToolPrintOptions;
        auto creds = c.toolArgs();
        args.insert(args.end(), creds.begin(), creds.end());
        args.insert(args.end(), {agent_->Addr4(), root});
        // SNMPv1 has no GetBulk, so its reference is the plain GetNext walk.
        auto out = agent_->Tool(ctx, c.version == "1" ? "snmpwalk" : "snmpbulkwalk", args);
        ASSERT_TRUE(out) << out.error().message();
        auto theirs = snmptest::ParseToolOutput(*out);
        // Without this check two empty walks would compare as equal and prove nothing.
        ASSERT_FALSE(theirs.empty()) << *out;
        // Comparing whole vectors checks the order as well as the values.
        EXPECT_EQ(ours, theirs) << "walk of " << root;
    }

    static snmptest::Snmpd* agent_;
    static std::string* startErr_;
};

snmptest::Snmpd* AgentTest::agent_ = nullptr;
std::string* AgentTest::startErr_ = nullptr;

TEST_P(AgentTest, GetAndWalkMatchNetSNMP) {
    const Cred& c = GetParam();
    auto [ctx, cancel] = testContext();
    CancelOnExit guard(cancel);
    auto s = Dial(ctx, "discovery", target(c));
    ASSERT_TRUE(s) << s.error().message();
    // Covers a leading dot, which the returned OID must lose, and an instance that doesn't exist,
    // which must come back as an exception varbind in its place without failing the other three.
    auto r = (*s)->Get(ctx, {"1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.6.0", "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.2.0"});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ(*(*r)[0].Text(), "orvo-test-agent");
    EXPECT_EQ(*(*r)[1].Text(), "rack 7");
    EXPECT_EQ((*r)[1].OID, "1.3.6.1.2.1.1.6.0");
    EXPECT_TRUE((*r)[2].Exception());
    EXPECT_EQ((*r)[2].OID, "1.3.6.1.2.1.1.99.0");
    EXPECT_EQ((*r)[3].Type, kObjectIdentifier);
    // This is the object identifier net-snmp reports on Linux.
    EXPECT_EQ(*(*r)[3].Text(), "1.3.6.1.4.1.8072.3.2.10");

    // The user table spans many requests; the system group holds scalars
    // and a table.
    expectWalkLikeTool(**s, c, "1.3.6.1.6.3.15.1.2.2");
    expectWalkLikeTool(**s, c, "1.3.6.1.2.1.1.9");
    expectWalkLikeTool(**s, c, "1.3.6.1.2.1.2.2.1.2");

    // A scalar instance walks as itself.
    std::vector<std::string> leaf;
    // GetNext from an instance yields what follows it, here outside the root, so the value at the
    // root itself must be fetched another way.
    Error err = (*s)->Walk(ctx, "1.3.6.1.2.1.1.5.0", 0, [&](const Varbind& vb) {
        leaf.push_back(vb.OID);
        return Error();
    });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(leaf, (std::vector<std::string>{"1.3.6.1.2.1.1.5.0"}));
}

INSTANTIATE_TEST_SUITE_P(Credentials, AgentTest, ::testing::ValuesIn(allCreds()),
                         [](const ::testing::TestParamInfo<Cred>& i) { return i.param.name(); });

TEST_F(AgentTest, IPv6LoopbackAndSmallRequests) {
    auto [ctx, cancel] = testContext();
    CancelOnExit guard(cancel);
    for (const Cred& c : {Cred{"2c"}, Cred{"3", &kAuth[3], &kPriv[5]}}) {
        Target t = target(c, true);
        // Three OIDs at two per request take two requests, so element 2 below shows that the
        // second chunk is appended in order.
        t.MaxVarbinds = 2;
        auto s = Dial(ctx, "discovery", t);
        ASSERT_TRUE(s) << s.error().message();
        auto r = (*s)->Get(ctx, {"1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0"});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*(*r)[0].Text(), "ops@example.org");
        EXPECT_EQ(*(*r)[2].Text(), "rack 7");
        int rows = 0;
        // With at most 3 repetitions an answer, the 43 rows need at least 15 answers, which tests
        // how the walk continues.
        Error err = (*s)->Walk(ctx, "1.3.6.1.6.3.15.1.2.2.1.3", 3, [&](const Varbind&) {
            rows++;
            return Error();
        });
        ASSERT_FALSE(err) << err.message();
        // One row per SNMPv3 user: 45 credentials less SNMPv1 and SNMPv2c gives 43.
        EXPECT_EQ(rows, static_cast<int>(allCreds().size()) - 2) << c.name();
    }
}

TEST_F(AgentTest, WrongSecretsFailWithoutTimingOut) {
    auto [ctx, cancel] = testContext();
    CancelOnExit guard(cancel);
    Cred c{"3", &kAuth[1], &kPriv[1]};
    Target t = target(c);
    t.Cred.V3AuthPass = "not-the-phrase";
    auto s = Dial(ctx, "discovery", t);
    // Dialling succeeds even with a wrong secret; the failure shows at the first request.
    ASSERT_TRUE(s);
    auto r = (*s)->Get(ctx, {"1.3.6.1.2.1.1.5.0"});
    ASSERT_FALSE(r);
    // An SNMPv3 agent answers a wrong digest or an unknown user with a report, so the caller must
    // see that error instead of waiting out the retries.
    EXPECT_FALSE(Is(r.error(), ErrTimeout)) << r.error().message();

    Target u = target(c);
    u.Cred.V3User = "nobody";
    s = Dial(ctx, "discovery", u);
    ASSERT_TRUE(s);
    r = (*s)->Get(ctx, {"1.3.6.1.2.1.1.5.0"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(Is(r.error(), ErrTimeout)) << r.error().message();
}

// The engine cache across agent restarts: boots that grew, and an engine
// id that changed.
TEST(AgentRestart, SeededSessionsRecover) {
    REQUIRE_NETSNMP();
    auto [tctx, cancel] = testContext();
    Context ctx = tctx;  // captured below, which clang 14 refuses for a structured binding
    CancelOnExit guard(cancel);
    Cred c{"3", &kAuth[3], &kPriv[1]};
    snmptest::Config cfg;
    cfg.EngineID = "orvo-restart-a";
    cfg.Users = {c.agentUser()};
    auto started = snmptest::Snmpd::Start(ctx, cfg);
    ASSERT_TRUE(started) << started.error().message();
    auto& agent = **started;
    Target t;
    t.Addr = AddrPort{*Addr::Parse("127.0.0.1"), static_cast<uint16_t>(agent.Port())};
    t.Cred = c.credential();
    const std::string key = t.Addr.String();
    // The cache is shared by the whole process, so an entry left for the same port would make the
    // first session seeded.
    engineCache().Delete(key);

    // Each call dials a new session, so Seeded() shows whether the cache held an entry for the
    // address at that moment. The successful Get must then clear the flag.
    auto getName = [&](bool wantSeeded) {
        auto s = Dial(ctx, "poll", t);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ((*s)->Seeded(), wantSeeded);
        auto r = (*s)->Get(ctx, {"1.3.6.1.2.1.1.3.0"});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)[0].Type, kTimeTicks);
        EXPECT_FALSE((*s)->Seeded());
    };
    auto expectCacheMatchesAgent = [&] {
        auto probe = agent.Probe(ctx);
        ASSERT_TRUE(probe) << probe.error().message();
        auto st = engineCache().Load(key);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->id, probe->ID);
        EXPECT_EQ(st->boots, probe->Boots);
    };

    getName(false);
    auto before = engineCache().Load(key);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->id, snmptest::EngineIDFor("orvo-restart-a"));
    getName(true);

    ASSERT_FALSE(agent.Restart(ctx));
    // The session starts from the boots count of before the restart, so this one Get has to
    // recover by itself and store the new count.
    getName(true);
    expectCacheMatchesAgent();
    // An engine raises its boots count by one at each restart: if it was 1 before, the cache must
    // now hold 2.
    EXPECT_EQ(engineCache().Load(key)->boots, before->boots + 1);

    // A new engine id over the old persistent state: snmpd still accepts
    // the users it had localised to the old id, and the session goes on.
    cfg.EngineID = "orvo-restart-b";
    ASSERT_FALSE(agent.Restart(ctx, cfg));
    getName(true);

    // Another agent, with its own engine id, at the same address.
    cfg.EngineID = "orvo-restart-c";
    ASSERT_FALSE(agent.Replace(ctx, cfg));
    // The cached id belongs to the previous agent, yet the Get must succeed and leave the new id
    // in the cache for the last call.
    getName(true);
    expectCacheMatchesAgent();
    EXPECT_EQ(engineCache().Load(key)->id, snmptest::EngineIDFor("orvo-restart-c"));
    getName(true);
}

}  // namespace
}  // namespace orvo::snmp
