#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "selfmon/registry.h"
#include "vmsup/queue.h"

namespace orvo::api {

namespace {

// Nanoseconds since 1970 in 64 bits: about ±292 years.
constexpr double kMaxSeconds = 9.2e9;

Result<double> decimal(std::string_view s) {
    double v = 0;
    if (s.empty()) return orvo::New("empty");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return orvo::New("out of range");
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return orvo::New("not a number");
    return v;
}

struct QueryInput {
    std::string Q;
    std::string Time;
    static void Describe(httpapi::Fields<QueryInput>& f) {
        f.Query("q", &QueryInput::Q).Required().MinLength(1).Example("ifHCInOctets").Doc("MetricsQL expression.");
        f.Query("time", &QueryInput::Time).Doc("Evaluation time: RFC 3339 or Unix seconds. Default now.");
    }
};

struct QueryRangeInput {
    std::string Q;
    std::string From;
    std::string To;
    std::string Step;
    static void Describe(httpapi::Fields<QueryRangeInput>& f) {
        f.Query("q", &QueryRangeInput::Q).Required().MinLength(1).Doc("MetricsQL expression.");
        f.Query("from", &QueryRangeInput::From).Doc("Start: RFC 3339 or Unix seconds. Default one hour before to.");
        f.Query("to", &QueryRangeInput::To).Doc("End: RFC 3339 or Unix seconds. Default now.");
        f.Query("step", &QueryRangeInput::Step).Required().Doc("Resolution step: a duration such as 30s or a number of seconds.");
    }
};

httpapi::ResponseDoc storeAnswerDoc() {
    return {200, "The store's Prometheus-compatible JSON response, unchanged.", "application/json", json{{"type", "object"}}};
}

Error badParam(std::string_view name, const Error& err) { return newProblem(422, std::string(name) + ": " + err.message()); }

}  // namespace

Result<Time> parseTime(std::string_view s) {
    if (auto t = ParseRFC3339(s)) return t->UTC();
    auto v = decimal(s);
    if (!v) return orvo::New("want RFC 3339 or Unix seconds");
    // Times that nanoseconds since 1970 cannot hold are refused, not wrapped.
    if (std::fabs(*v) >= kMaxSeconds) return orvo::New("out of range");
    auto ms = static_cast<int64_t>(std::trunc(*v * 1000));
    return Time::FromUnixNano(ms * 1000000);
}

Result<Duration> parseStep(std::string_view s) {
    Duration d{0};
    if (auto p = ParseDuration(s)) {
        d = *p;
    } else {
        auto v = decimal(s);
        if (!v) return orvo::New("want a duration such as 30s or a number of seconds");
        if (std::fabs(*v) >= kMaxSeconds) return orvo::New("out of range");
        d = Duration(static_cast<int64_t>(std::trunc(*v * 1e9)));
    }
    if (d <= Duration(0)) return orvo::New("must be positive");
    return d;
}

int64_t countSeries(std::string_view answer) {
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return 0;
    auto d = j.find("data");
    if (d == j.end() || !d->is_object()) return 0;
    auto r = d->find("result");
    if (r == d->end() || !r->is_array()) return 0;
    return static_cast<int64_t>(r->size());
}

Error server::vmErr(const Context& ctx, const Error& err) const {
    if (Is(err, vmsup::ErrStoreDown)) return newProblem(503, "the metric store is not available");
    if (Is(err, ErrDeadlineExceeded) || Is(ctx.Err(), ErrDeadlineExceeded))
        return newProblem(504, "query exceeded " + FormatDuration(kQueryTimeout));
    const std::string& text = err.message();
    if (text.find("400 Bad Request") != std::string::npos || text.find("422 Unprocessable") != std::string::npos)
        return newProblem(422, text);
    log().Warn("query failed", {{"err", err}});
    return newProblem(502, "metric store error");
}

Result<httpapi::Raw> server::finish(const Context& ctx, const Result<std::string>& answer) const {
    if (!answer) return vmErr(ctx, answer.error());
    int64_t n = countSeries(*answer);
    if (n > kMaxSeries)
        return newProblem(422, "query returned " + std::to_string(n) + " series; the limit is " + std::to_string(kMaxSeries) +
                                   ", narrow the selector");
    return httpapi::Raw{200, "application/json", *answer};
}

void registerQuery(httpapi::API& api, server& s) {
    httpapi::Register<QueryInput, httpapi::Raw>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/query",
         .OperationID = "query",
         .Summary = "Instant MetricsQL query against the hot store",
         .Description = "Read-only proxy with a 30 s timeout. A result of more than 100,000 series is rejected with 422.",
         .Tags = {"query"},
         .Errors = {422, 503, 504},
         .Responses = {storeAnswerDoc()}},
        [&s](httpapi::OpContext& c, QueryInput& in) -> Result<httpapi::Raw> {
            Time at;
            if (!in.Time.empty()) {
                auto t = parseTime(in.Time);
                if (!t) return badParam("time", t.error());
                at = *t;
            }
            auto adm = s.admit(c, true);
            if (!adm) return adm.error();
            auto& [ctx, done] = *adm;
            Result<std::string> answer = orvo::New("no querier");
            if (s.deps.Querier) answer = s.deps.Querier->Query(ctx, "hot", in.Q, at);
            else answer = Errorf("{}: hot", vmsup::ErrStoreDown);
            auto out = s.finish(ctx, answer);
            done();
            return out;
        });
    httpapi::Register<QueryRangeInput, httpapi::Raw>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/query_range",
         .OperationID = "query-range",
         .Summary = "Range MetricsQL query against the hot store",
         .Description = "Same limits as /api/v1/query.",
         .Tags = {"query"},
         .Errors = {422, 503, 504},
         .Responses = {storeAnswerDoc()}},
        [&s](httpapi::OpContext& c, QueryRangeInput& in) -> Result<httpapi::Raw> {
            Time now = s.deps.Clock->Now().UTC();
            Time to = now;
            if (!in.To.empty()) {
                auto t = parseTime(in.To);
                if (!t) return badParam("to", t.error());
                to = *t;
            }
            Time from;
            if (!in.From.empty()) {
                auto t = parseTime(in.From);
                if (!t) return badParam("from", t.error());
                from = *t;
            } else if (to.UnixNano() < INT64_MIN + int64_t(kHour.count())) {
                return badParam("to", orvo::New("out of range"));
            } else {
                from = to.Add(-kHour);
            }
            auto step = parseStep(in.Step);
            if (!step) return badParam("step", step.error());
            if (!from.Before(to)) return newProblem(422, "from must be before to");
            auto adm = s.admit(c, true);
            if (!adm) return adm.error();
            auto& [ctx, done] = *adm;
            Result<std::string> answer = orvo::New("no querier");
            if (s.deps.Querier) answer = s.deps.Querier->QueryRange(ctx, "hot", in.Q, from, to, *step);
            else answer = Errorf("{}: hot", vmsup::ErrStoreDown);
            auto out = s.finish(ctx, answer);
            done();
            return out;
        });
}

void registerMetrics(httpapi::API& api, server& s) {
    httpapi::Register<httpapi::NoInput, httpapi::Raw>(
        api,
        {.Method = "GET",
         .Path = "/metrics",
         .OperationID = "metrics",
         .Summary = "orvo's own metrics in Prometheus text format",
         .Tags = {"internals"},
         .Responses = {{200, "Prometheus text exposition.", "text/plain", json{{"type", "string"}}}},
         .Inline = true},
        [&s](httpapi::OpContext&, httpapi::NoInput&) -> Result<httpapi::Raw> {
            return httpapi::Raw{200, "text/plain; version=0.0.4; charset=utf-8", s.deps.Registry->PrometheusText()};
        });
}

}  // namespace orvo::api
