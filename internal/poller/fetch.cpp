// Fetching a poll group with SNMP GET in requests of the size the device
// tolerates, and converting the answers into samples.
#include <algorithm>

#include "base/mutex.h"
#include "profile/convert.h"
#include "poller/internal.h"
#include "snmp/errors.h"
#include "snmp/loop_session.h"
#include "snmptarget/snmptarget.h"

namespace orvo::poller {

namespace {

// The session layer's event-loop session on the poll path.
class pollSession : public Session {
public:
    explicit pollSession(std::unique_ptr<snmp::LoopSession> s) : s_(std::move(s)) {}
    Error Close() override { return s_->Close(); }
    Error Expire() override { return s_->Expire(); }
    void Get(std::span<const std::string> oids, Answer done) override { s_->Get(oids, std::move(done)); }

private:
    std::unique_ptr<snmp::LoopSession> s_;
};

// The OID texts of the requests, kept per loop thread from one cycle to
// the next so that their strings keep their room.
std::vector<std::vector<std::string>>& askPool() {
    thread_local std::vector<std::vector<std::string>> pool;
    return pool;
}
std::vector<std::string> takeAsk() {
    auto& pool = askPool();
    if (pool.empty()) return {};
    auto v = std::move(pool.back());
    pool.pop_back();
    return v;
}
void giveAsk(std::vector<std::string>& v) {
    if (v.capacity()) askPool().push_back(std::move(v));
    v = {};
}

}  // namespace

Result<std::unique_ptr<Session>> DialPoll(evloop::Loop& loop, const snmp::Target& agent) {
    auto s = snmp::DialOn(loop, snmp::kPathPoll, agent);
    if (!s) return s.error();
    return std::unique_ptr<Session>(std::make_unique<pollSession>(std::move(*s)));
}

bool retriable(const Error& err) { return Is(err, snmp::ErrResponseTooBig) || Is(err, snmp::ErrTimeout); }

snmp::Target devLoop::agent(const target& t) const {
    snmp::Target a = snmptarget::For(t.addr.IP, t.addr.Port, t.cred.value_or(store::SNMPCredential{}), p->clk);
    a.Timeout = p->o.Timeout;
    a.Retries = p->o.Retries;
    a.MaxVarbinds = snmp::kMaxVarbinds;
    return a;
}

void devLoop::cycle(std::shared_ptr<const target> t, const group& g, bool primary, std::function<void()> then) {
    if (stopped) return then();
    auto c = std::make_shared<cycleRun>();
    c->l = shared_from_this();
    c->t = std::move(t);
    c->g = &g;
    c->primary = primary;
    c->then = std::move(then);
    c->start = p->clk->Now();
    cur = c;
    const size_t n = g.items.size();
    c->got.assign(n, cycleRun::kMissing);
    c->vals.assign(n, 0);
    c->deadline.Bind(*ev, [raw = c.get()] { raw->expire(); });
    c->deadline.Arm(c->start.Add(g.base / 2));
    c->ticket = std::make_shared<slots::ticket>();
    c->ticket->loop = ev;
    c->ticket->grant = [c] { c->granted(); };
    if (p->sem->Take(c->ticket)) {
        c->ticket->grant = nullptr;
        c->haveSlot = true;
        c->fetch();
    }
}

void cycleRun::granted() {
    ticket->grant = nullptr;
    if (ended) {
        l->p->sem->Give();
        return;
    }
    haveSlot = true;
    fetch();
}

void cycleRun::fetch() {
    const size_t n = g->items.size();
    const size_t per = static_cast<size_t>(std::max(1, l->varbinds()));
    const size_t ranges = (n + per - 1) / per;
    const size_t workers = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(t->concurrency), ranges));
    const snmp::Target agent = l->agent(*t);
    for (size_t k = 0; k < workers && !first; k++) {
        auto s = l->p->o.Dial(*l->ev, agent);
        if (!s) {
            fail(s.error());
            break;
        }
        w[k].s = std::move(*s);
        w[k].ask = takeAsk();
        w[k].running = true;
        active++;
    }
    if (first) return stopAll();
    // Started after both are open, so that an answer never finds the
    // second worker half made.
    for (size_t k = 0; k < workers && !ended; k++)
        if (w[k].running) next(w[k]);
}

