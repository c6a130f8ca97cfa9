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
#include "snmpcodec/crypto.h"
#include "snmpcodec/oid.h"

namespace orvo::snmpcodec {

namespace {

Error sysErr(std::string_view op, int e) { return Errorf("{}: {}", op, std::strerror(e)); }

// The error for a Report, named after its counter.
Error reportError(const Pdu& pdu) {
    if (pdu.Varbinds.empty()) return Errorf("{} without varbinds", ErrReport);
    const std::string& oid = pdu.Varbinds[0].OID;
    if (oid == kUsmStatsUnknownUserNames) return ErrUnknownUserName;
    if (oid == kUsmStatsWrongDigests) return ErrWrongDigest;
    if (oid == kUsmStatsUnknownEngineIDs) return ErrUnknownEngineID;
    if (oid == kUsmStatsNotInTimeWindows) return ErrNotInTimeWindow;
    if (oid == kUsmStatsUnsupportedSecLevels) return ErrUnsupportedSecLevel;
    if (oid == kUsmStatsDecryptionErrors) return ErrDecryption;
    static const struct {
        std::string_view oid, name;
    } others[] = {
        {"1.3.6.1.6.3.11.2.1.1.0", "snmpUnknownSecurityModels"},
        {"1.3.6.1.6.3.11.2.1.2.0", "snmpInvalidMsgs"},
        {"1.3.6.1.6.3.11.2.1.3.0", "snmpUnknownPDUHandlers"},
        {"1.3.6.1.6.3.12.1.4.0", "snmpUnavailableContexts"},
        {"1.3.6.1.6.3.12.1.5.0", "snmpUnknownContexts"},
    };
    for (const auto& o : others)
        if (oid == o.oid) return Errorf("{}: {} ({})", ErrReport, o.name, oid);
    return Errorf("{}: {}", ErrReport, oid);
}

}  // namespace

// Keys for the answers to this client's own user.
struct ClientKeys : KeySource {
    const UsmUser* user;
    UsmParams params;
    explicit ClientKeys(const UsmUser* u) : user(u) {}
    Result<const UsmParams*> Keys(std::string_view name, std::string_view engineID) override {
        if (name != user->Name) return Errorf("{}: {}", ErrUnknownUserName, Quote(name));
        if (auto err = LocalizeUser(*user, engineID, params)) return err;
        return &params;
    }
};

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions o) : o_(std::move(o)) {
    crypto::RandomBytes(&salt_, sizeof salt_);
    uint32_t id = 0;  // defined even should the random source fail
    crypto::RandomBytes(&id, sizeof id);
    nextID_ = static_cast<int32_t>(id & 0x3fffffff);
}

Client::~Client() { (void)Close(); }

std::shared_ptr<clock::Clock> Client::clk() { return clock::Or(o_.Clock); }

Error Client::Connect() {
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
        int e = errno;
        ::close(fd);
        return sysErr("connect", e);
    }
    if (Error e = wake_.Open()) {
        ::close(fd);
        return e;
    }
    fd_ = fd;
    recvBuf_.resize(65536);
    return Error();
}

Error Client::Close() {
    Error err;
    if (fd_ >= 0 && ::close(fd_) != 0) err = sysErr("close", errno);
    wake_.Close();
    fd_ = -1;
    return err;
}

EngineParams Client::Engine() const {
    EngineParams e;
    e.EngineID = engineID_;
    e.Boots = boots_;
    e.Time = time_;
    if (!engineID_.empty() && !timeAt_.IsZero()) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock::Or(o_.Clock)->Now().Sub(timeAt_)).count();
        if (secs > 0) e.Time = static_cast<uint32_t>(time_ + static_cast<uint64_t>(secs));
    }
    return e;
}

void Client::SeedEngine(const EngineParams& e) {
    engineID_ = e.EngineID;
    boots_ = e.Boots;
    time_ = e.Time;
    timeAt_ = clk()->Now();
}

void Client::ForgetEngine() {
    engineID_.clear();
    boots_ = time_ = 0;
    timeAt_ = Time();
    keys_ = UsmParams();
    contextEngineID_.clear();
}

Result<Pdu> Client::Get(const std::vector<std::string>& oids) { return request(PduType::GetRequest, oids, 0, 0); }
Result<Pdu> Client::GetNext(const std::vector<std::string>& oids) {
    return request(PduType::GetNextRequest, oids, 0, 0);
}
Result<Pdu> Client::GetBulk(const std::vector<std::string>& oids, int nonRepeaters, int maxRepetitions) {
    return request(PduType::GetBulkRequest, oids, nonRepeaters, maxRepetitions);
}

