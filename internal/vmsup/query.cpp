#include "vmsup/query.h"

#include <fmt/format.h>

#include "base/float.h"
#include "base/quote.h"
#include "vmsup/queue.h"

namespace orvo::vmsup {

namespace {

constexpr size_t kStatusBody = 512;
// The API's views ask several queries at once per request (rates beside
// reachability): their connections stay open for the next ones, instead
// of each query beyond a small pool opening its own.
constexpr int kIdleConnections = 64;

}  // namespace

Querier::Querier(std::shared_ptr<Target> target)
    : target_(std::move(target)),
      hc_(std::make_unique<httpclient::Client>(
          httpclient::Options{.Timeout = 60s, .MaxBody = kMaxAnswer + 1, .MaxIdle = kIdleConnections})) {}

std::shared_ptr<Querier> NewQuerier(std::shared_ptr<Target> target) { return std::make_shared<Querier>(std::move(target)); }

std::string unixSeconds(Time t) {
    int64_t ms = t.UnixMilli();
    int64_t sec = ms / 1000, frac = ms % 1000;
    if (frac < 0) {
        sec--;
        frac += 1000;
    }
    if (sec < 0 && frac != 0) return fmt::format("-{}.{:03}", -(sec + 1), 1000 - frac);
    return fmt::format("{}.{:03}", sec, frac);
}

Result<std::string> Querier::Query(const Context& ctx, std::string_view store, std::string_view expr, Time at) {
    httpclient::Values v{{"query", std::string(expr)}};
    if (!at.IsZero()) v.emplace_back("time", unixSeconds(at));
    return do_(ctx, store, "/api/v1/query", std::move(v));
}

Result<std::string> Querier::QueryRange(const Context& ctx, std::string_view store, std::string_view expr, Time start,
                                        Time end, Duration step) {
    if (step.count() <= 0) return Errorf("vmsup: query step must be positive, got {}", FormatDuration(step));
    httpclient::Values v{{"query", std::string(expr)},
                         {"start", unixSeconds(start)},
                         {"end", unixSeconds(end)},
                         {"step", FormatFloatF(static_cast<double>(step.count()) / 1e9)}};
    return do_(ctx, store, "/api/v1/query_range", std::move(v));
}

Result<std::string> Querier::do_(const Context& ctx, std::string_view store, const std::string& path, httpclient::Values values) {
    std::string base = target_->URL(store);
    if (!target_->Healthy(store) || base.empty()) return Errorf("{}: {}", ErrStoreDown, store);
    std::string body = httpclient::EncodeForm(std::move(values));
    httpclient::Request r;
    r.Method = "POST";
    r.URL = base + path;
    r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    Authorize(r, *target_, store);
    r.Body = body;
    auto resp = hc_->Do(ctx, r);
    if (!resp) return Errorf("vmsup: query {} store: {}", store, resp.error());
    if (resp->BodyErr) return Errorf("vmsup: read {} store response: {}", store, resp->BodyErr);
    if (resp->Body.size() > kMaxAnswer) return Errorf("vmsup: {} store response exceeds {} bytes", store, kMaxAnswer);
    if (resp->Status == 200) return std::move(resp->Body);
    std::string_view head = std::string_view(resp->Body).substr(0, kStatusBody);
    return Errorf("vmsup: {} store: {}: {}", store, resp->StatusText, TrimSpace(head));
}

}  // namespace orvo::vmsup
