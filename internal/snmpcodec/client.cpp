/*
 * Runs SNMP exchanges as a state machine kept apart from the socket that carries them.
 * Conversation's Begin, Received and Expired each return a Step: Send means a datagram is ready in
 * out, Wait means keep listening, and Done means the exchange has ended in an answer or an error.
 * Client::Drive carries out these steps on a connected UDP socket, and sendBuf_ is where the
 * conversation leaves each datagram for it. In v3 an unknown engine ID puts a discovery probe
 * before the request, because keys depend on that ID. Connect has to succeed before requests can
 * be made.
 */
#include "snmpcodec/client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/ctxfd.h"
#include "base/quote.h"
#include "snmpcodec/ber.h"
#include "snmpcodec/crypto.h"
#include "snmpcodec/oid.h"

namespace orvo::snmpcodec {

using ber::Reader;
using ber::TLV;

namespace {

// The error number is passed in, not read from errno here, so that a caller can save it before
// cleanup changes errno.
Error sysErr(std::string_view op, int e) { return Errorf("{}: {}", op, std::strerror(e)); }

Error malformedRequest() { return New("malformed request varbinds"); }

// The error for a Report, named after the counter of its first varbind.
Error reportError(const std::string* first) {
    // Null means that the Report had no varbind or that the name of its first one could not be
    // decoded.
    if (!first) return Errorf("{} without varbinds", ErrReport);
    const std::string& oid = *first;
    if (oid == kUsmStatsUnknownUserNames) return ErrUnknownUserName;
    if (oid == kUsmStatsWrongDigests) return ErrWrongDigest;
    if (oid == kUsmStatsUnknownEngineIDs) return ErrUnknownEngineID;
    if (oid == kUsmStatsNotInTimeWindows) return ErrNotInTimeWindow;
    if (oid == kUsmStatsUnsupportedSecLevels) return ErrUnsupportedSecLevel;
    if (oid == kUsmStatsDecryptionErrors) return ErrDecryption;
    // These counters have no error value of their own, so their names only make the message
    // readable. Callers can still tell that it was a Report from ErrReport.
    static const struct {
        std::string_view oid, name;
    } others[] = {
        {"1.3.6.1.6.3.11.2.1.1.0", "snmpUnknownSecurityModels"}, {"1.3.6.1.6.3.11.2.1.2.0", "snmpInvalidMsgs"},
        {"1.3.6.1.6.3.11.2.1.3.0", "snmpUnknownPDUHandlers"},    {"1.3.6.1.6.3.12.1.4.0", "snmpUnavailableContexts"},
        {"1.3.6.1.6.3.12.1.5.0", "snmpUnknownContexts"},
    };
    for (const auto& o : others)
        if (oid == o.oid) return Errorf("{}: {} ({})", ErrReport, o.name, oid);
    return Errorf("{}: {}", ErrReport, oid);
}

}  // namespace

// Keys for the answers to the conversation's own user.
struct Conversation::UserKeys : KeySource {
    // Points into the options of the Conversation that owns this object, so it is valid only while
    // that Conversation stays in place.
    const UsmUser* user;
    // Keys returns a pointer to this member, so the next successful call replaces what an earlier
    // result points to.
    UsmParams params;
    explicit UserKeys(const UsmUser* u) : user(u) {}
    // Localises the keys to the engine ID it is given, which need not be the engineID_ the
    // conversation holds at that moment. Any name other than the configured user is an error.
    Result<const UsmParams*> Keys(std::string_view name, std::string_view engineID) override {
        if (name != user->Name) return Errorf("{}: {}", ErrUnknownUserName, Quote(name));
        if (auto err = LocalizeUser(*user, engineID, params)) return err;
        return &params;
    }
};

// ---- Conversation ----

Conversation::Conversation(ClientOptions o) : o_(std::move(o)), keys_(std::make_unique<UserKeys>(&o_.User)) {
    // A random start makes it unlikely that a new conversation repeats salts that an earlier one
    // used with the same key.
    crypto::RandomBytes(&salt_, sizeof salt_);
    uint32_t id = 0;  // defined even should the random source fail
    crypto::RandomBytes(&id, sizeof id);
    // Keeping 30 bits makes the first ID non-negative and leaves at least 2^30 steps below the top
    // of the 31-bit range.
    nextID_ = static_cast<int32_t>(id & 0x3fffffff);
}

Conversation::~Conversation() = default;

std::shared_ptr<clock::Clock> Conversation::clk() const { return clock::Or(o_.Clock); }

// Request IDs and v3 message IDs are drawn from the same sequence. A NextID function in the
// options replaces it entirely.
int32_t Conversation::nextID() {
    if (o_.NextID) return o_.NextID();
    return nextID_ = (nextID_ + 1) & 0x7fffffff;
}

// Returns the engine clock moved forward to now, without changing the stored values. If the agent
// reported 5000 and 12.7 seconds have passed, the result is 5012. Without a known engine, or if
// the local clock went backwards, the stored time is returned as it is.
EngineParams Conversation::Engine() const {
    EngineParams e;
    e.EngineID = engineID_;
    e.Boots = boots_;
    e.Time = time_;
    if (!engineID_.empty() && !timeAt_.IsZero()) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(clk()->Now().Sub(timeAt_)).count();
        if (secs > 0) e.Time = static_cast<uint32_t>(time_ + static_cast<uint64_t>(secs));
    }
    return e;
}

