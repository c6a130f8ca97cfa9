// The get-graph operation: one interface's bits per second over a planned
// grid, from the long store's hourly series and the hot store's raw
// counters, with the stretches that have no data and an optional live 95th
// percentile.
#include <algorithm>
#include <cmath>

#include "api/graph.h"
#include "api/internal.h"
#include "api/views.h"
#include "vmsup/queue.h"

namespace orvo::httpapi {

json jsontype<api::Point>::schema(Schemas& s) {
    return s.Ref("Point", [](Schemas&) {
        return json{{"type", "array"},
                    {"minItems", 2},
                    {"maxItems", 2},
                    {"description", "[unix seconds, bits per second or null]."},
                    {"prefixItems",
                     json::array(
                         {json{{"type", "number"}, {"description", "unix seconds"}},
                          json{{"anyOf", json::array({json{{"type", "number"}, {"description", "bits per second"}},
                                                      json{{"type", "null"}}})}}})}};
    });
}

// A slot without a value is written as null, not left out, so each series keeps one element per
// grid slot: [1767225600,null].
void jsontype<api::Point>::write(JsonWriter& w, const api::Point& p) {
    w.BeginArray().Int(p.TS);
    if (p.V)
        w.Double(*p.V);
    else
        w.Null();
    w.EndArray();
}

Error jsontype<api::Point>::read(const json& j, api::Point& p) {
    if (!j.is_array() || j.size() != 2) return New("expected a two-element array");
    if (auto err = jsontype<int64_t>::read(j[0], p.TS)) return err;
    return jsontype<std::optional<double>>::read(j[1], p.V);
}

}  // namespace orvo::httpapi

