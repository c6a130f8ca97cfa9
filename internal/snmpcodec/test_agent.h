// A small SNMP agent built from the codec's agent side, for tests: it serves
// a fixed table of values on a loopback UDP port, speaks v1, v2c and v3
// (engine discovery, time windows, the USM Reports) and can be told to stay
// silent or to answer with a stray packet first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "base/time.h"
#include "snmpcodec/message.h"
#include "snmpcodec/oid.h"

namespace orvo::snmpcodec::testing {

// The constructor binds the socket and starts one thread, which takes a datagram at a time through
// serve() and handle(). Options, users, descriptors and port are settled before that thread starts
// and then only read, so they need no lock. What a test may change or read while it runs is atomic
// or guarded by mu_.
class TestAgent {
public:
    struct Options {
        std::string Community = "public";
        std::vector<UsmUser> Users;
        // The explicit length is needed because the second byte is zero and would end a plain C
        // string.
        std::string EngineID = std::string("\x80\x00\x1f\x88\x04test-agent", 15);
        uint32_t Boots = 1;
        int32_t TimeOffset = 0;  // added to the engine time it reports
        std::vector<Varbind> Values;
        bool IPv6 = false;
    };

    explicit TestAgent(Options o) : o_(std::move(o)), users_(o_.EngineID) {
        // GETNEXT and GETBULK take the first value past the asked OID, which is its successor only
        // while the table is in OIDLess order.
        std::sort(o_.Values.begin(), o_.Values.end(),
                  [](const Varbind& a, const Varbind& b) { return OIDLess(a.OID, b.OID); });
        // The anonymous user of discovery probes; it has no keys to refuse.
        (void)users_.Add(UsmUser{});
        // A refused user does not stop the agent; the last such error is kept for AddError().
        for (const auto& u : o_.Users) {
            if (auto err = users_.Add(u)) addErr_ = err;
        }
        start_ = MonoNow();
        fd_ = ::socket(o_.IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one and agents can run side by side;
        // getsockname then reads it back for Port().
        sockaddr_storage ss{};
        socklen_t len;
        if (o_.IPv6) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
            s->sin6_family = AF_INET6;
            s->sin6_addr = in6addr_loopback;
            len = sizeof *s;
        } else {
            auto* s = reinterpret_cast<sockaddr_in*>(&ss);
            s->sin_family = AF_INET;
            s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *s;
        }
        ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(o_.IPv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        // Started last, since serve() uses the descriptors, the table and the start time at once.
        th_ = Thread("test-agent", [this] { serve(); });
    }
    ~TestAgent() {
        uint64_t one = 1;
        // Makes the eventfd readable, which wakes the poll in serve() even though that has no
        // time-out.
        ssize_t r = ::write(stop_, &one, sizeof one);
        (void)r;
        // The thread must be gone before the descriptors are closed, or it could poll closed or
        // reused numbers.
        th_.Join();
        ::close(fd_);
        ::close(stop_);
    }

    uint16_t Port() const { return port_; }
    Error AddError() const { return addErr_; }
    // Requests seen (decoded or not), answers sent.
    int Received() const { return received_; }
    int Answered() const { return answered_; }
    // Drop the next n requests without answering.
    void Silence(int n) { silent_ = n; }
    // Send a packet before every answer (a stale or forged one).
    void SetPrelude(std::function<std::string(const Message&)> f) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        prelude_ = std::move(f);
    }
    // Whole seconds since construction plus the offset: 2.9 s with an offset of 100 gives 102.
    uint32_t EngineTime() const { return static_cast<uint32_t>((MonoNow() - start_) / 1000000000) + o_.TimeOffset; }

private:
    void serve() {
        std::vector<uint8_t> buf(65536);
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            // Checked before the socket, so a stop wins over a request that is already waiting.
            if (fds[1].revents) return;
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0) continue;
            received_++;
            // Silenced requests have already been counted in received_, so a test can count a
            // client's retries.
            if (silent_ > 0) {
                silent_--;
                continue;
            }
            std::string out;
            Message req;
            if (!handle(std::span<const uint8_t>(buf.data(), size_t(n)), req, out)) continue;
            std::function<std::string(const Message&)> pre;
            {
                // Copied under the lock and called outside it, so a slow callback, or one that
                // calls SetPrelude itself, cannot block on mu_.
                MutexLock l(&mu_);
                pre = prelude_;
            }
            if (pre) {
                std::string p = pre(req);
                ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
            ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
            // Goes up once per request that got a reply; prelude packets are not counted.
            answered_++;
        }
    }

    // Builds a Report that carries the agent's engine id, boots and time, from which a client can
    // learn or correct its own view, and one usmStats counter with the fixed value 1.
    Message report(const Message& req, std::string_view oid, uint8_t flags) {
        Message r = ResponseTo(req);
        r.Flags = flags;
        r.PDU.Type = PduType::Report;
        r.Usm.EngineID = o_.EngineID;
        r.Usm.EngineBoots = o_.Boots;
        r.Usm.EngineTime = EngineTime();
        r.ContextEngineID = o_.EngineID;
        // An unauthenticated Report starts from fresh parameters, so no user name or key is left
        // in it. With kFlagAuth, the ones ResponseTo supplied stay in place for signing.
        if (!(flags & kFlagAuth)) r.Usm = UsmParams{o_.EngineID, o_.Boots, EngineTime()};
        r.PDU.Varbinds.push_back(Varbind{std::string(oid), kCounter32, uint32_t(1)});
        return r;
    }

