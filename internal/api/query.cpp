/*
 * Serves MetricsQL queries as a proxy in front of the hot store, and the program's own metrics. A
 * query handler parses its parameters, asks for admission, runs the query and passes the outcome
 * to finish, which maps errors through vmErr, counts the series and returns the answer's bytes as
 * they came. The done function obtained with admission has to be called once finish is through.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "selfmon/registry.h"
#include "vmsup/query.h"
#include "vmsup/queue.h"

namespace orvo::api {

namespace {

// Nanoseconds since 1970 in 64 bits: about ±292 years.
constexpr double kMaxSeconds = 9.2e9;

// Reads a finite decimal number that fills the whole text. "12abc" is refused because parsing
// stops before the end, and "inf" and "nan", which from_chars accepts, are refused by isfinite.
Result<double> decimal(std::string_view s) {
    double v = 0;
    if (s.empty()) return orvo::New("empty");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return orvo::New("out of range");
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return orvo::New("not a number");
    return v;
}

// The time stays text here and is parsed by the handler, so that a bad value is answered with a
// 422 that names the parameter.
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
        f.Query("step", &QueryRangeInput::Step)
            .Required()
            .Doc("Resolution step: a duration such as 30s or a number of seconds.");
    }
};

httpapi::ResponseDoc storeAnswerDoc() {
    return {200, "The store's Prometheus-compatible JSON response, unchanged.", "application/json",
            json{{"type", "object"}}};
}

Error badParam(std::string_view name, const Error& err) {
    return newProblem(422, std::string(name) + ": " + err.message());
}

}  // namespace

Result<Time> parseTime(std::string_view s) {
    // RFC 3339 is tried first, and whatever is not that is read as Unix seconds.
    if (auto t = ParseRFC3339(s)) return t->UTC();
    auto v = decimal(s);
    if (!v) return orvo::New("want RFC 3339 or Unix seconds");
    // Times that nanoseconds since 1970 cannot hold are refused, not wrapped.
    if (std::fabs(*v) >= kMaxSeconds) return orvo::New("out of range");
    // Fractions below a millisecond are cut off toward zero: 1700000000.1239 gives 1700000000123
    // ms. With the bound above, the product on the next line is at most about 9.2e18 and fits into
    // 64 bits.
    auto ms = static_cast<int64_t>(std::trunc(*v * 1000));
    return Time::FromUnixNano(ms * 1000000);
}

Result<Duration> parseStep(std::string_view s) {
    Duration d{0};
    // Text that is no duration is read as seconds, so 0.5 gives 500000000 ns.
    if (auto p = ParseDuration(s)) {
        d = *p;
    } else {
        auto v = decimal(s);
        if (!v) return orvo::New("want a duration such as 30s or a number of seconds");
        // Checked before the conversion, as casting a double that does not fit into int64_t is
        // undefined.
        if (std::fabs(*v) >= kMaxSeconds) return orvo::New("out of range");
        d = Duration(static_cast<int64_t>(std::trunc(*v * 1e9)));
    }
    // Applies to both forms. It also catches numbers so small that they were cut to zero, such as
    // 1e-10.
    if (d <= Duration(0)) return orvo::New("must be positive");
    return d;
}

namespace {

// Counts the elements of data.result as the document is read, keeping
// nothing of it: a tree of a large answer costs many times its size. A
// member named twice counts as the last one, as a decoded object keeps it.
class seriesCounter : public nlohmann::json_sax<nlohmann::json> {
public:
    // Gives 0 unless the document was an object and parsed to its end, so a count from a broken
    // answer is not used.
    int64_t count() const { return ok_ ? count_ : 0; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        // The answer itself must be an object.
        if (depth_ == 0) ok_ = true;
        open(true);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) ok_ = false;
        open(false);
        return true;
    }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Depth 1 is inside the outermost object, where data is looked for; depth 2 is inside one
        // of its members. A result key in a member other than data is ignored because inData_ is
        // false there.
        if (depth_ == 1) {
            dataKey_ = k == "data";
            if (dataKey_) count_ = 0;  // a later data replaces an earlier one
        } else if (depth_ == 2 && inData_) {
            resultKey_ = k == "result";
            if (resultKey_) count_ = 0;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false stops the parser, and clearing ok_ discards what was counted up to the
        // error.
        ok_ = false;
        return false;
    }

private:
    // A value that opens nothing, at the current depth.
    bool value() {
        if (depth_ == 0) ok_ = false;
        // A plain value directly inside the result array is an element too.
        if (counting_ && depth_ == 3) count_++;
        return true;
    }
    // In {"data":{"result":[{...},{...}]}} the outer object makes the depth 1, data 2 and result
    // 3, which switches counting on. Each series then opens at depth 3 and counts once, giving 2.
    // What it contains lies deeper and is not counted.
    void open(bool object) {
        if (counting_ && depth_ == 3) count_++;
        depth_++;
        if (depth_ == 2) inData_ = object && dataKey_;
        // Only an array under the key result counts; an object there leaves counting off.
        if (depth_ == 3) counting_ = !object && inData_ && resultKey_;
    }
    bool close() {
        // The tests use the depth before it is lowered. Closing a series happens at depth 4 and
        // leaves counting on; closing the result array happens at depth 3 and ends it.
        if (depth_ == 3) counting_ = false;
        if (depth_ == 2) inData_ = false;
        depth_--;
        return true;
    }

    int depth_ = 0;
    bool ok_ = false;
    bool dataKey_ = false, inData_ = false, resultKey_ = false, counting_ = false;
    int64_t count_ = 0;
};

}  // namespace

// Returns 0 for text that is not valid JSON, whether the parser reports that by its return value
// or by an exception.
int64_t countSeries(std::string_view answer) {
    seriesCounter c;
    try {
        if (!nlohmann::json::sax_parse(answer, &c)) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    return c.count();
}

// Sorts a failed query by cause, the specific ones first: store down 503, deadline 504, store busy
// as tooMany builds it, query refused by the store 422, and the rest 502.
Error server::vmErr(const Context& ctx, const Error& err) const {
    if (Is(err, vmsup::ErrStoreDown)) return newProblem(503, "the metric store is not available");
    // The context is asked as well, since the error that comes back may not say that the deadline
    // was the reason.
    if (Is(err, ErrDeadlineExceeded) || Is(ctx.Err(), ErrDeadlineExceeded))
        return newProblem(504, "query exceeded " + FormatDuration(kQueryTimeout));
    // The store is at its limit of queries at once: the caller may come
    // back shortly, as when admission finds no slot.
    if (Is(err, vmsup::ErrStoreBusy)) return tooMany("the metric store is busy; try again shortly");
    const std::string& text = err.message();
    // The store's refusal is recognised by the status line within the message. That text goes to
    // the client, as it tells what is wrong with the query.
    if (text.find("400 Bad Request") != std::string::npos || text.find("422 Unprocessable") != std::string::npos)
        return newProblem(422, text);
    // A client that went away is no fault of the store, and a client that
    // keeps hanging up must not fill the log.
    if (!Is(err, ErrCanceled)) log().Warn("query failed", {{"err", err}});
    return newProblem(502, "metric store error");
}

// Takes over the answer, so the caller must not use it afterwards. A result of exactly kMaxSeries
// series still passes.
Result<httpapi::Raw> server::finish(const Context& ctx, Result<std::string>&& answer) const {
    if (!answer) return vmErr(ctx, answer.error());
    int64_t n = countSeries(*answer);
    if (n > kMaxSeries)
        return newProblem(422, "query returned " + std::to_string(n) + " series; the limit is " +
                                   std::to_string(kMaxSeries) + ", narrow the selector");
    // Sent as it came: the one copy of the answer goes to the client.
    return httpapi::Raw{200, "application/json", std::move(*answer)};
}

void registerQuery(httpapi::API& api, server& s) {
    httpapi::Register<QueryInput, httpapi::Raw>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/query",
         .OperationID = "query",
         .Summary = "Instant MetricsQL query against the hot store",
         .Description =
             "Read-only proxy with a 30 s timeout. A result of more than 100,000 series is rejected with 422.",
         .Tags = {"query"},
         .Errors = {422, 429, 503, 504},
         .Responses = {storeAnswerDoc()},
         .Separate = true},
        [&s](httpapi::OpContext& c, QueryInput& in) -> Result<httpapi::Raw> {
            Time at;
            if (!in.Time.empty()) {
                auto t = parseTime(in.Time);
                if (!t) return badParam("time", t.error());
                at = *t;
            }
            // Admission is asked for only after the parameters have been parsed, so a malformed
            // request takes up no slot.
            auto adm = s.admit(c, true);
            if (!adm) return adm.error();
            auto& [ctx, done] = *adm;
            // A Result needs some content from the start; both branches below replace it. Without
            // a querier the error is built from ErrStoreDown, which vmErr answers with 503.
            Result<std::string> answer = orvo::New("no querier");
            if (s.deps.Querier)
                answer = s.deps.Querier->Query(ctx, "hot", in.Q, at);
            else
                answer = Errorf("{}: hot", vmsup::ErrStoreDown);
            auto out = s.finish(ctx, std::move(answer));
            // Called after finish, which still looks at ctx to tell a timeout from other failures.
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
         .Errors = {422, 429, 503, 504},
         .Responses = {storeAnswerDoc()},
         .Separate = true},
        [&s](httpapi::OpContext& c, QueryRangeInput& in) -> Result<httpapi::Raw> {
            // Read once, so that the default for to is one fixed moment.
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
                // Taking an hour off a time this close to the lower end of 64-bit nanoseconds
                // would overflow.
                return badParam("to", orvo::New("out of range"));
            } else {
                from = to.Add(-kHour);
            }
            auto step = parseStep(in.Step);
            if (!step) return badParam("step", step.error());
            // Checked after the defaults are filled in, so a lone from in the future is refused
            // too. Equal times are refused as well.
            if (!from.Before(to)) return newProblem(422, "from must be before to");
            auto adm = s.admit(c, true);
            if (!adm) return adm.error();
            auto& [ctx, done] = *adm;
            Result<std::string> answer = orvo::New("no querier");
            if (s.deps.Querier)
                answer = s.deps.Querier->QueryRange(ctx, "hot", in.Q, from, to, *step);
            else
                answer = Errorf("{}: hot", vmsup::ErrStoreDown);
            auto out = s.finish(ctx, std::move(answer));
            done();
            return out;
        });
}

// This goes through neither admission nor the querier, so the metrics can be read while the metric
// store is down or busy.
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
