// Fetching a poll group with SNMP GET in requests of the size the device
// tolerates, and converting the answers into samples.
#include <algorithm>
#include <atomic>

#include "base/mutex.h"
#include "profile/convert.h"
#include "poller/internal.h"
#include "snmp/errors.h"
#include "snmptarget/snmptarget.h"

namespace orvo::poller {

namespace {

// The session layer's own session on the poll path.
class pollSession : public Session {
public:
    explicit pollSession(std::unique_ptr<snmp::Session> s) : s_(std::move(s)) {}
    Error Close() override { return s_->Close(); }
    Result<std::vector<snmp::Varbind>> Get(const Context& ctx, std::span<const std::string> oids) override {
        buf_.assign(oids.begin(), oids.end());
        return s_->Get(ctx, buf_);
    }

private:
    std::unique_ptr<snmp::Session> s_;
    std::vector<std::string> buf_;
};

bool canceled(const Error& e) { return Is(e, ErrCanceled) || Is(e, ErrDeadlineExceeded); }

// The shared work list of one fetch.
struct rangeFetch {
    devLoop* l = nullptr;
    const target* t = nullptr;
    const group* g = nullptr;
    std::vector<snmp::Varbind> vbs;
    std::vector<char> got;
    std::atomic<bool> shrunk{false};
    std::atomic<bool> answered{false};
    Mutex mu;  // each chunk fills its own range of vbs and got without it
    size_t pos GUARDED_BY(mu) = 0;
    Error first GUARDED_BY(mu);

    bool take(size_t& low, size_t& high) {
        MutexLock lk(&mu);
        if (pos >= g->items.size() || first) return false;
        low = pos;
        high = std::min(g->items.size(), pos + static_cast<size_t>(std::max(1, l->varbinds())));
        pos = high;
        return true;
    }
    void fail(const Error& e) {
        MutexLock lk(&mu);
        if (!first) first = e;
    }

    Error store1(size_t low, size_t count, std::vector<snmp::Varbind>&& answer) {
        if (answer.size() != count) return Errorf("asked for {} varbinds, got {}", count, answer.size());
        for (size_t i = 0; i < count; i++) {
            vbs[low + i] = std::move(answer[i]);
            got[low + i] = 1;
        }
        answered = true;
        return {};
    }

    // One request; ask is the worker's own buffer of OID texts, reused.
    Error get(const Context& ctx, Session& s, std::vector<std::string>& ask, size_t low, size_t high) {
        ask.resize(high - low);
        for (size_t k = 0; k < ask.size(); k++) {
            ask[k].clear();
            appendOID(ask[k], *t, g->items[low + k]);
        }
        auto r = s.Get(ctx, ask);
        if (!r) return r.error();
        return store1(low, high - low, std::move(*r));
    }

    // Halves the device's varbinds per request; returns the new value.
    int halve(const Error& cause) {
        int v;
        {
            MutexLock lk(&l->mu);
            l->st.varbinds = std::max(1, l->st.varbinds / 2);
            v = l->st.varbinds;
        }
        shrunk = true;
        l->p->log.Info("varbinds halved", {{"device", l->slug}, {"varbinds", v}, {"err", cause}});
        return v;
    }

    // One range, retried in smaller requests when its size may be what
    // failed. A tooBig answer proves that; a time-out proves it only once a
    // smaller request of the same range is answered, so a device that is
    // merely unreachable keeps its request size for when it returns.
    Error getRange(const Context& ctx, Session& s, std::vector<std::string>& ask, size_t low, size_t high) {
        Error err = get(ctx, s, ask, low, high);
        if (!err || !retriable(err) || high - low == 1) return err;
        size_t v;
        bool proven = Is(err, snmp::ErrResponseTooBig);
        if (proven)
            v = static_cast<size_t>(halve(err));
        else
            v = std::max<size_t>(1, (high - low) / 2);
        for (size_t at = low; at < high; at += v) {
            Error e = get(ctx, s, ask, at, std::min(high, at + v));
            if (e) return e;
            if (!proven) {
                proven = true;
                halve(err);
            }
        }
        return {};
    }