// With an engine ID set this way, Begin can skip the probe. The time is counted from this call, so
// e.Time should be current when it is handed over, as the result of Engine() is.
void Conversation::SeedEngine(const EngineParams& e) {
    engineID_ = e.EngineID;
    boots_ = e.Boots;
    time_ = e.Time;
    timeAt_ = clk()->Now();
}

// After this the next v3 Begin probes again. The context engine ID has to go too, because
// engineFound fills it only when it is empty and would otherwise keep the old one.
void Conversation::ForgetEngine() {
    engineID_.clear();
    boots_ = time_ = 0;
    timeAt_ = Time();
    usm_ = UsmParams();
    contextEngineID_.clear();
}

// This is the time for one attempt, not for the whole exchange: Drive starts it afresh after each
// datagram sent.
Duration Conversation::Wait() const { return o_.Timeout > Duration::zero() ? o_.Timeout : std::chrono::seconds(2); }

// Drive calls this after each successful send, so probes and repeated attempts are reported as
// well.
void Conversation::Sent() {
    if (o_.OnSent) o_.OnSent();
}

// Fills usm_ with the user name and, when authentication is on, the keys for the current
// engineID_. It must run again whenever engineID_ changes, which is why startRequest calls it each
// time.
Error Conversation::localize() {
    if ((o_.MsgFlags & kFlagAuth) == 0) {
        usm_ = UsmParams();
        usm_.UserName = o_.User.Name;
        return Error();
    }
    if (o_.User.Auth == AuthProtocol::NoAuth) return New("authentication needs an authentication protocol");
    if ((o_.MsgFlags & kFlagPriv) && o_.User.Priv == PrivProtocol::NoPriv)
        return New("privacy needs a privacy protocol");
    // Works on a copy so that the privacy protocol can be dropped for a request without privacy
    // while the caller's options stay as they are.
    UsmUser u = o_.User;
    if (!(o_.MsgFlags & kFlagPriv)) u.Priv = PrivProtocol::NoPriv;
    if (auto err = LocalizeUser(u, engineID_, usm_)) return Errorf("user {}: {}", Quote(u.Name), err);
    return Error();
}

// Ends the exchange with an error. Once active_ is false, Received ignores late datagrams and
// Expired sends nothing more, until Begin starts anew.
Step Conversation::fail(Error e) {
    err_ = std::move(e);
    active_ = false;
    return Step::Done;
}