Error Client::localize() {
    if ((o_.MsgFlags & kFlagAuth) == 0) {
        keys_ = UsmParams();
        keys_.UserName = o_.User.Name;
        return Error();
    }
    if (o_.User.Auth == AuthProtocol::NoAuth) return New("authentication needs an authentication protocol");
    if ((o_.MsgFlags & kFlagPriv) && o_.User.Priv == PrivProtocol::NoPriv)
        return New("privacy needs a privacy protocol");
    UsmUser u = o_.User;
    if (!(o_.MsgFlags & kFlagPriv)) u.Priv = PrivProtocol::NoPriv;
    if (auto err = LocalizeUser(u, engineID_, keys_)) return Errorf("user {}: {}", Quote(u.Name), err);
    return Error();
}

Result<Pdu> Client::request(PduType t, const std::vector<std::string>& oids, int nonRepeaters, int maxRepetitions) {
    if (fd_ < 0) return ErrNotConnected;
    if (auto err = ctx_.Err()) return err;
    if (o_.MaxOids > 0 && oids.size() > static_cast<size_t>(o_.MaxOids))
        return Errorf("too many OIDs in one request: {} (at most {})", oids.size(), o_.MaxOids);
    if (t == PduType::GetBulkRequest && o_.Ver == Version::V1) return New("GetBulk is not part of SNMPv1");
    Message req;
    req.Ver = o_.Ver;
    req.Community = o_.Community;
    req.PDU.Type = t;
    req.PDU.RequestID = nextID_ = (nextID_ + 1) & 0x7fffffff;
    req.PDU.NonRepeaters = nonRepeaters;
    req.PDU.MaxRepetitions = maxRepetitions;
    req.PDU.Varbinds.resize(oids.size());
    for (size_t i = 0; i < oids.size(); i++) {
        req.PDU.Varbinds[i].OID = std::string(TrimDot(oids[i]));
        req.PDU.Varbinds[i].Type = kNull;
    }
    if (o_.Ver != Version::V3) {
        auto resp = exchange(req, false);
        if (!resp) return resp.error();
        return std::move(resp->PDU);
    }

    if ((o_.MsgFlags & kFlagPriv) && !(o_.MsgFlags & kFlagAuth)) return New("privacy without authentication");
    if (engineID_.empty())
        if (auto err = discover()) return err;
    bool resynced = false;
    for (;;) {
        if (auto err = localize()) return err;
        req.Flags = static_cast<uint8_t>((o_.MsgFlags & (kFlagAuth | kFlagPriv)) | Reportable);
        req.Usm = keys_;
        req.Usm.EngineID = engineID_;
        req.ContextEngineID = contextEngineID_.empty() ? engineID_ : contextEngineID_;
        req.ContextName = o_.ContextName;
        auto resp = exchange(req, false);
        if (!resp) return resp.error();
        const Message& r = *resp;
        bool trusted = (r.Flags & kFlagAuth) || !(o_.MsgFlags & kFlagAuth);
        if (r.PDU.Type == PduType::Report) {
            const std::string* oid = r.PDU.Varbinds.empty() ? nullptr : &r.PDU.Varbinds[0].OID;
            bool resync = oid && (*oid == kUsmStatsUnknownEngineIDs || *oid == kUsmStatsNotInTimeWindows);
            if (resync && !resynced && !r.Usm.EngineID.empty()) {
                // Take the agent's engine and clock as it reports them, and
                // try once more.
                resynced = true;
                if (r.Usm.EngineID != engineID_) {
                    engineID_ = r.Usm.EngineID;
                    if (contextEngineID_.empty() || *oid == kUsmStatsUnknownEngineIDs) contextEngineID_ = engineID_;
                }
                boots_ = r.Usm.EngineBoots;
                time_ = r.Usm.EngineTime;
                timeAt_ = clk()->Now();
                continue;
            }
            return reportError(r.PDU);
        }
        if (trusted && r.Usm.EngineID == engineID_) {
            boots_ = r.Usm.EngineBoots;
            time_ = r.Usm.EngineTime;
            timeAt_ = clk()->Now();
        }
        return std::move(resp->PDU);
    }
}

