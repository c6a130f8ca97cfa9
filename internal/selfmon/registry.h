// The self-monitoring registry: named counters and gauges that any thread
// updates without a lock, read as sorted snapshots or as Prometheus text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "metrics/sample.h"

namespace orvo::selfmon {

// Every series that the system keeps in the registry.
inline constexpr std::string_view kPDUsTotal = "orvo_pdus_total";                                // counter: path, type
inline constexpr std::string_view kSNMPTimeoutsTotal = "orvo_snmp_timeouts_total";               // counter: path
inline constexpr std::string_view kPollDurationSeconds = "orvo_poll_duration_seconds";           // gauge: device
inline constexpr std::string_view kPollDeadlineMissedTotal = "orvo_poll_deadline_missed_total";  // counter: device
inline constexpr std::string_view kPollSkippedVarbindsTotal = "orvo_poll_skipped_varbinds_total";  // counter: device
inline constexpr std::string_view kPollTypeMismatchTotal = "orvo_poll_type_mismatch_total";        // counter: device
inline constexpr std::string_view kRebootsTotal = "orvo_reboots_total";                            // counter: device
inline constexpr std::string_view kCounterDiscontinuitiesTotal =
    "orvo_counter_discontinuities_total";                                                    // counter: device
inline constexpr std::string_view kTrapsReceivedTotal = "orvo_traps_received_total";         // counter: type
inline constexpr std::string_view kTrapsDroppedTotal = "orvo_traps_dropped_total";           // counter: reason
inline constexpr std::string_view kTrapsRateLimitedTotal = "orvo_traps_rate_limited_total";  // counter
inline constexpr std::string_view kWriteQueueDepth = "orvo_write_queue_depth";               // gauge: queue
inline constexpr std::string_view kWriteQueueHighWater = "orvo_write_queue_high_water";      // gauge: queue
inline constexpr std::string_view kDroppedSamplesTotal = "orvo_dropped_samples_total";       // counter: path
inline constexpr std::string_view kStoreUp = "orvo_store_up";                                // gauge: store
inline constexpr std::string_view kStoreQueriesUp = "orvo_store_queries_up";                 // gauge: store
inline constexpr std::string_view kStoreImportsUp = "orvo_store_imports_up";                 // gauge: store
inline constexpr std::string_view kWriteQueueFailedSendsTotal = "orvo_write_queue_failed_sends_total";  // counter: queue
inline constexpr std::string_view kStoreFailed = "orvo_store_failed";                                   // gauge: store

namespace detail {
struct entry {
    std::string name;
    metrics::LabelList labels;
    std::atomic<uint64_t> bits{0};  // a double's bit pattern; 0 is 0.0
};
// The text of every series up to its value ("name{labels} "), in
// series-key order one after the other, and where each series' text ends.
struct layout {
    std::string lines;
    std::vector<std::pair<const entry*, size_t>> ends;
};
}  // namespace detail

// A handle to one series. Handles are small values, valid as long as their
// registry (for DefaultRegistry: the life of the process).
class Counter {
public:
    Counter() = default;
    void Inc() const { Add(1); }
    // Adds delta (callers add only zero or more).
    void Add(double delta) const;
    double Value() const;

private:
    friend class Registry;
    explicit Counter(detail::entry* e) : e_(e) {}
    detail::entry* e_ = nullptr;
};

class Gauge {
public:
    Gauge() = default;
    void Set(double v) const;
    // Raises the value to v; never lowers it.
    void SetMax(double v) const;
    double Value() const;

private:
    friend class Registry;
    explicit Gauge(detail::entry* e) : e_(e) {}
    detail::entry* e_ = nullptr;
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Finds or creates the series of this name and label pairs (name,
    // value, ...; a trailing single text is ignored; order does not
    // matter). A counter and a gauge of one name and labels are one series.
    selfmon::Counter Counter(std::string_view name, std::initializer_list<std::string_view> pairs = {});
    selfmon::Counter Counter(std::string_view name, std::span<const std::string> pairs);
    selfmon::Gauge Gauge(std::string_view name, std::initializer_list<std::string_view> pairs = {});
    selfmon::Gauge Gauge(std::string_view name, std::span<const std::string> pairs);

    // One sample per series stamped ts, sorted by series key. Each sample
    // shares its series' label list.
    std::vector<metrics::Sample> Snapshot(Time ts) const;
    // The sum of the values of the series of this name whose label `label`
    // is `value`; of every series of the name when label is empty. The
    // series are read where they stand, without a copy or a snapshot (the
    // lock is held while those of the name are read).
    double Sum(std::string_view name, std::string_view label = {}, std::string_view value = {}) const;

    // Every series as a text line without timestamp, handed to w in a
    // single write; returns that write's error.
    Error WritePrometheus(const std::function<Error(std::string_view)>& w) const;
    // The text that WritePrometheus writes.
    std::string PrometheusText() const;

private:
    detail::entry* get(std::string_view name, std::vector<metrics::Label> sorted) EXCLUDES(mu_);

    mutable Mutex mu_;
    // The entries themselves are atomic.
    std::map<std::string, std::unique_ptr<detail::entry>, std::less<>> series_ GUARDED_BY(mu_);
    // Made again once the map has grown (series are never removed), so
    // that the text of every series costs no more than copying it.
    mutable std::shared_ptr<const detail::layout> layout_ GUARDED_BY(mu_);
    // The entries of each name, for Sum.
    std::map<std::string, std::vector<const detail::entry*>, std::less<>> byName_ GUARDED_BY(mu_);
};

// An empty registry for an isolated run.
std::shared_ptr<Registry> New();

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace orvo::selfmon
