// Live interface rates and device reachability, read from the hot store.
#include <algorithm>
#include <set>

#include "api/internal.h"
#include "base/thread.h"
#include "vmsup/queue.h"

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

// The up values by slug: ICMP, then SNMP.
using upValues = std::pair<std::map<std::string, double>, std::map<std::string, double>>;

// How long the state filter waits for the store's up series: unlike a
// view, it has nothing to answer without them, and the query of the
// failing devices reads the whole fleet's.
constexpr Duration kStateQueryTimeout = 5 * kSecond;

// Whether a failed read of up series leaves them unknown: any failure but
// the store being down, which every reader answers from each device's last
// poll alike. A state filter cannot be judged from unknown series.
bool unknownSeries(const Error& e) { return e && !Is(e, vmsup::ErrStoreDown); }
Error stateUnknown(const Error& cause) { return Errorf("{}: {}", ErrStateUnknown, cause); }

class persistedReachability : public ReachabilitySource {
public:
    persistedReachability(std::shared_ptr<Querier> q, std::shared_ptr<clock::Clock> clk, Duration interval)
        : q_(std::move(q)), clk_(std::move(clk)), interval_(interval) {}

    std::map<std::string, std::string> Reachability(const Context& ctx,
                                                    const std::vector<store::Device>& devices) override {
        // Beyond kNamedDevices the selector is dropped rather than grown.
        // What the store cannot answer falls back to the last poll.
        return judge(devices,
                     upSeries(ctx, devices, !devices.empty() && devices.size() <= kNamedDevices, kViewQueryTimeout));
    }

    Result<DevicesInState> InState(const Context& ctx, store::Store& st, const store::DeviceFilter& f,
                                   const std::string& state, const store::Page& p) override {
        const statePlan plan = planState(state, clk_->Now().Add(-3 * interval_));
        // The failing devices from the store, beside the candidates that
        // the inventory's rows name.
        Result<std::set<std::string>> failing = std::set<std::string>{};
        Thread failRead;
        if (plan.failing) failRead = requestThread("state-failing", [&] { failing = failingDevices(ctx); });
        std::vector<store::Device> candidates;
        std::set<int64_t> seen;
        auto readAll = [&](const store::DeviceSubset& c) -> Error {
            for (int64_t off = 0;;) {
                auto r = st.ListDevicesIn(ctx, f, c, {off, 1000});
                if (!r) return r.error();
                for (auto& d : r->Items)
                    if (seen.insert(d.ID).second) candidates.push_back(std::move(d));
                off += 1000;
                if (off >= r->Total) return {};
            }
        };
        Error err = plan.candidates ? readAll({plan.candidates, {}, {}}) : Error();
        if (failRead.Joinable()) failRead.Join();
        if (err) return err;
        if (!failing) return failing.error();
        if (!failing->empty())
            if (Error e = readAll({std::nullopt, {failing->begin(), failing->end()}, {}})) return e;
        // Each candidate as its own up series place it.
        auto judged = judgeAll(ctx, candidates);
        if (!judged) return judged.error();
        std::set<std::string> kept;
        for (const auto& [slug, got] : *judged)
            if (got == state) kept.insert(slug);
        store::DeviceSubset in{plan.rest, {kept.begin(), kept.end()}, {}};
        if (plan.rest && plan.restExceptFailing) in.Except.assign(failing->begin(), failing->end());
        auto page = st.ListDevicesIn(ctx, f, in, p);
        if (!page) return page.error();
        DevicesInState out;
        out.Total = page->Total;
        out.Page = std::move(page->Items);
        for (const auto& d : out.Page) out.Reachability[d.Slug] = state;
        return out;
    }

private:
    std::map<std::string, std::string> judge(const std::vector<store::Device>& devices, const upValues& v) const {
        const auto& [icmp, snmp] = v;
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

    // The reachability of the devices by their up series, as Reachability
    // judges them, a part at a time (inParts) up to kNamedCandidates; or
    // ErrStateUnknown when the store cannot tell.
    Result<std::map<std::string, std::string>> judgeAll(const Context& ctx, const std::vector<store::Device>& devices) {
        if (devices.size() > kNamedCandidates) {
            Error failed;
            upValues v = upSeries(ctx, devices, false, kStateQueryTimeout, &failed);
            if (unknownSeries(failed)) return stateUnknown(failed);
            return judge(devices, v);
        }
        const size_t parts = (devices.size() + kNamedDevices - 1) / kNamedDevices;
        std::vector<std::map<std::string, std::string>> got(parts);
        std::vector<Error> failed(parts);
        inParts(devices, [&](size_t i, const std::vector<store::Device>& part) {
            got[i] = judge(part, upSeries(ctx, part, true, kStateQueryTimeout, &failed[i]));
        });
        std::map<std::string, std::string> out;
        for (size_t i = 0; i < parts; i++) {
            if (unknownSeries(failed[i])) return stateUnknown(failed[i]);
            out.merge(got[i]);
        }
        return out;
    }

    // The up values of the devices: named in selectors split where they
    // would make too long a query, or, unless named, of every device; the
    // queries within limit. What a failed query leaves out stays out, and
    // failed (when given) gets the error that leaves the most unknown.
    upValues upSeries(const Context& ctx, const std::vector<store::Device>& devices, bool named, Duration limit,
                      Error* failed = nullptr) {
        std::vector<std::string> selectors{""};
        if (named) {
            std::vector<std::string> slugs;
            for (const auto& d : devices) slugs.push_back(d.Slug);
            selectors = altSelectors("device", slugs, upExpr("orvo_snmp_up", "").size(), 1);
        }
        auto [vctx, cancel] = clock::WithTimeout(ctx, clk_, limit);
        CancelOnExit endQueries(cancel);
        upValues out;
        Error icmpErr, snmpErr;
        out.first = readUp(vctx, "orvo_icmp_up", selectors, "", icmpErr);
        out.second = readUp(vctx, "orvo_snmp_up", selectors, "", snmpErr);
        if (failed) *failed = unknownSeries(icmpErr) || !snmpErr ? icmpErr : snmpErr;
        return out;
    }

    // The devices with an up value below 1, of every device the store
    // holds: one that is not among them is as its inventory row says. With
    // the store down, none; ErrStateUnknown when it cannot tell.
    Result<std::set<std::string>> failingDevices(const Context& ctx) {
        auto [vctx, cancel] = clock::WithTimeout(ctx, clk_, kStateQueryTimeout);
        CancelOnExit endQueries(cancel);
        std::map<std::string, double> icmp, snmp;
        Error icmpErr, snmpErr;
        {
            Thread icmpRead = requestThread("state-icmp", [&, &vctx = vctx] {
                icmp = readUp(vctx, "orvo_icmp_up", {""}, kFailing, icmpErr);
            });
            snmp = readUp(vctx, "orvo_snmp_up", {""}, kFailing, snmpErr);
        }
        for (const Error& e : {icmpErr, snmpErr})
            if (unknownSeries(e)) return stateUnknown(e);
        std::set<std::string> out;
        for (const auto* m : {&icmp, &snmp})
            for (const auto& [slug, value] : *m)
                if (!(value >= 1)) out.insert(slug);
        return out;
    }

    // The values of the up series name by device, under each selector, the
    // expression followed by filter; what a failed query or an unreadable
    // answer leaves out stays out, and failed gets its error.
    std::map<std::string, double> readUp(const Context& ctx, const char* name,
                                         const std::vector<std::string>& selectors, std::string_view filter,
                                         Error& failed) {
        std::map<std::string, double> into;
        if (!q_) return into;
        const Time now = clk_->Now();
        for (const auto& selector : selectors) {
            auto ans = q_->Query(ctx, "hot", upExpr(name, selector) + std::string(filter), now);
            if (!ans) {
                failed = ans.error();
                break;
            }
            auto series = parseVM(*ans);
            if (!series) {
                failed = series.error();
                break;
            }
            for (const auto& s : *series) {
                const std::string* dev = label(s, "device");
                if (dev && s.Value && s.Value->OK) into[*dev] = s.Value->V;
            }
        }
        return into;
    }

    std::shared_ptr<Querier> q_;
    std::shared_ptr<clock::Clock> clk_;
    Duration interval_;
};

}  // namespace

