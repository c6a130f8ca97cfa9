// The hot store's last values of the poller's 32-bit counters, with when
// they were stored and how fast they grew, which a poller that starts
// continues from.
#include <cmath>

#include "api/api.h"
#include "api/graph.h"
#include "api/internal.h"

namespace orvo::api {

namespace {

// The stretch of the newest samples whose rate is a series' pace, and
// within which its last time is looked for: a stretch as long as the hot
// retention would cost the store a second scan of it.
constexpr Duration kRecent = 15 * kMinute;

class storeSeeds : public poller::CounterSeeds {
public:
    storeSeeds(std::shared_ptr<Querier> q, Duration window, std::shared_ptr<clock::Clock> clk)
        : q_(std::move(q)), window_(window >= kSecond ? window : 720 * kHour), clk_(clock::Or(std::move(clk))) {}

    Result<std::vector<poller::CounterSeed>> LastCounters(const Context& ctx, const std::string& slug,
                                                          std::span<const std::string> names) override {
        const std::string sel = "{__name__=~" + quote(regexAlt(std::vector<std::string>(names.begin(), names.end()))) +
                                ",device=" + quote(slug) + "}";
        const std::string all = sel + "[" + secs(window_ / kSecond) + "]",
                          recent = sel + "[" + secs(kRecent / kSecond) + "]";
        const std::string expr = "label_set(last_over_time(" + all +
                                 "), \"k\", \"v\") or label_set(timestamp_with_name(" + recent +
                                 "), \"k\", \"t\") or label_set(rate(" + recent + ") keep_metric_names, \"k\", \"p\")";
        // Asked for a minute ahead: at its now the store hides the samples of
        // its last 30 s, the very ones a quick restart continues from.
        auto answer = q_->Query(ctx, "hot", expr, clk_->Now().Add(kMinute));
        if (!answer) return answer.error();
        auto series = parseVM(*answer);
        if (!series) return series.error();
        struct parts {
            std::optional<double> v, t, p;
        };
        std::map<std::map<std::string, std::string>, parts> bySeries;
        for (auto& s : *series) {
            if (!s.Value || !s.Value->OK || !std::isfinite(s.Value->V)) continue;
            auto k = s.Metric.find("k");
            if (k == s.Metric.end()) continue;
            const std::string kind = k->second;
            s.Metric.erase(k);
            parts& p = bySeries[std::move(s.Metric)];
            if (kind == "v")
                p.v = s.Value->V;
            else if (kind == "t")
                p.t = s.Value->V;
            else if (kind == "p")
                p.p = s.Value->V;
        }
        std::vector<poller::CounterSeed> out;
        for (const auto& [metric, p] : bySeries) {
            if (!p.v) continue;
            poller::CounterSeed seed;
            std::vector<metrics::Label> labels;
            for (const auto& [k, v] : metric) {
                if (k == "__name__")
                    seed.Last.Name = v;
                else
                    labels.push_back({k, v});
            }
            seed.Last.Labels = metrics::LabelList(std::move(labels));
            seed.Last.Value = *p.v;
            // Unix seconds with milliseconds; a time no sample can have is
            // none.
            if (p.t && *p.t > 0 && *p.t < 1e11) seed.Last.TS = Time::FromUnixNano(std::llround(*p.t * 1000) * 1000000);
            if (p.p && *p.p >= 0) seed.Pace = *p.p;
            out.push_back(std::move(seed));
        }
        return out;
    }

private:
    std::shared_ptr<Querier> q_;
    Duration window_;
    std::shared_ptr<clock::Clock> clk_;
};

}  // namespace

std::shared_ptr<poller::CounterSeeds> StoreCounterSeeds(std::shared_ptr<Querier> q, Duration window,
                                                        std::shared_ptr<clock::Clock> clk) {
    return std::make_shared<storeSeeds>(std::move(q), window, std::move(clk));
}

}  // namespace orvo::api