namespace orvo::api {

namespace {

// The step of the percentile's query, the grid its start and end are rounded to, and the slot
// length its coverage is counted in.
constexpr int64_t kFiveMinutes = 300;
// Caps how far back the live percentile reads: 85 days at one sample per 300 s is 24480 steps for
// each direction.
constexpr int64_t kP95Days = 85;

// --- the request and the answer ------------------------------------------------------

struct graphInput {
    std::string Iface;
    std::optional<Time> From, To;
    std::optional<int64_t> Step;
    std::string Dir;
    bool Max = false, P95 = false;
    static void Describe(httpapi::Fields<graphInput>& f) {
        f.Query("iface", &graphInput::Iface).Required().MinLength(1).Doc("Interface ULID.");
        f.Query("from", &graphInput::From).Doc("Start, RFC 3339. Default one hour before to.");
        f.Query("to", &graphInput::To).Doc("End, RFC 3339. Default now.");
        f.Query("step", &graphInput::Step)
            .Minimum(1)
            .Doc("Step in seconds. Default max(60, range/1000) rounded up to whole minutes.");
        f.Query("dir", &graphInput::Dir).Enum({"in", "out"}).Doc("Only this direction; the other series is empty.");
        f.Query("max", &graphInput::Max)
            .Doc("Also return in_max and out_max, the highest one-minute rate within each step.");
        f.Query("p95", &graphInput::P95).Doc("Also return the live 95th percentile of 5-minute averages.");
    }
};

struct GraphIface {
    static constexpr const char* kSchemaName = "GraphIface";
    std::string ID, IfName, IfAlias;
    int64_t SpeedBPS = 0;
    DeviceRef Device;
    static void Describe(httpapi::Fields<GraphIface>& f) {
        f.Field("id", &GraphIface::ID);
        f.Field("ifname", &GraphIface::IfName);
        f.Field("ifalias", &GraphIface::IfAlias);
        f.Field("speed_bps", &GraphIface::SpeedBPS);
        f.Field("device", &GraphIface::Device);
    }
};

struct GraphTier {
    static constexpr const char* kSchemaName = "GraphTier";
    Time From, To;
    std::string Tier;
    int64_t StepSeconds = 0;
    static void Describe(httpapi::Fields<GraphTier>& f) {
        f.Field("from", &GraphTier::From);
        f.Field("to", &GraphTier::To);
        f.Field("tier", &GraphTier::Tier).Enum({"raw", "1h"});
        f.Field("step_seconds", &GraphTier::StepSeconds);
    }
};

struct TimeSpan {
    static constexpr const char* kSchemaName = "TimeSpan";
    Time From, To;
    static void Describe(httpapi::Fields<TimeSpan>& f) {
        f.Field("from", &TimeSpan::From);
        f.Field("to", &TimeSpan::To);
    }
};

struct GraphSeries {
    static constexpr const char* kSchemaName = "GraphSeries";
    std::vector<Point> In, Out, InMax, OutMax;
    static void Describe(httpapi::Fields<GraphSeries>& f) {
        f.Field("in", &GraphSeries::In);
        f.Field("out", &GraphSeries::Out);
        f.Field("in_max", &GraphSeries::InMax).OmitEmpty();
        f.Field("out_max", &GraphSeries::OutMax).OmitEmpty();
    }
    // Anything but "in" lands in the out series, so dir must already be one of the two values the
    // input's Enum lists.
    void set(const std::string& dir, bool max, std::vector<Point> pts) {
        if (dir == "in")
            (max ? InMax : In) = std::move(pts);
        else
            (max ? OutMax : Out) = std::move(pts);
    }
};

struct GraphP95 {
    static constexpr const char* kSchemaName = "GraphP95";
    // Left unset, and so sent as null, when the direction was not asked for or had no samples; a
    // measured rate of 0 stays distinct from that.
    std::optional<double> InBPS, OutBPS;
    std::string Source = "live";
    double Coverage = 0;
    static void Describe(httpapi::Fields<GraphP95>& f) {
        f.Field("in_bps", &GraphP95::InBPS).Nullable();
        f.Field("out_bps", &GraphP95::OutBPS).Nullable();
        f.Field("source", &GraphP95::Source).Enum({"materialised", "live"});
        f.Field("coverage", &GraphP95::Coverage).Doc("Share of the drawn range's 5-minute slots that had data, 0 to 1.");
    }
};

struct GraphResponse {
    static constexpr const char* kSchemaName = "GraphResponse";
    GraphIface Iface;
    int64_t StepSeconds = 0;
    std::string Tier;
    std::optional<Time> StitchedAt;
    std::vector<GraphTier> Tiers;
    std::string UnreliableReason;
    std::vector<TimeSpan> Partial;
    bool Unreliable = false;
    GraphSeries Series;
    std::optional<GraphP95> P95;
    static void Describe(httpapi::Fields<GraphResponse>& f) {
        f.Field("iface", &GraphResponse::Iface);
        f.Field("step_seconds", &GraphResponse::StepSeconds).Doc("Step of the newest tier.");
        f.Field("tier", &GraphResponse::Tier).Enum({"raw", "1h"}).Doc("Tier of the newest data.");
        f.Field("stitched_at", &GraphResponse::StitchedAt)
            .OmitEmpty()
            .Doc("Where the hourly long-store data ends and raw hot data begins.");
        f.Field("tiers", &GraphResponse::Tiers).OmitEmpty().Doc("Present when two stores answered.");
        f.Field("unreliable_reason", &GraphResponse::UnreliableReason)
            .OmitEmpty()
            .Doc("Why the counters are not trusted, e.g. counter_32bit_fast_link.");
        f.Field("partial", &GraphResponse::Partial)
            .Doc("Stretches of the range where neither store has data, or where a store answered with part of it.");
        f.Field("unreliable", &GraphResponse::Unreliable);
        f.Field("series", &GraphResponse::Series);
        f.Field("p95", &GraphResponse::P95).OmitEmpty();
    }
};

Time at(int64_t sec) { return Time::FromUnix(sec); }

// Whether whole seconds sec can be a Time (as ParseRFC3339 bounds them).
bool fits(int64_t sec) { return sec < INT64_MAX / 1000000000 && sec > INT64_MIN / 1000000000; }

Error badParam(const char* name, const char* why) { return newProblem(422, std::string(name) + ": " + why); }

// Asked only for an interface already marked unreliable. The first match wins, so one that lacks
// HC counters and also has discontinuities reports the counter width.
std::string unreliableReason(const store::Interface& i) {
    if (!i.HasHCCounters) return "counter_32bit_fast_link";
    if (i.CounterDiscontinuity > 0) return "counter_discontinuity";
    return "counter_unreliable";
}

// Tiers are held oldest first, so the last is the newest. The plan must have at least one tier,
// since back() on an empty vector is undefined.
const tierWindow& newest(const graphPlan& p) { return p.tiers.back(); }

int64_t latest(std::initializer_list<int64_t> ts) { return std::max(ts); }

// Carries one request's samples from the queries to the response. Call fetchTier for each tier
// first, then assemble, which reads what those calls gathered; livep95 runs its own queries and
// keeps its samples apart. The server and context are held by reference and must outlive the run.
class graphRun {
public:
    graphRun(const server& s, const Context& ctx, graphQuery q) : s_(s), ctx_(ctx), q_(std::move(q)) {}