    void worker(const Context& ctx, const CancelFunc& cancel, const snmp::Target& tgt) {
        auto s = l->p->o.Dial(ctx, tgt);
        if (!s) {
            fail(s.error());
            cancel();
            return;
        }
        size_t low, high;
        std::vector<std::string> ask;
        while (take(low, high)) {
            if (auto e = getRange(ctx, **s, ask, low, high)) {
                fail(e);
                cancel();
                break;
            }
        }
        (*s)->Close();
    }
};

}  // namespace

Result<std::unique_ptr<Session>> DialPoll(const Context& ctx, const snmp::Target& target) {
    auto s = snmp::Dial(ctx, snmp::kPathPoll, target);
    if (!s) return s.error();
    return std::unique_ptr<Session>(std::make_unique<pollSession>(std::move(*s)));
}

bool retriable(const Error& err) { return Is(err, snmp::ErrResponseTooBig) || Is(err, snmp::ErrTimeout); }

snmp::Target devLoop::snmpTarget(const target& t) const {
    snmp::Target st = snmptarget::For(t.addr.IP, t.addr.Port, t.cred.value_or(store::SNMPCredential{}), p->clk);
    st.Timeout = p->o.Timeout;
    st.Retries = p->o.Retries;
    st.MaxVarbinds = snmp::kMaxVarbinds;
    return st;
}

pollResult devLoop::poll(const Context& cctx, const target& t, const group& g) {
    pollResult r;
    if (Select({cctx.Done(), p->sem->Take()}) == 0) {
        r.err = cause(cctx);
        return r;
    }
    struct giveBack {
        slots& s;
        ~giveBack() { s.Give(); }
    } release{*p->sem};

    rangeFetch rf;
    rf.l = this;
    rf.t = &t;
    rf.g = &g;
    rf.vbs.resize(g.items.size());
    rf.got.assign(g.items.size(), 0);
    {
        auto [wctx, wcancel] = WithCancel(cctx);
        CancelOnExit guard(wcancel);
        const size_t per = static_cast<size_t>(std::max(1, varbinds()));
        const size_t ranges = (g.items.size() + per - 1) / per;
        const size_t workers = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(t.concurrency), ranges));
        const snmp::Target st = snmpTarget(t);
        Thread second;
        if (workers > 1) second = Thread("poll-worker", [&, wctx = wctx, wcancel = wcancel] { rf.worker(wctx, wcancel, st); });
        rf.worker(wctx, wcancel, st);
        if (second.Joinable()) second.Join();
    }
    {
        MutexLock lk(&rf.mu);
        r.err = rf.first;
    }
    if (r.err && canceled(r.err))
        if (auto c = cause(cctx)) r.err = c;
    r.shrunk = rf.shrunk;
    r.answered = rf.answered;

    const Time ts = p->clk->Now();
    r.samples.reserve(g.items.size());
    std::string oid;
    for (size_t i = 0; i < g.items.size(); i++) {
        if (!rf.got[i]) continue;
        oid.clear();
        appendOID(oid, t, g.items[i]);
        convert(t, oid, rf.vbs[i], r, g.items[i], ts);
    }
    return r;
}

void devLoop::convert(const target& t, const std::string& oid, const snmp::Varbind& vb, pollResult& r, const item& it,
                      Time ts) {
    if (vb.OID != oid) {
        r.skipped++;
        return;
    }
    auto c = profile::Convert(vb, *it.m);
    if (!c.ok) {
        r.skipped++;
        if (c.reason == profile::kReasonTypeMismatch) {
            r.mismatched++;
            p->log.Debug("type mismatch", {{"device", slug}, {"metric", it.label()}, {"oid", oid},
                                           {"snmp_type", typeName(vb.Type)}});
        }
        return;
    }
    metrics::Sample s;
    s.Name = it.label();
    s.Labels = it.labels;
    s.Value = c.value;
    s.TS = ts;
    r.samples.push_back(std::move(s));
    observe(t, r, c.value, it);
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