Error Client::discover() {
    Message probe;
    probe.Ver = Version::V3;
    probe.Flags = Reportable;
    probe.PDU.Type = PduType::GetRequest;
    probe.PDU.RequestID = nextID_ = (nextID_ + 1) & 0x7fffffff;
    auto resp = exchange(probe, true);
    if (!resp) return resp.error();
    if (resp->PDU.Type != PduType::Report || resp->Usm.EngineID.empty())
        return New("engine discovery: the agent answered without its engine id");
    engineID_ = resp->Usm.EngineID;
    boots_ = resp->Usm.EngineBoots;
    time_ = resp->Usm.EngineTime;
    timeAt_ = clk()->Now();
    if (contextEngineID_.empty()) contextEngineID_ = engineID_;
    return Error();
}

Error Client::wait(const Context& attempt) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
        if (auto err = attempt.Err()) return err;
        int timeout = -1;
        if (auto rem = attempt.Remaining()) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
            if (ms <= 0) return ErrDeadlineExceeded;
            timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("poll", errno);
        }
        if (n == 0) continue;
        if (fds[1].revents) {
            wake_.Clear();
            continue;
        }
        if (fds[0].revents) return Error();
    }
}

Result<Message> Client::exchange(Message& req, bool probe) {
    bool v3 = req.Ver == Version::V3;
    if (v3) req.MsgID = nextID_ = (nextID_ + 1) & 0x7fffffff;
    int attempts = 1 + (o_.Retries > 0 ? o_.Retries : 0);
    Duration timeout = o_.Timeout > Duration::zero() ? o_.Timeout : std::chrono::seconds(2);
    ClientKeys keys(&o_.User);
    Message resp;
    for (int a = 0; a < attempts; a++) {
        if (auto err = ctx_.Err()) return err;
        if (v3 && !probe) {
            // Every attempt carries the engine time of its own moment.
            req.Usm.EngineBoots = boots_;
            req.Usm.EngineTime = Engine().Time;
            if (req.Flags & kFlagPriv) {
                uint64_t s = salt_++;
                if (req.Usm.Priv == PrivProtocol::DES) s = (uint64_t(boots_) << 32) | (s & 0xffffffff);
                req.Usm.PrivParams.resize(8);
                for (int i = 0; i < 8; i++) req.Usm.PrivParams[i] = static_cast<char>(s >> (56 - 8 * i));
            }
        }
        if (auto err = EncodeTo(req, sendBuf_)) return err;
        ssize_t sent = ::send(fd_, sendBuf_.data(), sendBuf_.size(), 0);
        if (sent < 0 && errno == ECONNREFUSED) sent = ::send(fd_, sendBuf_.data(), sendBuf_.size(), 0);
        if (sent < 0) return sysErr("send", errno);
        if (o_.OnSent) o_.OnSent();

        auto [attempt, cancel] = clock::WithTimeout(ctx_, clk(), timeout);
        CancelOnExit guard(cancel);
        auto reg = wake_.Watch(attempt);
        for (;;) {
            if (auto err = wait(attempt)) {
                if (auto cerr = ctx_.Err()) return cerr;
                if (!Is(err, ErrDeadlineExceeded)) return err;
                break;  // this attempt's time is up
            }
            ssize_t n = ::recv(fd_, recvBuf_.data(), recvBuf_.size(), MSG_DONTWAIT);
            if (n < 0) continue;  // nothing after all, or an ICMP error: keep waiting
            if (auto err = Decode(std::span<const uint8_t>(recvBuf_.data(), size_t(n)), resp, v3 ? &keys : nullptr))
                continue;
            if (resp.Ver != req.Ver) continue;
            if (v3) {
                if (resp.MsgID != req.MsgID) continue;
                if (resp.PDU.Type == PduType::Report) return resp;
                if (resp.PDU.Type != PduType::GetResponse || resp.PDU.RequestID != req.PDU.RequestID) continue;
                // An answer weaker than the request could be anyone's.
                if ((req.Flags & kFlagAuth) && !(resp.Flags & kFlagAuth)) continue;
                return resp;
            }
            if (resp.PDU.Type != PduType::GetResponse || resp.PDU.RequestID != req.PDU.RequestID) continue;
            return resp;
        }
    }
    return Errorf("{}: no answer after {} attempt{}", ErrTimeout, attempts, attempts == 1 ? "" : "s");
}

}  // namespace orvo::snmpcodec