    // The tier's queries, oldest first; a failure of the long store only
    // leaves its stretch without data.
    Error fetchTier(const tierWindow& t) {
        // The flag gathers over all queries of one tier, so it is cleared here; otherwise a
        // partial answer from an older tier would mark the newer one too.
        answerPartial_ = false;
        bool lng = t.tier == "1h";
        for (const auto& dir : q_.dirs)
            for (bool max : {false, true}) {
                if (max && !q_.max) continue;
                auto& into = max ? data_.max : data_.avg;
                bool unreadable = false;
                // Several series, or both tiers at a shared timestamp, may deliver a value for the
                // same slot; put then keeps the highest.
                Error err = fetchOne(lng ? "long" : "hot", exprFor(q_, dir, max, t), t.from, t.last, t.step, unreadable,
                                     [&](int64_t ts, double v) { graphData::put(into, dir, ts, v); });
                if (!err) continue;
                // With hourly data lost the hot store's part is still worth returning, so the loop
                // goes on to the next query. Once the context has ended, further queries would be
                // pointless and the error ends the request, as a failure of the hot store does in
                // either case.
                if (lng && !ctx_.Err()) {
                    s_.log().Warn("long store query failed; its stretch is reported partial", {{"err", err}});
                    continue;
                }
                return fail(err, unreadable);
            }
        if (answerPartial_) partialTiers_.push_back(t);
        return {};
    }

    // Lays the gathered samples on the plan's grid. Each requested direction gets a point for
    // every slot, with or without a value, so the in, out and maximum series line up by index.
    void assemble(const graphPlan& p, GraphResponse& b) const {
        auto grid = gridOf(p);
        for (const auto& dir : q_.dirs) {
            b.Series.set(dir, false, pointsOf(grid, mapOf(data_.avg, dir)));
            if (q_.max) b.Series.set(dir, true, pointsOf(grid, mapOf(data_.max, dir)));
        }
        // A slot counts as covered when any requested direction has an average there; the maxima
        // are not consulted.
        auto has = [&](int64_t ts) {
            for (const auto& [dir, m] : data_.avg)
                if (m.count(ts)) return true;
            return false;
        };
        for (const auto& g : findGaps(grid, has, p.from, p.to)) b.Partial.push_back({at(g.from), at(g.to)});
        // Has to follow the gap search, because it sorts and merges the gaps together with the
        // partially answered tiers.
        markPartialAnswers(p, b);
        if (p.stitchedAt) {
            b.StitchedAt = at(*p.stitchedAt);
            for (const auto& t : p.tiers) b.Tiers.push_back({at(t.from), at(t.bound), t.tier, t.step});
        }
    }

