// Our codec against net-snmp's tools and agent, on loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/tempdir_test.h"
#include "base/thread.h"
#include "snmpcodec/client.h"
#include "snmpcodec/test_agent.h"

extern char** environ;

namespace orvo::snmpcodec {
namespace {

namespace fs = std::filesystem;
using testing::TestAgent;

bool haveTools() {
    for (const char* p : {"/usr/bin/snmpget", "/usr/bin/snmpbulkwalk", "/usr/bin/snmptrap", "/usr/bin/snmpinform",
                          "/usr/sbin/snmpd"})
        if (access(p, X_OK) != 0) return false;
    return true;
}

#define REQUIRE_NETSNMP()                                                     \
    do {                                                                      \
        if (!haveTools()) {                                                   \
            const char* ci = std::getenv("CI");                               \
            if (ci && std::string(ci) == "true") FAIL() << "net-snmp tools missing"; \
            GTEST_SKIP() << "net-snmp tools (snmp, snmpd) not installed";    \
        }                                                                     \
    } while (0)

// A temporary folder that keeps net-snmp away from the machine's own
// configuration and persistent state.
struct ToolDir {
    orvo::testing::TempDir dir{"orvo-snmp-"};
    fs::path path = dir.path();
    ToolDir() {
        setenv("SNMPCONFPATH", path.c_str(), 1);
        setenv("SNMP_PERSISTENT_DIR", path.c_str(), 1);
        setenv("MIBS", "", 1);
        setenv("MIBDIRS", "/dev/null", 1);
    }
};

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a command line through the shell, standard error folded into the output.
RunResult run(const std::string& cmd) {
    RunResult r;
    FILE* p = popen(("timeout 20 " + cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const char* authName(AuthProtocol a) { return AuthProtocolName(a); }
const char* privName(PrivProtocol p) { return PrivProtocolName(p); }

struct Combo {
    AuthProtocol a;
    PrivProtocol p;
    std::string user() const {
        std::string n = std::string("u-") + authName(a) + "-" + privName(p);
        return n;
    }
    std::string level() const {
        return a == AuthProtocol::NoAuth ? "noAuthNoPriv" : p == PrivProtocol::NoPriv ? "authNoPriv" : "authPriv";
    }
    std::string flags() const {
        std::string f = " -u " + user() + " -l " + level();
        if (a != AuthProtocol::NoAuth) f += std::string(" -a ") + authName(a) + " -A auth-pass-" + authName(a);
        if (p != PrivProtocol::NoPriv) f += std::string(" -x ") + privName(p) + " -X priv-pass-" + privName(p);
        return f;
    }
    UsmUser usm() const {
        return UsmUser{user(), a, a == AuthProtocol::NoAuth ? "" : std::string("auth-pass-") + authName(a), p,
                       p == PrivProtocol::NoPriv ? "" : std::string("priv-pass-") + privName(p)};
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
        {"1.3.6.1.2.1.1.1.0", snmp::kOctetString, std::string("orvo test agent")},
        {"1.3.6.1.2.1.1.3.0", snmp::kTimeTicks, uint32_t(4242)},
        {"1.3.6.1.2.1.2.2.1.10.1", snmp::kCounter32, uint32_t(100)},
        {"1.3.6.1.2.1.2.2.1.10.2", snmp::kCounter32, uint32_t(200)},
        {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", snmp::kIpAddress, std::string("10.0.0.1")},
        {"1.3.6.1.2.1.31.1.1.1.6.1", snmp::kCounter64, uint64_t(1) << 40},
        {"1.3.6.1.4.1.2021.10.1.6.1", snmp::kOpaque, 0.5f},
    };
}

TEST(Interop, NetSnmpToolsReadOurAgent) {
    REQUIRE_NETSNMP();
    ToolDir tmp;
    TestAgent::Options o;
    o.Values = mib();
    for (const auto& c : combos()) o.Users.push_back(c.usm());
    TestAgent agent(o);
    ASSERT_FALSE(agent.AddError()) << agent.AddError().message();
    std::string target = " 127.0.0.1:" + std::to_string(agent.Port());
    std::string common = " -On -r 1 -t 3";

    for (const char* v : {"-v1", "-v2c"}) {
        auto r = run(std::string("snmpget ") + v + " -c public" + common + target +
                     " 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.3.0 1.3.6.1.2.1.4.20.1.1.10.0.0.1");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(".1.3.6.1.2.1.1.1.0 = STRING: \"orvo test agent\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Timeticks: (4242)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("IpAddress: 10.0.0.1"), std::string::npos) << r.out;
    }
    auto walk = run("snmpbulkwalk -v2c -c public" + common + target + " 1.3.6.1.2.1");
    EXPECT_EQ(walk.status, 0) << walk.out;
    EXPECT_NE(walk.out.find(".1.3.6.1.2.1.2.2.1.10.2 = Counter32: 200"), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find(".1.3.6.1.2.1.31.1.1.1.6.1 = Counter64: 1099511627776"), std::string::npos) << walk.out;
    auto wrong = run("snmpget -v2c -c private -r 0 -t 0.5" + target + " 1.3.6.1.2.1.1.1.0");
    EXPECT_NE(wrong.status, 0);

    for (const auto& c : combos()) {
        SCOPED_TRACE(c.user());
        auto r = run("snmpget -v3" + c.flags() + common + target + " 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.31.1.1.1.6.1");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("STRING: \"orvo test agent\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Counter64: 1099511627776"), std::string::npos) << r.out;
    }
    auto v3walk = run("snmpbulkwalk -v3" + combos().back().flags() + common + target + " 1.3.6.1.2.1.2");
    EXPECT_NE(v3walk.out.find(".1.3.6.1.2.1.2.2.1.10.1 = Counter32: 100"), std::string::npos) << v3walk.out;
    UsmUser wrongPass = combos().back().usm();
    auto bad = run("snmpget -v3 -u " + wrongPass.Name + " -l authNoPriv -a SHA-512 -A not-the-pass -r 0 -t 1" +
                   target + " 1.3.6.1.2.1.1.1.0");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.out.find("Authentication failure"), std::string::npos) << bad.out;
}

// A UDP socket on a loopback port that collects what net-snmp sends.
struct Receiver {
    int fd = -1;
    uint16_t port = 0;
    Receiver() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd); }
    // The next datagram within ms milliseconds; empty when none came.
    std::string Recv(int ms, sockaddr_storage* from = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        std::string buf(65536, '\0');
        sockaddr_storage f{};
        socklen_t fl = sizeof f;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&f), &fl);
        if (from) *from = f;
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    void Send(const std::string& b, const sockaddr_storage& to) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    }
};

std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Interop, TrapsFromNetSnmpTools) {
    REQUIRE_NETSNMP();
    ToolDir tmp;
    Receiver rx;
    std::string to = " 127.0.0.1:" + std::to_string(rx.port);

    auto r = run("snmptrap -v1 -c traps" + to + " 1.3.6.1.4.1.8072.3.2.10 127.0.0.1 3 0 '' 1.3.6.1.2.1.2.2.1.1.2 i 2");
    ASSERT_EQ(r.status, 0) << r.out;
    auto t = DecodeTrap(bytes(rx.Recv(5000)), nullptr);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Ver, Version::V1);
    EXPECT_EQ(t->Community, "traps");
    EXPECT_EQ(t->PDU.GenericTrap, 3);
    EXPECT_EQ(t->PDU.Enterprise, "1.3.6.1.4.1.8072.3.2.10");
    ASSERT_EQ(t->PDU.Varbinds.size(), 1u);
    EXPECT_EQ(t->PDU.Varbinds[0].OID, "1.3.6.1.2.1.2.2.1.1.2");
    EXPECT_EQ(t->PDU.Varbinds[0].V, snmp::Value(int64_t(2)));

    r = run("snmptrap -v2c -c traps" + to + " '' 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.2 i 2");
    ASSERT_EQ(r.status, 0) << r.out;
    t = DecodeTrap(bytes(rx.Recv(5000)), nullptr);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Ver, Version::V2c);
    EXPECT_EQ(t->PDU.Type, PduType::SNMPv2Trap);
    ASSERT_EQ(t->PDU.Varbinds.size(), 3u);
    EXPECT_EQ(t->PDU.Varbinds[1].OID, "1.3.6.1.6.3.1.1.4.1.0");
    EXPECT_EQ(t->PDU.Varbinds[1].V, snmp::Value(std::string("1.3.6.1.6.3.1.1.5.3")));

    // The trap sender is the authoritative engine of a v3 trap.
    UsmUser user{"trapper", AuthProtocol::SHA256, "trap-auth-pass", PrivProtocol::AES256, "trap-priv-pass"};
    r = run("snmptrap -v3 -e 0x80001f8804747261707072 -u trapper -l authPriv -a SHA-256 -A trap-auth-pass"
            " -x AES-256 -X trap-priv-pass" + to + " '' 1.3.6.1.6.3.1.1.5.1 1.3.6.1.2.1.1.5.0 s router-1");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string v3 = rx.Recv(5000);
    t = DecodeTrap(bytes(v3), &user);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Ver, Version::V3);
    EXPECT_EQ(t->Usm.UserName, "trapper");
    EXPECT_EQ(t->Flags & AuthPriv, AuthPriv);
    ASSERT_EQ(t->PDU.Varbinds.size(), 3u);
    EXPECT_EQ(t->PDU.Varbinds[2].V, snmp::Value(std::string("router-1")));
    UsmUser wrong = user;
    wrong.PrivPass = "another-priv-pass";
    EXPECT_FALSE(DecodeTrap(bytes(v3), &wrong));
}

