// Traps end to end: orvo serve's trap receiver judges a device by what
// add-device and put-device have just stored, with no discovery between.
#include "api_e2e_fixture_test.h"
#include "base/netaddr.h"
#include "snmpcodec/message.h"

namespace orvo::cmd::apie2e {
namespace {

// Carries no state: the parameter is the database kind, and the test body asks for a server on
// that database.
class Traps : public ::testing::TestWithParam<Dialect> {};

// The sum of the self-monitoring series whose line starts with prefix.
double metric(Serve& s, const std::string& prefix) {
    auto r = s.Get("/metrics");
    EXPECT_EQ(r.status, 200) << r;
    double sum = 0;
    std::istringstream lines(r.raw);
    // The value is the text after the last blank, so a line ending in "} 3" adds 3. Without a
    // matching line the sum stays 0, so a counter that is not exposed yet still gives a usable
    // baseline.
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with(prefix)) sum += std::stod(l.substr(l.rfind(' ') + 1));
    return sum;
}

// A v2c linkUp trap with community sent from the device's own address.
void sendTrap(const Serve& s, const Agent& from, const std::string& community) {
    snmpcodec::Message m;
    m.Ver = snmpcodec::Version::V2c;
    m.Community = community;
    m.PDU.Type = snmpcodec::PduType::SNMPv2Trap;
    m.PDU.RequestID = 1;
    // An SNMPv2 trap starts with sysUpTime.0 and snmpTrapOID.0, in that order; the second value is
    // the OID of linkUp.
    m.PDU.Varbinds = {{"1.3.6.1.2.1.1.3.0", snmpcodec::kTimeTicks, uint32_t(100)},
                      {"1.3.6.1.6.3.1.1.4.1.0", snmpcodec::kObjectIdentifier, std::string("1.3.6.1.6.3.1.1.5.4")}};
    auto wire = snmpcodec::Encode(m);
    // ASSERT leaves only this function, so after a failure here judge still waits and returns
    // "none".
    ASSERT_TRUE(wire) << wire.error().message();
    auto src = AddrPort::Parse(from.ip + ":0");
    auto dst = AddrPort::Parse(s.trapAddr());
    ASSERT_TRUE(src && dst);
    sockaddr_storage a, b;
    auto alen = ToSockaddr(*src, a);
    auto blen = ToSockaddr(*dst, b);
    ASSERT_TRUE(alen && blen);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Binding must precede the send, or the kernel would choose the source address by its route
    // and the trap would not come from the agent's. Port 0 leaves the source port to the kernel.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), *alen), 0) << from.ip;
    EXPECT_EQ(::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&b), *blen),
              ssize_t(wire->size()));
    ::close(fd);
}

// Sends one trap and waits until the receiver has judged it: "received",
// "unknown_source" or "unverified".
std::string judge(Serve& s, const Agent& from, const std::string& community) {
    const std::string kReceived = "orvo_traps_received_total{type=\"linkUp\"}";
    const std::string kUnknown = "orvo_traps_dropped_total{reason=\"unknown_source\"}";
    const std::string kUnverified = "orvo_traps_dropped_total{reason=\"undecodable_or_unverified\"}";
    // The counters only grow and carry no device label, so the baselines are read before sending
    // and traps are judged one at a time: 3 before and 4 after means this trap was counted.
    double r0 = metric(s, kReceived), u0 = metric(s, kUnknown), v0 = metric(s, kUnverified);
    sendTrap(s, from, community);
    std::string out = "none";
    // The result of the wait is not needed: on a timeout out is still "none", which equals no
    // expected verdict, so the caller's comparison fails and prints it.
    Eventually([&] {
        if (metric(s, kReceived) > r0)
            out = "received";
        else if (metric(s, kUnknown) > u0)
            out = "unknown_source";
        else if (metric(s, kUnverified) > v0)
            out = "unverified";
        return out != "none";
    });
    return out;
}

TEST_P(Traps, ADeviceIsJudgedByWhatWasJustStored) {
    NEED_SERVE(GetParam(), s);
    auto a = NewAgent("trap-sender");
    ASSERT_TRUE(a);
    EXPECT_EQ(judge(*s, *a, a->community), "unknown_source") << "not added yet";

    njson dev = s->AddNetwork("trap sender", *a);
    ASSERT_TRUE(dev.contains("slug")) << dev;
    const std::string path = "/api/v1/devices/" + dev["slug"].get<std::string>();
    EXPECT_EQ(judge(*s, *a, a->community), "received") << "right after add-device";

    // The order matters, as each step starts from what the one before stored: enabling needs the
    // disabled device, and the community changes last because the agent's own one is refused from
    // then on.
    struct {
        const char* what;
        njson body;
        std::vector<std::pair<std::string, std::string>> want;  // community, verdict
    } steps[] = {
        {"disabled", {{"enabled", false}}, {{a->community, "unknown_source"}}},
        {"enabled again", {{"enabled", true}}, {{a->community, "received"}}},
        {"a new community",
         {{"snmp", {{"version", "v2c"}, {"community", "fresh-community"}, {"port", a->port}}}},
         {{a->community, "unverified"}, {"fresh-community", "received"}}},
    };
    for (const auto& st : steps) {
        auto r = s->Put(path, st.body);
        ASSERT_EQ(r.status, 200) << st.what << ": " << r;
        // One trap is sent straight after the PUT and not repeated, so a receiver still judging by
        // the old settings fails the test.
        for (const auto& [community, verdict] : st.want)
            EXPECT_EQ(judge(*s, *a, community), verdict) << st.what << ", community " << community;
    }
}

std::string dialectName(const ::testing::TestParamInfo<Dialect>& p) {
    switch (p.param) {
    case Dialect::Postgres: return "Postgres";
    case Dialect::MySQL: return "MySQL";
    default: return "SQLite";
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, Traps, ::testing::Values(Dialect::SQLite), dialectName);
INSTANTIATE_TEST_SUITE_P(Postgres, Traps, ::testing::Values(Dialect::Postgres), dialectName);
INSTANTIATE_TEST_SUITE_P(MySQL, Traps, ::testing::Values(Dialect::MySQL), dialectName);

}  // namespace
}  // namespace orvo::cmd::apie2e
