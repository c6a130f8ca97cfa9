// The back-fill's side of the hot store's HTTP API: one series' live data
// from /api/v1/export, and samples into /api/v1/import/prometheus.
#include <algorithm>

#include "base/quote.h"
#include "devtools.h"
#include "vmsup/supervisor.h"

namespace orvo::cmd {
namespace {

constexpr size_t kBatch = 50000;
// Just a guess for reserving memory, 50000 * 110 = 5.5 MB for a full batch; longer lines make the
// buffer grow.
constexpr size_t kBytesPerSample = 110;

}  // namespace

// get wraps this error for status 401 and 403, and waitLive tests for it to stop at once.
const Error ErrHotRefused = New("the hot store refused the credentials");

void hotCredentialsFlag(flags::FlagSet& fs, std::string* path) {
    fs.StringVar(path, "hot-credentials-file", "",
                 "file holding the hot store's user:password or \"Bearer <token>\", when it asks for one, readable "
                 "by its owner only (serve's own stores: vm-credentials in its --data-dir, while it runs)");
}

// An empty path gives an empty string, for which the requests leave out the Authorization header.
Result<std::string> hotAuthorization(const std::string& path) {
    if (path.empty()) return std::string();
    auto creds = vmsup::ReadCredentials(path);
    if (!creds) return Errorf("--hot-credentials-file: {}", creds.error());
    return creds->Authorization();
}

// Reads the first line alone, as each exported line is one series. Values 10 and 70 at 1000 and
// 61000 ms give a rate of 60 / 60 s = 1 per second. An empty body means not found, while text that
// does not decode is an error.
Result<liveProbe> parseExport(std::string_view body) {
    body = TrimSpace(body);
    if (size_t nl = body.find('\n'); nl != std::string_view::npos) body = body.substr(0, nl);
    liveProbe p;
    if (body.empty()) return p;
    std::vector<double> values;
    std::vector<int64_t> ts;
    try {
        auto j = nlohmann::json::parse(body);
        // Caught below, so that it ends in the same "decode export" error as a syntax fault.
        if (!j.is_object()) throw std::runtime_error("not an object");
        if (auto v = j.find("values"); v != j.end() && !v->is_null()) values = v->get<std::vector<double>>();
        if (auto t = j.find("timestamps"); t != j.end() && !t->is_null()) ts = t->get<std::vector<int64_t>>();
    } catch (const std::exception& e) {
        return Errorf("decode export: {}", e.what());
    }
    // Lists of unequal length cannot be paired and count as not found, without an error.
    if (values.empty() || values.size() != ts.size()) return p;
    p.found = true;
    p.first = Time::FromUnixNano(ts[0] * 1000000);
    p.firstValue = values[0];
    // Equal timestamps would divide by zero; the rate then keeps its initial value.
    if (values.size() >= 2 && ts[0] < ts[1])
        p.rate = (values[1] - values[0]) / (static_cast<double>(ts[1] - ts[0]) / 1000);
    return p;
}

Result<std::string> backfillConfig::get(const Context& ctx, const std::string& url,
                                        const httpclient::Values& query) const {
    httpclient::Request req;
    req.URL = url;
    req.Query = query;
    if (!hotAuth.empty()) req.Headers.push_back({"Authorization", hotAuth});
    auto resp = hc->Do(ctx, req);
    if (!resp) return resp.error();
    if (resp->Status != 200) {
        std::string full = url + (query.empty() ? "" : "?" + httpclient::EncodeValues(query));
        std::string text = fmt::format("GET {}: {}: {}", full, resp->StatusText,
                                       vmsup::Redact(TrimSpace(std::string_view(resp->Body).substr(0, 300)), hotAuth));
        // The wrapped error lets callers tell a refusal from an outage that may pass.
        if (resp->Status == 401 || resp->Status == 403) return Wrap(std::move(text), {ErrHotRefused});
        return New(std::move(text));
    }
    if (resp->BodyErr) return resp->BodyErr;
    return std::move(resp->Body);
}

// Selects by interface alone; for 01JX the selector reads ifHCInOctets{iface="01JX"}.
Result<liveProbe> backfillConfig::probe(const Context& ctx, const std::string& name, const std::string& iface) const {
    auto body = get(ctx, hotURL + "/api/v1/export", {{"match[]", name + "{iface=" + Quote(iface) + "}"}});
    if (!body) return body.error();
    return parseExport(*body);
}

// Posts the samples in batches: 120000 go out as 50000, 50000 and 20000, and none at all send no
// request. The first failure ends the loop, with the earlier batches already accepted by the
// store.
Error backfillConfig::send(const Context& ctx, const std::vector<metrics::Sample>& samples) const {
    std::string buf;
    for (size_t from = 0; from < samples.size(); from += kBatch) {
        const size_t to = std::min(samples.size(), from + kBatch);
        buf.clear();
        buf.reserve((to - from) * kBytesPerSample);
        for (size_t i = from; i < to; i++) metrics::AppendPromText(buf, samples[i]);
        httpclient::Request req;
        req.Method = "POST";
        req.URL = hotURL + "/api/v1/import/prometheus";
        if (!hotAuth.empty()) req.Headers.push_back({"Authorization", hotAuth});
        req.Body = buf;
        // Limits the answer that is kept, since it serves just for the error text.
        req.MaxBody = 300;
        auto resp = hc->Do(ctx, req);
        if (!resp) return resp.error();
        // Any 2xx is success, as an import may be answered with 204.
        if (resp->Status < 200 || resp->Status > 299)
            return Errorf("import: {}: {}", resp->StatusText, vmsup::Redact(TrimSpace(resp->Body), hotAuth));
    }
    return {};
}

}  // namespace orvo::cmd
