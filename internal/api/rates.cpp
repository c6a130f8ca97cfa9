// Live interface rates and device reachability, read from the hot store.
#include <algorithm>

#include "api/internal.h"

namespace orvo::api {

namespace {

// How long a sample may take from its poll to a query of the hot store: the
// write queue's flush every second and the store's own before it searches
// new rows. Without it a poll interval of a few seconds (a developer's
// setting) would leave the freshest samples too old to count.
constexpr Duration kSampleDelivery = std::chrono::seconds(5);

struct rateRow {
    const char* key;
    const char* series;
    bool bits;
};
constexpr rateRow kRates[] = {
    {"in_hc", "ifHCInOctets", true}, {"out_hc", "ifHCOutOctets", true}, {"in_32", "ifInOctets", true},
    {"out_32", "ifOutOctets", true}, {"in_err", "ifInErrors", false},   {"out_err", "ifOutErrors", false},
};

const std::string* label(const vmSeries& s, const char* name) {
    auto it = s.Metric.find(name);
    return it == s.Metric.end() ? nullptr : &it->second;
}

std::string upExpr(std::string_view name, std::string_view selector) {
    return "last_over_time(" + std::string(name) + "{" + std::string(selector) + "}[5m])";
}

class persistedReachability : public ReachabilitySource {
public:
    persistedReachability(std::shared_ptr<Querier> q, std::shared_ptr<clock::Clock> clk, Duration interval)
        : q_(std::move(q)), clk_(std::move(clk)), interval_(interval) {}

    std::map<std::string, std::string> Reachability(const Context& ctx,
                                                    const std::vector<store::Device>& devices) override {
        auto [icmp, snmp] = upSeries(ctx, devices);
        Time now = clk_->Now();
        std::map<std::string, std::string> out;
        for (const auto& d : devices) {
            auto i = icmp.find(d.Slug);
            auto s = snmp.find(d.Slug);
            out[d.Slug] = reachabilityOf(d, i == icmp.end() ? std::nullopt : std::optional<double>(i->second),
                                         s == snmp.end() ? std::nullopt : std::optional<double>(s->second), now,
                                         interval_);
        }
        return out;
    }

private:
    std::pair<std::map<std::string, double>, std::map<std::string, double>> upSeries(
        const Context& ctx, const std::vector<store::Device>& devices) {
        // Beyond 200 devices the selector is dropped rather than grown; up
        // to that it is split where it would make too long a query.
        std::vector<std::string> selectors{""};
        if (!devices.empty() && devices.size() <= 200) {
            std::vector<std::string> slugs;
            for (const auto& d : devices) slugs.push_back(d.Slug);
            selectors = altSelectors("device", slugs, upExpr("orvo_snmp_up", "").size(), 1);
        }
        std::pair<std::map<std::string, double>, std::map<std::string, double>> out;
        if (!q_) return out;
        Time now = clk_->Now();
        // Every query shares the views' short deadline: past it the view
        // answers from the last polls.
        auto viewQueries = clock::WithTimeout(ctx, clk_, kViewQueryTimeout);
        const Context& vctx = viewQueries.first;
        CancelOnExit endQueries(viewQueries.second);
        auto read = [&](const char* name, std::map<std::string, double>& into) {
            for (const auto& selector : selectors) {
                auto ans = q_->Query(vctx, "hot", upExpr(name, selector), now);
                if (!ans) return;
                auto series = parseVM(*ans);
                if (!series) return;
                for (const auto& s : *series) {
                    const std::string* dev = label(s, "device");
                    if (dev && s.Value && s.Value->OK) into[*dev] = s.Value->V;
                }
            }
        };
        read("orvo_icmp_up", out.first);
        read("orvo_snmp_up", out.second);
        return out;
    }

