/*
 * Decodes the metric store's JSON answers into series and builds the quoted strings and
 * regular-expression matchers its queries need. parseVM walks an answer and hands each sample to
 * readPoint: a wrong shape ends the decode with an error, while a value that is no finite number
 * stays as a point with OK false. On the query side altSelectors packs values into matchers,
 * passing each through quoteMeta for the regular expression and then quote for the string literal
 * around it. No state is kept between calls.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/quote.h"

namespace orvo::api {

const Error ErrMetricStoreError = orvo::New("metric store reported an error");

namespace {

using njson = nlohmann::json;

// Reads one [timestamp, "value"] pair: [1700000000.6, "12.5"] gives TS 1700000001, V 12.5 and OK
// true. An error means a wrong shape; "NaN" is no error and gives V 0 with OK false.
Error readPoint(const njson& j, vmPoint& p) {
    if (!j.is_array() || j.size() != 2) return orvo::New("sample is not a two-element array");
    if (!j[0].is_number()) return orvo::New("sample timestamp is not a number");
    if (!j[1].is_string()) return orvo::New("sample value is not a string");
    double ts = j[0].get<double>();
    // The bound lies just below 2^63 (about 9.22e18), so the rounded value fits int64_t.
    if (!std::isfinite(ts) || std::fabs(ts) > 9.2e18) return orvo::New("sample timestamp out of range");
    p.TS = static_cast<int64_t>(std::llround(ts));
    const std::string& v = j[1].get_ref<const std::string&>();
    p.OK = false;
    p.V = 0;
    char* end = nullptr;
    errno = 0;
    double d = v.empty() ? 0 : std::strtod(v.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end check turns down "12abc"; it
    // also takes "NaN" and "+Inf", which isfinite turns down.
    if (!v.empty() && end == v.c_str() + v.size() && std::isfinite(d)) {
        p.V = d;
        p.OK = true;
    }
    return {};
}

}  // namespace

Result<std::vector<vmSeries>> parseVM(std::string_view answer, bool* partial) {
    // With exceptions off, bad JSON comes back as a discarded value instead of a throw.
    njson j = njson::parse(answer, nullptr, false);
    auto decodeErr = [](std::string why) { return Errorf("decode metric store response: {}", why); };
    if (j.is_discarded()) return decodeErr("invalid JSON");
    if (!j.is_object()) return decodeErr("answer is not an object");
    std::string status, errText;
    if (auto it = j.find("status"); it != j.end()) {
        if (!it->is_string()) return decodeErr("status is not a string");
        status = it->get<std::string>();
    }
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return decodeErr("error is not a string");
        errText = it->get<std::string>();
    }
    std::vector<vmSeries> out;
    // Points into j, so it is good only while j lives. It stays null when data or data.result is
    // missing or null, which on success means no series.
    const njson* result = nullptr;
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
        if (!d->is_object()) return decodeErr("data is not an object");
        if (auto r = d->find("result"); r != d->end() && !r->is_null()) {
            if (!r->is_array()) return decodeErr("data.result is not an array");
            result = &*r;
        }
    }
    // Checked after the shape of data, so a malformed data member is reported as a decode error
    // whatever the status. A missing status counts as a failure, and *partial is left unwritten on
    // this path.
    if (status != "success") return Errorf("{}: {}", ErrMetricStoreError, errText);
    if (partial) {
        auto it = j.find("isPartial");
        *partial = it != j.end() && it->is_boolean() && it->get<bool>();
    }
    if (!result) return out;
    for (const auto& s : *result) {
        if (!s.is_object()) return decodeErr("series is not an object");
        vmSeries v;
        if (auto m = s.find("metric"); m != s.end() && !m->is_null()) {
            if (!m->is_object()) return decodeErr("metric is not an object");
            for (const auto& [k, x] : m->items()) {
                if (!x.is_string()) return decodeErr("label value is not a string");
                v.Metric[k] = x.get<std::string>();
            }
        }
        if (auto x = s.find("value"); x != s.end() && !x->is_null()) {
            vmPoint p;
            if (auto err = readPoint(*x, p)) return decodeErr(err.message());
            v.Value = p;
        }
        if (auto xs = s.find("values"); xs != s.end() && !xs->is_null()) {
            if (!xs->is_array()) return decodeErr("values is not an array");
            for (const auto& x : *xs) {
                vmPoint p;
                if (auto err = readPoint(x, p)) return decodeErr(err.message());
                v.Values.push_back(p);
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        auto r = DecodeRune(s);
        s.remove_prefix(static_cast<size_t>(r.width));
        switch (r.rune) {
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: AppendRune(out, r.rune);
        }
    }
    out += "\"";
    return out;
}

std::string quoteMeta(std::string_view s) {
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
    std::string out;
    while (!s.empty()) {
        auto r = DecodeRune(s);
        s.remove_prefix(static_cast<size_t>(r.width));
        // The range test must come before the cast: U+012E cut to one byte would be 0x2E, a dot,
        // and gain a backslash it must not have.
        if (r.rune < 0x80 && kMeta.find(static_cast<char>(r.rune)) != std::string_view::npos) out.push_back('\\');
        AppendRune(out, r.rune);
    }
    return out;
}

std::string regexAlt(const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i) out += "|";
        out += quoteMeta(values[i]);
    }
    return out;
}

// Splits values, in order, into selectors such that fixed + copies * selector length stays within
// kMaxQueryLen, copies being how often the query repeats the selector. A value too long by itself
// still gets a selector of its own, and no values give no selectors.
std::vector<std::string> altSelectors(std::string_view label, const std::vector<std::string>& values, size_t fixed,
                                      size_t copies) {
    std::vector<std::string> out;
    std::vector<std::string> batch;
    // label=~"" and the alternatives, each as long as its quoted and
    // escaped text, with a "|" between two.
    const size_t bare = label.size() + 4;
    size_t len = bare;
    auto flush = [&] {
        if (batch.empty()) return;
        out.push_back(std::string(label) + "=~" + quote(regexAlt(batch)));
        batch.clear();
        len = bare;
    };
    for (const auto& v : values) {
        const size_t cost = quote(quoteMeta(v)).size() - 2 + (batch.empty() ? 0 : 1);
        if (!batch.empty() && fixed + copies * (len + cost) > kMaxQueryLen) {
            flush();
            // After the flush this value opens a new batch, so it is counted again without the
            // "|".
            len += quote(quoteMeta(v)).size() - 2;
        } else {
            len += cost;
        }
        batch.push_back(v);
    }
    flush();
    return out;
}

}  // namespace orvo::api