// Takes the next range for w, or ends w.
void cycleRun::next(worker& x) {
    if (first || pos >= g->items.size()) return done(x);
    x.low = pos;
    x.high = std::min(g->items.size(), pos + static_cast<size_t>(std::max(1, l->varbinds())));
    pos = x.high;
    x.v = x.high - x.low;
    x.tries = 0;
    send(x, x.low, x.high);
}

void cycleRun::send(worker& x, size_t a, size_t b) {
    x.at = a;
    x.sent = l->p->clk->Now();
    x.ask.resize(b - a);
    for (size_t k = 0; k < x.ask.size(); k++) {
        x.ask[k].clear();
        appendOID(x.ask[k], *t, g->items[a + k]);
    }
    x.s->Get(x.ask, [this, &x](const Error& err, std::span<const snmp::Varbind> vbs) { answer(x, err, vbs); });
}

Error cycleRun::store1(worker& x, size_t low, std::span<const snmp::Varbind> vbs) {
    if (vbs.size() != x.ask.size()) return Errorf("asked for {} varbinds, got {}", x.ask.size(), vbs.size());
    for (size_t i = 0; i < vbs.size(); i++) {
        double v = 0;
        const bool ok = l->convert(x.ask[i], vbs[i], r, g->items[low + i], v);
        got[low + i] = ok ? kValue : kSkipped;
        vals[low + i] = v;
    }
    return {};
}

cycleRun::askAgain cycleRun::failed(const Error& err, size_t n) {
    troubled = true;
    const bool tooBig = Is(err, snmp::ErrResponseTooBig);
    const int proven = std::max(l->provenSize(), answeredMost);
    const int size = static_cast<int>(n);
    if (!tooBig && size <= proven) {
        // The device answered this size lately: the request was lost on
        // the way, and the size stays. Asked again whole, twice, once
        // this cycle has had such a request answered; until then in
        // halves, which also finds out a path that has begun to lose
        // what it carried before.
        if (answeredMost >= size) return {n, kAskAgain};
        return {(n + 1) / 2, 1};
    }
    if (n == 1) return {};
    // Back to the size that answered, or half; a failure that a smaller
    // answer shows to be the size's sets a ceiling for growth.
    const int to = std::max(size / 2, proven < size ? proven : 0);
    if (tooBig || proven > 0) sizeFailed = sizeFailed > 0 ? std::min(sizeFailed, size) : size;
    bool shrank = false;
    {
        MutexLock lk(&l->mu);
        if (l->st.varbinds > to) {
            l->st.varbinds = to;
            shrank = true;
        }
    }
    r.shrunk = true;
    if (shrank) l->p->log.Info("varbinds halved", {{"device", l->slug}, {"varbinds", to}, {"err", err}});
    return {static_cast<size_t>(to), 1};
}

// A request that timed out or did not fit is asked again, from where its
// range stands, as failed says.
void cycleRun::answer(worker& x, const Error& errIn, std::span<const snmp::Varbind> vbs) {
    if (ended) return;
    Error err = errIn ? errIn : store1(x, x.at, vbs);
    if (!err) {
        answeredMost = std::max(answeredMost, static_cast<int>(x.ask.size()));
        const size_t at = x.at + x.ask.size();
        if (at < x.high) return send(x, at, std::min(x.high, at + x.v));
        return next(x);
    }
    if (!retriable(err)) {
        troubled = true;
        fail(err);
        return stopAll();
    }
    const askAgain again = failed(err, x.ask.size());
    if (x.tries >= again.times) {
        fail(err);
        return stopAll();
    }
    x.tries++;
    x.v = again.size;
    send(x, x.at, std::min(x.high, x.at + x.v));
}

void cycleRun::fail(const Error& err) {
    if (!first) first = err;
}

// The first error ends the fetch: every request in flight is abandoned.
void cycleRun::stopAll() {
    for (auto& x : w)
        if (x.running) {
            x.running = false;
            (void)x.s->Close();
            active--;
        }
    finish();
}

void cycleRun::done(worker& x) {
    if (!x.running) return;
    x.running = false;
    (void)x.s->Close();
    if (--active == 0) finish();
}

