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

void devLoop::setNext(Time t) {
    MutexLock l(&mu);
    st.next = t;
}

// A timer armed for the earliest due time, or a pass at once when one is
// due; a kick waits for a pass that is due first. Without a pollable plan
// nothing is armed and a kick is dropped: a new plan wakes the schedule.
void devLoop::schedule() {
    if (stopped || busy || !started) return;
    auto t = tgt();
    if (!t || !t->pollable()) {
        dueTimer.Disarm();
        kicked = false;
        return;
    }
    if (seed == seedStage::want) askSeeds(*t);
    const Time now = p->clk->Now();
    const Time due = sched.earliest(*t, now, slug, *p);
    setNext(sched.due[t->groups.front().base]);
    if (!due.After(now)) return runDue(t, false, [this] { schedule(); });
    if (kicked) {
        kicked = false;
        return runDue(t, true, [this] { schedule(); });
    }
    dueTimer.Arm(due);
}

void devLoop::kick() {
    if (stopped) return;
    kicked = true;
    schedule();
}

void devLoop::wake() { schedule(); }

void devLoop::runDue(std::shared_ptr<const target> t, bool forced, std::function<void()> then) {
    busy = true;
    dueTimer.Disarm();
    passStep(std::move(t), 0, p->clk->Now(), forced, [this, then = std::move(then)] {
        busy = false;
        then();
    });
}

// Polls the groups from i on that are due, one cycle after another.
void devLoop::passStep(std::shared_ptr<const target> t, size_t i, Time now, bool forced, std::function<void()> then) {
    for (; i < t->groups.size(); i++) {
        const group& g = t->groups[i];
        const bool primary = i == 0;
        Time& due = sched.due[g.base];
        const bool isDue = !due.After(now);
        if (!isDue && !(primary && forced)) continue;
        if (!primary && failing()) {
            due = advance(due, now, effInterval(g));
            continue;
        }
        cycle(t, g, primary, [this, t, i, now, isDue, forced, then = std::move(then)]() mutable {
            if (stopped) return;
            Time at = now;
            if (isDue) {  // polled early, a group keeps its slot
                const group& g = t->groups[i];
                at = p->clk->Now();
                Time& d = sched.due[g.base];
                d = advance(d, at, effInterval(g));
            }
            passStep(std::move(t), i + 1, at, forced, std::move(then));
        });
        return;
    }
    then();
}

}  // namespace orvo::poller
