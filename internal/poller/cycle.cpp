// One poll cycle and what it records: device health, request size,
// reboots, counter discontinuities and SNMP reachability.
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "poller/internal.h"

namespace orvo::poller {

// Turns a finished poll cycle into the device's next state, its log lines, its samples and its
// store writes. While answers are converted, observe compares uptimes and discontinuity times with
// the previous ones and leaves events in the cycle's result. record then updates the state under
// mu, releases it, handles those events and hands the samples to the writer. Store writes go
// through a queue; those for poll state and warnings post their outcome back to the loop, so that
// a failed one is tried again by a later cycle.
const Error ErrCycleDeadline = New("poller: cycle deadline");

int devLoop::varbinds() const {
    MutexLock l(&mu);
    return st.varbinds;
}

int devLoop::provenSize() const {
    MutexLock l(&mu);
    return st.provenSize();
}

// The largest size in the ring that adapt fills: after answers of 40 and then 20 it stays 40 until
// the slot holding 40 is overwritten. Takes no lock; the caller holds mu.
int devState::provenSize() const { return *std::max_element(proven.begin(), proven.end()); }

// Only ever raises varbinds. The caller holds mu.
void devState::adapt(int answered, int failed, bool clean, int maxVarbinds) {
    if (answered > 0) {
        provenAt = (provenAt + 1) % proven.size();
        proven[provenAt] = answered;
    }
    if (failed > 0) {
        // The ceiling is the smallest size that failed since it was last lifted. Each further
        // failure doubles the next hold, up to kHoldMost.
        ceiling = ceiling > 0 ? std::min(ceiling, failed) : failed;
        hold = holdNext;
        holdNext = std::min(kHoldMost, 2 * holdNext);
    } else if (ceiling > 0 && answered >= ceiling) {
        ceiling = 0;  // what failed passes now
        hold = 0;
        holdNext = kHoldFirst;
    }
    if (!clean) return;
    // After a failure for the size, the size that answered is kept a
    // while before growth tries again.
    if (hold > 0) {
        // Only clean cycles use up the hold.
        hold--;
        return;
    }
    // The ceiling itself may be tried again, as only an answer of that size lifts it: from 6 with
    // a ceiling of 11, growth by 5 asks for 11. From 38 with a maximum of 40 it stops at 40.
    const int most = ceiling > 0 ? std::min(maxVarbinds, ceiling) : maxVarbinds;
    if (varbinds < most) varbinds = std::min(most, varbinds + kGrowBy);
}

bool devLoop::failing() const {
    MutexLock l(&mu);
    return st.consecFail > 0;
}

// The back-off is kept per device, not per group: with a mult of 10, a base of 60 s becomes 10
// minutes.
Duration devLoop::effInterval(const group& g) const {
    MutexLock l(&mu);
    return st.interval(g.base);
}

void devLoop::status(DeviceStatus& s) const {
    s.Device = slug;
    s.DeviceID = id;
    MutexLock l(&mu);
    s.State = st.state;
    s.Varbinds = st.varbinds;
    s.ConsecutiveFailures = st.consecFail;
    s.MissedDeadlines = st.consecMissed;
    s.LastCycleDuration = st.lastDur;
    s.LastCycle = st.lastCycle;
    s.NextCycle = st.next;
    s.LastError = st.lastErr;
    s.Profile = shown.profile;
    s.Interfaces = shown.ifaces;
    s.BaseInterval = shown.base;
    s.Interval = shown.base > Duration(0) ? st.interval(shown.base) : Duration(0);
}

// What a finished cycle leaves: the device's health, the request size,
// its events, its SNMP reachability and its samples.
void devLoop::record(cycleRun& c) {
    // The host's own shortage (descriptors, buffers, memory) says nothing
    // of the device: its health, back-off and request size stay.
    if (c.r.err && IsHostShortage(c.r.err)) return hostShortage(c);
    const group& g = *c.g;
    const bool primary = c.primary;
    pollResult& r = c.r;
    // Both are needed: a cycle that ended without an error is not a missed one, even if its
    // deadline was hit.
    const bool wasMissed = r.err && c.deadlineHit;

    // updateState
    CycleResult cr;
    cr.Device = slug;
    cr.Group = g.base;
    cr.Err = r.err;
    cr.Missed = wasMissed;
    // Counted before orvo_snmp_up is appended below: 100 values read give 100 here and 101 samples
    // written.
    cr.Samples = static_cast<int>(r.samples.size());
    cr.Skipped = r.skipped;
    cr.Mismatched = r.mismatched;
    if (wasMissed) missed.Inc();
    const Time end = p->clk->Now();
    const Duration took = end.Sub(c.start);
    skipped.Add(r.skipped);
    mismatch.Add(r.mismatched);
    std::string stateAfter;
    {
        MutexLock l(&mu);
        // A cycle whose deadline came while every request asked was
        // answered would have got further with larger ones.
        const bool clean = !r.shrunk && (!r.err || (wasMissed && !c.troubled && c.answeredMost > 0));
        // The request size learns from the cycles of every group, health only from those of the
        // primary one.
        st.adapt(c.answeredMost, c.sizeFailed, clean, p->o.MaxVarbinds);
        if (primary) {
            st.lastDur = took;
            st.lastCycle = end;
            if (!r.err) {
                st.consecFail = 0;
                st.consecMissed = 0;
                st.lastErr.clear();
                // Recovery is gradual: from 10, mult goes 5, 2, 1, so the state turns "ok" at the
                // third good cycle, though the failure counts are cleared at the first.
                st.mult = std::max(1, st.mult / 2);
                if (st.mult == 1) st.state = "ok";
            } else {
                st.failure(wasMissed, r.err, g.base);
            }
        }
        // Read after adapt, so this is the size for the next cycle, not the one this cycle began
        // with.
        cr.Varbinds = st.varbinds;
        stateAfter = st.state;
    }
    if (primary) duration.Set(std::chrono::duration<double>(took).count());
    noteMisanswers(c);

    // emitEvents
    for (const auto& e : r.reboots) rebooted(e.before, e.after);
    for (const auto& e : r.discs) discontinuity(e.ifID, e.ticks, e.first);

    if (primary) {
        double v = 0;
        if (!r.err) {
            v = 1;
            p->writes->Touch({id, slug, end});
        }
        metrics::Sample upSample;
        upSample.Name = std::string(kSNMPUp);
        upSample.Labels = metrics::LabelList(std::vector<metrics::Label>{{"device", slug}});
        upSample.Value = v;
        upSample.TS = end;
        persistState(stateAfter);
        logTransition(r.err, wasMissed);
        // Added even when the cycle failed, so the 0 goes out in one write with whatever was read
        // before the failure.
        r.samples.push_back(std::move(upSample));
    }
    if (!r.samples.empty())
        if (auto e = p->o.Writer->Write(p->wctx, r.samples))
            p->log.Warn("write samples", {{"device", slug}, {"err", e}});
    // Called without mu held, so the callback may call status(). Queued store writes may still be
    // pending.
    if (p->o.OnCycle) p->o.OnCycle(cr);
}

void devLoop::hostShortage(cycleRun& c) {
    pollResult& r = c.r;
    p->hostShort->Warn("host short of resources", {{"during", "poll"}, {"device", slug}, {"err", r.err}},
                       "poll\x1f" + r.err.message());
    // What was read before it ran short still counts; the device's SNMP
    // reachability this cycle is unknown, so no orvo_snmp_up.
    if (!r.samples.empty())
        if (auto e = p->o.Writer->Write(p->wctx, r.samples))
            p->log.Warn("write samples", {{"device", slug}, {"err", e}});
    if (p->o.OnCycle)
        p->o.OnCycle(CycleResult{.Device = slug,
                                 .Group = c.g->base,
                                 .Err = r.err,
                                 .Samples = static_cast<int>(r.samples.size()),
                                 .Skipped = r.skipped,
                                 .Mismatched = r.mismatched,
                                 .Varbinds = varbinds()});
}

// persisted is the state the store last accepted, persisting the one still queued; a state equal
// to either is not queued again.
void devLoop::persistState(const std::string& state) {
    if (state == persisted || state == persisting) return;
    persisting = state;
    // One conditional statement: an operator's "maintenance" or warnings
    // that discovery wrote meanwhile are never overwritten.
    p->writes->Queue([self = shared_from_this(), state] {
        core* p = self->p;
        auto w = p->o.Store->SetPollStateUnlessMaintenance(p->wctx, self->id, state);
        if (!w)
            p->log.Warn("persist poll state", {{"device", self->slug}, {"state", state}, {"err", w.error()}});
        else if (*w)
            p->log.Info("poll state", {{"device", self->slug}, {"state", state}});
        // True also when the row was in maintenance and kept its state, so the same state is not
        // sent again each cycle. After an error persisted stays as it was and the next primary
        // cycle retries.
        const bool ok = w.ok();
        auto done = [self, state, ok] {
            // A newer state may have been queued meanwhile; its mark must stay.
            if (self->persisting == state) self->persisting.clear();
            if (ok) self->persisted = state;
        };
        // The outcome is applied on the loop, where these fields are used without a lock; with no
        // loop to take it, it is applied here.
        if (!self->ev || !self->ev->Post(done)) done();
    });
}

// Keeps the latest count per group, keyed by base interval, and warns of their sum: two groups
// with 2 wrong answers each give a count of 4.
void devLoop::noteMisanswers(const cycleRun& c) {
    const int n = c.r.wrongOID + c.r.mismatched;
    // A failed cycle that met none says nothing of the varbinds it missed.
    if (n > 0 || !c.r.err) misanswered[c.g->base] = n;
    int total = 0;
    for (auto it = misanswered.begin(); it != misanswered.end();) {
        const bool planned = std::any_of(c.t->groups.begin(), c.t->groups.end(),
                                         [&](const group& g) { return g.base == it->first; });
        if (!planned) {
            // No later cycle would replace the count of a group that left the plan, so it would
            // stay in the total.
            it = misanswered.erase(it);
            continue;
        }
        total += it->second;
        ++it;
    }
    const std::string want = total > 0 ? std::string(kMisansweredWarning) + std::to_string(total) : "";
    if (warnPlan.lock() != c.t) {
        // Each plan carries the device as read at its reload.
        warnPlan = c.t;
        // Empty means known to have no such warning; an unset value means unknown and equals no
        // want, not even an empty one.
        warnKnown = "";
        for (const auto& w : c.t->dev.Warnings.get())
            if (std::string_view(w).starts_with(kMisansweredWarning)) warnKnown = w;
    }
    if (warnKnown == want) return;
    // Set before the write is done, so cycles that end meanwhile do not queue it again.
    warnKnown = want;
    // Read and written under the row's lock: the warnings of other parts
    // stay as they are.
    p->writes->Queue([self = shared_from_this(), want] {
        core* p = self->p;
        Error e = p->o.Store->WithTx(p->wctx, [&](store::Store& tx) -> Error {
            auto d = tx.LockDevice(p->wctx, self->id);
            if (!d) return d.error();
            // The warning keeps its place among the others.
            const std::vector<std::string>& cur = d->Warnings.get();
            std::vector<std::string> ws;
            bool placed = false;
            for (const auto& w : cur) {
                if (!std::string_view(w).starts_with(kMisansweredWarning)) {
                    ws.push_back(w);
                    continue;
                }
                // The first old count is replaced in place and further ones are dropped. An empty
                // want removes them all.
                if (!placed && !want.empty()) ws.push_back(want);
                placed = true;
            }
            if (!placed && !want.empty()) ws.push_back(want);
            if (ws == cur) return {};
            // State and warnings are written together, so the state just read under the lock goes
            // back unchanged, "maintenance" included.
            return tx.SetPollState(p->wctx, self->id, d->PollState.empty() ? "ok" : d->PollState, std::move(ws));
        });
        if (!e) return;
        p->log.Warn("record poll warnings", {{"device", self->slug}, {"err", e}});
        // Unknown again: the next cycle writes it once more.
        auto retry = [self, want] {
            if (self->warnKnown == want) self->warnKnown.reset();
        };
        if (!self->ev || !self->ev->Post(retry)) retry();
    });
}

void devLoop::logTransition(const Error& err, bool wasMissed) {
    const bool isUp = !err;
    // snmpUp is unset at first, so the first primary cycle logs either way; after that only a
    // change does.
    if (snmpUp && *snmpUp == isUp) return;
    snmpUp = isUp;
    if (isUp)
        p->log.Info("snmp up", {{"device", slug}});
    else
        p->log.Warn("snmp down", {{"device", slug}, {"err", err}, {"deadline_missed", wasMissed}});
}

void devLoop::rebooted(double before, double after) {
    reboots.Inc();
    p->log.Warn("device rebooted", {{"device", slug}, {"uptime_before_s", before}, {"uptime_after_s", after}});
    auto doc = [](double v) {
        JsonWriter w;
        w.BeginObject().Key("uptime_seconds").Double(v).EndObject();
        return w.Take();
    };
    p->writes->Queue([p = p, slug = slug, b = doc(before), a = doc(after)] {
        if (auto e = p->o.Store->AppendAudit(p->wctx, "poller", "device_rebooted", slug, b, a))
            p->log.Warn("audit reboot", {{"device", slug}, {"err", e}});
    });
}

// A first value is stored as the baseline but neither counted nor logged as a discontinuity.
void devLoop::discontinuity(const std::string& ifID, int64_t ticks, bool first) {
    if (!first) {
        discontins.Inc();
        p->log.Info("counter discontinuity", {{"device", slug}, {"iface", ifID}, {"ticks", ticks}});
    }
    p->writes->Queue([p = p, slug = slug, ifID, ticks] {
        if (auto e = p->o.Store->SetCounterDiscontinuity(p->wctx, ifID, ticks))
            p->log.Warn("record counter discontinuity", {{"device", slug}, {"iface", ifID}, {"err", e}});
    });
}

void devLoop::observe(const target& t, pollResult& r, double value, const item& it) {
    switch (it.role) {
    case Role::SysUpTime: {
        const double prev = up.sys;
        const bool had = up.haveSys;
        up.sys = value;
        up.haveSys = true;
        if (!had || !(value < prev)) return;
        // TimeTicks are 32 bits of hundredths of a second and wrap after about 497 days, so a drop
        // from near there may be no reboot. It is left to the host's uptime to confirm, if the
        // plan has one.
        if (prev >= kNearWrap) {
            up.pending = t.hasHr;
        } else if (value < kRebootCeiling) {
            // Cleared so that the host uptime's own drop does not report the same reboot twice.
            up.pending = false;
            r.reboots.push_back({prev, value});
        } else {
            up.pending = t.hasHr;
        }
        return;
    }
    case Role::HrSystemUptime: {
        const double prev = up.hr;
        const bool had = up.haveHr;
        up.hr = value;
        up.haveHr = true;
        const bool wasPending = up.pending;
        up.pending = false;
        // sysUpTime falling from 1000 to 700 counts only if the host uptime fell too, say from
        // 5000 to 20; the event then carries the host's values. One reading settles it either way.
        if (wasPending && had && value < prev && prev < kNearWrap) r.reboots.push_back({prev, value});
        return;
    }
    case Role::IfCounterDiscontinuityTime:
        if (auto e = observeDisc(t, it.ifID(), value)) r.discs.push_back(std::move(*e));
        return;
    case Role::None: return;
    }
}

std::optional<discEvent> devLoop::observeDisc(const target& t, const std::string& ifID, double value) {
    // Rounded, as seconds times 100 may land just beside the whole tick: 123.45 gives 12345.
    const int64_t ticks = static_cast<int64_t>(std::llround(value * 100));
    int64_t last = 0;
    auto it = disc.find(ifID);
    const bool seen = it != disc.end();
    if (seen) last = it->second;
    disc[ifID] = ticks;
    if (!seen) {
        // The stored value is consulted only at the interface's first reading in this loop. With
        // 5000 stored, 50 s is no event and 60 s is one.
        auto b = t.discBase.find(ifID);
        last = b == t.discBase.end() ? 0 : b->second;
        // A stored 0 and no stored value look alike, so a nonzero reading is only a first value. A
        // 0 read by this loop does count as a baseline: a later change from it is a real
        // discontinuity.
        if (last == 0) {
            if (ticks != 0) return discEvent{ifID, ticks, true};
            return std::nullopt;
        }
    }
    if (ticks == last) return std::nullopt;
    return discEvent{ifID, ticks, false};
}

}  // namespace orvo::poller
