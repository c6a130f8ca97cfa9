#include "simagent/agent.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <climits>
#include <map>
#include <unordered_map>

#include "base/mutex.h"
#include "base/oserror.h"
#include "simagent/agent_internal.h"
#include "snmpcodec/oid.h"

namespace orvo::simagent {

using snmpcodec::Message;
using snmpcodec::PduType;
using snmpcodec::Version;
using snmpcodec::Varbind;

namespace {

constexpr int kDefaultMaxSize = 65000;
constexpr size_t kRecvBuf = 8192;
// Datagrams read per readiness report: one, since epoll reports a socket
// again while it holds more, and a read that finds nothing costs a call.
constexpr int kBatch = 1;
// The epoll key of a serving thread's tick descriptor (agents' ids count
// up from 1; 0 is the stop).
constexpr uint64_t kTick = UINT64_MAX;

}  // namespace

// Requests whose answers wait for the agent's latency. Their due times on
// the wall clock are the serving thread's epoll time-out; any other clock (a
// test's) rings the thread's tick descriptor when it reaches one. Shared
// with those clocks' callbacks, which may outlive the thread.
struct Delayed {
    struct item {
        Agent::Core* c = nullptr;
        std::vector<uint8_t> data;
        sockaddr_storage from{};
        socklen_t flen = 0;
        uint64_t atID = 0;  // the clock's callback; 0 on the wall clock
    };
    Mutex mu;
    uint64_t seq GUARDED_BY(mu) = 0;
    std::map<uint64_t, item> items GUARDED_BY(mu);
    std::multimap<Time, uint64_t> wall GUARDED_BY(mu);  // due times on the wall clock
    std::vector<uint64_t> rung GUARDED_BY(mu);          // other clocks' items that are due
    int tick = -1;                                      // eventfd

    ~Delayed() {
        if (tick >= 0) ::close(tick);
    }
    void ring(uint64_t id) {
        {
            MutexLock l(&mu);
            if (!items.count(id)) return;
            rung.push_back(id);
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(tick, &one, sizeof one);
    }
};

// One serving thread and the sockets it watches.
struct ReactorWorker {
    int ep = -1;
    Thread th;
    Mutex mu;
    CondVar cv;
    std::unordered_map<uint64_t, Agent::Core*> agents GUARDED_BY(mu);
    Agent::Core* inside GUARDED_BY(mu) = nullptr;
    int waiting GUARDED_BY(mu) = 0;  // Removes waiting for inside
    std::shared_ptr<Delayed> delayed = std::make_shared<Delayed>();

    // Serving thread: holds a request back for the agent's latency.
    void delay(Agent::Core* c, std::span<const uint8_t> data, const sockaddr_storage& from, socklen_t flen) {
        const Time due = c->clk->Now().Add(c->cfg.Behaviour.Latency);
        uint64_t id;
        {
            MutexLock l(&delayed->mu);
            id = ++delayed->seq;
            auto& it = delayed->items[id];
            it.c = c;
            it.data.assign(data.begin(), data.end());
            it.from = from;
            it.flen = flen;
            if (c->clk->Realtime()) delayed->wall.emplace(due, id);
        }
        if (c->clk->Realtime()) return;
        // Outside the lock: a clock already past due rings at once.
        const uint64_t at = c->clk->AtFunc(due, [d = delayed, id] { d->ring(id); });
        MutexLock l(&delayed->mu);
        if (auto it = delayed->items.find(id); it != delayed->items.end()) it->second.atID = at;
    }

