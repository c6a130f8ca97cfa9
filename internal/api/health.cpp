// Poller health: per-device rows from the poller, totals from the
// self-monitoring counters over a sliding window.
#include <algorithm>
#include <cmath>

#include "api/internal.h"
#include "api/views.h"
#include "selfmon/registry.h"

namespace orvo::api {

namespace {

// Answers the poller health request with one row per device the poller holds and totals for the
// whole fleet. Rates come from a window of counter readings that feedTotals fills on the clock, so
// a request only takes a reading of its own and compares it with an older one. The handler looks
// up device names first, then returns two writer functions in place of data. The first walks the
// poller and writes each row as it is met, counting those not ok, and the second writes the totals
// with that count, so the rows must be written before the totals.
struct PollerDeviceHealth {
    static constexpr const char* kSchemaName = "PollerDeviceHealth";
    std::string Slug, Name, State;
    int64_t Varbinds = 0, IntervalS = 0, BaseIntervalS = 0;
    double LastCycleS = 0;
    int64_t MissedDeadlines = 0, ConsecutiveFailures = 0;
    std::string LastError;
    std::optional<Time> NextCycle;
    std::string Profile;
    static void Describe(httpapi::Fields<PollerDeviceHealth>& f) {
        f.Field("slug", &PollerDeviceHealth::Slug);
        f.Field("name", &PollerDeviceHealth::Name);
        f.Field("state", &PollerDeviceHealth::State)
            .Enum({"ok", "degraded", "backoff", "failed"})
            .Doc(
                "backoff: healthy but polled slower than its base interval. failed: not polled at all, since its poll "
                "plan could not be built (a credential that the key file does not decrypt, say); last_error says "
                "why.");
        f.Field("varbinds", &PollerDeviceHealth::Varbinds).Doc("Varbinds per request right now.");
        f.Field("interval_s", &PollerDeviceHealth::IntervalS).Doc("Current cadence, backoff included.");
        f.Field("base_interval_s", &PollerDeviceHealth::BaseIntervalS);
        f.Field("last_cycle_s", &PollerDeviceHealth::LastCycleS).Doc("Duration of the last cycle.");
        f.Field("missed_deadlines", &PollerDeviceHealth::MissedDeadlines)
            .Doc("Consecutive cycles that ended at the deadline.");
        f.Field("consecutive_failures", &PollerDeviceHealth::ConsecutiveFailures);
        f.Field("last_error", &PollerDeviceHealth::LastError);
        f.Field("next_cycle", &PollerDeviceHealth::NextCycle).Nullable();
        f.Field("profile", &PollerDeviceHealth::Profile);
    }
};

struct PollerTotals {
    static constexpr const char* kSchemaName = "PollerTotals";
    double PDUsPerMin = 0, TimeoutsPerMin = 0, DeadlineMissesPerMin = 0;
    int64_t WriteQueueDepth = 0, WriteQueueCapacity = 0, DevicesDegraded = 0;
    static void Describe(httpapi::Fields<PollerTotals>& f) {
        f.Field("pdus_per_min", &PollerTotals::PDUsPerMin);
        f.Field("timeouts_per_min", &PollerTotals::TimeoutsPerMin);
        f.Field("deadline_misses_per_min", &PollerTotals::DeadlineMissesPerMin);
        f.Field("write_queue_depth", &PollerTotals::WriteQueueDepth).Doc("Samples waiting in the hot write queue.");
        f.Field("write_queue_capacity", &PollerTotals::WriteQueueCapacity);
        f.Field("devices_degraded", &PollerTotals::DevicesDegraded);
    }
};

// A member of an answer written straight into the body by a function
// the handler sets, documented as Doc: a walk of the whole fleet writes
// each device as it reads it, with nothing copied or kept per device.
template <class Doc>
struct streamed {
    // Called without a check, so the handler must set it on every answer it returns; calling an
    // empty std::function throws.
    std::function<void(JsonWriter&)> write;
};

}  // namespace
}  // namespace orvo::api

namespace orvo::httpapi {
// Stands between the two halves of the namespace because a specialization must be declared before
// PollerHealth first makes use of it.
template <class Doc>
struct jsontype<api::streamed<Doc>> {
    // The schema is that of Doc itself, so the API document shows a plain array or record and
    // nothing of the streaming.
    static json schema(Schemas& s) { return jsontype<Doc>::schema(s); }
    static void write(JsonWriter& w, const api::streamed<Doc>& v) { v.write(w); }
    // Only ever answered.
    static Error read(const json&, api::streamed<Doc>&) { return New("not readable"); }
    static Error parse(std::string_view, api::streamed<Doc>&) { return New("not readable"); }
    static bool empty(const api::streamed<Doc>&) { return false; }
    // No value is held here to check; the content exists only while it is being written.
    static void check(const api::streamed<Doc>&, const FieldOpts&, const std::string&, std::vector<Error>&) {}
};
}  // namespace orvo::httpapi

