// Our agents and our files against the programs that define the protocol
// and the format: net-snmp's tools read our agent, and Debian's snmpsim
// serves our `.snmprec` files exactly as our agent does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/netaddr.h"
#include "base/require_test.h"
#include "base/tempdir_test.h"
#include "fixturegen/fixturegen.h"
#include "simagent/agent.h"
#include "snmptest/process.h"
#include "snmptest/require_test.h"
#include "snmptest/toolout.h"

namespace orvo::fixturegen {
namespace {

using simagent::Octets;
using simagent::Record;
using Args = std::vector<std::string>;
namespace tag = simagent;

// The generic fixture with 48 ports and the tags it lacks: Null,
// IpAddress, Opaque and strings that are not text.
std::shared_ptr<const Recording> fixture() {
    auto g = Generic({.Ports = 48, .HC = true, .Loopback = "lo0", .Serial = "SN-48"});
    std::vector<Record> recs = g->Records();
    // These OIDs sort after the rest of the generic fixture, so "9.0" is the last record of the
    // recording. The GetNext test below relies on that to run into the end of the view.
    const std::string base = "1.3.6.1.4.1.99999.1.";
    recs.push_back({base + "1.0", tag::kTagNull, {}, {}});
    // An IpAddress may be held as dotted text or as four raw bytes; this record and the next cover
    // both forms. The length given to the raw one keeps its zero bytes.
    recs.push_back({base + "2.0", tag::kTagIpAddress, std::string("192.0.2.7"), {}});
    recs.push_back({base + "3.0", tag::kTagIpAddress, Octets{std::string("\x0a\x00\x00\x01", 4)}, {}});
    recs.push_back({base + "4.0", tag::kTagOpaque, Octets{std::string("\x04\x02\x01\x02", 4)}, {}});
    // Bytes that are awkward in a line of text: zero, a non-ASCII byte, the "|" that separates the
    // fields of a `.snmprec` line, a newline and a control character. The next two records add
    // outer blanks, which must survive, and an empty string.
    recs.push_back({base + "5.0", tag::kTagOctetString, Octets{std::string("\x00\xff|\n\x7f", 5)}, {}});
    recs.push_back({base + "6.0", tag::kTagOctetString, Octets{" padded "}, {}});
    recs.push_back({base + "7.0", tag::kTagOctetString, Octets{""}, {}});
    // The top of the unsigned 32-bit range, followed by the bottom of the signed one.
    recs.push_back({base + "8.0", tag::kTagGauge32, uint32_t(4294967295u), {}});
    recs.push_back({base + "9.0", tag::kTagInteger, int64_t(-2147483648LL), {}});
    return simagent::NewRecording(std::move(recs));
}

// What the tools print for each record, in order; SNMPv1 sees no Counter64.
std::vector<snmptest::ToolVar> expected(const Recording& rec, bool v1) {
    std::vector<snmptest::ToolVar> out;
    for (const auto& r : rec.Records()) {
        if (v1 && r.Type == tag::kTagCounter64) continue;
        snmpcodec::Varbind vb{r.OID, r.Type, {}};
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Octets are unwrapped to their bytes, except that a raw IpAddress becomes dotted
                // text, so that both forms of address end up alike. The copy reads four bytes, so
                // a raw address must hold at least that many. Other alternatives pass through with
                // their type.
                if constexpr (std::is_same_v<T, Octets>) {
                    if (r.Type == tag::kTagIpAddress) {
                        std::array<uint8_t, 4> b;
                        std::memcpy(b.data(), v.Bytes.data(), 4);
                        vb.V = Addr::V4(b).String();
                    } else {
                        vb.V = v.Bytes;
                    }
                } else {
                    vb.V = v;
                }
            },
            r.V);
        out.push_back(snmptest::ToolForm(vb));
        // net-snmp names an Opaque that holds no float this way.
        if (r.Type == tag::kTagOpaque) out.back().Value.replace(0, 7, "OPAQUE:");
    }
    return out;
}

// A walk to the very end, as SNMPv2c and SNMPv3 tools print it: the last
// variable, then the end of the view at its name.
std::vector<snmptest::ToolVar> toEnd(std::vector<snmptest::ToolVar> vars) {
    // Needs at least one variable, since the end marker repeats the OID of the last one.
    vars.push_back({vars.back().OID, "No more variables left in this MIB View (It is past the end of the MIB tree)"});
    return vars;
}