void cycleRun::expire() {
    if (ended) return;
    deadlineHit = true;
    if (!haveSlot) {
        r.err = ErrCycleDeadline;
        return finish();
    }
    // A request the agent had an attempt's time to answer has timed out
    // as surely as one whose attempts ran out: counted as such, its size
    // judged as theirs is.
    const Time now = l->p->clk->Now();
    for (auto& x : w)
        if (x.running && now.Sub(x.sent) >= l->p->o.Timeout) {
            (void)x.s->Expire();
            (void)failed(ErrCycleDeadline, x.ask.size());
        }
    fail(ErrCycleDeadline);
    stopAll();
}

void cycleRun::release() {
    deadline.Disarm();
    for (auto& x : w) {
        x.running = false;
        if (x.s) (void)x.s->Close();
        giveAsk(x.ask);
    }
    if (haveSlot) {
        haveSlot = false;
        l->p->sem->Give();
    } else if (ticket && l->p->sem->Leave(ticket)) {
        ticket->grant = nullptr;
    }
}

void cycleRun::finish() {
    if (ended) return;
    ended = true;
    if (!r.err) r.err = first;
    // Converted before the slot is given back; stamped with one reading.
    const Time ts = l->p->clk->Now();
    const size_t n = got.size();
    // The uptimes and discontinuities first: the counters read beside them
    // continue or reset by what they say.
    for (size_t i = 0; i < n; i++)
        if (got[i] == kValue && g->items[i].role != Role::None) l->observe(*t, r, vals[i], g->items[i]);
    l->noteResets(r, ts);
    if (g->counters32) l->continueCounters(*this, ts);
    r.samples.reserve(n);
    for (size_t i = 0; i < n; i++) {
        if (got[i] != kValue) continue;
        const item& it = g->items[i];
        metrics::Sample s;
        s.Name = it.label();
        s.Labels = it.labels;
        s.Value = vals[i];
        s.TS = ts;
        r.samples.push_back(std::move(s));
    }
    // Sessions and the deadline's timer may be the callers up the stack:
    // this cycle is let go of on a later turn.
    auto self = shared_from_this();
    l->ev->Post([self] {});
    release();
    if (l->cur.get() == this) l->cur.reset();
    l->record(*this);
    auto then = std::move(this->then);
    then();
}

void cycleRun::abandon() {
    if (ended) return;
    ended = true;
    release();
    then = nullptr;
}

bool devLoop::convert(const std::string& oid, const snmp::Varbind& vb, pollResult& r, const item& it, double& out) {
    if (vb.OID != oid) {
        r.skipped++;
        r.wrongOID++;
        return false;
    }
    auto c = profile::Convert(vb, *it.m);
    if (!c.ok) {
        r.skipped++;
        if (c.reason == profile::kReasonTypeMismatch) {
            r.mismatched++;
            p->log.Debug("type mismatch",
                         {{"device", slug}, {"metric", it.label()}, {"oid", oid}, {"snmp_type", typeName(vb.Type)}});
        }
        return false;
    }
    out = c.value;
    // A 32-bit counter is continued from the device's own number.
    if (it.c32) {
        if (auto v = std::get_if<uint32_t>(&vb.V)) out = *v;
    }
    return true;
}

std::string_view typeName(uint8_t t) {
    switch (t) {
    case snmp::kInteger: return "Integer";
    case snmp::kOctetString: return "OctetString";
    case snmp::kNull: return "Null";
    case snmp::kObjectIdentifier: return "ObjectIdentifier";
    case snmp::kIpAddress: return "IPAddress";
    case snmp::kCounter32: return "Counter32";
    case snmp::kGauge32: return "Gauge32";
    case snmp::kTimeTicks: return "TimeTicks";
    case snmp::kOpaque: return "Opaque";
    case snmp::kCounter64: return "Counter64";
    case snmp::kUinteger32: return "Uinteger32";
    case snmp::kNoSuchObject: return "NoSuchObject";
    case snmp::kNoSuchInstance: return "NoSuchInstance";
    case snmp::kEndOfMibView: return "EndOfMibView";
    default: return "Unknown";
    }
}

}  // namespace orvo::poller
