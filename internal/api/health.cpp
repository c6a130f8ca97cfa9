// Poller health: per-device rows from the poller, totals from the
// self-monitoring counters over a sliding window.
#include <cmath>

#include "api/internal.h"
#include "api/views.h"
#include "selfmon/registry.h"

namespace orvo::api {

namespace {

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
            .Enum({"ok", "degraded", "backoff"})
            .Doc("backoff: healthy but polled slower than its base interval.");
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

struct PollerHealth {
    static constexpr const char* kSchemaName = "PollerHealth";
    std::vector<PollerDeviceHealth> Devices;
    PollerTotals Totals;
    static void Describe(httpapi::Fields<PollerHealth>& f) {
        f.Field("devices", &PollerHealth::Devices);
        f.Field("totals", &PollerHealth::Totals);
    }
};

std::string labelValue(const metrics::Sample& s, std::string_view name) {
    for (const auto& l : s.Labels)
        if (l.Name == name) return l.Value;
    return "";
}

std::optional<Time> tp(Time t) {
    if (t.IsZero()) return std::nullopt;
    return t.UTC();
}

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

counterReading readCounters(const server& s) {
    counterReading r;
    r.at = s.deps.Clock->Now();
    for (const auto& smp : s.deps.Registry->Snapshot(r.at)) {
        if (smp.Name == selfmon::kPDUsTotal && labelValue(smp, "path") == "poll")
            r.pdus += smp.Value;
        else if (smp.Name == selfmon::kSNMPTimeoutsTotal && labelValue(smp, "path") == "poll")
            r.timeouts += smp.Value;
        else if (smp.Name == selfmon::kPollDeadlineMissedTotal)
            r.misses += smp.Value;
    }
    return r;
}

counterRates::rates counterRates::perMinute(const counterReading& now) {
    MutexLock l(&mu_);
    while (!samples_.empty() && now.at.Sub(samples_.front().at) > std::chrono::seconds(90)) samples_.pop_front();
    rates out;
    if (!samples_.empty()) {
        double minutes = std::chrono::duration<double>(now.at.Sub(samples_.front().at)).count() / 60;
        if (minutes > 0) {
            const auto& o = samples_.front();
            out.pdus = std::max(0.0, now.pdus - o.pdus) / minutes;
            out.timeouts = std::max(0.0, now.timeouts - o.timeouts) / minutes;
            out.misses = std::max(0.0, now.misses - o.misses) / minutes;
        }
    }
    samples_.push_back(now);
    return out;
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
            std::map<std::string, std::string> names;
            for (int64_t off = 0;;) {
                auto page = s.deps.Store->ListDevices(c.Ctx, store::DeviceFilter{"", "", "", "", true}, {off, 1000});
                if (!page) return s.storeErr(page.error());
                for (const auto& d : page->Items) names[d.Slug] = d.Name;
                off += 1000;
                if (off >= page->Total) break;
            }
            PollerHealth h;
            if (s.deps.PollerStatus) {
                for (const auto& st : s.deps.PollerStatus()) {
                    PollerDeviceHealth d;
                    d.Slug = st.Device;
                    d.Name = names[st.Device];
                    d.State = st.State == "ok" && st.Interval > st.BaseInterval ? "backoff" : st.State;
                    d.Varbinds = st.Varbinds;
                    d.IntervalS = wholeSeconds(st.Interval);
                    d.BaseIntervalS = wholeSeconds(st.BaseInterval);
                    d.LastCycleS = std::chrono::duration<double>(st.LastCycleDuration).count();
                    d.MissedDeadlines = st.MissedDeadlines;
                    d.ConsecutiveFailures = st.ConsecutiveFailures;
                    d.LastError = st.LastError;
                    d.NextCycle = tp(st.NextCycle);
                    d.Profile = st.Profile;
                    if (d.State != "ok") ++h.Totals.DevicesDegraded;
                    h.Devices.push_back(std::move(d));
                }
            }
            auto rates = s.window.perMinute(readCounters(s));
            h.Totals.PDUsPerMin = rates.pdus;
            h.Totals.TimeoutsPerMin = rates.timeouts;
            h.Totals.DeadlineMissesPerMin = rates.misses;
            for (const auto& smp : s.deps.Registry->Snapshot(s.deps.Clock->Now()))
                if (smp.Name == selfmon::kWriteQueueDepth && labelValue(smp, "queue") == "hot")
                    h.Totals.WriteQueueDepth += int64_t(std::trunc(smp.Value));
            h.Totals.WriteQueueCapacity = s.deps.WriteQueueCapacity;
            return h;
        });
}

}  // namespace orvo::api
