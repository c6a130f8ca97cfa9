// Our codec against net-snmp's tools and agent, on loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "base/ctxfd.h"
#include "base/thread.h"
#include "snmpcodec/client.h"
#include "snmpcodec/test_agent.h"
#include "snmptest/require_test.h"
#include "snmptest/snmpd.h"

namespace orvo::snmpcodec {
namespace {

using testing::TestAgent;

using Args = std::vector<std::string>;

Args cat(std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The tool's standard output; a failure is reported and leaves it empty.
std::string toolOut(const Context& ctx, const std::string& tool, const Args& args) {
    auto r = snmptest::RunTool(ctx, tool, args);
    if (!r) {
        ADD_FAILURE() << r.error().message();
        return "";
    }
    return *r;
}

std::pair<Context, CancelFunc> testContext() { return WithTimeout(Context::Background(), 120s); }

// The codec's protocol names are net-snmp's, on the tools' command lines
// and in snmpd.conf.
const char* netsnmpName(AuthProtocol a) { return AuthProtocolName(a); }
const char* netsnmpName(PrivProtocol p) { return PrivProtocolName(p); }

struct Combo {
    AuthProtocol a;
    PrivProtocol p;
    bool auth() const { return a != AuthProtocol::NoAuth; }
    bool priv() const { return p != PrivProtocol::NoPriv; }
    std::string user() const { return std::string("u-") + netsnmpName(a) + "-" + netsnmpName(p); }
    std::string authPass() const { return auth() ? std::string("auth-pass-") + netsnmpName(a) : ""; }
    std::string privPass() const { return priv() ? std::string("priv-pass-") + netsnmpName(p) : ""; }
    std::string level() const { return !auth() ? "noAuthNoPriv" : !priv() ? "authNoPriv" : "authPriv"; }
    // The tools' options for this user.
    Args flags() const {
        Args f = {"-u", user(), "-l", level()};
        if (auth()) f.insert(f.end(), {"-a", netsnmpName(a), "-A", authPass()});
        if (priv()) f.insert(f.end(), {"-x", netsnmpName(p), "-X", privPass()});
        return f;
    }
    UsmUser usm() const { return UsmUser{user(), a, authPass(), p, privPass()}; }
    snmptest::User agentUser() const {
        return {user(), auth() ? netsnmpName(a) : "", authPass(), priv() ? netsnmpName(p) : "", privPass()};
    }
};

std::vector<Combo> combos() {
    std::vector<Combo> out{{AuthProtocol::NoAuth, PrivProtocol::NoPriv}};
    for (auto a : {AuthProtocol::MD5, AuthProtocol::SHA, AuthProtocol::SHA224, AuthProtocol::SHA256,
                   AuthProtocol::SHA384, AuthProtocol::SHA512})
        for (auto p : {PrivProtocol::NoPriv, PrivProtocol::DES, PrivProtocol::AES, PrivProtocol::AES192,
                       PrivProtocol::AES256, PrivProtocol::AES192C, PrivProtocol::AES256C})
            out.push_back({a, p});
    return out;
}

std::vector<Varbind> mib() {
    return {
        {"1.3.6.1.2.1.1.1.0", kOctetString, std::string("orvo test agent")},
        {"1.3.6.1.2.1.1.3.0", kTimeTicks, uint32_t(4242)},
        {"1.3.6.1.2.1.2.2.1.10.1", kCounter32, uint32_t(100)},
        {"1.3.6.1.2.1.2.2.1.10.2", kCounter32, uint32_t(200)},
        {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", kIpAddress, std::string("10.0.0.1")},
        {"1.3.6.1.2.1.31.1.1.1.6.1", kCounter64, uint64_t(1) << 40},
        {"1.3.6.1.4.1.2021.10.1.6.1", kOpaque, 0.5f},
    };
}

TEST(Interop, NetSnmpToolsReadOurAgent) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = testContext();
    CancelOnExit guard(cancel);
    TestAgent::Options o;
    o.Values = mib();
    for (const auto& c : combos()) o.Users.push_back(c.usm());
    TestAgent agent(o);
    ASSERT_FALSE(agent.AddError()) << agent.AddError().message();
    const std::string target = "127.0.0.1:" + std::to_string(agent.Port());
    const Args common = {"-On", "-r", "1", "-t", "3"};

    for (const char* v : {"-v1", "-v2c"}) {
        SCOPED_TRACE(v);
        auto out = toolOut(ctx, "snmpget",
                           cat({{v, "-c", "public"},
                                common,
                                {target, "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.4.20.1.1.10.0.0.1"}}));
        EXPECT_NE(out.find(".1.3.6.1.2.1.1.1.0 = STRING: \"orvo test agent\""), std::string::npos) << out;
        EXPECT_NE(out.find("Timeticks: (4242)"), std::string::npos) << out;
        EXPECT_NE(out.find("IpAddress: 10.0.0.1"), std::string::npos) << out;
    }
    auto walk = toolOut(ctx, "snmpbulkwalk", cat({{"-v2c", "-c", "public"}, common, {target, "1.3.6.1.2.1"}}));
    EXPECT_NE(walk.find(".1.3.6.1.2.1.2.2.1.10.2 = Counter32: 200"), std::string::npos) << walk;
    EXPECT_NE(walk.find(".1.3.6.1.2.1.31.1.1.1.6.1 = Counter64: 1099511627776"), std::string::npos) << walk;
    auto wrong = snmptest::RunTool(ctx, "snmpget",
                                   {"-v2c", "-c", "private", "-r", "0", "-t", "0.5", target, "1.3.6.1.2.1.1.1.0"});
    EXPECT_FALSE(wrong) << "a wrong community was answered";

    for (const auto& c : combos()) {
        SCOPED_TRACE(c.user());
        auto out = toolOut(ctx, "snmpget",
                           cat({{"-v3"}, c.flags(), common, {target, "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.31.1.1.1.6.1"}}));
        EXPECT_NE(out.find("STRING: \"orvo test agent\""), std::string::npos) << out;
        EXPECT_NE(out.find("Counter64: 1099511627776"), std::string::npos) << out;
    }
    auto v3walk = toolOut(ctx, "snmpbulkwalk",
                          cat({{"-v3"}, combos().back().flags(), common, {target, "1.3.6.1.2.1.2"}}));
    EXPECT_NE(v3walk.find(".1.3.6.1.2.1.2.2.1.10.1 = Counter32: 100"), std::string::npos) << v3walk;
    auto bad = snmptest::RunTool(ctx, "snmpget",
                                 {"-v3", "-u", combos().back().user(), "-l", "authNoPriv", "-a", "SHA-512", "-A",
                                  "not-the-pass", "-r", "0", "-t", "1", target, "1.3.6.1.2.1.1.1.0"});
    ASSERT_FALSE(bad) << "a wrong pass phrase was answered";
    EXPECT_NE(bad.error().message().find("Authentication failure"), std::string::npos) << bad.error().message();
}

// A UDP socket on a loopback port that collects what net-snmp sends.
class Receiver {
public:
    Receiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), l) < 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) < 0)
            ADD_FAILURE() << "receiver socket: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
        if (Error e = wake_.Open()) ADD_FAILURE() << e.message();
    }
    ~Receiver() {
        if (fd_ >= 0) close(fd_);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // "127.0.0.1:PORT", the tools' target.
    std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next datagram; empty when ctx ends first.
    std::string Recv(const Context& ctx, sockaddr_storage* from = nullptr) {
        auto reg = wake_.Watch(ctx);
        while (true) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return {};
            }
            if (p[1].revents) return {};
            std::string buf(65536, '\0');
            sockaddr_storage f{};
            socklen_t fl = sizeof f;
            ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&f), &fl);
            if (n < 0) continue;
            if (from) *from = f;
            buf.resize(size_t(n));
            return buf;
        }
    }
    // The next datagram, waiting at most d.
    std::string Recv(const Context& ctx, Duration d, sockaddr_storage* from = nullptr) {
        auto [c, cancel] = WithTimeout(ctx, d);
        CancelOnExit guard(cancel);
        return Recv(c, from);
    }
    void Send(const std::string& b, const sockaddr_storage& to) {
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    ContextFD wake_;
};

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Interop, TrapsFromNetSnmpTools) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = testContext();
    CancelOnExit guard(cancel);
    Receiver rx;
    const std::string to = rx.Target();

    auto r = snmptest::RunTool(ctx, "snmptrap",
                               {"-v1", "-c", "traps", to, "1.3.6.1.4.1.8072.3.2.10", "127.0.0.1", "3", "0", "",
                                "1.3.6.1.2.1.2.2.1.1.2", "i", "2"});
    ASSERT_TRUE(r) << r.error().message();
    auto t = DecodeTrap(bytes(rx.Recv(ctx, 5s)), nullptr);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Ver, Version::V1);
    EXPECT_EQ(t->Community, "traps");
    EXPECT_EQ(t->PDU.GenericTrap, 3);
    EXPECT_EQ(t->PDU.Enterprise, "1.3.6.1.4.1.8072.3.2.10");
    ASSERT_EQ(t->PDU.Varbinds.size(), 1u);
    EXPECT_EQ(t->PDU.Varbinds[0].OID, "1.3.6.1.2.1.2.2.1.1.2");
    EXPECT_EQ(t->PDU.Varbinds[0].V, Value(int64_t(2)));

    r = snmptest::RunTool(ctx, "snmptrap",
                          {"-v2c", "-c", "traps", to, "", "1.3.6.1.6.3.1.1.5.3", "1.3.6.1.2.1.2.2.1.1.2", "i", "2"});
    ASSERT_TRUE(r) << r.error().message();
    t = DecodeTrap(bytes(rx.Recv(ctx, 5s)), nullptr);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Ver, Version::V2c);
    EXPECT_EQ(t->PDU.Type, PduType::SNMPv2Trap);
    ASSERT_EQ(t->PDU.Varbinds.size(), 3u);
    EXPECT_EQ(t->PDU.Varbinds[1].OID, "1.3.6.1.6.3.1.1.4.1.0");
    EXPECT_EQ(t->PDU.Varbinds[1].V, Value(std::string("1.3.6.1.6.3.1.1.5.3")));

    // The trap sender is the authoritative engine of a v3 trap.
    UsmUser user{"trapper", AuthProtocol::SHA256, "trap-auth-pass", PrivProtocol::AES256, "trap-priv-pass"};
    r = snmptest::RunTool(ctx, "snmptrap",
                          {"-v3",
                           "-e",
                           "0x80001f8804747261707072",
                           "-u",
                           "trapper",
                           "-l",
                           "authPriv",
                           "-a",
                           "SHA-256",
                           "-A",
                           "trap-auth-pass",
                           "-x",
                           "AES-256",
                           "-X",
                           "trap-priv-pass",
                           to,
                           "",
                           "1.3.6.1.6.3.1.1.5.1",
                           "1.3.6.1.2.1.1.5.0",
                           "s",
                           "router-1"});
    ASSERT_TRUE(r) << r.error().message();
    std::string v3 = rx.Recv(ctx, 5s);
    t = DecodeTrap(bytes(v3), &user);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Ver, Version::V3);
    EXPECT_EQ(t->Usm.UserName, "trapper");
    EXPECT_EQ(t->Flags & AuthPriv, AuthPriv);
    ASSERT_EQ(t->PDU.Varbinds.size(), 3u);
    EXPECT_EQ(t->PDU.Varbinds[2].V, Value(std::string("router-1")));
    UsmUser wrong = user;
    wrong.PrivPass = "another-priv-pass";
    EXPECT_FALSE(DecodeTrap(bytes(v3), &wrong));
}