    // Takes the 95th percentile of five-minute rates from the hot store only. When the newest tier
    // is hourly, or no whole five-minute mark lies in the window, it returns unset values and
    // coverage 0 rather than an error.
    Result<GraphP95> livep95(const graphPlan& p, Time boundary) {
        GraphP95 out;
        const tierWindow& t = newest(p);
        if (t.tier != "raw") return out;
        // Rounding up keeps the order, so the latest of the rounded times is
        // the rounded latest; no time outside what a Time holds is made.
        int64_t start = latest({ceilTo(t.from, kFiveMinutes), ceilTo(boundary, kFiveMinutes),
                                ceilTo(t.bound - kP95Days * 86400, kFiveMinutes)});
        // Rounded down while the start is rounded up, so the query stays inside the window: 1000
        // to 2000 becomes 1200 to 1800. A window of 1000 to 1100 becomes 1200 to 900, which the
        // check below turns into an empty result.
        int64_t end = floorTo(t.bound, kFiveMinutes);
        // Counted over the whole drawn range, not just the part queried, so a range that starts
        // before hot retention shows a coverage below 1. The minimum of 1 keeps the division below
        // defined for ranges under five minutes.
        int64_t nslots = std::max<int64_t>(1, (p.to - p.from) / kFiveMinutes);
        if (end < start) return out;
        double coverage = 1;
        for (const auto& dir : q_.dirs) {
            std::vector<double> samples;
            bool unreadable = false;
            std::string expr = bitsRate(octets(dir, q_.hc) + "{iface=" + quote(q_.iface) + "}", kFiveMinutes);
            Error err = fetchOne("hot", expr, start, end, kFiveMinutes, unreadable,
                                 [&](int64_t, double v) { samples.push_back(v); });
            if (err) return fail(err, unreadable);
            // The worse direction decides: with 12 slots, 12 samples in and 6 out give 0.5.
            coverage = std::min(coverage, double(samples.size()) / double(nslots));
            // nearestRank gives NaN for no samples, so an empty direction is skipped and its value
            // stays null.
            if (!samples.empty()) (dir == "in" ? out.InBPS : out.OutBPS) = nearestRank(std::move(samples), 0.95);
        }
        // A range query includes both ends, so an hour with 12 slots can return 13 samples; the
        // cap keeps 13/12 from exceeding the documented maximum of 1.
        out.Coverage = std::min(coverage, 1.0);
        return out;
    }

private:
    // A direction that got no samples has no entry, and operator[] cannot add one to a const map.
    // The shared empty map lets the caller keep a reference either way; pointsOf then yields only
    // nulls.
    static const std::map<int64_t, double>& mapOf(const std::map<std::string, std::map<int64_t, double>>& m,
                                                  const std::string& dir) {
        static const std::map<int64_t, double> kNone;
        auto it = m.find(dir);
        return it == m.end() ? kNone : it->second;
    }

    // One range query; every usable sample goes to sink in answer order.
    // The store's own failure comes back as it is; `unreadable` tells an
    // answer parseVM could not read.
    Error fetchOne(const char* store, const std::string& expr, int64_t from, int64_t last, int64_t step,
                   bool& unreadable, const std::function<void(int64_t, double)>& sink) {
        // Without a querier the request fails the same way as with a store that is down, so
        // callers need no separate case.
        if (!s_.deps.Querier) return Errorf("{}: {}", vmsup::ErrStoreDown, store);
        auto ans = s_.deps.Querier->QueryRange(ctx_, store, expr, at(from), at(last), step * kSecond);
        if (!ans) return ans.error();
        bool partial = false;
        auto series = parseVM(*ans, &partial);
        // Parsing finishes before the first sample reaches the sink, so an unreadable answer
        // leaves no half-filled series behind.
        if (!series) {
            unreadable = true;
            return series.error();
        }
        answerPartial_ = answerPartial_ || partial;
        for (const auto& sr : *series)
            for (const auto& v : sr.Values)
                if (v.OK) sink(v.TS, v.V);
        return {};
    }

