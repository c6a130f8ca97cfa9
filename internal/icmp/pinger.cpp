#include "icmp/pinger.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/oserror.h"
#include "icmp/family.h"
#include "icmp/message.h"

namespace orvo::icmp {

const Error ErrUnprivileged = orvo::New("icmp: unprivileged echo not supported");
const Error ErrEchoTimeout = orvo::New("icmp: echo timeout");
const Error ErrClosed = orvo::New("use of closed network connection");

namespace {

constexpr std::string_view kPayload = "orvo";
constexpr size_t kReadBuffer = 1500;

// Only a refusal stays a refusal: a lack of descriptors or memory passes.
bool refused(int errnum) {
    return errnum == EACCES || errnum == EPERM || errnum == EPROTONOSUPPORT || errnum == EAFNOSUPPORT;
}

Result<uint32_t> zoneIndex(const std::string& zone) {
    if (zone.empty()) return 0u;
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
    if (ec == std::errc() && p == zone.data() + zone.size()) return n;
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0) return Errorf("unknown zone {}", zone);
    return static_cast<uint32_t>(idx);
}

}  // namespace

int Pinger::family::protocol() const { return v6 ? kProtocolIPv6ICMP : kProtocolICMP; }

Result<int> Pinger::family::open() {
    if (fd >= 0) return fd;
    if (err) return err;
    int domain = v6 ? AF_INET6 : AF_INET;
    int s = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    auto fail = [&](std::string_view op, int errnum) -> Error {
        if (s >= 0) ::close(s);
        Error cause = SysError(op, errnum);
        if (refused(errnum)) {
            err = Errorf("{} ({}): {}", ErrUnprivileged, network(), cause);
            return err;
        }
        return Errorf("icmp: open ({}): {}", network(), cause);
    };
    if (s < 0) return fail("socket", errno);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *a;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) < 0) return fail("bind", errno);
    int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) return fail("eventfd", errno);
    fd = s;
    wake = w;
    reader = Thread(v6 ? "icmp6-read" : "icmp4-read", [this, s, w] { read(s, w); });
    return fd;
}

void Pinger::family::read(int sock, int stop) {
    uint8_t buf[kReadBuffer];
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        auto msg = Parse(protocol(), std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        if (!msg || !msg->IsEcho || msg->Type != (v6 ? kTypeV6EchoReply : kTypeEchoReply)) continue;
        Addr sender;
        if (from.ss_family == AF_INET && flen >= sizeof(sockaddr_in)) {
            auto* a = reinterpret_cast<const sockaddr_in*>(&from);
            std::array<uint8_t, 4> b;
            std::memcpy(b.data(), &a->sin_addr, 4);
            sender = Addr::V4(b);
        } else if (from.ss_family == AF_INET6 && flen >= sizeof(sockaddr_in6)) {
            auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
            std::array<uint8_t, 16> b;
            std::memcpy(b.data(), &a->sin6_addr, 16);
            sender = Addr::V6(b).Unmap();
        } else {
            continue;
        }
        key k{sender.Bytes16(), msg->Body.Seq};
        std::shared_ptr<Latch> w;
        {
            std::lock_guard<std::mutex> l(mu);
            auto it = waiters.find(k);
            if (it == waiters.end()) continue;  // late, or a duplicate
            w = std::move(it->second);
            waiters.erase(it);
        }
        w->Set();
    }
}

Error Pinger::family::close() {
    int s, w;
    {
        std::lock_guard<std::mutex> l(mu);
        s = fd;
        w = wake;
        fd = wake = -1;
        err = ErrClosed;
        if (w >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
        }
    }
    if (reader.Joinable()) reader.Join();
    Error e;
    if (s >= 0 && ::close(s) < 0) e = SysError("close", errno);
    if (w >= 0) ::close(w);
    return e;
}

Pinger::family::~family() { close(); }

std::shared_ptr<Pinger> New(std::shared_ptr<clock::Clock> clk) { return std::make_shared<Pinger>(std::move(clk)); }

Pinger::Pinger(std::shared_ptr<clock::Clock> clk)
    : clk_(clock::Or(clk)), v4_(std::make_unique<family>(false)), v6_(std::make_unique<family>(true)) {}

Pinger::~Pinger() { Close(); }

Error Pinger::Close() { return Join({v4_->close(), v6_->close()}); }

Result<Duration> Pinger::Ping(const Context& ctx, const Addr& ipIn, Duration timeout) {
    if (!ipIn.IsValid()) return orvo::New("icmp: invalid IP address");
    Addr ip = ipIn.Unmap();
    family& f = ip.Is4() ? *v4_ : *v6_;

    uint32_t scope = 0;
    if (ip.Is6()) {
        auto z = zoneIndex(ip.Zone());
        if (!z) return Errorf("icmp: send: {}", z.error());
        scope = *z;
    }

    key k;
    k.addr = ip.Bytes16();  // the bytes alone: the zone is not part of the key
    auto signal = std::make_shared<Latch>();
    {
        std::lock_guard<std::mutex> l(f.mu);
        auto s = f.open();
        if (!s) return s.error();
        do {
            ++f.nextSeq;
            k.seq = f.nextSeq;
        } while (f.waiters.count(k));
        f.waiters.emplace(k, signal);
    }
    struct unregister {
        family& f;
        const key& k;
        ~unregister() {
            std::lock_guard<std::mutex> l(f.mu);
            f.waiters.erase(k);
        }
    } guard{f, k};

    Message m;
    m.Type = ip.Is4() ? kTypeEcho : kTypeV6EchoRequest;
    m.Body.Seq = k.seq;
    m.Body.Data = kPayload;
    auto wire = EncodeEcho(f.protocol(), m);
    if (!wire) return wire.error();

    sockaddr_storage ss{};
    socklen_t len;
    auto b = ip.Bytes16();
    if (ip.Is4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, b.data(), 4);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, b.data(), 16);
        a->sin6_scope_id = scope;
        len = sizeof *a;
    }
    Time sent;
    {
        std::lock_guard<std::mutex> l(f.mu);
        if (f.fd < 0) return f.err ? f.err : ErrClosed;
        sent = clk_->Now();
        if (::sendto(f.fd, wire->data(), wire->size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) < 0)
            return Errorf("icmp: send: {}", SysError("sendto", errno));
    }

    auto timer = clk_->After(timeout);
    Time t;
    switch (Select({ctx.Done(), *signal, timer->RecvCase(&t)})) {
    case 0: return ctx.Err();
    case 1: return clk_->Now().Sub(sent);
    default: return ErrEchoTimeout;
    }
}

}  // namespace orvo::icmp