// One "OID = value" line per variable, so that a mismatch shows as a text
// difference.
std::string lines(const std::vector<snmptest::ToolVar>& vars) {
    std::string out;
    for (const auto& v : vars) out += v.OID + " = " + v.Value + "\n";
    return out;
}
// Parses the output and prints it again through the overload above, so both sides of a comparison
// have the same layout.
std::string lines(std::string_view toolOutput) { return lines(snmptest::ParseToolOutput(toolOutput)); }

// Joins the argument groups in order and appends the shared print options, so that each tool run
// prints its values in the same form.
Args cat(std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    for (const auto& o : snmptest::kToolPrintOptions) out.push_back(o);
    return out;
}

// A failed run is recorded as a test failure and gives an empty string, so the caller goes on.
// Where failure is expected or tolerated, the tests call RunTool themselves.
std::string toolOut(const Context& ctx, const std::string& tool, const Args& args) {
    auto r = snmptest::RunTool(ctx, tool, args);
    if (!r) {
        ADD_FAILURE() << tool << ": " << r.error().message();
        return "";
    }
    return *r;
}

// Takes only the port from the address; the agents here listen on 127.0.0.1.
std::string target(const AddrPort& a) { return "udp:127.0.0.1:" + std::to_string(a.Port); }

// An agent serving the fixture on a port the system picks, which target then reads from Addr. The
// rec member is initialised before the constructor body hands it to the agent, and the tests
// compare the tools' output against that same recording.
struct Served {
    std::shared_ptr<const Recording> rec = fixture();
    std::shared_ptr<simagent::Agent> agent;
    explicit Served(std::vector<simagent::V3User> users = {}) {
        auto a = simagent::Start(Context::Background(),
                                 simagent::Config{.Addr = "127.0.0.1:0", .Recording = rec, .V3 = std::move(users)});
        EXPECT_TRUE(a) << a.error().message();
        agent = *a;
    }
};

TEST(NetSnmp, ToolsReadOurAgentInEveryVersion) {
    REQUIRE_NETSNMP();
    // One deadline for all tool runs of the test together, not for each of them.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    Served s;
    std::string at = target(s.agent->Addr());
    Args v2 = {"-v2c", "-c", "kestor", "-t", "5", "-r", "1"};
    Args v1 = {"-v1", "-c", "kestor", "-t", "5", "-r", "1"};
    auto all = toEnd(expected(*s.rec, false));

    EXPECT_EQ(lines(toolOut(ctx, "snmpbulkwalk", cat({v2, {at, ".1"}}))), lines(all));
    // A walk of a subtree stops at the first OID outside it, so no end marker is expected here,
    // unlike in the walk from ".1".
    EXPECT_EQ(lines(toolOut(ctx, "snmpwalk", cat({v2, {at, ".1.3.6.1.2.1.2"}}))),
              lines(expected(*simagent::NewRecording([&] {
                  std::vector<Record> sub;
                  // The dot that ends the prefix matters: without it, the host resources under
                  // 1.3.6.1.2.1.25 would match too.
                  for (const auto& r : s.rec->Records())
                      if (r.OID.starts_with("1.3.6.1.2.1.2.")) sub.push_back(r);
                  return sub;
              }()),
                             false)));
    // SNMPv1 has no end-of-view value, so the expected list goes without the end marker as well as
    // without the Counter64 records.
    EXPECT_EQ(lines(toolOut(ctx, "snmpwalk", cat({v1, {at, ".1"}}))), lines(expected(*s.rec, true)));

    // Single reads, present and missing, as net-snmp prints them from a
    // real agent.
    auto got = snmptest::ParseToolOutput(
        toolOut(ctx, "snmpget",
                cat({v2,
                     {at, "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.31.1.1.1.6.3", "1.3.6.1.2.1.1.1", "1.3.6.1.2.1.2.2.1.2.99",
                      "1.3.6.1.2.1.88.1.0"}})));
    // Stops the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].Value, "Hex-STRING: 67 65 6E 65 72 69 63");
    // The 64-bit inbound counter of ifIndex 3: 1 × 3 × 10^9.
    EXPECT_EQ(got[1].Value, "Counter64: 3000000000");
    // sysDescr asked for without its ".0": the object exists, but not this instance. The next one
    // is the same case by row, as ifIndex 99 lies past the 49 interfaces.
    EXPECT_EQ(got[2].Value, "No Such Instance currently exists at this OID");
    EXPECT_EQ(got[3].Value, "No Such Instance currently exists at this OID");
    // The recording holds nothing under this object, which is answered differently from a missing
    // instance.
    EXPECT_EQ(got[4].Value, "No Such Object available on this agent at this OID");
    got = snmptest::ParseToolOutput(
        toolOut(ctx, "snmpgetnext", cat({v2, {at, "1.3.6.1.2.1.1.1.0", "1.3.6.1.4.1.99999.1.9.0"}})));
    ASSERT_EQ(got.size(), 2u);
    // The successor of sysDescr.0 is sysObjectID.0. The second name asked for is the last record,
    // so it has no successor.
    EXPECT_EQ(got[0].OID, "1.3.6.1.2.1.1.2.0");
    EXPECT_EQ(got[1].Value, "No more variables left in this MIB View (It is past the end of the MIB tree)");

    // SNMPv1 cannot carry a Counter64, and one variable that cannot be answered fails the whole
    // request. The error must therefore name the second OID, although the first one is readable.
    auto v1miss = snmptest::RunTool(ctx, "snmpget", cat({v1, {at, "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.31.1.1.1.6.3"}}));
    ASSERT_FALSE(v1miss);
    EXPECT_NE(v1miss.error().message().find("(noSuchName)"), std::string::npos) << v1miss.error().message();
    EXPECT_NE(v1miss.error().message().find("Failed object: .1.3.6.1.2.1.31.1.1.1.6.3"), std::string::npos)
        << v1miss.error().message();
}