TEST(Interop, InformsAreAcknowledged) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = testContext();
    CancelOnExit guard(cancel);
    Receiver rx;
    UsmUser user{"informer", AuthProtocol::SHA, "inform-auth-pass", PrivProtocol::AES, "inform-priv-pass"};
    const std::string engine = "\x80\x00\x1f\x88\x04receiver";
    UserTable table(engine);
    ASSERT_FALSE(table.Add(UsmUser{}));
    ASSERT_FALSE(table.Add(user));

    for (const Args& sec :
         {Args{"-v2c", "-c", "traps"}, Args{"-v3", "-u", "informer", "-l", "authPriv", "-a", "SHA", "-A",
                                            "inform-auth-pass", "-x", "AES", "-X", "inform-priv-pass"}}) {
        SCOPED_TRACE(sec[0]);
        Result<std::string> res = New("not run");
        Thread sender("inform", [&, ctx = ctx] {
            res = snmptest::RunTool(ctx, "snmpinform",
                                    cat({{"-r", "1", "-t", "5"},
                                         sec,
                                         {rx.Target(), "", "1.3.6.1.6.3.1.1.5.4", "1.3.6.1.2.1.2.2.1.1.7", "i", "7"}}));
        });
        bool acked = false;
        for (int i = 0; i < 6 && !acked; i++) {
            sockaddr_storage from{};
            std::string d = rx.Recv(ctx, 5s, &from);
            if (d.empty()) break;
            Message m;
            // The receiver of an inform is authoritative: answer discovery first.
            if (!DecodeRequest(bytes(d), &table, m) && m.Ver == Version::V3 && !(m.Flags & kFlagAuth)) {
                Message rep = ResponseTo(m);
                rep.Flags = 0;
                rep.PDU.Type = PduType::Report;
                rep.Usm = UsmParams{engine, 1, 10};
                rep.ContextEngineID = engine;
                rep.PDU.Varbinds = {{std::string(kUsmStatsUnknownEngineIDs), kCounter32, uint32_t(1)}};
                rx.Send(*Encode(rep), from);
                continue;
            }
            auto t = DecodeTrap(bytes(d), &user);
            EXPECT_TRUE(t) << t.error().message();
            if (!t) break;
            EXPECT_EQ(t->PDU.Type, PduType::InformRequest);
            EXPECT_EQ(t->PDU.Varbinds.back().V, Value(int64_t(7)));
            auto ack = InformResponse(*t);
            EXPECT_TRUE(ack) << ack.error().message();
            if (!ack) break;
            rx.Send(*ack, from);
            acked = true;
        }
        sender.Join();
        EXPECT_TRUE(acked);
        EXPECT_TRUE(res) << res.error().message();
    }
}

