/*
 * Sends echo requests over one ping socket per IP version and measures how long the replies take.
 * Send opens the socket on first use, picks a sequence number and registers a callback; the reader
 * thread looks up each reply by sender and number and runs that callback. Ping builds on this by
 * waiting for the callback, the context or a timer. The socket, counter and waiters of a version
 * are guarded by its mu, and closing is final.
 */
#include "icmp/pinger.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/mutex.h"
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

}  // namespace

int Pinger::family::protocol() const { return v6 ? kProtocolIPv6ICMP : kProtocolICMP; }

Result<int> Pinger::family::open() {
    // close leaves fd at -1 and err set, so a closed family does not open again.
    if (fd >= 0) return fd;
    if (err) return err;
    int domain = v6 ? AF_INET6 : AF_INET;
    int s = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    // errno arrives as an argument, read before the close here can change it. Only a refusal is
    // stored in err; after other failures the next probe tries again.
    auto fail = [&](std::string_view op, int errnum) REQUIRES(mu) -> Error {
        if (s >= 0) ::close(s);
        Error cause = SysError(op, errnum);
        if (refused(errnum)) {
            err = Errorf("{} ({}): {}", ErrUnprivileged, network(), cause);
            return err;
        }
        return Errorf("icmp: open ({}): {}", network(), cause);
    };
    if (s < 0) return fail("socket", errno);
    sockaddr_storage ss;
    auto len = ToSockaddr(AddrPort{v6 ? Addr::V6({}) : Addr::V4({})}, ss);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), *len) < 0) return fail("bind", errno);
    int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) return fail("eventfd", errno);
    // The reader gets both descriptors by value and so needs no lock to poll them.
    auto th = Thread::Start(v6 ? "icmp6-read" : "icmp4-read", [this, s, w] { read(s, w); });
    if (!th) {
        ::close(w);
        ::close(s);
        return Errorf("icmp: open ({}): {}", network(), th.error());
    }
    fd = s;
    wake = w;
    reader = std::move(*th);
    return fd;
}

void Pinger::family::read(int sock, int stop) {
    uint8_t buf[kReadBuffer];
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the socket, so that queued replies cannot delay a stop; the eventfd is
        // never read and stays readable.
        if (fds[1].revents) return;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        // MSG_DONTWAIT because poll may report a datagram that is then not there, and a blocked
        // read would miss the stop.
        ssize_t n = ::recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        auto msg = Parse(protocol(), std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        if (!msg || !msg->IsEcho || msg->Type != (v6 ? kTypeV6EchoReply : kTypeEchoReply)) continue;
        Addr sender = FromSockaddr(from).IP.Unmap();
        if (!sender.IsValid()) continue;
        key k{sender.Bytes16(), msg->Body.Seq};
        MutexLock l(&mu);
        auto it = waiters.find(k);
        if (it == waiters.end()) continue;  // late, or a duplicate
        // Moved out and erased before it runs, so a duplicate reply finds no waiter.
        auto fn = std::move(it->second);
        waiters.erase(it);
        // Under mu, so that a probe forgotten meanwhile hears nothing.
        fn();
    }
}

Error Pinger::family::close() {
    int s, w;
    {
        MutexLock l(&mu);
        s = fd;
        w = wake;
        fd = wake = -1;
        err = ErrClosed;
        if (w >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
        }
    }
    // Joined without mu, which the reader may need to deliver a reply, and before the descriptors
    // close, since it still polls them.
    if (reader.Joinable()) reader.Join();
    Error e;
    if (s >= 0 && ::close(s) < 0) e = SysError("close", errno);
    if (w >= 0) ::close(w);
    return e;
}

Pinger::family::~family() { (void)close(); }  // no one to tell

std::shared_ptr<Pinger> New(std::shared_ptr<clock::Clock> clk) { return std::make_shared<Pinger>(std::move(clk)); }

Pinger::Pinger(std::shared_ptr<clock::Clock> clk)
    : clk_(clock::Or(clk)), v4_(std::make_unique<family>(false)), v6_(std::make_unique<family>(true)) {}

Pinger::~Pinger() { (void)Close(); }  // no one to tell

Error Pinger::Close() { return Join({v4_->close(), v6_->close()}); }

Result<Pinger::Sent> Pinger::Send(const Addr& ipIn, std::function<void()> onReply) {
    if (!ipIn.IsValid()) return orvo::New("icmp: invalid IP address");
    Addr ip = ipIn.Unmap();
    family& f = ip.Is4() ? *v4_ : *v6_;

    sockaddr_storage to;
    auto toLen = ToSockaddr(AddrPort{ip}, to);
    if (!toLen) return Errorf("icmp: send: {}", toLen.error());

    key k;
    k.addr = ip.Bytes16();  // the bytes alone: the zone is not part of the key
    MutexLock l(&f.mu);
    auto s = f.open();
    if (!s) return s.error();
    // The counter wraps from 65535 to 0 and serves all addresses of the version; a number is
    // skipped only while this address still waits on it.
    do {
        ++f.nextSeq;
        k.seq = f.nextSeq;
    } while (f.waiters.count(k));

    Message m;
    m.Type = ip.Is4() ? kTypeEcho : kTypeV6EchoRequest;
    // ID stays zero, as Linux ping sockets put in their own identifier.
    m.Body.Seq = k.seq;
    m.Body.Data = kPayload;
    auto wire = EncodeEcho(f.protocol(), m);
    if (!wire) return wire.error();

    Sent out{f.v6, k.addr, k.seq, clk_->Now()};
    if (::sendto(f.fd, wire->data(), wire->size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 *toLen) < 0)
        return Errorf("icmp: send: {}", SysError("sendto", errno));
    // mu has been held since before the send, so even an instant reply is looked up only after
    // this; a failed send registers nothing.
    f.waiters.emplace(k, std::move(onReply));
    return out;
}

void Pinger::Forget(const Sent& s) {
    family& f = s.v6 ? *v6_ : *v4_;
    // Waits here for a callback that is already running; its waiter is then gone and the erase
    // finds nothing.
    MutexLock l(&f.mu);
    f.waiters.erase(key{s.addr, s.seq});
}

Result<Duration> Pinger::Ping(const Context& ctx, const Addr& ip, Duration timeout) {
    auto signal = std::make_shared<Latch>();
    auto sent = Send(ip, [signal] { signal->Set(); });
    if (!sent) return sent.error();
    // Forgets the probe on each way out below, so a timeout or cancellation leaves no waiter
    // behind.
    struct unregister {
        Pinger& p;
        const Sent& s;
        ~unregister() { p.Forget(s); }
    } guard{*this, *sent};

    auto timer = clk_->After(timeout);
    Time t;
    switch (Select({ctx.Done(), *signal, timer->RecvCase(&t)})) {
    case 0: return ctx.Err();
    case 1: return clk_->Now().Sub(sent->at);
    default: return ErrEchoTimeout;
    }
}

}  // namespace orvo::icmp