// The tools' options that speak as this user, authenticated and encrypted.
Args authPriv(const simagent::V3User& u) {
    return {"-v3",
            "-l",
            "authPriv",
            "-u",
            u.Name,
            "-a",
            snmpcodec::AuthProtocolName(u.AuthProto),
            "-A",
            u.AuthPass,
            "-x",
            snmpcodec::PrivProtocolName(u.PrivProto),
            "-X",
            u.PrivPass};
}

TEST(NetSnmp, ToolsReadOurAgentOverSNMPv3) {
    REQUIRE_NETSNMP();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300s);
    using snmpcodec::AuthProtocol;
    using snmpcodec::PrivProtocol;
    // Six authentication by six privacy protocols: 36 users, each named after its pair.
    std::vector<simagent::V3User> users;
    for (auto a : {AuthProtocol::MD5, AuthProtocol::SHA, AuthProtocol::SHA224, AuthProtocol::SHA256,
                   AuthProtocol::SHA384, AuthProtocol::SHA512})
        for (auto p : {PrivProtocol::DES, PrivProtocol::AES, PrivProtocol::AES192, PrivProtocol::AES256,
                       PrivProtocol::AES192C, PrivProtocol::AES256C})
            users.push_back({std::string("u-") + snmpcodec::AuthProtocolName(a) + "-" + snmpcodec::PrivProtocolName(p),
                             a, "auth-pass-phrase", p, "priv-pass-phrase"});
    // Served takes the list by value, so users remains intact for the tools' options below.
    Served s(users);
    std::string at = target(s.agent->Addr());
    // Only the system group, which keeps the 36 walks below short while each user still has to
    // authenticate and decrypt.
    auto sys = expected(*simagent::NewRecording([&] {
        std::vector<Record> sub;
        for (const auto& r : s.rec->Records())
            if (r.OID.starts_with("1.3.6.1.2.1.1.")) sub.push_back(r);
        return sub;
    }()),
                        false);
    for (const auto& u : users) {
        EXPECT_EQ(lines(toolOut(ctx, "snmpbulkwalk", cat({authPriv(u), {"-t", "5", "-r", "1", at, ".1.3.6.1.2.1.1"}}))),
                  lines(sys))
            << u.Name;
    }
    // One full walk, GetNext by GetNext, and the version-2c community still
    // answered beside the users.
    const auto& u = users[20];
    // Index 20 is 3 × 6 + 2, the fourth authentication and third privacy protocol: SHA256 with
    // AES192.
    const Args v3 = authPriv(u);
    EXPECT_EQ(lines(toolOut(ctx, "snmpwalk", cat({v3, {at, ".1"}}))), lines(toEnd(expected(*s.rec, false))));
    auto got = snmptest::ParseToolOutput(
        toolOut(ctx, "snmpget", cat({v3, {at, "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.1"}})));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Value, "No Such Instance currently exists at this OID");
    got = snmptest::ParseToolOutput(toolOut(ctx, "snmpget", cat({{"-v2c", "-c", "kestor"}, {at, "1.3.6.1.2.1.1.5.0"}})));
    ASSERT_EQ(got.size(), 1u);
    // Read last, so that the count covers the traffic of all users and of the community.
    EXPECT_EQ(s.agent->Statistics().Invalid, 0u);
}

