/*
 * Runs GET requests to one agent without blocking, by carrying out the steps of a protocol
 * conversation on an event loop. Get encodes the varbinds and round begins the conversation; step
 * then sends and arms the timer, waits, or finishes. Datagrams from Ready and expiries of the
 * timer feed the next step. finish either starts another round, for a stale engine or an OID an
 * SNMPv1 agent lacks, or hands the outcome to deliver, which ends the request.
 */
#include "snmp/loop_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "snmp/oid.h"
#include "snmp/session_internal.h"
#include "snmp/v3.h"
#include "snmpcodec/errors.h"

namespace orvo::snmp {

namespace {
// A UDP datagram's length fits 16 bits, so none is cut short by this buffer.
constexpr size_t kRecvBuf = 65536;
}

LoopSession::LoopSession(evloop::Loop& loop) : loop_(loop) {}

LoopSession::~LoopSession() { (void)Close(); }

Error LoopSession::Close() {
    active_ = false;
    done_ = nullptr;
    *alive_ = false;
    wait_.Disarm();
    // A second Close, such as the destructor's after an explicit one, ends here.
    if (fd_ < 0) return {};
    // Unwatched before it is closed: the system may give the same number to a new descriptor
    // straight afterwards.
    loop_.Unwatch(fd_);
    Error e;
    if (::close(fd_) != 0) e = SysError("close", errno);
    fd_ = -1;
    return e;
}

Error LoopSession::Expire() {
    // Must come before Close, which clears active_.
    if (active_) timeouts_.Inc();
    return Close();
}

Result<std::unique_ptr<LoopSession>> DialOn(evloop::Loop& loop, std::string_view path, const Target& target) {
    if (path != kPathPoll && path != kPathTrap && path != kPathDiscovery)
        return New("snmp: unknown path " + Quote(path));
    if (!target.Addr.IsValid()) return New("snmp: invalid target address");
    const Target t = withDefaults(target);

    std::unique_ptr<LoopSession> s(new LoopSession(loop));
    auto& o = s->conv_.Options();
    const AddrPort to{t.Addr.IP.Unmap(), static_cast<uint16_t>(t.Addr.Port == 0 ? 161 : t.Addr.Port)};
    o.Address = to.IP.String();
    o.Port = to.Port;
    o.Timeout = t.Timeout;
    o.Retries = t.Retries;
    o.MaxOids = t.MaxVarbinds;
    o.Clock = t.Clock;
    s->path_ = std::string(path);
    s->max_ = static_cast<size_t>(t.MaxVarbinds);
    s->clk_ = t.Clock;
    // Taken from the address as the caller gave it, not from the unmapped one with the default
    // port filled in.
    s->key_ = target.Addr.String();
    auto& reg = selfmon::DefaultRegistry();
    s->gets_ = reg.Counter(selfmon::kPDUsTotal, {"path", path, "type", "get"});
    s->timeouts_ = reg.Counter(selfmon::kSNMPTimeoutsTotal, {"path", path});

    auto cs = applyCredential(s->conv_, t.Cred, s->key_, *s->clk_);
    if (!cs) return cs.error();
    s->v1_ = cs->v1;
    s->v3_ = cs->v3;
    s->seeded_ = cs->seeded;
    // Engine-discovery probes count as the GETs they open.
    o.OnSent = [c = s->gets_]() mutable { c.Inc(); };

    sockaddr_storage ss{};
    auto len = ToSockaddr(to, ss);
    if (!len) return len.error();
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SysError("socket", errno);
    // Connecting fixes the peer: the kernel drops datagrams from other addresses, and send and
    // recv need none.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
        Error e = SysError("connect", errno);
        ::close(fd);
        return e;
    }
    s->fd_ = fd;
    if (auto e = loop.Watch(fd, EPOLLIN, s.get())) {
        ::close(fd);
        // Keeps the destructor's Close from closing the descriptor a second time.
        s->fd_ = -1;
        return e;
    }
    s->wait_.Bind(loop, [raw = s.get()] { raw->step(raw->conv_.Expired(raw->out_)); });
    return s;
}

// The answers of the sessions of one loop thread, decoded where the
// agent's names and values are read: one loop delivers one at a time.
namespace {
std::vector<Varbind>& scratch() {
    thread_local std::vector<Varbind> vbs;
    return vbs;
}
}  // namespace

void LoopSession::Get(std::span<const std::string> oids, Answer done) {
    done_ = std::move(done);
    active_ = true;
    retried_ = false;
    if (fd_ < 0) return fail(New("snmp: session closed"));
    if (oids.size() > max_) return fail(Errorf("snmp: {} OIDs in one request, at most {}", oids.size(), max_));
    todo_.resize(oids.size());
    for (size_t i = 0; i < oids.size(); i++) todo_[i] = i;
    vbs_.clear();
    for (const auto& o : oids)
        if (!snmpcodec::AppendRequestVarbind(vbs_, TrimDot(o))) return fail(New("snmp: invalid OID " + Quote(o)));
    // SNMPv1 may ask again without some: it keeps the names and answers.
    if (v1_) {
        // Copied because a later round runs after Get has returned, when the caller's strings may
        // be gone.
        ask_.resize(oids.size());
        res_.resize(oids.size());
        for (size_t i = 0; i < oids.size(); i++) ask_[i].assign(TrimDot(oids[i]));
    }
    round();
}