// Takes varbinds that are already encoded, checks that they split into whole elements and counts
// them. Arguments and options are checked before anything is encoded, so a refused request returns
// Done with its error and sends nothing. v1 and v2c go straight to the exchange; v3 goes through a
// probe first if the engine is unknown.
Step Conversation::Begin(PduType t, std::string_view varbinds, int nonRepeaters, int maxRepetitions, std::string& out) {
    err_ = Error();
    active_ = true;
    resynced_ = false;
    size_t count = 0;
    for (Reader r(reinterpret_cast<const uint8_t*>(varbinds.data()), varbinds.size()); !r.Empty(); count++) {
        TLV vb;
        if (!r.Next(vb)) return fail(malformedRequest());
    }
    if (o_.MaxOids > 0 && count > static_cast<size_t>(o_.MaxOids))
        return fail(Errorf("too many OIDs in one request: {} (at most {})", count, o_.MaxOids));
    if (t == PduType::GetBulkRequest && o_.Ver == Version::V1) return fail(New("GetBulk is not part of SNMPv1"));
    req_.Ver = o_.Ver;
    req_.Community = o_.Community;
    req_.PDU.Type = t;
    // The ID is set once per Begin and stays through all attempts, so a late answer to the first
    // attempt still counts after the second was sent.
    req_.PDU.RequestID = nextID();
    req_.PDU.NonRepeaters = nonRepeaters;
    req_.PDU.MaxRepetitions = maxRepetitions;
    req_.PDU.Varbinds.clear();
    req_.PDU.RawVarbinds = varbinds;
    if (o_.Ver != Version::V3) return startExchange(false, out);
    if ((o_.MsgFlags & kFlagPriv) && !(o_.MsgFlags & kFlagAuth)) return fail(New("privacy without authentication"));
    // The probe has neither authentication nor privacy, since no key can be derived before the
    // engine ID is known. Being reportable, it lets the agent answer with a Report that carries
    // the ID.
    if (engineID_.empty()) {
        probe_.Ver = Version::V3;
        probe_.Flags = Reportable;
        probe_.PDU.Type = PduType::GetRequest;
        probe_.PDU.RequestID = nextID();
        return startExchange(true, out);
    }
    return startRequest(out);
}

// The request itself (not a probe), its keys localised to the engine as it
// stands now.
Step Conversation::startRequest(std::string& out) {
    if (auto err = localize()) return fail(err);
    if (o_.Ver == Version::V3) {
        // The request is marked reportable so that the agent may send a Report when it rejects the
        // message. Received depends on this to correct the engine ID or clock.
        req_.Flags = static_cast<uint8_t>((o_.MsgFlags & (kFlagAuth | kFlagPriv)) | Reportable);
        req_.Usm = usm_;
        req_.Usm.EngineID = engineID_;
        req_.ContextEngineID = contextEngineID_.empty() ? engineID_ : contextEngineID_;
        req_.ContextName = o_.ContextName;
    }
    return startExchange(false, out);
}

// Resets the attempt count, so the probe, the request and a request repeated after a resync each
// have the full number of attempts. In v3 the message ID is new for each exchange but shared by
// its attempts, so answers to an earlier exchange no longer match.
Step Conversation::startExchange(bool probe, std::string& out) {
    probing_ = probe;
    attempts_ = 0;
    Message& m = probe ? probe_ : req_;
    if (m.Ver == Version::V3) m.MsgID = nextID();
    // The ID by which an answer is recognised: the message ID in v3, the request ID in v1 and v2c.
    key_ = m.Ver == Version::V3 ? m.MsgID : m.PDU.RequestID;
    return attempt(out);
}

Step Conversation::attempt(std::string& out) {
    Message& m = probing_ ? probe_ : req_;
    if (m.Ver == Version::V3 && !probing_) {
        // Every attempt carries the engine time of its own moment.
        m.Usm.EngineBoots = boots_;
        m.Usm.EngineTime = Engine().Time;
        if (m.Flags & kFlagPriv) {
            // Each attempt uses a new salt, even when it repeats the same request, because a salt
            // must not be used twice with the same key.
            uint64_t s = salt_++;
            // For DES the salt is the engine boots in the upper half and the counter in the lower
            // half. Boots 3 and counter 7 give 00 00 00 03 00 00 00 07.
            if (m.Usm.Priv == PrivProtocol::DES) s = (uint64_t(boots_) << 32) | (s & 0xffffffff);
            m.Usm.PrivParams.resize(8);
            // Writes the salt with the high byte first: i = 0 shifts by 56 and i = 7 by 0.
            for (int i = 0; i < 8; i++) m.Usm.PrivParams[i] = static_cast<char>(s >> (56 - 8 * i));
        }
    }
    if (auto err = EncodeTo(m, out)) return fail(err);
    attempts_++;
    return Step::Send;
}

Step Conversation::Expired(std::string& out) {
    if (!active_) return Step::Done;
    // Retries come on top of the first attempt, so 2 retries make 3 attempts. A negative setting
    // counts as none.
    const int attempts = 1 + (o_.Retries > 0 ? o_.Retries : 0);
    if (attempts_ < attempts) return attempt(out);
    return fail(Errorf("{}: no answer after {} attempt{}", ErrTimeout, attempts, attempts == 1 ? "" : "s"));
}