// A free UDP port on 127.0.0.1 (free when asked; a peer binds it next).
uint16_t freePort() {
    // Binding to port 0 lets the kernel choose, and getsockname writes the chosen port back into
    // the address, in network byte order. The socket is then closed so that the peer can bind the
    // port.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(Snmpsim, ServesOurFilesAsOurAgentDoes) {
    REQUIRE_NETSNMP();
    // snmpsim is installed apart from net-snmp, so it has a check and a skip of its own.
    std::string simd = snmptest::FindExecutable("snmpsimd");
    if (simd.empty()) SKIP_MISSING("snmpsim not installed");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    orvo::testing::TempDir dir("orvo-snmpsim-");
    std::string data = dir / "data", cache = dir / "cache";
    ASSERT_FALSE(MkdirAll(data, 0755));
    ASSERT_FALSE(MkdirAll(cache, 0777));
    auto rec = fixture();
    {
        // snmpsim finds the data file by the community name, so the stem "kestor" must equal the
        // community in v2 below. The block closes the stream, and so flushes the file, before
        // anything reads it.
        std::ofstream f(data + "/kestor.snmprec");
        ASSERT_FALSE(WriteSnmprec(f, *rec));
    }
    // snmpsimd runs its data as an unprivileged user when started as root.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(cache.c_str(), 0777);
    ::chmod((data + "/kestor.snmprec").c_str(), 0644);

    // Our agent serves the file read back, not rec itself, so the comparison also covers
    // LoadRecording.
    auto loaded = simagent::LoadRecording(data + "/kestor.snmprec");
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto ours = simagent::Start(Context::Background(), simagent::Config{.Addr = "127.0.0.1:0", .Recording = *loaded});
    ASSERT_TRUE(ours);

    uint16_t port = freePort();
    snmptest::Command cmd{simd,
                          {"--data-dir=" + data, "--cache-dir=" + cache,
                           "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port), "--v2c-arch",
                           "--logging-method=null"},
                          snmptest::Environ({}, {}),
                          dir / "snmpsim.log"};
    // Only root can switch to another user, so the options are added in that case alone.
    if (::geteuid() == 0) {
        cmd.Args.push_back("--process-user=nobody");
        cmd.Args.push_back("--process-group=nogroup");
    }
    auto proc = snmptest::Process::Start(cmd);
    ASSERT_TRUE(proc) << proc.error().message();
    std::string sim = "udp:127.0.0.1:" + std::to_string(port);
    // A short timeout and no retry, because the loop below does the repeating.
    Args v2 = {"-v2c", "-c", "kestor", "-t", "1", "-r", "0"};
    // Wait until it answers (it indexes the file first).
    for (;;) {
        // RunTool is called directly, since failures are normal until the daemon is up. The loop
        // ends on an answer, at the deadline, or as soon as the process has exited, so a daemon
        // that dies at once does not use up the whole timeout.
        if (snmptest::RunTool(ctx, "snmpget", cat({v2, {sim, "1.3.6.1.2.1.1.5.0"}}))) break;
        ASSERT_FALSE(ctx.Err()) << "snmpsimd never answered";
        ASSERT_FALSE((*proc)->Exited()) << "snmpsimd ended";
    }
    std::string fromSim = toolOut(ctx, "snmpwalk", cat({v2, {sim, ".1"}}));
    std::string fromOurs = toolOut(ctx, "snmpwalk", cat({v2, {target((*ours)->Addr()), ".1"}}));
    // Two failed runs would both give an empty string and compare equal below.
    EXPECT_FALSE(fromSim.empty());
    // Compares the raw output, so even differences in layout that parsing would hide count.
    EXPECT_EQ(fromSim, fromOurs);
    // Ties the result to the recording in memory: a value lost or changed in the file would reach
    // both agents alike and pass the line above.
    EXPECT_EQ(lines(fromOurs), lines(toEnd(expected(*rec, false))));
}

}  // namespace
}  // namespace orvo::fixturegen