    // The epoll time-out until the next wall-clock due time, -1 for none.
    int timeout() {
        MutexLock l(&delayed->mu);
        if (delayed->wall.empty()) return -1;
        const Duration d = delayed->wall.begin()->first.Sub(WallNow());
        if (d.count() <= 0) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    // The requests now due, taken out.
    std::vector<Delayed::item> due() {
        std::vector<Delayed::item> out;
        MutexLock l(&delayed->mu);
        auto take = [&](uint64_t id) REQUIRES(delayed->mu) {
            auto it = delayed->items.find(id);
            if (it == delayed->items.end()) return;
            out.push_back(std::move(it->second));
            delayed->items.erase(it);
        };
        for (uint64_t id : delayed->rung) take(id);
        delayed->rung.clear();
        const Time now = WallNow();
        while (!delayed->wall.empty() && !delayed->wall.begin()->first.After(now)) {
            take(delayed->wall.begin()->second);
            delayed->wall.erase(delayed->wall.begin());
        }
        return out;
    }

    // Forgets the agent's requests held back; the clocks' callbacks
    // cancelled before this returns.
    void forget(Agent::Core* c) {
        std::vector<uint64_t> ats;
        {
            MutexLock l(&delayed->mu);
            for (auto it = delayed->items.begin(); it != delayed->items.end();) {
                if (it->second.c != c) {
                    ++it;
                    continue;
                }
                if (it->second.atID) ats.push_back(it->second.atID);
                it = delayed->items.erase(it);
            }
            for (auto it = delayed->wall.begin(); it != delayed->wall.end();)
                it = delayed->items.count(it->second) ? std::next(it) : delayed->wall.erase(it);
        }
        for (uint64_t at : ats) c->clk->Cancel(at);
    }
};

// The serving threads of every agent in the process. Each thread has an
// epoll set of its own and serves the sockets given to it, one datagram per
// readiness report, so a socket is served by one thread (answers stay in
// order) and an agent costs no thread of its own. The threads live while
// any agent does.
class Reactor {
public:
    static std::shared_ptr<Reactor> Acquire() {
        static Mutex mu;
        static std::weak_ptr<Reactor> cur GUARDED_BY(mu);
        MutexLock l(&mu);
        auto r = cur.lock();
        if (!r) {
            r = std::shared_ptr<Reactor>(new Reactor());
            if (r->wake_ < 0) return nullptr;
            cur = r;
        }
        return r;
    }

    ~Reactor() {
        uint64_t one = 1;
        ssize_t n = ::write(wake_, &one, sizeof one);
        (void)n;
        for (auto& w : workers_) {
            w->th.Join();
            ::close(w->ep);
        }
        if (wake_ >= 0) ::close(wake_);
    }