// An outcome known before any packet: delivered on a later turn, as every
// answer is.
void LoopSession::fail(Error err) {
    active_ = false;
    // The closure shares the flag, so it can tell that the session was closed or destroyed before
    // touching any member.
    loop_.Post([alive = alive_, this, err = std::move(err)] {
        if (!*alive || !done_) return;
        active_ = true;
        deliver(err);
    });
}

// Sends the request whose varbinds are in vbs_.
void LoopSession::round() { step(conv_.Begin(snmpcodec::PduType::GetRequest, vbs_, 0, 0, out_)); }

void LoopSession::step(snmpcodec::Step s) {
    if (!active_) return;
    switch (s) {
    case snmpcodec::Step::Send: {
        ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        // An ICMP error from an earlier packet surfaces on this send.
        if (n < 0 && errno == ECONNREFUSED) n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        // A full buffer is treated like a lost packet: the timer is armed as usual and its expiry
        // decides what follows. Other errors end the request at once.
        if (n < 0 && errno != EAGAIN && errno != ENOBUFS) {
            conv_.Abandon();
            wait_.Disarm();
            return deliver(SysError("send", errno));
        }
        conv_.Sent();
        wait_.ArmAfter(conv_.Wait());
        return;
    }
    case snmpcodec::Step::Wait: return;
    // Disarmed first, since finish may begin a new round that arms the timer again.
    case snmpcodec::Step::Done: wait_.Disarm(); return finish();
    }
}

// One datagram per report: epoll reports the socket again while it holds
// more, and a read that finds nothing would cost a call per answer.
void LoopSession::Ready(uint32_t) {
    if (in_.size() != kRecvBuf) in_.resize(kRecvBuf);
    ssize_t n;
    // Read even when no request is in flight; a datagram left in the socket would be reported
    // again and again.
    do n = ::recv(fd_, in_.data(), in_.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 || !active_) return;  // nothing, an ICMP error (the wait runs on), or not awaited
    step(conv_.Received(std::span<const uint8_t>(in_.data(), static_cast<size_t>(n)), out_));
}

void LoopSession::finish() {
    Error err = conv_.Err();
    if (err) {
        // Engine parameters from the cache may be stale: once, afresh.
        if (seeded_ && !retried_) {
            // Set before the new round, so a second failure reaches the caller. vbs_ still holds
            // the request, and the first round's time-out is not counted.
            retried_ = true;
            engineCache().Delete(key_);
            conv_.ForgetEngine();
            seeded_ = false;
            return round();
        }
        if (Is(err, snmpcodec::ErrTimeout)) {
            timeouts_.Inc();
            return deliver(Wrap(noAnswer(conv_.Options()), {ErrTimeout, err}));
        }
        return deliver(err);
    }
    if (v3_) {
        auto e = conv_.Engine();
        if (!e.EngineID.empty()) {
            seeded_ = false;
            // Stored before the error-status is looked at: an answer that reports an error still
            // confirms the engine. The current time goes with it so that a later session can work
            // out how far the engine's time has moved on.
            engineCache().Store(key_, engineState{e.EngineID, e.Boots, e.Time, clk_->Now()});
        }
    }
    const snmpcodec::Pdu& a = conv_.Answer();
    const auto status = static_cast<uint8_t>(a.ErrorStatus);
    if (status == kStatusTooBig) return deliver(ErrResponseTooBig);
    if (status != 0) {
        // SNMPv1 names the first OID the agent lacks: ask again without it.
        if (v1_ && status == kStatusNoSuchName && a.ErrorIndex >= 1 &&
            static_cast<size_t>(a.ErrorIndex) <= todo_.size()) {
            const size_t pos = todo_[static_cast<size_t>(a.ErrorIndex - 1)];
            res_[pos] = Varbind{ask_[pos], kNoSuchObject, {}};
            todo_.erase(todo_.begin() + (a.ErrorIndex - 1));
            // When the agent lacks all the OIDs, that is still a success, with noSuchObject in
            // each place.
            if (todo_.empty()) return deliver({}, res_);
            retried_ = false;
            vbs_.clear();
            for (size_t i : todo_) snmpcodec::AppendRequestVarbind(vbs_, ask_[i]);
            return round();
        }
        return deliver(NewPDUError(status, a.ErrorIndex));
    }
    auto views = conv_.Varbinds();
    if (views.size() != todo_.size())
        return deliver(New(fmt::format("snmp: sent {} varbinds, got {}", todo_.size(), views.size())));
    // SNMPv1 answers join the noSuchObject entries of earlier rounds in res_; other versions have
    // one answer and use the thread's shared buffer.
    std::vector<Varbind>& out = v1_ ? res_ : scratch();
    if (!v1_) out.resize(views.size());
    for (size_t k = 0; k < views.size(); k++) {
        Varbind& vb = out[todo_[k]];
        if (auto e = snmpcodec::ToVarbind(views[k], vb)) return deliver(e);
        normalize(vb);
    }
    deliver({}, out);
}

void LoopSession::deliver(const Error& err, std::span<const Varbind> vbs) {
    active_ = false;
    // Moved out before the call, so that done may start the next Get without its new callback
    // being cleared on return.
    auto done = std::move(done_);
    done_ = nullptr;
    // An error comes with an empty span, which hides varbinds converted before a later one failed.
    if (done) done(err, err ? std::span<const Varbind>() : vbs);
}

}  // namespace orvo::snmp
