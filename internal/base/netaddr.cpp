/*
 * Turns text into IP addresses and address-port pairs and back, and converts the pairs to and from
 * socket address structures. AddrPort::Parse splits off the port and hands the host to
 * Addr::Parse, which leaves the byte decoding to inet_pton. Address bytes stay in network order
 * throughout and are copied into a sockaddr as they are; ports are held in host order and swapped
 * on the way in and out. A zone is carried as plain text until ToSockaddr has to turn it into an
 * interface index.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/quote.h"

namespace orvo {

namespace {

// RFC 5952: lower-case hex groups without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) as "::", and the dotted
// quad only for IPv4-mapped addresses.
std::string format6(const std::array<uint8_t, 16>& b, bool mapped) {
    // A mapped address prints its last two groups as the dotted quad, so both the zero-run search
    // and the hex loop stop after six.
    int groups = mapped ? 6 : 8;
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // Starting at 1 keeps a single zero group from being shortened, and the strict comparison
    // below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 settles on the run at group 2, not
    // the one at 5.
    int bestAt = -1, bestLen = 1;
    for (int i = 0; i < groups;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < groups && g[j] == 0) j++;
        if (j - i > bestLen) {
            bestAt = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string s;
    char buf[8];
    for (int i = 0; i < groups; i++) {
        if (i == bestAt) {
            s += "::";
            // The loop's own increment steps over the last group of the run.
            i += bestLen - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!s.empty() && s.back() != ':') s += ':';
        snprintf(buf, sizeof buf, "%x", g[i]);
        s += buf;
    }
    if (mapped) {
        if (!s.empty() && s.back() != ':') s += ':';
        snprintf(buf, sizeof buf, "%u.", b[12]);
        s += buf;
        snprintf(buf, sizeof buf, "%u.", b[13]);
        s += buf;
        snprintf(buf, sizeof buf, "%u.", b[14]);
        s += buf;
        snprintf(buf, sizeof buf, "%u", b[15]);
        s += buf;
    }
    return s;
}

}  // namespace

Addr Addr::V4(std::array<uint8_t, 4> b) {
    Addr a;
    a.kind_ = 4;
    // The other twelve bytes stay zero, so the defaulted comparison sees equal IPv4 addresses as
    // equal.
    std::memcpy(a.b_.data(), b.data(), 4);
    return a;
}

Addr Addr::V6(std::array<uint8_t, 16> b, std::string zone) {
    Addr a;
    a.kind_ = 6;
    a.b_ = b;
    a.zone_ = std::move(zone);
    return a;
}

Result<Addr> Addr::Parse(std::string_view s) {
    auto bad = [&] { return New("invalid IP address " + Quote(s)); };
    if (s.empty() || s.size() > 100) return bad();
    if (s.find(':') == std::string_view::npos) {
        std::array<uint8_t, 4> b;
        // inet_pton needs a terminated string, which a string_view does not promise.
        std::string text(s);
        if (inet_pton(AF_INET, text.c_str(), b.data()) != 1) return bad();
        return V4(b);
    }
    std::string_view ip = s, zone;
    // inet_pton takes no zone, so it is cut off at the first '%'. The name itself is not checked
    // here: an unknown interface still parses and fails later in ToSockaddr.
    if (auto pct = s.find('%'); pct != std::string_view::npos) {
        ip = s.substr(0, pct);
        zone = s.substr(pct + 1);
        if (zone.empty()) return bad();
    }
    std::array<uint8_t, 16> b;
    std::string text(ip);
    if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return bad();
    return V6(b, std::string(zone));
}

bool Addr::Is4In6() const {
    if (kind_ != 6) return false;
    for (int i = 0; i < 10; i++)
        if (b_[i] != 0) return false;
    return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
    if (!Is4In6()) return *this;
    return V4({b_[12], b_[13], b_[14], b_[15]});
}

std::string AgentAddressProblem(const Addr& addr) {
    const Addr a = addr.Unmap();
    const auto b = a.Bytes16();
    const size_t n = a.Is4() ? 4 : 16;
    auto all = [&](uint8_t v) {
        return std::all_of(b.begin(), b.begin() + long(n), [v](uint8_t x) { return x == v; });
    };
    if (!a.IsValid()) return "not an IP address";
    if (all(0)) return "the unspecified address";
    if (a.Is4() && all(0xff)) return "the broadcast address";
    if (a.Is4() ? (b[0] & 0xf0) == 0xe0 : b[0] == 0xff) return "a multicast address";
    if (a.Is4() && b[0] == 0) return "a reserved address (0.0.0.0/8)";
    if (a.Is4() && (b[0] & 0xf0) == 0xf0) return "a reserved address (240.0.0.0/4)";
    return "";
}

std::string Addr::String() const {
    char buf[INET6_ADDRSTRLEN];
    if (kind_ == 4) {
        inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
        return buf;
    }
    if (kind_ == 6) {
        std::string s = format6(b_, Is4In6());
        if (!zone_.empty()) s += "%" + zone_;
        return s;
    }
    return "invalid IP";
}

Result<AddrPort> AddrPort::Parse(std::string_view s) {
    auto bad = [&] { return New("invalid address and port " + Quote(s)); };
    std::string_view host, port;
    if (!s.empty() && s[0] == '[') {
        auto close = s.find("]:");
        if (close == std::string_view::npos) return bad();
        host = s.substr(1, close - 1);
        // For "[::1]:161" the "]:" is at 4, so the host is the three characters from 1 and the
        // port starts at 6.
        port = s.substr(close + 2);
        if (host.find(':') == std::string_view::npos) return bad();
    } else {
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return bad();
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        // Without brackets, 2001:db8::1:161 could end in a port or in one more group, so it is
        // refused.
        if (host.find(':') != std::string_view::npos) return bad();
    }
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is not a digit, so the end check refuses
    // trailing text. The value is parsed wider than 16 bits so that 65536 is seen as too large,
    // not cut to 0.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) return bad();
    auto ip = Addr::Parse(host);
    if (!ip) return bad();
    return AddrPort{*ip, static_cast<uint16_t>(p)};
}

std::string AddrPort::String() const {
    if (IP.Is6()) return "[" + IP.String() + "]:" + std::to_string(Port);
    return IP.String() + ":" + std::to_string(Port);
}

Result<unsigned> ToSockaddr(const AddrPort& ap, sockaddr_storage& out) {
    // Clears the fields not set below, such as the scope id of an address without a zone. After a
    // failure out may be partly filled.
    out = sockaddr_storage{};
    auto b = ap.IP.Bytes16();
    if (ap.IP.Is4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(ap.Port);
        std::memcpy(&a->sin_addr, b.data(), 4);
        return unsigned(sizeof *a);
    }
    if (!ap.IP.Is6()) return New("invalid IP address");
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ap.Port);
    std::memcpy(&a->sin6_addr, b.data(), 16);
    const std::string& zone = ap.IP.Zone();
    if (!zone.empty()) {
        uint32_t n = 0;
        auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
        // A zone that is wholly a nonzero number becomes the scope id without a lookup; anything
        // else is looked up as an interface name.
        if (ec == std::errc() && end == zone.data() + zone.size() && n != 0)
            a->sin6_scope_id = n;
        else if (unsigned idx = ::if_nametoindex(zone.c_str()); idx != 0)
            a->sin6_scope_id = idx;
        else
            return New("unknown zone " + zone);
    }
    return unsigned(sizeof *a);
}

AddrPort FromSockaddr(const sockaddr_storage& ss) {
    AddrPort ap;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &a->sin_addr, 4);
        ap.IP = Addr::V4(b);
        ap.Port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &a->sin6_addr, 16);
        std::string zone;
        // Scope 0 means no zone. A zone given by number comes back as a name if the interface has
        // one, so the text may change over a round trip.
        if (a->sin6_scope_id != 0) {
            char name[IF_NAMESIZE];
            zone = ::if_indextoname(a->sin6_scope_id, name) ? name : std::to_string(a->sin6_scope_id);
        }
        ap.IP = Addr::V6(b, std::move(zone));
        ap.Port = ntohs(a->sin6_port);
    }
    return ap;
}

}  // namespace orvo