    Error Add(Agent::Core* c) {
        ReactorWorker* w;
        {
            MutexLock l(&mu_);
            if (workers_.size() < maxWorkers()) {
                auto nw = std::make_unique<ReactorWorker>();
                nw->ep = ::epoll_create1(EPOLL_CLOEXEC);
                epoll_event ev{};
                ev.events = EPOLLIN;  // never drained: every thread sees the stop
                ev.data.u64 = 0;
                if (nw->ep < 0 || ::epoll_ctl(nw->ep, EPOLL_CTL_ADD, wake_, &ev) != 0) {
                    Error err = SysError("epoll", errno);
                    if (nw->ep >= 0) ::close(nw->ep);
                    return err;
                }
                nw->delayed->tick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                ev.data.u64 = kTick;
                if (nw->delayed->tick < 0 || ::epoll_ctl(nw->ep, EPOLL_CTL_ADD, nw->delayed->tick, &ev) != 0) {
                    Error err = SysError("eventfd", errno);
                    ::close(nw->ep);
                    return err;
                }
                ReactorWorker* raw = nw.get();
                auto th = Thread::Start("simagent", [this, raw] { work(*raw); });
                if (!th) {
                    ::close(nw->ep);
                    return th.error();
                }
                nw->th = std::move(*th);
                workers_.push_back(std::move(nw));
            }
            w = workers_[next_ % workers_.size()].get();
            c->id = ++next_;
        }
        MutexLock l(&w->mu);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c->id;
        if (::epoll_ctl(w->ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) return SysError("epoll_ctl", errno);
        w->agents.emplace(c->id, c);
        c->worker = w;
        return Error();
    }

    // After Remove no serving thread is inside c or will enter it.
    void Remove(Agent::Core* c) {
        ReactorWorker* w = c->worker;
        if (!w) return;
        MutexLock l(&w->mu);
        w->agents.erase(c->id);
        ::epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
        w->waiting++;
        while (w->inside == c) w->cv.Wait(&w->mu);
        w->waiting--;
        w->forget(c);
        c->worker = nullptr;
    }


private:
    Reactor() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

    static size_t maxWorkers() {
        unsigned hw = std::thread::hardware_concurrency();
        return std::clamp<size_t>(hw / 2, 1, 4);
    }

    // Runs fn for the agent of id unless it has been removed; Remove waits
    // for it.
    template <class F>
    static void inside(ReactorWorker& w, uint64_t id, F fn) {
        Agent::Core* c;
        {
            MutexLock l(&w.mu);
            auto it = w.agents.find(id);
            if (it == w.agents.end()) return;
            c = it->second;
            w.inside = c;
        }
        fn(c);
        MutexLock l(&w.mu);
        w.inside = nullptr;
        if (w.waiting) w.cv.SignalAll();
    }

    void work(ReactorWorker& w) {
        Scratch s;
        std::string buf(kRecvBuf, '\0');
        epoll_event evs[64];
        for (;;) {
            int n = ::epoll_wait(w.ep, evs, 64, w.timeout());
            for (int i = 0; i < n; i++) {
                uint64_t id = evs[i].data.u64;
                if (id == 0) return;
                if (id == kTick) {
                    uint64_t v;
                    [[maybe_unused]] ssize_t r = ::read(w.delayed->tick, &v, sizeof v);
                    continue;
                }
                inside(w, id, [&](Agent::Core* c) { c->drain(s, buf); });
            }
            for (auto& d : w.due())
                inside(w, d.c->id, [&](Agent::Core* c) {
                    c->handle(d.data, reinterpret_cast<const sockaddr*>(&d.from), d.flen, s);
                });
        }
    }

    int wake_ = -1;
    Mutex mu_;
    std::vector<std::unique_ptr<ReactorWorker>> workers_ GUARDED_BY(mu_);
    uint64_t next_ GUARDED_BY(mu_) = 0;  // ids start at 1; 0 is the stop event
};

namespace {

// The value of a record as the codec encodes it.
void putValue(Varbind& vb, const Record& rec, Duration elapsed) {
    vb.OID.assign(rec.OID);
    vb.Type = rec.Type;
    Value computed;
    const Value* v = &rec.V;
    if (rec.Dyn) {
        computed = rec.at(elapsed);
        v = &computed;
    }
    auto setText = [&vb](std::string_view t) {
        if (auto p = std::get_if<std::string>(&vb.V))
            p->assign(t);
        else
            vb.V = std::string(t);
    };
    if (auto p = std::get_if<int64_t>(v)) {
        vb.V = *p;
    } else if (auto p = std::get_if<uint32_t>(v)) {
        vb.V = *p;
    } else if (auto p = std::get_if<uint64_t>(v)) {
        vb.V = *p;
    } else if (auto p = std::get_if<std::string>(v)) {
        setText(*p);
    } else if (auto p = std::get_if<Octets>(v)) {
        if (rec.Type == kTagIpAddress && p->Bytes.size() == 4) {
            std::array<uint8_t, 4> b;
            std::memcpy(b.data(), p->Bytes.data(), 4);
            setText(orvo::Addr::V4(b).String());
        } else {
            setText(p->Bytes);
        }
    } else {
        vb.V = std::monostate();
    }
}

void putException(Varbind& vb, std::string_view name, uint8_t type) {
    vb.OID.assign(name);
    vb.Type = type;
    vb.V = std::monostate();
}

size_t dots(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '.')); }

// noSuchInstance when a neighbour of name is another instance of its object
// or an instance of name itself; noSuchObject otherwise.
uint8_t missing(const Recording& rec, std::string_view name) {
    size_t i = rec.lowerBound(name);
    size_t nd = dots(name);
    size_t last = name.rfind('.');
    auto near = [&](const Record& r) {
        if (last != std::string_view::npos && snmpcodec::OIDBelow(r.OID, name.substr(0, last)) && dots(r.OID) == nd)
            return true;
        return snmpcodec::OIDBelow(r.OID, name) && dots(r.OID) == nd + 1;
    };
    const auto& recs = rec.Records();
    if (i > 0 && near(recs[i - 1])) return snmpcodec::kNoSuchInstance;
    if (i < recs.size() && near(recs[i])) return snmpcodec::kNoSuchInstance;
    return snmpcodec::kNoSuchObject;
}

}  // namespace

void Agent::Core::drain(Scratch& s, std::string& buf) {
    for (int k = 0; k < kBatch; k++) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) return;  // nothing more now (or an error the next read will see again)
        std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
        if (cfg.Behaviour.Latency.count() <= 0) {
            handle(data, reinterpret_cast<sockaddr*>(&from), flen, s);
            continue;
        }
        // Slow answers overlap: each waits in its serving thread's timers.
        worker->delay(this, data, from, flen);
    }
}