TEST(Interop, InformsAreAcknowledged) {
    REQUIRE_NETSNMP();
    ToolDir tmp;
    Receiver rx;
    std::string to = " 127.0.0.1:" + std::to_string(rx.port);
    UsmUser user{"informer", AuthProtocol::SHA, "inform-auth-pass", PrivProtocol::AES, "inform-priv-pass"};
    const std::string engine = "\x80\x00\x1f\x88\x04receiver";
    UserTable table(engine);
    ASSERT_FALSE(table.Add(UsmUser{}));
    ASSERT_FALSE(table.Add(user));

    for (std::string args : {std::string("-v2c -c traps"),
                             std::string("-v3 -u informer -l authPriv -a SHA -A inform-auth-pass -x AES -X "
                                         "inform-priv-pass")}) {
        SCOPED_TRACE(args);
        RunResult res;
        Thread sender("inform", [&] {
            res = run("snmpinform -r 1 -t 5 " + args + to + " '' 1.3.6.1.6.3.1.1.5.4 1.3.6.1.2.1.2.2.1.1.7 i 7");
        });
        bool acked = false;
        for (int i = 0; i < 6 && !acked; i++) {
            sockaddr_storage from{};
            std::string d = rx.Recv(5000, &from);
            if (d.empty()) break;
            Message m;
            // The receiver of an inform is authoritative: answer discovery first.
            if (!DecodeRequest(bytes(d), &table, m) && m.Ver == Version::V3 && !(m.Flags & kFlagAuth)) {
                Message rep = ResponseTo(m);
                rep.Flags = 0;
                rep.PDU.Type = PduType::Report;
                rep.Usm = UsmParams{engine, 1, 10};
                rep.ContextEngineID = engine;
                rep.PDU.Varbinds = {{std::string(kUsmStatsUnknownEngineIDs), snmp::kCounter32, uint32_t(1)}};
                rx.Send(*Encode(rep), from);
                continue;
            }
            auto t = DecodeTrap(bytes(d), &user);
            ASSERT_TRUE(t) << t.error().message();
            EXPECT_EQ(t->PDU.Type, PduType::InformRequest);
            EXPECT_EQ(t->PDU.Varbinds.back().V, snmp::Value(int64_t(7)));
            auto ack = InformResponse(*t);
            ASSERT_TRUE(ack) << ack.error().message();
            rx.Send(*ack, from);
            acked = true;
        }
        sender.Join();
        EXPECT_TRUE(acked);
        EXPECT_EQ(res.status, 0) << res.out;
    }
}

