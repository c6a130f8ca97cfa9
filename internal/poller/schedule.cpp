// Device schedules: when each poll group of a device falls due, on a fixed
// grid whose phase is spread per device.
#include <algorithm>

#include "base/mutex.h"
#include "poller/internal.h"

namespace orvo::poller {

Duration offset(const std::string& slug, Duration base) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : slug) {
        h ^= c;
        h *= 1099511628211ull;
    }
    const int64_t span = (base - kMillisecond).count();
    if (span <= 0) return kMillisecond;
    return Duration(static_cast<int64_t>(h % static_cast<uint64_t>(span))) + kMillisecond;
}

Time advance(Time next, Time now, Duration interval) {
    if (interval <= Duration(0)) interval = kMillisecond;
    Time t = next.Add(interval);
    if (!t.After(now)) {
        // Skip the missed slots in one step rather than one by one.
        int64_t behind = now.Sub(t).count() / interval.count();
        t = t.Add(interval * behind);
        while (!t.After(now)) t = t.Add(interval);
    }
    return t;
}

bool sleepUntil(const Context& ctx, clock::Clock& clk, Time t) {
    if (!t.After(clk.Now())) return !ctx.Err();
    auto timer = clk.At(t);
    Time got;
    return Select({ctx.Done(), timer->RecvCase(&got)}) == 1;
}

int maxMult(Duration base) {
    if (base > Duration(0) && base < kMaxEffInterval) return static_cast<int>(kMaxEffInterval / base);
    return 1;
}

void devState::failure(bool wasMissed, const Error& err, Duration base) {
    consecFail++;
    consecMissed = wasMissed ? consecMissed + 1 : 0;
    if (err) lastErr = err.message();
    if (consecFail >= kDegradeAfter || consecMissed >= kDegradeAfter) {
        state = "degraded";
        mult = std::min(maxMult(base), 2 * std::max(mult, 1));
    }
}

Duration devState::interval(Duration base) const {
    Duration stretched = base * std::max(mult, 1);
    return std::max(base, std::min(std::max(base, kMaxEffInterval), stretched));
}

Time snmpSchedule::earliest(const target& t, Time now, const std::string& slug, const core& p) {
    std::optional<Time> best;
    for (const auto& g : t.groups) {
        auto it = due.find(g.base);
        if (it == due.end()) it = due.emplace(g.base, now.Add(p.phase(slug, g.base))).first;
        if (!best || it->second.Before(*best)) best = it->second;
    }
    return best.value_or(now);
}

devLoop::waited devLoop::waitUntil(Time t) {
    auto& clk = *p->clk;
    if (!t.After(clk.Now())) return waited::due;
    auto timer = clk.At(t);
    Time got;
    int k = 0;
    switch (Select({ctx.Done(), timer->RecvCase(&got), kick.RecvCase(&k), wake.RecvCase(&k)})) {
    case 0:
        return waited::done;
    case 1:
        return waited::due;
    case 2:
        return waited::kick;
    default:
        return waited::wake;
    }
}

bool devLoop::waitForTarget() {
    int k = 0;
    return Select({ctx.Done(), kick.RecvCase(&k), wake.RecvCase(&k)}) != 0;
}

void devLoop::setNext(Time t) {
    MutexLock l(&mu);
    st.next = t;
}

void devLoop::runSNMP() {
    snmpSchedule sched;
    while (!ctx.Err()) {
        auto t = tgt();
        if (!t || !t->pollable()) {
            if (!waitForTarget()) return;
            continue;
        }
        Time now = p->clk->Now();
        Time due = sched.earliest(*t, now, slug, *p);
        setNext(sched.due[t->groups.front().base]);
        switch (waitUntil(due)) {
        case waited::due:
            if (!runDue(t, sched, false)) return;
            break;
        case waited::kick:
            if (!runDue(t, sched, true)) return;
            break;
        case waited::wake:
            break;
        case waited::done:
            return;
        }
    }
}

bool devLoop::runDue(const std::shared_ptr<const target>& t, snmpSchedule& sched, bool forced) {
    Time now = p->clk->Now();
    for (size_t i = 0; i < t->groups.size(); i++) {
        const group& g = t->groups[i];
        const bool primary = i == 0;
        Time& due = sched.due[g.base];
        const bool isDue = !due.After(now);
        if (!isDue && !(primary && forced)) continue;
        if (!primary && failing()) {
            due = advance(due, now, effInterval(g));
            continue;
        }
        cycle(t, g, primary);
        if (ctx.Err()) return false;
        if (!isDue) continue;  // polled early: its slot stays
        now = p->clk->Now();
        due = advance(due, now, effInterval(g));
    }
    return true;
}

}  // namespace orvo::poller