void Agent::Core::handle(std::span<const uint8_t> data, const sockaddr* from, socklen_t fromLen, Scratch& s) {
    Message& req = s.req;
    if (Error err = snmpcodec::DecodeRequest(data, users.get(), req)) {
        // A request naming another engine (a manager that remembers an
        // agent that was here before) learns this one's engine id.
        if (users && req.Ver == Version::V3 && Is(err, snmpcodec::ErrUnknownEngineID)) {
            req.PDU.RequestID = 0;
            req.ContextName.clear();
            if (discoveryReport(s, clk->Now().Sub(start))) ::sendto(fd, s.out.data(), s.out.size(), 0, from, fromLen);
            return;
        }
        invalid++;
        return;
    }
    bool v3 = req.Ver == Version::V3;
    if (v3 ? (!users || req.SecurityModel != snmpcodec::kSecurityModelUSM) : req.Community != community) {
        invalid++;
        return;
    }
    bool probe = v3 && !(req.Flags & snmpcodec::kFlagAuth);
    if (probe) {
        disc++;
    } else {
        switch (req.PDU.Type) {
        case PduType::GetRequest: get++; break;
        case PduType::GetNextRequest: next++; break;
        case PduType::GetBulkRequest: bulk++; break;
        case PduType::SetRequest: set++; break;
        default: return;
        }
    }
    const Behaviour& b = cfg.Behaviour;
    if (b.DropEvery > 0 && ++reqN % static_cast<uint64_t>(b.DropEvery) == 0) {
        dropped++;
        return;
    }
    if (respond(s)) ::sendto(fd, s.out.data(), s.out.size(), 0, from, fromLen);
}

