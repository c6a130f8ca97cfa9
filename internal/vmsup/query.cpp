#include "vmsup/query.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/float.h"
#include "base/quote.h"
#include "vmsup/queue.h"

namespace orvo::vmsup {

const Error ErrStoreBusy = orvo::New("vmsup: store is busy");

namespace {

constexpr size_t kStatusBody = 512;
// The API's views ask several queries at once per request (rates beside
// reachability): their connections stay open for the next ones, instead
// of each query beyond a small pool opening its own.
constexpr int kIdleConnections = 64;

// The context a sent query is waited for under: it ends at ctx's deadline
// but not when ctx is cancelled earlier (see Querier). reg keeps the link
// to ctx; it must live until the wait is over.
std::pair<Context, CancelFunc> deadlineOnly(const Context& ctx, Context::Registration& reg) {
    auto [c, cancelWith] = WithCancelCause(Context::Background());
    // A deadline that follows another clock (a test's) shows only as ctx's
    // end.
    reg = ctx.OnDone([ctx, cancelWith = cancelWith] {
        if (Is(ctx.Err(), ErrDeadlineExceeded)) cancelWith(ErrDeadlineExceeded);
    });
    CancelFunc cancel = [cancelWith = cancelWith] { cancelWith(ErrCanceled); };
    if (auto d = ctx.Deadline()) {
        auto [dc, dcancel] = WithDeadline(c, *d);
        return {dc, [cancel, dcancel = dcancel] {
                    dcancel();
                    cancel();
                }};
    }
    return {c, cancel};
}

// A quoted text of the store's error longer than this (the query it
// echoes) is cut to kQuotedKept bytes.
constexpr size_t kQuotedMax = 96, kQuotedKept = 64;

// What a store's error answer says: the "error" of its JSON, or the body
// as it is, reason first. The store wraps its reason in what it was doing,
// "error when executing query=\"...\": cannot execute \"...\": ...: reason",
// quoting the query again at every level; those echoes would fill the 512
// bytes kept of it before the reason. So what follows the last part that
// quotes comes first, then the rest with every long quoted text cut.
std::string storeError(std::string_view body) {
    std::string text(TrimSpace(body));
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object())
        if (auto e = j.find("error"); e != j.end() && e->is_string()) text = e->get<std::string>();
    // One pass, with where the reason starts: at the first ": " after the
    // last quoted text.
    std::string out;
    bool quoted = false;
    size_t reasonAt = std::string::npos;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, ": ") == 0 && quoted && reasonAt == std::string::npos) reasonAt = out.size();
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        // A quoted text, with backslash escapes, as the store writes them.
        size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) {
            out.append(text, i);
            break;
        }
        quoted = true;
        reasonAt = std::string::npos;
        std::string_view inner = std::string_view(text).substr(i + 1, end - i - 1);
        if (inner.size() > kQuotedMax) {
            size_t cut = kQuotedKept;
            // Never inside an escape or a UTF-8 sequence.
            size_t backslashes = 0;
            for (size_t k = cut; k > 0 && inner[k - 1] == '\\'; k--) backslashes++;
            if (backslashes % 2) cut--;
            while (cut > 0 && (static_cast<unsigned char>(inner[cut]) & 0xC0) == 0x80) cut--;
            out += '"';
            out += inner.substr(0, cut);
            out += "…\"";
        } else {
            out.append(text, i, end - i + 1);
        }
        i = end + 1;
    }
    // Nothing quoted, or nothing after the last quote: as it came.
    if (reasonAt == std::string::npos) return out;
    return out.substr(reasonAt + 2) + "; " + out.substr(0, reasonAt);
}

}  // namespace

Querier::Querier(std::shared_ptr<Target> target)
    : target_(std::move(target)),
      hc_(std::make_unique<httpclient::Client>(
          httpclient::Options{.Timeout = 60s, .MaxBody = kMaxAnswer + 1, .MaxIdle = kIdleConnections})) {}

std::shared_ptr<Querier> NewQuerier(std::shared_ptr<Target> target) {
    return std::make_shared<Querier>(std::move(target));
}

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

Result<std::string> Querier::do_(const Context& ctx, std::string_view store, const std::string& path,
                                 httpclient::Values values) {
    std::string base = target_->URL(store);
    if (!target_->Healthy(store) || base.empty()) return Errorf("{}: {}", ErrStoreDown, store);
    if (Error e = ctx.Err()) return Errorf("vmsup: query {} store: {}", store, e);
    Duration budget = hc_->options().Timeout;
    if (auto left = ctx.Remaining(); left && *left < budget) budget = *left;
    // Less than a millisecond is no time for an answer.
    if (budget < Duration(1ms)) return Errorf("vmsup: query {} store: {}", store, ErrDeadlineExceeded);
    // In whole seconds, rounded up, and one more: a cluster's vmselect
    // keeps a deadline as the whole second that start plus timeout falls
    // in, against a clock it reads once a second, so that it grants
    // between timeout - 1 and timeout seconds (a fraction of one, none in
    // part of every second). The deadline itself is kept here, to the
    // millisecond; the store only gives up a second later than orvo.
    const auto whole = hc_->options().Timeout / std::chrono::seconds(1);
    const auto secs = std::min<int64_t>(std::chrono::ceil<std::chrono::seconds>(budget).count() + 1, whole);
    values.emplace_back("timeout", std::to_string(secs));
    std::string body = httpclient::EncodeForm(std::move(values));
    httpclient::Request r;
    r.Method = "POST";
    r.URL = base + path;
    r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    Authorize(r, *target_, store);
    r.Body = body;
    Context::Registration link;
    auto [wait, cancel] = deadlineOnly(ctx, link);
    CancelOnExit endWait(cancel);
    auto resp = hc_->Do(wait, r);
    link.Stop();
    if (!resp) return Errorf("vmsup: query {} store: {}", store, resp.error());
    if (resp->BodyErr) return Errorf("vmsup: read {} store response: {}", store, resp->BodyErr);
    if (resp->Body.size() > kMaxAnswer) return Errorf("vmsup: {} store response exceeds {} bytes", store, kMaxAnswer);
    // Answered, but to a caller that has given up.
    if (Error e = ctx.Err(); e && !Is(e, ErrDeadlineExceeded)) return Errorf("vmsup: query {} store: {}", store, e);
    if (resp->Status == 200) return std::move(resp->Body);
    std::string said = storeError(resp->Body);
    if (said.size() > kStatusBody) said.resize(kStatusBody);  // may cut a character; the text is for people
    // A proxy may echo the credentials it refused; the text may reach an
    // API client.
    std::string text = fmt::format("vmsup: {} store: {}: {}", store, resp->StatusText,
                                   Redact(TrimSpace(said), target_->Authorization(store)));
    if (resp->Status == 503 || resp->Status == 429) return Wrap(std::move(text), {ErrStoreBusy});
    return orvo::New(std::move(text));
}

}  // namespace orvo::vmsup
