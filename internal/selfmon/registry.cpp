#include "selfmon/registry.h"

#include <algorithm>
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
    auto* p = e.get();
    series_.emplace(std::move(key), std::move(e));
    auto n = byName_.find(name);
    if (n == byName_.end()) n = byName_.emplace(std::string(name), std::vector<const detail::entry*>{}).first;
    n->second.push_back(p);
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

double Registry::Sum(std::string_view name, std::string_view label, std::string_view value) const {
    double sum = 0;
    MutexLock l(&mu_);
    auto n = byName_.find(name);
    if (n == byName_.end()) return 0;
    for (const detail::entry* p : n->second) {
        const detail::entry& e = *p;
        if (!label.empty()) {
            auto lv = std::find_if(e.labels.begin(), e.labels.end(),
                                   [&](const metrics::Label& x) { return x.Name == label; });
            if (lv == e.labels.end() || lv->Value != value) continue;
        }
        sum += load(&e);
    }
    return sum;
}

std::string Registry::PrometheusText() const {
    std::shared_ptr<const detail::layout> at;
    std::vector<const detail::entry*> all;
    {
        MutexLock l(&mu_);
        if (layout_ && layout_->ends.size() == series_.size()) {
            at = layout_;
        } else {
            all.reserve(series_.size());
            for (const auto& [key, e] : series_) all.push_back(e.get());
        }
    }
    if (!at) {
        // Made outside the lock: an entry's name and labels never change.
        auto made = std::make_shared<detail::layout>();
        made->ends.reserve(all.size());
        for (const auto* e : all) {
            std::string& t = made->lines;
            metrics::AppendPromText(t, metrics::Sample{e->name, e->labels, 0, Time()});
            // Without the value and the timestamp after it.
            const size_t ts = t.rfind(' ', t.size() - 2);
            t.resize(t.rfind(' ', ts - 1) + 1);
            made->ends.emplace_back(e, t.size());
        }
        MutexLock l(&mu_);
        if (!layout_ || layout_->ends.size() < made->ends.size()) layout_ = made;
        at = std::move(made);
    }
    // Each series' text, its value (at most 24 bytes) and a line feed, in
    // one buffer made large enough at once.
    std::string buf;
    buf.reserve(at->lines.size() + 25 * at->ends.size());
    size_t from = 0;
    for (const auto& [e, end] : at->ends) {
        buf.append(at->lines, from, end - from);
        metrics::AppendValue(buf, load(e));
        buf += '\n';
        from = end;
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