bool Agent::Core::respond(Scratch& s) {
    const Message& req = s.req;
    Message& r = s.resp;
    Duration elapsed = clk->Now().Sub(start);
    int limit = maxSize;
    bool v1 = req.Ver == Version::V1, v3 = req.Ver == Version::V3;
    if (v3) {
        bool none = false;
        if (v3Report(s, elapsed, none)) return !none;
    }
    if (req.MaxSize > 0 && req.MaxSize < limit) limit = req.MaxSize;

    r.Ver = req.Ver;
    r.Community = req.Community;
    r.PDU.Type = PduType::GetResponse;
    r.PDU.RequestID = req.PDU.RequestID;
    r.PDU.ErrorStatus = r.PDU.ErrorIndex = 0;
    r.PDU.NonRepeaters = r.PDU.MaxRepetitions = 0;
    auto& vbs = r.PDU.Varbinds;
    vbs.clear();
    if (v3) {
        r.MsgID = req.MsgID;
        r.MaxSize = maxSize;
        r.Flags = req.Flags & (snmpcodec::kFlagAuth | snmpcodec::kFlagPriv);
        r.SecurityModel = snmpcodec::kSecurityModelUSM;
        r.ContextEngineID = engineID;
        r.ContextName = req.ContextName;
        usmFor(req, r, elapsed);
        uint64_t v = ++salt;
        r.Usm.PrivParams.resize(8);
        for (int i = 0; i < 8; i++) r.Usm.PrivParams[i] = static_cast<char>(v >> (56 - 8 * i));
    }

    auto tooBigAnswer = [&] {
        tooBig++;
        vbs.clear();
        r.PDU.ErrorStatus = snmpcodec::kTooBig;
        r.PDU.ErrorIndex = 0;
        return !snmpcodec::EncodeTo(r, s.out);
    };
    const Recording& rec = *cfg.Recording;
    const auto& recs = rec.Records();
    const auto& asked = req.PDU.Varbinds;
    auto visible = [v1](const Record& x) { return !(v1 && x.Type == kTagCounter64); };
    auto nextVisible = [&](std::string_view name) {
        size_t i = rec.next(name);
        while (i != Recording::npos && !visible(recs[i])) i = i + 1 < recs.size() ? i + 1 : Recording::npos;
        return i;
    };
    auto v1Fail = [&](size_t at) {
        vbs = asked;
        r.PDU.ErrorStatus = snmpcodec::kNoSuchName;
        r.PDU.ErrorIndex = static_cast<int32_t>(at + 1);
    };

    bool isBulk = false;
    switch (req.PDU.Type) {
    case PduType::SetRequest:
        vbs = asked;
        r.PDU.ErrorStatus = v1 ? snmpcodec::kNoSuchName : snmpcodec::kNotWritable;
        r.PDU.ErrorIndex = 1;
        return !snmpcodec::EncodeTo(r, s.out);
    case PduType::GetRequest:
    case PduType::GetNextRequest: {
        if (cfg.Behaviour.TooBigAbove > 0 && asked.size() > static_cast<size_t>(cfg.Behaviour.TooBigAbove))
            return tooBigAnswer();
        bool get = req.PDU.Type == PduType::GetRequest;
        for (size_t i = 0; i < asked.size(); i++) {
            std::string_view name = asked[i].OID;
            size_t idx = get ? rec.exact(name) : nextVisible(name);
            if (idx != Recording::npos && visible(recs[idx])) {
                putValue(vbs.emplace_back(), recs[idx], elapsed);
            } else if (v1) {
                v1Fail(i);
                break;
            } else {
                putException(vbs.emplace_back(), name, get ? missing(rec, name) : uint8_t(snmpcodec::kEndOfMibView));
            }
        }
        break;
    }
    case PduType::GetBulkRequest: {
        if (v1) return false;
        isBulk = true;
        size_t n = asked.size();
        size_t nonRep = static_cast<size_t>(std::clamp<int64_t>(req.PDU.NonRepeaters, 0, static_cast<int64_t>(n)));
        for (size_t i = 0; i < nonRep; i++) {
            size_t idx = rec.next(asked[i].OID);
            if (idx == Recording::npos)
                putException(vbs.emplace_back(), asked[i].OID, snmpcodec::kEndOfMibView);
            else
                putValue(vbs.emplace_back(), recs[idx], elapsed);
        }
        // Where each repeater stands: npos before its first step, else the
        // index of its last record.
        auto& cur = s.cur;
        auto& ended = s.ended;
        cur.assign(n - nonRep, Recording::npos);
        ended.assign(n - nonRep, 0);
        size_t cap = static_cast<size_t>(maxSize) / 8;
        for (int64_t reps = 0; reps < req.PDU.MaxRepetitions && !cur.empty() && vbs.size() <= cap; reps++) {
            bool allEnd = true;
            for (size_t k = 0; k < cur.size(); k++) {
                std::string_view name = asked[nonRep + k].OID;
                if (!ended[k]) {
                    size_t nx = cur[k] == Recording::npos ? rec.next(name)
                                                          : (cur[k] + 1 < recs.size() ? cur[k] + 1 : Recording::npos);
                    if (nx == Recording::npos)
                        ended[k] = 1;
                    else
                        cur[k] = nx;
                }
                if (ended[k]) {
                    putException(vbs.emplace_back(),
                                 cur[k] == Recording::npos ? name : std::string_view(recs[cur[k]].OID),
                                 snmpcodec::kEndOfMibView);
                } else {
                    putValue(vbs.emplace_back(), recs[cur[k]], elapsed);
                    allEnd = false;
                }
            }
            if (allEnd) break;
        }
        break;
    }
    default: return false;
    }

    // Fit the answer to the limit: a GETBULK answer loses its tail in
    // proportion to the excess; anything else that is too big answers tooBig.
    for (;;) {
        if (snmpcodec::EncodeTo(r, s.out)) return false;
        size_t size = s.out.size();
        if (size <= static_cast<size_t>(limit)) return true;
        size_t n = vbs.size();
        if (isBulk && n >= 2) {
            size_t keep = static_cast<size_t>(limit) * n / size;
            if (keep >= n) keep = n - 1;
            vbs.resize(keep);
            continue;
        }
        return tooBigAnswer();
    }
}