// Our client against net-snmp's agent.
TEST(Interop, OurClientReadsSnmpd) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = testContext();
    CancelOnExit guard(cancel);
    snmptest::Config cfg;
    cfg.EngineID = "orvo-interop";
    cfg.Extra = {"sysDescr orvo interop"};
    for (const auto& c : combos()) cfg.Users.push_back(c.agentUser());
    auto agent = snmptest::Snmpd::Start(ctx, cfg);
    ASSERT_TRUE(agent) << agent.error().message();
    const int port = (*agent)->Port();

    Client v2c;
    v2c.Options().Address = "127.0.0.1";
    v2c.Options().Port = port;
    v2c.Options().Timeout = std::chrono::seconds(3);
    v2c.Options().Retries = 1;
    ASSERT_FALSE(v2c.Connect());
    auto plain = v2c.Get({"1.3.6.1.2.1.1.1.0"});
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_EQ(plain->Varbinds.size(), 1u);
    EXPECT_EQ(plain->Varbinds[0].V, Value(std::string("orvo interop")));

    for (const auto& c : combos()) {
        SCOPED_TRACE(c.user());
        Client cl;
        auto& o = cl.Options();
        o.Address = "127.0.0.1";
        o.Port = port;
        o.Ver = Version::V3;
        o.User = c.usm();
        o.MsgFlags = !c.auth() ? NoAuthNoPriv : !c.priv() ? AuthNoPriv : AuthPriv;
        o.Timeout = std::chrono::seconds(3);
        o.Retries = 1;
        ASSERT_FALSE(cl.Connect());
        auto r = cl.Get({"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"});
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->Varbinds.size(), 2u);
        EXPECT_EQ(r->Varbinds[0].V, Value(std::string("orvo interop")));
        EXPECT_EQ(r->Varbinds[1].Type, kTimeTicks);
        auto b = cl.GetBulk({"1.3.6.1.2.1.1"}, 0, 5);
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_EQ(b->Varbinds.size(), 5u);
        EXPECT_EQ(cl.Engine().EngineID, snmptest::EngineIDFor("orvo-interop"));
    }
    Client bad;
    bad.Options().Address = "127.0.0.1";
    bad.Options().Port = port;
    bad.Options().Ver = Version::V3;
    bad.Options().User = combos()[2].usm();
    bad.Options().User.AuthPass = "not-the-right-one";
    bad.Options().MsgFlags = AuthNoPriv;
    ASSERT_FALSE(bad.Connect());
    EXPECT_TRUE(Is(bad.Get({"1.3.6.1.2.1.1.1.0"}).error(), ErrWrongDigest));
    bad.Options().User.Name = "nobody";
    bad.ForgetEngine();
    EXPECT_TRUE(Is(bad.Get({"1.3.6.1.2.1.1.1.0"}).error(), ErrUnknownUserName));
}

}  // namespace
}  // namespace orvo::snmpcodec