// Turns the answer to the probe into the real request. The engine's ID and clock must be stored
// before startRequest, which derives the keys and time from them. An answer that is not a Report
// or lacks an engine ID ends the exchange, since nothing can be localised without it.
Step Conversation::engineFound(const Message& r, std::string& out) {
    if (r.PDU.Type != PduType::Report || r.Usm.EngineID.empty())
        return fail(New("engine discovery: the agent answered without its engine id"));
    engineID_ = r.Usm.EngineID;
    boots_ = r.Usm.EngineBoots;
    time_ = r.Usm.EngineTime;
    timeAt_ = clk()->Now();
    if (contextEngineID_.empty()) contextEngineID_ = engineID_;
    return startRequest(out);
}

// Judges one datagram. One that cannot be decoded or does not match the current message gives
// Wait, not an error, so a stray or late datagram cannot end the exchange; if nothing better
// arrives, Expired takes over. Matching goes from version to message ID to PDU type and request
// ID.
Step Conversation::Received(std::span<const uint8_t> datagram, std::string& out) {
    if (!active_) return Step::Wait;
    const Message& m = probing_ ? probe_ : req_;
    const bool v3 = m.Ver == Version::V3;
    if (Decode(datagram, resp_, v3 ? keys_.get() : nullptr, views_)) return Step::Wait;
    const Message& r = resp_;
    if (r.Ver != m.Ver) return Step::Wait;
    if (!v3) {
        // A GetResponse with an error status is still an answer: it ends the exchange without an
        // error, and the status is left for the caller to read.
        if (r.PDU.Type != PduType::GetResponse || r.PDU.RequestID != m.PDU.RequestID) return Step::Wait;
        active_ = false;
        return Step::Done;
    }
    if (r.MsgID != m.MsgID) return Step::Wait;
    if (probing_) return engineFound(r, out);
    if (r.PDU.Type == PduType::Report) {
        const std::string* oid = nullptr;
        std::string first;
        if (!views_.empty() && ber::AppendOID(views_[0].Name.data(), views_[0].Name.size(), first)) oid = &first;
        // Only these two reasons can be cured by taking over what the Report says: a wrong engine
        // ID or a clock outside the agent's window.
        bool resync = oid && (*oid == kUsmStatsUnknownEngineIDs || *oid == kUsmStatsNotInTimeWindows);
        // One resync per Begin is the limit. Without it, an agent that keeps sending such Reports
        // would keep the exchange going for ever, because each new start also resets the attempts.
        if (resync && !resynced_ && !r.Usm.EngineID.empty()) {
            // Take the agent's engine and clock as it reports them, and
            // try once more.
            resynced_ = true;
            if (r.Usm.EngineID != engineID_) {
                engineID_ = r.Usm.EngineID;
                // After a time window Report, a context engine ID that is already set stays; after
                // an unknown engine ID it follows the new engine.
                if (contextEngineID_.empty() || *oid == kUsmStatsUnknownEngineIDs) contextEngineID_ = engineID_;
            }
            boots_ = r.Usm.EngineBoots;
            time_ = r.Usm.EngineTime;
            timeAt_ = clk()->Now();
            return startRequest(out);
        }
        if (oid && *oid == kUsmStatsWrongDigests)
            // The usual cause is a protocol mismatch rather than a wrong
            // pass phrase: the default SHA-256 is not what many agents use.
            return fail(
                Errorf("{}: the agent refused the {} digest of user {}; check the auth pass phrase and that "
                       "the agent's user authenticates with {} too (many agents use SHA)",
                       ErrWrongDigest, AuthProtocolName(o_.User.Auth), Quote(o_.User.Name),
                       AuthProtocolName(o_.User.Auth)));
        return fail(reportError(oid));
    }
    if (r.PDU.Type != PduType::GetResponse || r.PDU.RequestID != m.PDU.RequestID) return Step::Wait;
    // An answer weaker than the request could be anyone's.
    if ((m.Flags & kFlagAuth) && !(r.Flags & kFlagAuth)) return Step::Wait;
    bool trusted = (r.Flags & kFlagAuth) || !(o_.MsgFlags & kFlagAuth);
    // Each accepted answer from the same engine sets the clock again, so that the estimate in
    // Engine() does not drift over a long series of requests.
    if (trusted && r.Usm.EngineID == engineID_) {
        boots_ = r.Usm.EngineBoots;
        time_ = r.Usm.EngineTime;
        timeAt_ = clk()->Now();
    }
    active_ = false;
    return Step::Done;
}