    // Fills out and returns true when there is something to send; false means silence. req is also
    // the argument of the prelude callback.
    bool handle(std::span<const uint8_t> data, Message& req, std::string& out) {
        if (auto err = DecodeRequest(data, &users_, req)) {
            // Name the USM failure the way agents do, when the header was read.
            if (req.Ver != Version::V3 || req.MsgID == 0) return false;
            // Failures other than these three leave the name empty and get no answer.
            std::string_view oid = Is(err, ErrUnknownUserName)   ? kUsmStatsUnknownUserNames
                                   : Is(err, ErrWrongDigest)     ? kUsmStatsWrongDigests
                                   : Is(err, ErrUnknownEngineID) ? kUsmStatsUnknownEngineIDs
                                                                 : std::string_view();
            if (oid.empty()) return false;
            req.PDU.RequestID = 0;
            return encode(report(req, oid, 0), out);
        }
        if (req.Ver != Version::V3 && req.Community != o_.Community) return false;
        if (req.Ver == Version::V3) {
            // Engine discovery: a probe without a user name, or with another engine's id, is told
            // this agent's id in an unauthenticated Report.
            if (req.Usm.UserName.empty() || req.Usm.EngineID != o_.EngineID)
                return encode(report(req, kUsmStatsUnknownEngineIDs, 0), out);
            // Widened to signed 64 bits so that a request behind the agent gives a negative number
            // instead of wrapping: 10 against 200 is -190, outside the 150 seconds allowed either
            // way. Requests without authentication skip this check.
            int64_t skew = int64_t(req.Usm.EngineTime) - int64_t(EngineTime());
            if ((req.Flags & kFlagAuth) && (req.Usm.EngineBoots != o_.Boots || skew > 150 || skew < -150))
                return encode(report(req, kUsmStatsNotInTimeWindows, kFlagAuth), out);
        }
        Message resp = ResponseTo(req);
        if (req.Ver == Version::V3) {
            resp.Usm.EngineID = o_.EngineID;
            resp.Usm.EngineBoots = o_.Boots;
            resp.Usm.EngineTime = EngineTime();
            resp.ContextEngineID = o_.EngineID;
        }
        auto& vbs = resp.PDU.Varbinds;
        // With next set, returns the first value sorting after oid, otherwise the one whose text
        // is equal; nullptr if there is none. The pointer is into o_.Values, which does not change
        // while the agent runs.
        auto find = [&](const std::string& oid, bool next) -> const Varbind* {
            for (const auto& v : o_.Values)
                if (next ? OIDLess(oid, v.OID) : v.OID == oid) return &v;
            return nullptr;
        };
        bool v1 = req.Ver == Version::V1;
        switch (req.PDU.Type) {
        case PduType::GetRequest:
        case PduType::GetNextRequest: {
            bool next = req.PDU.Type == PduType::GetNextRequest;
            for (size_t i = 0; i < req.PDU.Varbinds.size(); i++) {
                const auto& q = req.PDU.Varbinds[i];
                if (const Varbind* v = find(q.OID, next)) {
                    vbs.push_back(*v);
                } else if (v1) {
                    // Version 1 has no exception values, so one missing name fails the whole
                    // request: values gathered so far are replaced by the request's own varbinds,
                    // and the index counts from 1. If the second of three is missing, it is 2.
                    resp.PDU.ErrorStatus = kNoSuchName;
                    resp.PDU.ErrorIndex = int32_t(i + 1);
                    vbs = req.PDU.Varbinds;
                    break;
                } else {
                    vbs.push_back(Varbind{q.OID, next ? kEndOfMibView : kNoSuchInstance, {}});
                }
            }
            break;
        }
        case PduType::GetBulkRequest: {
            std::vector<std::string> cur;
            for (const auto& q : req.PDU.Varbinds) cur.push_back(q.OID);
            // Clamped to the names present: -1 becomes 0, and 5 with three names becomes 3.
            size_t nr = std::min<size_t>(std::max(0, req.PDU.NonRepeaters), cur.size());
            for (size_t i = 0; i < nr; i++) {
                const Varbind* v = find(cur[i], true);
                vbs.push_back(v ? *v : Varbind{cur[i], kEndOfMibView, {}});
            }
            // Answers row by row, each column going on from the OID it last returned. One
            // non-repeater, two repeaters and three repetitions give 1 + 2 * 3 = 7 varbinds. A
            // column past the end keeps its OID and repeats endOfMibView in later rows.
            for (int r = 0; r < req.PDU.MaxRepetitions && nr < cur.size(); r++) {
                for (size_t i = nr; i < cur.size(); i++) {
                    const Varbind* v = find(cur[i], true);
                    vbs.push_back(v ? *v : Varbind{cur[i], kEndOfMibView, {}});
                    if (v) cur[i] = v->OID;
                }
            }
            break;
        }
        default: return false;
        }
        resp.Usm.PrivParams = std::string(8, '\0');
        // The counter is written big-endian into the 8-byte salt, so successive replies use
        // different salts: 258 ends in the bytes 1, 2.
        uint64_t s = ++salt_;
        for (int i = 0; i < 8; i++) resp.Usm.PrivParams[i] = char(s >> (56 - 8 * i));
        return encode(resp, out);
    }

    // EncodeTo returns an error that tests true on failure, so the result is negated; a reply that
    // cannot be encoded is not sent.
    bool encode(const Message& m, std::string& out) { return !EncodeTo(m, out); }

    Options o_;
    // Must be declared after o_, whose EngineID initialises it.
    UserTable users_;
    Error addErr_;
    int64_t start_;
    int fd_ = -1, stop_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> received_{0}, answered_{0}, silent_{0};
    // Touched only by the serving thread, hence neither atomic nor guarded.
    uint64_t salt_ = 0;
    Mutex mu_;
    std::function<std::string(const Message&)> prelude_ GUARDED_BY(mu_);
    Thread th_;
};

}  // namespace orvo::snmpcodec::testing