namespace orvo::api {
namespace {

// The totals follow the rows, whose states they count.
struct PollerHealth {
    static constexpr const char* kSchemaName = "PollerHealth";
    streamed<std::vector<PollerDeviceHealth>> Devices;
    streamed<PollerTotals> Totals;
    static void Describe(httpapi::Fields<PollerHealth>& f) {
        // Keep devices ahead of totals: the degraded count grows while the rows are written, and
        // totals written first would report 0.
        f.Field("devices", &PollerHealth::Devices);
        f.Field("totals", &PollerHealth::Totals);
    }
};

// A zero time, as for a failed device with no cycle planned, becomes null in the answer.
std::optional<Time> tp(Time t) {
    if (t.IsZero()) return std::nullopt;
    return t.UTC();
}

// Drops the fraction rather than rounding, so 59.9 s gives 59.
int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// One row of a device's status, written into row (whose texts keep their
// room from one device to the next).
void fillRow(PollerDeviceHealth& row, const poller::DeviceStatus& st, std::string_view name) {
    // The row is reused for the next device, so every field has to be assigned here; one left out
    // would show the previous device's value.
    row.Slug = st.Device;
    row.Name = name;
    // Only an ok device can turn into backoff, for example one polled every 120 s on a 60 s base;
    // degraded and failed pass through unchanged. The full durations are compared, not the whole
    // seconds shown in the row.
    row.State = st.State == "ok" && st.Interval > st.BaseInterval ? "backoff" : st.State;
    row.Varbinds = st.Varbinds;
    row.IntervalS = wholeSeconds(st.Interval);
    row.BaseIntervalS = wholeSeconds(st.BaseInterval);
    row.LastCycleS = std::chrono::duration<double>(st.LastCycleDuration).count();
    row.MissedDeadlines = st.MissedDeadlines;
    row.ConsecutiveFailures = st.ConsecutiveFailures;
    row.LastError = st.LastError;
    row.NextCycle = tp(st.NextCycle);
    row.Profile = st.Profile;
}

}  // namespace

counterReading readCounters(const server& s) {
    counterReading r;
    r.at = s.deps.Clock->Now();
    const auto& reg = *s.deps.Registry;
    // The path label keeps discovery traffic out of the poll rates.
    r.pdus = reg.Sum(selfmon::kPDUsTotal, "path", "poll");
    r.timeouts = reg.Sum(selfmon::kSNMPTimeoutsTotal, "path", "poll");
    // Summed with no label filter, so the misses of all devices are added together.
    r.misses = reg.Sum(selfmon::kPollDeadlineMissedTotal);
    return r;
}

// Readings must arrive in time order: trimming stops at the first one young enough, and perMinute
// takes the first match as the oldest. One exactly 90 s old stays, so feeding every 15 s keeps at
// most seven.
void counterRates::feed(const counterReading& r) {
    MutexLock l(&mu_);
    while (!samples_.empty() && r.at.Sub(samples_.front().at) > std::chrono::seconds(90)) samples_.pop_front();
    samples_.push_back(r);
}

counterRates::rates counterRates::perMinute(const counterReading& now) const {
    MutexLock l(&mu_);
    rates out;
    // Age is tested again because readings go on ageing between feeds, and this const method
    // cannot trim them.
    auto o = std::find_if(samples_.begin(), samples_.end(),
                          [&](const counterReading& x) { return now.at.Sub(x.at) <= std::chrono::seconds(90); });
    // With no reading inside the window, all rates stay zero.
    if (o == samples_.end()) return out;
    double minutes = std::chrono::duration<double>(now.at.Sub(o->at)).count() / 60;
    // Guards the division when both readings carry the same time.
    if (minutes > 0) {
        // A total lower than the old reading counts as zero, not as a negative rate. Otherwise 90
        // PDUs since a reading 90 s old are divided by 1.5 minutes, giving 60.
        out.pdus = std::max(0.0, now.pdus - o->pdus) / minutes;
        out.timeouts = std::max(0.0, now.timeouts - o->timeouts) / minutes;
        out.misses = std::max(0.0, now.misses - o->misses) / minutes;
    }
    return out;
}

// Runs until the sleep is cut short by the end of ctx, so it needs a thread of its own. The first
// reading comes one period after the start. Each due time is derived from the previous one, not
// from when the work finished, so small delays do not add up.
void server::feedTotals(const Context& ctx) const {
    for (Time next = deps.Clock->Now().Add(kTotalsEvery);; next = next.Add(kTotalsEvery)) {
        if (deps.Clock->Sleep(ctx, next.Sub(deps.Clock->Now()))) return;
        window.feed(readCounters(*this));
        // A reader held up for longer than a period takes the next reading
        // a whole period later, not at once.
        if (const Time now = deps.Clock->Now(); !now.Before(next.Add(kTotalsEvery))) next = now;
    }
}

void registerHealth(httpapi::API& api, server& s) {
    httpapi::Register<httpapi::NoInput, PollerHealth>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/poller/health",
         .OperationID = "get-poller-health",
         .Summary = "Poller state of every polled device, with PDU, timeout and queue totals",
         .Description = "Rates are over about the last minute; the first call after start may report zero.",
         .Tags = {"poller"}},
        [&s](httpapi::OpContext& c, httpapi::NoInput&) -> Result<PollerHealth> {
            // The names of the devices polled, and of no other.
            auto slugs = std::make_shared<std::vector<std::string>>();
            // Without a poller the list stays empty, and the answer has no rows but still has its
            // totals.
            if (s.deps.EachPollerStatus)
                s.deps.EachPollerStatus([&](const poller::DeviceStatus& st) { slugs->push_back(st.Device); });
            // Sorted for the binary search made while the rows are written.
            std::sort(slugs->begin(), slugs->end());
            auto names = s.deps.Store->DeviceNames(c.Ctx, *slugs);
            // The names are read before any of the body is written, so a store failure can still
            // be answered as an error.
            if (!names) return s.storeErr(names.error());
            PollerTotals totals;
            const auto rates = s.window.perMinute(readCounters(s));
            totals.PDUsPerMin = rates.pdus;
            totals.TimeoutsPerMin = rates.timeouts;
            totals.DeadlineMissesPerMin = rates.misses;
            totals.WriteQueueDepth = int64_t(
                std::trunc(s.deps.Registry->Sum(selfmon::kWriteQueueDepth, "queue", "hot")));
            totals.WriteQueueCapacity = s.deps.WriteQueueCapacity;
            // Shared by both writers, which run after this handler has returned.
            auto degraded = std::make_shared<int64_t>(0);
            PollerHealth h;
            h.Devices.write =
                [&s, ctx = c.Ctx, degraded, slugs,
                 names = std::make_shared<std::vector<store::DeviceName>>(std::move(*names))](JsonWriter& w) {
                    w.BeginArray();
                    if (s.deps.EachPollerStatus) {
                        const auto& rowInfo = httpapi::RecordInfo<PollerDeviceHealth>::Get();
                        PollerDeviceHealth row;
                        std::vector<store::DeviceName> late;
                        s.deps.EachPollerStatus([&](const poller::DeviceStatus& st) {
                            // Relies on the names being ordered by slug.
                            auto n = std::lower_bound(names->begin(), names->end(), st.Device,
                                                      [](const store::DeviceName& a, const std::string& slug) {
                                                          return a.Slug < slug;
                                                      });
                            std::string_view name;
                            if (n != names->end() && n->Slug == st.Device) {
                                name = n->Name;
                            } else if (!std::binary_search(slugs->begin(), slugs->end(), st.Device)) {
                                // Polled since the names were read: its own,
                                // or none when the inventory cannot say now.
                                auto one = s.deps.Store->DeviceNames(ctx, {st.Device});
                                if (one && !one->empty()) {
                                    // Kept outside the branch because name is only a view, and its
                                    // text must last until fillRow copies it.
                                    late = std::move(*one);
                                    name = late.front().Name;
                                }
                            }
                            fillRow(row, st, name);
                            // Backoff counts here too, since the state tested is the one fillRow
                            // worked out.
                            if (row.State != "ok") ++*degraded;
                            rowInfo.write(w, row);
                        });
                    }
                    w.EndArray();
                };
            h.Totals.write = [degraded, totals](JsonWriter& w) mutable {
                // The count is read only now, when the rows have been written; copying it in the
                // handler would always give 0.
                totals.DevicesDegraded = *degraded;
                httpapi::jsontype<PollerTotals>::write(w, totals);
            };
            return h;
        });
}

}  // namespace orvo::api
