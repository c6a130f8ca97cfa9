// The hot store's last values of the poller's 32-bit counters, which a
// poller that starts continues from.
#include "api/api.h"
#include "api/graph.h"
#include "api/internal.h"

namespace orvo::api {

namespace {

class storeSeeds : public poller::CounterSeeds {
public:
    storeSeeds(std::shared_ptr<Querier> q, Duration window, std::shared_ptr<clock::Clock> clk)
        : q_(std::move(q)), window_(window >= kSecond ? window : 720 * kHour), clk_(clock::Or(std::move(clk))) {}

    Result<std::vector<metrics::Sample>> LastCounters(const Context& ctx, const std::string& slug,
                                                      std::span<const std::string> names) override {
        // Below 2^32 a series needs no continuing: the store's answer holds
        // only the counters that ever wrapped.
        const std::string expr = "last_over_time({__name__=~" +
                                 quote(regexAlt(std::vector<std::string>(names.begin(), names.end()))) +
                                 ",device=" + quote(slug) + "}[" + secs(window_ / kSecond) + "]) >= 4294967296";
        // Asked for a minute ahead: at its now the store hides the samples of
        // its last 30 s, the very ones a quick restart continues from.
        auto answer = q_->Query(ctx, "hot", expr, clk_->Now().Add(kMinute));
        if (!answer) return answer.error();
        auto series = parseVM(*answer);
        if (!series) return series.error();
        std::vector<metrics::Sample> out;
        for (const auto& s : *series) {
            if (!s.Value || !s.Value->OK) continue;
            metrics::Sample m;
            std::vector<metrics::Label> labels;
            for (const auto& [k, v] : s.Metric) {
                if (k == "__name__")
                    m.Name = v;
                else
                    labels.push_back({k, v});
            }
            m.Labels = metrics::LabelList(std::move(labels));
            m.Value = s.Value->V;
            m.TS = Time::FromUnix(s.Value->TS);
            out.push_back(std::move(m));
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