    // A tier whose store said its answer was partial (a node of a cluster
    // down) is partial over its whole stretch, as a stretch without data
    // is; the stretches are kept in order and merged where they meet.
    void markPartialAnswers(const graphPlan& p, GraphResponse& b) const {
        if (partialTiers_.empty()) return;
        // Cut to the plan's range, since a tier's own window may reach beyond it.
        for (const auto& t : partialTiers_)
            b.Partial.push_back({at(std::max(t.from, p.from)), at(std::min(t.bound, p.to))});
        std::sort(b.Partial.begin(), b.Partial.end(),
                  [](const TimeSpan& x, const TimeSpan& y) { return x.From.Before(y.From); });
        std::vector<TimeSpan> merged;
        for (const auto& sp : b.Partial) {
            // Sorted by start, a span can only meet the last merged one. The comparison is strict,
            // so spans that touch are joined: 0 to 600 and 600 to 900 become 0 to 900. A span that
            // ends inside the previous one, such as 300 to 400 after 0 to 600, adds nothing.
            if (merged.empty() || merged.back().To.Before(sp.From))
                merged.push_back(sp);
            else if (merged.back().To.Before(sp.To))
                merged.back().To = sp.To;
        }
        b.Partial = std::move(merged);
    }

    // Keeps two kinds of failure apart: an answer that could not be parsed is wrapped as a plain
    // error, while a failed query goes through vmErr together with the context it ran under.
    Error fail(const Error& err, bool unreadable) const {
        if (unreadable) return Errorf("graph: {}", err);
        return s_.vmErr(ctx_, err);
    }

    const server& s_;
    const Context& ctx_;
    graphQuery q_;
    graphData data_;
    bool answerPartial_ = false;  // of the tier being fetched
    std::vector<tierWindow> partialTiers_;
};

// `from` and `to` in UTC, or the problem.
Result<std::pair<Time, Time>> graphRange(const server& s, const graphInput& in) {
    Time to = in.To ? *in.To : s.deps.Clock->Now();
    Time from;
    if (in.From) {
        from = *in.From;
    } else {
        // The default start is one hour earlier, so that second is checked before the Time is
        // made; a `to` at the very bottom of the range is refused instead of overflowing.
        if (!fits(to.Unix() - 3600)) return badParam("to", "out of range");
        from = to.Add(-kHour);
    }
    // Equal times are refused too, so the planner gets a range longer than zero.
    if (!from.Before(to)) return newProblem(422, "from must be before to");
    return std::make_pair(from.UTC(), to.UTC());
}

}  // namespace

// Keeps the highest value per timestamp, whatever the order of arrival: 5, 7, 6 at one timestamp
// leaves 7. A direction's map is created by its first sample.
void graphData::put(std::map<std::string, std::map<int64_t, double>>& m, const std::string& dir, int64_t ts, double v) {
    auto [it, fresh] = m[dir].emplace(ts, v);
    if (!fresh && v > it->second) it->second = v;
}

// Matches timestamps exactly, without interpolation: a sample that lies between two slots is not
// drawn, and a slot without a sample gets no value.
std::vector<Point> pointsOf(const std::vector<slot>& grid, const std::map<int64_t, double>& values) {
    std::vector<Point> out;
    out.reserve(grid.size());
    for (const auto& sl : grid) {
        auto it = values.find(sl.ts);
        out.push_back({sl.ts, it == values.end() ? std::nullopt : std::optional<double>(it->second)});
    }
    return out;
}

// Reports a gap only where neighbouring data points, or a data point and an end of the range, lie
// more than two steps apart. With step 60 and data at 120 and 240 the distance is 120, so one
// missed slot passes; data at 120 and 300 gives the gap 120 to 300. The span runs from the last
// slot with data to the next one. Without data the whole range is one gap, if it is longer than
// two steps.
std::vector<span> findGaps(const std::vector<slot>& grid, const std::function<bool(int64_t)>& hasData, int64_t from,
                           int64_t to) {
    std::vector<span> out;
    if (grid.empty()) return out;
    int64_t prev = from, prevStep = grid.front().step;
    for (const auto& sl : grid) {
        if (!hasData(sl.ts)) continue;
        // Where hourly slots meet finer ones the larger step sets the tolerance, so the seam is
        // not itself reported as a gap.
        if (sl.ts - prev > 2 * std::max(prevStep, sl.step)) out.push_back({prev, sl.ts});
        prev = sl.ts;
        prevStep = sl.step;
    }
    if (to - prev > 2 * prevStep) out.push_back({prev, to});
    return out;
}

double nearestRank(std::vector<double> values, double p) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    int64_t n = int64_t(values.size());
    // Floating point can put a whole product just above its integer: 100 * 0.07 comes out as
    // 7.000000000000001, which ceil would raise to 8. The small subtraction keeps it at 7. With 20
    // values and p 0.95 the rank is 19, the second highest.
    auto k = int64_t(std::ceil(double(n) * p - 0.000000001));
    // The rank starts at 1; p = 0 would give rank 0 and an index before the first value.
    k = std::clamp<int64_t>(k, 1, n);
    return values[size_t(k - 1)];
}

