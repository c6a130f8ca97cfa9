#include "selfmon/registry.h"

#include <bit>

namespace orvo::selfmon {

namespace {

double load(const detail::entry* e) { return std::bit_cast<double>(e->bits.load(std::memory_order_relaxed)); }

}  // namespace

void Counter::Add(double delta) const {
    uint64_t old = e_->bits.load(std::memory_order_relaxed);
    while (!e_->bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                           std::memory_order_relaxed)) {
    }
}

double Counter::Value() const { return load(e_); }

void Gauge::Set(double v) const { e_->bits.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

void Gauge::SetMax(double v) const {
    uint64_t old = e_->bits.load(std::memory_order_relaxed);
    while (v > std::bit_cast<double>(old)) {
        if (e_->bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(v), std::memory_order_relaxed)) return;
    }
}

double Gauge::Value() const { return load(e_); }

detail::entry* Registry::get(std::string_view name, std::vector<metrics::Label> sorted) {
    // A lookup that finds its series makes nothing but the key.
    std::string key = metrics::SeriesKey(name, sorted);
    MutexLock l(&mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return it->second.get();
    auto e = std::make_unique<detail::entry>();
    e->name = std::string(name);
    e->labels = metrics::LabelList(std::move(sorted));
    // The line of the series, without its value and timestamp.
    metrics::AppendPromText(e->line, metrics::Sample{e->name, e->labels, 0, Time()});
    const size_t ts = e->line.rfind(' ', e->line.size() - 2);
    e->line.resize(e->line.rfind(' ', ts - 1) + 1);
    auto* p = e.get();
    lineBytes_ += p->line.size();
    series_.emplace(std::move(key), std::move(e));
    return p;
}

Counter Registry::Counter(std::string_view name, std::initializer_list<std::string_view> pairs) {
    return selfmon::Counter(
        get(name, metrics::SortedLabels(std::span<const std::string_view>(pairs.begin(), pairs.size()))));
}

Counter Registry::Counter(std::string_view name, std::span<const std::string> pairs) {
    return selfmon::Counter(get(name, metrics::SortedLabels(pairs)));
}

Gauge Registry::Gauge(std::string_view name, std::initializer_list<std::string_view> pairs) {
    return selfmon::Gauge(
        get(name, metrics::SortedLabels(std::span<const std::string_view>(pairs.begin(), pairs.size()))));
}

Gauge Registry::Gauge(std::string_view name, std::span<const std::string> pairs) {
    return selfmon::Gauge(get(name, metrics::SortedLabels(pairs)));
}

std::vector<metrics::Sample> Registry::Snapshot(Time ts) const {
    std::vector<metrics::Sample> out;
    // The map is ordered by series key (byte order), which is the order of
    // a snapshot, so copying in map order needs no sort.
    MutexLock l(&mu_);
    out.reserve(series_.size());
    for (const auto& [key, e] : series_) out.push_back(metrics::Sample{e->name, e->labels, load(e.get()), ts});
    return out;
}

std::string Registry::PrometheusText() const {
    std::vector<const detail::entry*> all;
    size_t bytes = 0;
    {
        MutexLock l(&mu_);
        if (ordered_.size() != series_.size()) {
            ordered_.clear();
            ordered_.reserve(series_.size());
            for (const auto& [key, e] : series_) ordered_.push_back(e.get());
        }
        all = ordered_;
        bytes = lineBytes_;
    }
    // Each line is its stored text, its value (at most 24 bytes) and a line
    // feed, written into one buffer made large enough at once.
    std::string buf;
    buf.reserve(bytes + 25 * all.size());
    for (const auto* e : all) {
        buf += e->line;
        metrics::AppendValue(buf, load(e));
        buf += '\n';
    }
    return buf;
}

Error Registry::WritePrometheus(const std::function<Error(std::string_view)>& w) const { return w(PrometheusText()); }

std::shared_ptr<Registry> New() { return std::make_shared<Registry>(); }

Registry& DefaultRegistry() {
    // Never destroyed: handles must outlive every static destructor.
    static Registry* r = new Registry();
    return *r;
}

}  // namespace orvo::selfmon