// ---- Client ----

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions o) : conv_(std::move(o)) {}

Client::~Client() { (void)Close(); }

// Accepts numeric addresses only; inet_pton looks up no names. Connecting a UDP socket sends
// nothing, so success does not show that an agent is there. It fixes the peer, so that the kernel
// passes on only datagrams from that address and can report ICMP errors on the socket.
Error Client::Connect() {
    const ClientOptions& o_ = conv_.Options();
    if (fd_ >= 0) return New("client already connected");
    if (o_.Transport != "udp" && o_.Transport != "udp4" && o_.Transport != "udp6")
        return Errorf("unsupported transport {}", Quote(o_.Transport));
    std::string host = o_.Address, zone;
    if (auto pct = host.find('%'); pct != std::string::npos) {
        zone = host.substr(pct + 1);
        host.resize(pct);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    sockaddr_storage ss{};
    socklen_t slen = 0;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // A zone has meaning only in IPv6, so an IPv4 address with one skips this branch and ends up
    // as invalid.
    if (zone.empty() && inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
        if (o_.Transport == "udp6") return Errorf("address {} is not IPv6", Quote(o_.Address));
        s4->sin_family = AF_INET;
        s4->sin_port = htons(o_.Port);
        slen = sizeof *s4;
    } else if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
        if (o_.Transport == "udp4") return Errorf("address {} is not IPv4", Quote(o_.Address));
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(o_.Port);
        if (!zone.empty()) {
            // The zone is tried as an interface name first and then as a decimal index. Zero is
            // refused because as a scope ID it means that none is set.
            unsigned idx = if_nametoindex(zone.c_str());
            if (idx == 0) {
                char* end = nullptr;
                unsigned long n = std::strtoul(zone.c_str(), &end, 10);
                if (!end || *end || n == 0 || n > UINT_MAX) return Errorf("unknown zone {}", Quote(zone));
                idx = static_cast<unsigned>(n);
            }
            s6->sin6_scope_id = idx;
        }
        slen = sizeof *s6;
    } else {
        return Errorf("invalid agent address {}", Quote(o_.Address));
    }
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysErr("socket", errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), slen) != 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return sysErr("connect", e);
    }
    if (Error e = wake_.Open()) {
        ::close(fd);
        return e;
    }
    // The descriptor is stored only when every step has succeeded, so after a failure the client
    // still counts as unconnected and Connect can be called again.
    fd_ = fd;
    // No UDP datagram is larger than this, so none is cut short on receipt.
    recvBuf_.resize(65536);
    return Error();
}

// Can be called without an open socket. The descriptor is forgotten even when close fails, because
// a second close could hit a number that has since been given to something else.
Error Client::Close() {
    Error err;
    if (fd_ >= 0 && ::close(fd_) != 0) err = sysErr("close", errno);
    wake_.Close();
    fd_ = -1;
    return err;
}

Result<Pdu> Client::Get(const std::vector<std::string>& oids) { return request(PduType::GetRequest, oids, 0, 0); }
Result<Pdu> Client::GetNext(const std::vector<std::string>& oids) {
    return request(PduType::GetNextRequest, oids, 0, 0);
}
Result<Pdu> Client::GetBulk(const std::vector<std::string>& oids, int nonRepeaters, int maxRepetitions) {
    return request(PduType::GetBulkRequest, oids, nonRepeaters, maxRepetitions);
}