void registerGraph(httpapi::API& api, server& s) {
    httpapi::Register<graphInput, GraphResponse>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/graph",
         .OperationID = "get-graph",
         .Summary = "Bits per second in and out of one interface",
         .Description = "From the hot store when the range lies within hot retention; older data comes from the long "
                        "store's hourly rollups, and a range that needs both is stitched at stitched_at. Stretches with "
                        "no data in either store are listed in partial. An unreliable interface returns no series. "
                        "max=true adds the per-step maximum; p95=true adds the 95th percentile of 5-minute averages, "
                        "computed live.",
         .Tags = {"graph"},
         .Errors = {404, 422, 429, 503}},
        [&s](httpapi::OpContext& c, graphInput& in) -> Result<GraphResponse> {
            auto& st = *s.deps.Store;
            auto ifc = st.GetInterface(c.Ctx, in.Iface);
            if (!ifc) return s.storeErr(ifc.error());
            auto dev = st.GetDeviceByID(c.Ctx, ifc->DeviceID);
            if (!dev) return s.storeErr(dev.error());
            auto rng = graphRange(s, in);
            if (!rng) return rng.error();
            auto [from, to] = *rng;
            // Refused before planning, so planGraph never sees a step above the limit.
            if (in.Step && *in.Step > kMaxStepSeconds) return badParam("step", "out of range");

            GraphResponse b;
            b.Iface = {
                ifc->ID, ifc->IfName, ifc->IfAlias, speedBPS(ifc->IfSpeed, ifc->IfHighSpeed), {dev->Slug, dev->Name}};
            Time boundary = s.deps.Clock->Now().UTC().Add(-s.deps.HotRetention);
            // A step of 0 stands for none given and leaves the choice to the planner; the input's
            // minimum of 1 keeps a caller from sending it.
            auto plan = planGraph(from, to, boundary, in.Step.value_or(0));
            if (!plan) return newProblem(422, plan.error().message());
            // The grid's first slot can lie before the earliest time there is.
            if (!fits(plan->from))
                return badParam(in.Step && fits(floorTo(from, 60)) ? "step" : "from", "out of range");
            const tierWindow& last = newest(*plan);
            b.StepSeconds = last.step;
            b.Tier = last.tier;
            // Answers with the interface, step and tier but no series. It comes before admit, so
            // such a request neither takes an admission nor queries a store.
            if (ifc->Unreliable) {
                b.Unreliable = true;
                b.UnreliableReason = unreliableReason(*ifc);
                return b;
            }

            auto adm = s.admit(c, false);
            if (!adm) return adm.error();
            auto& [ctx, done] = *adm;
            // Calls the function admit handed back on every way out of the handler, including the
            // early error returns below. It is made only after admission succeeded, so a refused
            // request releases nothing.
            struct release {
                std::function<void()>& f;
                ~release() { f(); }
            } rel{done};
            graphQuery q{ifc->ID, ifc->HasHCCounters, {}, in.Max};
            if (in.Dir.empty())
                q.dirs = {"in", "out"};
            else
                q.dirs = {in.Dir};
            // Runs under the context from admit, not the request's own c.Ctx.
            graphRun run(s, ctx, q);
            for (const auto& t : plan->tiers)
                if (Error e = run.fetchTier(t)) return e;
            run.assemble(*plan, b);
            if (in.P95) {
                auto p = run.livep95(*plan, boundary);
                if (!p) return p.error();
                b.P95 = *p;
            }
            return b;
        });
}

}  // namespace orvo::api