// Our client against net-snmp's agent.
struct Snmpd {
    pid_t pid = -1;
    uint16_t port = 0;
    ~Snmpd() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

std::string snmpdName(AuthProtocol a) { return AuthProtocolName(a); }
std::string snmpdName(PrivProtocol p) {
    switch (p) {
    case PrivProtocol::AES192: return "AES-192";
    case PrivProtocol::AES256: return "AES-256";
    case PrivProtocol::AES192C: return "AES-192-C";
    case PrivProtocol::AES256C: return "AES-256-C";
    default: return PrivProtocolName(p);
    }
}

TEST(Interop, OurClientReadsSnmpd) {
    REQUIRE_NETSNMP();
    ToolDir tmp;
    Snmpd d;
    d.port = freePort();
    {
        std::ofstream conf(tmp.path / "snmpd.conf");
        conf << "engineID orvo-interop\nrocommunity public 127.0.0.1\nsysDescr orvo interop\n";
        for (const auto& c : combos()) {
            UsmUser u = c.usm();
            conf << "createUser " << u.Name;
            if (c.a != AuthProtocol::NoAuth) conf << " " << snmpdName(c.a) << " " << u.AuthPass;
            if (c.p != PrivProtocol::NoPriv) conf << " " << snmpdName(c.p) << " " << u.PrivPass;
            conf << "\nrouser " << u.Name << " "
                 << (c.a == AuthProtocol::NoAuth ? "noauth" : c.p == PrivProtocol::NoPriv ? "auth" : "priv") << "\n";
        }
    }
    std::string conf = (tmp.path / "snmpd.conf").string();
    std::string addr = "udp:127.0.0.1:" + std::to_string(d.port);
    std::string log = (tmp.path / "snmpd.log").string();
    std::vector<std::string> args = {"/usr/sbin/snmpd", "-f", "-Lf", log, "-C", "-c", conf, "-I", "-smux", addr};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&d.pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    Client probe;
    probe.Options().Address = "127.0.0.1";
    probe.Options().Port = d.port;
    probe.Options().Timeout = std::chrono::milliseconds(200);
    probe.Options().Retries = 0;
    ASSERT_FALSE(probe.Connect());
    bool up = false;
    for (int i = 0; i < 50 && !up; i++) up = bool(probe.Get({"1.3.6.1.2.1.1.1.0"}));
    ASSERT_TRUE(up) << "snmpd did not answer";

    for (const auto& c : combos()) {
        SCOPED_TRACE(c.user());
        Client cl;
        auto& o = cl.Options();
        o.Address = "127.0.0.1";
        o.Port = d.port;
        o.Ver = Version::V3;
        o.User = c.usm();
        o.MsgFlags = c.a == AuthProtocol::NoAuth ? NoAuthNoPriv : c.p == PrivProtocol::NoPriv ? AuthNoPriv : AuthPriv;
        o.Timeout = std::chrono::seconds(3);
        o.Retries = 1;
        ASSERT_FALSE(cl.Connect());
        auto r = cl.Get({"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"});
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->Varbinds.size(), 2u);
        EXPECT_EQ(r->Varbinds[0].V, snmp::Value(std::string("orvo interop")));
        EXPECT_EQ(r->Varbinds[1].Type, snmp::kTimeTicks);
        auto b = cl.GetBulk({"1.3.6.1.2.1.1"}, 0, 5);
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_EQ(b->Varbinds.size(), 5u);
        EXPECT_EQ(cl.Engine().EngineID.substr(5), "orvo-interop");
    }
    Client bad;
    bad.Options().Address = "127.0.0.1";
    bad.Options().Port = d.port;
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