Error Agent::Core::close() {
    bool first = false;
    std::call_once(closeOnce, [&] {
        first = true;
        if (cancel) cancel();
        if (reactor) reactor->Remove(this);
        if (fd >= 0 && ::close(fd) != 0) closeErr = Errorf("simagent: {}", SysError("close", errno));
        fd = -1;
        reactor.reset();
    });
    return first ? closeErr : Error();
}

Agent::~Agent() {
    onDone_.Stop();
    if (core_) (void)core_->close();  // no one to tell
}

Error Agent::Close() { return core_->close(); }

Stats Agent::Statistics() const {
    const Core& c = *core_;
    Stats s;
    s.Get = c.get;
    s.Next = c.next;
    s.Bulk = c.bulk;
    s.Set = c.set;
    s.Disc = c.disc;
    s.Dropped = c.dropped;
    s.Invalid = c.invalid;
    s.TooBig = c.tooBig;
    s.NotInTime = c.notInTime;
    return s;
}

void Agent::ResetStats() {
    Core& c = *core_;
    for (auto* a : {&c.get, &c.next, &c.bulk, &c.set, &c.dropped, &c.invalid, &c.tooBig}) a->store(0);
}

Result<std::shared_ptr<Agent>> Start(const Context& ctx, Config cfg) {
    if (!cfg.Recording) return New("simagent: no recording");
    if (cfg.Addr.empty()) cfg.Addr = "[::1]:0";
    auto ap = AddrPort::Parse(cfg.Addr);
    if (!ap) return Errorf("simagent: {}", ap.error());

    auto core = std::make_shared<Agent::Core>();
    sockaddr_storage ss;
    auto bound = ToSockaddr(*ap, ss);
    if (!bound) return Errorf("simagent: {}", bound.error());
    socklen_t len = *bound;
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("simagent: {}", SysError("socket", errno));
    core->fd = fd;
    auto fail = [&](Error err) -> Error {
        ::close(fd);
        core->fd = -1;
        return err;
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return fail(Errorf("simagent: {}", SysError("listen udp " + cfg.Addr, errno)));
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return fail(Errorf("simagent: {}", SysError("getsockname", errno)));
    // The address as configured (its zone as given), on the port bound.
    core->addr = AddrPort{ap->IP, FromSockaddr(ss).Port};

    core->clk = clock::Or(cfg.Clock);
    core->community = cfg.Community.empty() ? "kestor" : cfg.Community;
    core->maxSize = cfg.Behaviour.MaxResponseSize > 0 ? cfg.Behaviour.MaxResponseSize : kDefaultMaxSize;
    core->start = core->clk->Now();
    core->cfg = std::move(cfg);
    core->engineID = core->cfg.EngineID.empty() ? core->defaultEngineID() : core->cfg.EngineID;
    if (!core->cfg.V3.empty())
        if (Error err = core->initUsers()) return fail(err);

    core->reactor = Reactor::Acquire();
    if (!core->reactor) return fail(New("simagent: cannot watch sockets"));
    auto [actx, cancel] = WithCancel(ctx);
    core->ctx = actx;
    core->cancel = cancel;
    if (Error err = core->reactor->Add(core.get())) {
        cancel();
        core->reactor.reset();
        return fail(Errorf("simagent: {}", err));
    }

    std::shared_ptr<Agent> a(new Agent());
    a->core_ = core;
    a->addr_ = core->addr;
    a->engineID_ = core->engineID;
    std::weak_ptr<Agent::Core> weak = core;
    a->onDone_ = ctx.OnDone([weak] {
        if (auto c = weak.lock()) (void)c->close();  // ctx ended: no one to tell
    });
    return a;
}

}  // namespace orvo::simagent
