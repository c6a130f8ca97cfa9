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
    got.assign(n, kMissing);
    vals.assign(n, 0);
    startVarbinds = l->varbinds();
    const size_t per = static_cast<size_t>(std::max(1, startVarbinds));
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
    x.split = false;
    send(x, x.low, x.high);
}

void cycleRun::send(worker& x, size_t a, size_t b) {
    x.at = a;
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
    r.answered = true;
    return {};
}

// Halves the device's varbinds per request; returns the new value.
int cycleRun::halve(const Error& cause) {
    int v;
    {
        MutexLock lk(&l->mu);
        l->st.varbinds = std::max(1, l->st.varbinds / 2);
        v = l->st.varbinds;
    }
    r.shrunk = true;
    l->p->log.Info("varbinds halved", {{"device", l->slug}, {"varbinds", v}, {"err", cause}});
    return v;
}

// A range that did not fit or timed out is asked again in requests of the
// halved size, once: a device that is merely off halves its size too, and
// the cycle that finds it back restores the size it had before.
void cycleRun::answer(worker& x, const Error& errIn, std::span<const snmp::Varbind> vbs) {
    if (ended) return;
    Error err = errIn ? errIn : store1(x, x.at, vbs);
    if (err && (x.split || !retriable(err) || x.high - x.low == 1)) {
        fail(err);
        return stopAll();
    }
    if (err) {
        x.v = static_cast<size_t>(halve(err));
        x.split = true;
        return send(x, x.low, std::min(x.high, x.low + x.v));
    }
    if (!x.split) return next(x);
    const size_t at = x.at + x.v;
    if (at < x.high) return send(x, at, std::min(x.high, at + x.v));
    next(x);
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
