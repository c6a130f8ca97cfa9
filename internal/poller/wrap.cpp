// 32-bit counters written continued across their wraps, so that the
// store's rates, which read every fall as a counter reset, stay right; a
// reboot or a counter discontinuity still writes the device's value.
#include <algorithm>
#include <cmath>
#include <set>

#include "poller/internal.h"

namespace orvo::poller {

namespace {

constexpr double kWrap = 4294967296.0;
// A fall is taken for a wrap while the increase it implies is at most this
// many times the counter's recent pace: a reset that happened to land
// there is then no worse than a few intervals' traffic in one.
constexpr double kWrapPace = 4;
// How far the pace may fall from one interval to the next: an agent that
// refreshes its counters more slowly than they are polled reports no
// increase in every other interval.
constexpr float kPaceKeep = 0.5f;
constexpr Duration kSeedTimeout = 5 * kSecond;
// How long a loop keeps asking for its seeds, writing no 32-bit counter,
// before it goes on without them.
constexpr Duration kSeedPatience = 5 * kMinute;

std::string seriesKey(std::string_view name, std::string_view lv) {
    std::string k(name);
    k.push_back('\0');
    k += lv;
    return k;
}

}  // namespace

double counterState::next(uint32_t v, uint32_t now, bool forced) {
    const double dt = std::max<uint32_t>(1, now - at) / 10.0;
    auto took = [&](double inc) {
        // What grew in no time known (a stored value without its time goes
        // on as if read now) tells no pace.
        if (now != at) {
            const float measured = static_cast<float>(inc / dt);
            pace = pace < 0 ? measured : std::max(measured, pace * kPaceKeep);
        }
        raw = v;
        at = now;
        return wraps * kWrap + v;
    };
    if (v >= raw) return took(v - raw);
    const double wrapped = kWrap - raw + v;
    if (!forced && fits(wrapped, dt)) {
        wraps++;
        return took(wrapped);
    }
    // A small step back is the agent's noise: held until it is passed.
    if (!forced && (raw - v) < raw / 8) return wraps * kWrap + raw;
    raw = v;
    wraps = 0;
    pace = kUnknown;
    at = now;
    return v;
}

bool counterState::fits(double inc, double dt) const {
    // What the line carries bounds a wrap whatever the pace: more is a
    // cleared counter, and a burst after a quiet spell still wraps.
    if (line > 0) return inc <= double(line) * dt;
    return pace >= 0 && inc <= kWrapPace * pace * dt;
}

uint32_t devLoop::tick(Time t) const {
    return static_cast<uint32_t>(static_cast<uint64_t>(t.Sub(wrapEpoch).count() / (kSecond / 10).count()));
}

void devLoop::noteResets(const pollResult& r, Time ts) {
    if (!r.reboots.empty()) rebootAt = tick(ts);
    for (const auto& e : r.discs)
        if (!e.first) discAt[e.ifID] = tick(ts);
}

void devLoop::layoutCounters(const std::shared_ptr<const target>& t) {
    // Named by series only while the plan changes: a name kept for every
    // counter would cost a loop several times what its states do.
    if (wrapPlan)
        for (size_t gi = 0; gi < wrapPlan->groups.size() && gi < wrapSt.size(); gi++) {
            size_t k = 0;
            for (const auto& it : wrapPlan->groups[gi].items) {
                if (!it.c32 || k >= wrapSt[gi].size()) continue;
                const counterState& s = wrapSt[gi][k++];
                if (s.pace != counterState::kNoValue) parked[seriesKey(it.label(), it.lv())] = s;
            }
        }
    wrapSt.assign(t->groups.size(), {});
    for (size_t gi = 0; gi < t->groups.size(); gi++) {
        auto& sts = wrapSt[gi];
        sts.reserve(t->groups[gi].counters32);
        for (const auto& it : t->groups[gi].items) {
            if (!it.c32) continue;
            counterState& s = sts.emplace_back();
            if (!parked.empty())
                if (auto p = parked.find(seriesKey(it.label(), it.lv())); p != parked.end()) {
                    s = p->second;
                    parked.erase(p);
                }
            auto line = it.kind == item::Kind::Iface && countsOctets(*it.m) ? t->lineRates.find(it.ifID())
                                                                            : t->lineRates.end();
            s.line = line == t->lineRates.end() ? 0 : line->second;
        }
    }
    wrapPlan = t;
}

void devLoop::continueCounters(cycleRun& c, Time ts) {
    if (wrapPlan != c.t) layoutCounters(c.t);
    auto& sts = wrapSt[static_cast<size_t>(c.g - c.t->groups.data())];
    const uint32_t now = tick(ts);
    std::optional<bool> restarted;  // read once, when a stored series is first continued
    size_t k = 0;
    for (size_t i = 0; i < c.g->items.size(); i++) {
        const item& it = c.g->items[i];
        if (!it.c32) continue;
        counterState& s = sts[k++];
        if (c.got[i] != cycleRun::kValue) continue;
        const auto v = static_cast<uint32_t>(c.vals[i]);
        // The store holds the scaled value; the state counts the device's.
        const double scale = it.m->Scale != 0 ? it.m->Scale : 1;
        bool forced = false;
        if (s.pace == counterState::kNoValue) {
            if (seed != seedStage::done) {
                if (seed == seedStage::want) askSeeds(*c.t);
                c.got[i] = cycleRun::kHeld;
                continue;
            }
            if (!resumeStored(s, it, scale, ts)) {
                s.raw = v;
                s.wraps = 0;
                s.pace = counterState::kUnknown;
                s.at = now;
                c.vals[i] = v * scale;
                continue;
            }
            if (!restarted) restarted = restartedSinceStored(*c.t);
            forced = *restarted;
        }
        if (!forced && v < s.raw) {
            auto since = [&](uint32_t at) { return static_cast<int32_t>(at - s.at) > 0; };
            forced = rebootAt && since(*rebootAt);
            if (!forced && it.kind == item::Kind::Iface)
                if (auto d = discAt.find(it.ifID()); d != discAt.end()) forced = since(d->second);
        }
        c.vals[i] = s.next(v, now, forced) * scale;
    }
}

bool counterState::resume(double stored, uint32_t storedAt, double storedPace) {
    // Integers beyond 2^53 are not exact in a double: no counter gets there.
    if (!(stored >= 0 && stored < 9007199254740992.0)) return false;
    const double whole = std::round(stored);
    wraps = static_cast<uint32_t>(std::floor(whole / kWrap));
    raw = static_cast<uint32_t>(whole - wraps * kWrap);
    at = storedAt;
    pace = storedPace >= 0 && storedPace < 1e15 ? static_cast<float>(storedPace) : kUnknown;
    return true;
}

bool devLoop::resumeStored(counterState& s, const item& it, double scale, Time ts) {
    auto sd = seeds.find(seriesKey(it.label(), it.lv()));
    if (sd == seeds.end()) return false;
    const CounterSeed stored = std::move(sd->second);
    seeds.erase(sd);
    // Without its time the stored value goes on as if read now, its pace
    // not known; a time ahead of the poller's clock counts as now.
    Time at = stored.Last.TS;
    double pace = stored.Pace / scale;
    if (at.IsZero() || at.After(ts)) {
        at = ts;
        pace = -1;
    }
    return s.resume(stored.Last.Value / scale, tick(at), pace);
}

bool devLoop::restartedSinceStored(const target& t) const {
    if (!up.haveSys) return false;
    for (const auto& g : t.groups)
        for (const auto& it : g.items)
            if (it.role == Role::SysUpTime) {
                auto sd = seeds.find(seriesKey(it.label(), it.lv()));
                return sd != seeds.end() && up.sys < sd->second.Last.Value;
            }
    return false;
}

void devLoop::askSeeds(const target& t) {
    std::set<std::string> names;
    std::string uptime;
    for (const auto& g : t.groups)
        for (const auto& it : g.items) {
            if (it.c32) names.insert(it.label());
            if (it.role == Role::SysUpTime) uptime = it.label();
        }
    if (names.empty()) return;
    // The device's stored uptime tells a restart while nothing polled it.
    if (!uptime.empty()) names.insert(uptime);
    seed = seedStage::asking;
    if (seedSince.IsZero()) seedSince = p->clk->Now();
    std::vector<std::string> ask(names.begin(), names.end());
    p->seedReads->Queue([self = shared_from_this(), ask = std::move(ask)] {
        core* p = self->p;
        if (p->sctx.Err()) return;  // the poller stops
        auto [ctx, cancel] = WithTimeout(p->sctx, kSeedTimeout);
        auto got = std::make_shared<Result<std::vector<CounterSeed>>>(p->o.Seeds->LastCounters(ctx, self->slug, ask));
        cancel();
        if (self->ev) (void)self->ev->Post([self, got] { self->seeded(std::move(*got)); });
    });
}

void devLoop::seeded(Result<std::vector<CounterSeed>> got) {
    if (stopped) return;
    if (got) {
        for (auto& s : *got) {
            std::string_view lv;
            for (const auto& l : s.Last.Labels)
                if (l.Name == "iface" || l.Name == "component") lv = l.Value;
            std::string key = seriesKey(s.Last.Name, lv);
            seeds[std::move(key)] = std::move(s);
        }
        seed = seedStage::done;
        return;
    }
    if (p->clk->Now().Sub(seedSince) < kSeedPatience) {
        seed = seedStage::want;  // asked again by the next cycle that needs them
        return;
    }
    p->log.Warn("32-bit counters continue without their stored values", {{"device", slug}, {"err", got.error()}});
    seed = seedStage::done;
}

}  // namespace orvo::poller