const Error ErrStateUnknown = orvo::New("the hot store cannot say which devices are up or down");

std::string upExpr(std::string_view name, std::string_view selector) {
    return "last_over_time(" + std::string(name) + "{" + std::string(selector) + "}[5m])";
}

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

void inParts(const std::vector<store::Device>& devices,
             const std::function<void(size_t, const std::vector<store::Device>&)>& fn) {
    std::vector<std::vector<store::Device>> parts;
    for (size_t at = 0; at < devices.size(); at += kNamedDevices)
        parts.emplace_back(devices.begin() + long(at),
                           devices.begin() + long(std::min(devices.size(), at + kNamedDevices)));
    std::vector<Thread> others;
    for (size_t i = 1; i < parts.size(); i++) others.push_back(requestThread("in-parts", [&, i] { fn(i, parts[i]); }));
    if (!parts.empty()) fn(0, parts[0]);
}

statePlan planState(const std::string& state, Time staleBefore) {
    using C = store::DeviceSubset::Conditions;
    const std::vector<std::string> maintenance{"maintenance"}, slow{"degraded", "backoff"},
        unplain{"maintenance", "degraded", "backoff"};
    statePlan p;
    if (state == "down") {
        // Down by their series, or without series and not seen for long.
        p.failing = true;
        p.candidates = C{.Enabled = true, .NotPollStates = maintenance, .SeenBefore = staleBefore};
    } else if (state == "warning" || state == "up") {
        // Judged by their series when failing, or not seen lately (their
        // series decide whether they are up, warning or as their last seen
        // says); the others are what their poll state says.
        const auto& states = state == "warning" ? slow : unplain;
        p.failing = true;
        p.candidates = state == "warning" ? C{.Enabled = true, .PollStates = states}
                                          : C{.Enabled = true, .NotPollStates = states};
        p.candidates->SeenBefore = staleBefore;
        p.candidates->NeverSeen = true;
        p.rest = *p.candidates;
        p.rest->SeenBefore.reset();
        p.rest->NeverSeen = false;
        p.rest->SeenSince = staleBefore;
        p.restExceptFailing = true;
    } else if (state == "unknown") {
        // Disabled, or never seen and without series.
        p.candidates = C{.Enabled = true, .NotPollStates = maintenance, .NeverSeen = true};
        p.rest = C{.Enabled = false};
    } else if (state == "maintenance") {
        p.rest = C{.Enabled = true, .PollStates = maintenance};
    }
    return p;
}

std::shared_ptr<ReachabilitySource> newPersistedReachability(std::shared_ptr<Querier> q,
                                                             std::shared_ptr<clock::Clock> clk, Duration interval) {
    return std::make_shared<persistedReachability>(std::move(q), std::move(clk), interval);
}

}  // namespace orvo::api