// Encodes the names, runs the exchange and copies the answer out, since the conversation reuses
// its answer storage for the next one. A nonzero error status from the agent comes back inside the
// Pdu, not as an Error.
Result<Pdu> Client::request(PduType t, const std::vector<std::string>& oids, int nonRepeaters, int maxRepetitions) {
    if (fd_ < 0) return ErrNotConnected;
    if (auto err = ctx_.Err()) return err;
    const ClientOptions& o = conv_.Options();
    if (o.MaxOids > 0 && oids.size() > static_cast<size_t>(o.MaxOids))
        return Errorf("too many OIDs in one request: {} (at most {})", oids.size(), o.MaxOids);
    varbinds_.clear();
    for (const auto& oid : oids)
        if (!AppendRequestVarbind(varbinds_, oid)) return Errorf("invalid OID {}", Quote(oid));
    // Begin runs before Drive is entered and leaves the first datagram in sendBuf_. Drive reports
    // only socket and context errors; a timeout or a refusal by the agent is found in conv_.Err()
    // on the next line.
    if (auto err = Drive(conv_, conv_.Begin(t, varbinds_, nonRepeaters, maxRepetitions, sendBuf_))) return err;
    if (conv_.Err()) return conv_.Err();
    Pdu p;
    const Pdu& a = conv_.Answer();
    p.Type = a.Type;
    p.RequestID = a.RequestID;
    p.ErrorStatus = a.ErrorStatus;
    p.ErrorIndex = a.ErrorIndex;
    p.Varbinds.resize(conv_.Varbinds().size());
    for (size_t i = 0; i < p.Varbinds.size(); i++)
        if (auto err = ToVarbind(conv_.Varbinds()[i], p.Varbinds[i])) return err;
    return p;
}

// Returns without an error only when the socket has something to report. Otherwise it returns the
// reason the attempt ended, or a poll error.
Error Client::wait(const Context& attempt) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
        if (auto err = attempt.Err()) return err;
        int timeout = -1;
        if (auto rem = attempt.Remaining()) {
            // Rounding up keeps a remainder such as 0.4 ms from becoming 0, which would end the
            // attempt too early.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
            if (ms <= 0) return ErrDeadlineExceeded;
            timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("poll", errno);
        }
        // The top of the loop decides whether time is really up, which also covers a wait that was
        // cut to INT_MAX.
        if (n == 0) continue;
        // A wake-up only means that the context should be looked at again. It is checked before
        // the socket so that a cancellation wins over a datagram that arrived with it.
        if (fds[1].revents) {
            wake_.Clear();
            continue;
        }
        if (fds[0].revents) return Error();
    }
}

// Expects the datagram for the first step to be in sendBuf_ already. Each round of the outer loop
// sends one datagram, and the inner loop listens until the exchange asks for another or is done.
// An exchange that ends in its own error still returns no error here; the caller has to ask the
// exchange.
Error Client::Drive(Exchange& x, Step step) {
    if (fd_ < 0) return ErrNotConnected;
    for (;;) {
        if (step == Step::Done) return Error();
        if (auto err = ctx_.Err()) return err;
        ssize_t sent = ::send(fd_, sendBuf_.data(), sendBuf_.size(), 0);
        // On a connected UDP socket, a refusal caused by an earlier datagram can surface at the
        // next send. Reporting it clears it, so a second try sends the current datagram.
        if (sent < 0 && errno == ECONNREFUSED) sent = ::send(fd_, sendBuf_.data(), sendBuf_.size(), 0);
        if (sent < 0) return sysErr("send", errno);
        x.Sent();

        // The attempt's context is derived from ctx_, so cancelling ctx_ ends the wait as well. It
        // is created outside the inner loop, so ignored datagrams do not extend the time.
        auto [attempt, cancel] = clock::WithTimeout(ctx_, conv_.Options().Clock, x.Wait());
        CancelOnExit guard(cancel);
        auto reg = wake_.Watch(attempt);
        for (;;) {
            if (auto err = wait(attempt)) {
                // ctx_ is asked first because its own deadline also shows up as an expired
                // attempt. Without this, the request would be sent again after the caller's time
                // had run out.
                if (auto cerr = ctx_.Err()) return cerr;
                if (!Is(err, ErrDeadlineExceeded)) return err;
                step = x.Expired(sendBuf_);  // this attempt's time is up
                break;
            }
            // poll can report a datagram that the kernel then drops, for instance for a bad
            // checksum. Without MSG_DONTWAIT, recv would then block past the deadline.
            ssize_t n = ::recv(fd_, recvBuf_.data(), recvBuf_.size(), MSG_DONTWAIT);
            if (n < 0) continue;  // nothing after all, or an ICMP error: keep waiting
            // Received may put a new datagram into sendBuf_, such as the real request after a
            // probe. The Send step then leaves this loop and the outer one sends it.
            step = x.Received(std::span<const uint8_t>(recvBuf_.data(), size_t(n)), sendBuf_);
            if (step != Step::Wait) break;
        }
    }
}

}  // namespace orvo::snmpcodec