    std::shared_ptr<Querier> q_;
    std::shared_ptr<clock::Clock> clk_;
    Duration interval_;
};

}  // namespace

std::string ratesExpr(std::string_view selector, bool uptime) {
    std::string out;
    for (const auto& r : kRates) {
        if (!out.empty()) out += " or ";
        out += "label_set(rate(" + std::string(r.series) + "{" + std::string(selector) + "}[5m])" +
               (r.bits ? "*8" : "") + ", \"k\", " + quote(r.key) + ")";
    }
    // When each interface's counters were last sampled: 64-bit ones where
    // it has them, else 32-bit ones.
    const std::string sel(selector);
    out += " or label_set(tlast_over_time(ifHCInOctets{" + sel + "}[5m]) or tlast_over_time(ifInOctets{" + sel +
           "}[5m]), \"k\", \"seen\")";
    if (uptime) out += " or label_set(last_over_time(sysUpTime{" + sel + "}[10m]), \"k\", \"uptime\")";
    return out;
}

std::vector<std::string> ratesSelectors(std::string_view label, const std::vector<std::string>& values, bool uptime) {
    // The expression is its text without a selector and one more copy of
    // the selector per term.
    const size_t fixed = ratesExpr("", uptime).size();
    return altSelectors(label, values, fixed, ratesExpr("x", uptime).size() - fixed);
}

liveRatesResult indexRates(const std::vector<vmSeries>& series) {
    liveRatesResult r;
    for (const auto& s : series) {
        if (!s.Value || !s.Value->OK) continue;
        const std::string* k = label(s, "k");
        if (!k) continue;
        if (*k == "uptime") {
            r.uptime = s.Value->V;
            continue;
        }
        const std::string* iface = label(s, "iface");
        if (!iface) continue;
        ifRates& e = r.byIface[*iface];
        double v = s.Value->V;
        if (*k == "in_hc")
            e.hcIn = v;
        else if (*k == "out_hc")
            e.hcOut = v;
        else if (*k == "in_32")
            e.in32 = v;
        else if (*k == "out_32")
            e.out32 = v;
        else if (*k == "in_err")
            e.inErr = v;
        else if (*k == "out_err")
            e.outErr = v;
        // Unix seconds; what no sample time can be is left unseen.
        else if (*k == "seen" && v >= 0 && v < 1e10)
            e.seen = Time::FromUnixNano(int64_t(v * 1e9));
    }
    return r;
}

const ifRates* liveOf(const liveRatesResult& r, const std::string& iface, Time now, Duration interval,
                      bool deviceDown) {
    auto it = r.byIface.find(iface);
    if (it == r.byIface.end() || deviceDown) return nullptr;
    const ifRates& e = it->second;
    if (!e.seen || now.Sub(*e.seen) > 2 * interval + kSampleDelivery) return nullptr;
    return &e;
}

std::map<std::string, Duration> server::pollIntervals() const {
    std::map<std::string, Duration> out;
    if (!deps.PollerStatus) return out;
    for (const auto& st : deps.PollerStatus())
        if (st.Interval > Duration(0)) out[st.Device] = st.Interval;
    return out;
}

Duration server::pollInterval(const std::map<std::string, Duration>& all, const std::string& slug) const {
    auto it = all.find(slug);
    return it == all.end() ? deps.PollInterval : it->second;
}

Duration server::pollInterval(const std::string& slug) const {
    auto st = deps.PollerStatusOf ? deps.PollerStatusOf(slug) : std::nullopt;
    return st && st->Interval > Duration(0) ? st->Interval : deps.PollInterval;
}

liveRatesResult server::liveRates(const httpapi::OpContext& c, std::string_view selector, bool uptime) const {
    return liveRates(c, std::vector<std::string>{std::string(selector)}, uptime);
}

liveRatesResult server::liveRates(const httpapi::OpContext& c, const std::vector<std::string>& selectors,
                                  bool uptime) const {
    if (!deps.Querier || selectors.empty()) return {};
    // Not admitted: the store keeps a reserve for the views' queries beside
    // the admitted ones, and past the views' short deadline the view
    // answers without rates rather than wait behind the clients' queries.
    // One deadline covers every batch.
    auto [ctx, cancel] = clock::WithTimeout(c.Ctx, deps.Clock, kViewQueryTimeout);
    CancelOnExit endQueries(cancel);
    liveRatesResult out;
    const Time now = deps.Clock->Now();
    for (const auto& selector : selectors) {
        auto ans = deps.Querier->Query(ctx, "hot", ratesExpr(selector, uptime), now);
        if (!ans) {
            log().Warn("live rates unavailable", {{"err", ans.error()}});
            break;
        }
        auto series = parseVM(*ans);
        if (!series) {
            log().Warn("live rates unreadable", {{"err", series.error()}});
            break;
        }
        auto part = indexRates(*series);
        out.byIface.merge(part.byIface);
        if (part.uptime) out.uptime = part.uptime;
    }
    return out;
}

std::string staleness(const store::Device& d, Time now, Duration interval) {
    if (!d.LastSeen) return "unknown";
    if (now.Sub(*d.LastSeen) > 3 * interval) return "down";
    if (d.PollState == "degraded" || d.PollState == "backoff") return "warning";
    return "up";
}

std::string reachabilityOf(const store::Device& d, std::optional<double> icmp, std::optional<double> snmp, Time now,
                           Duration interval) {
    if (d.RetiredAt || !d.Enabled) return "unknown";
    if (d.PollState == "maintenance") return "maintenance";
    std::vector<bool> up;
    if (icmp) up.push_back(*icmp >= 1);
    if (snmp) up.push_back(*snmp >= 1);
    if (up.empty()) return staleness(d, now, interval);
    if (std::none_of(up.begin(), up.end(), [](bool b) { return b; })) return "down";
    if (std::all_of(up.begin(), up.end(), [](bool b) { return b; }) && d.PollState != "degraded" &&
        d.PollState != "backoff")
        return "up";
    return "warning";
}

std::shared_ptr<ReachabilitySource> newPersistedReachability(std::shared_ptr<Querier> q,
                                                             std::shared_ptr<clock::Clock> clk, Duration interval) {
    return std::make_shared<persistedReachability>(std::move(q), std::move(clk), interval);
}

}  // namespace orvo::api
