// Graph planning: a range and a step into a grid of slots in at most two
// tiers, hourly from the long store and then raw from the hot store, and
// the expression each tier, direction and series kind is read with.
#include <algorithm>

#include "api/graph.h"
#include "api/internal.h"

namespace orvo::api {

const Error ErrTooManyPoints = orvo::New("too many points");

namespace {

constexpr int64_t kNs = 1000000000;
using i128 = __int128;

i128 nanos(Time t) { return t.UnixNano(); }
i128 nanos(int64_t sec) { return i128(sec) * kNs; }

}  // namespace

int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

int64_t floorTo(int64_t sec, int64_t d) { return floorDiv(sec, d) * d; }
int64_t ceilTo(int64_t sec, int64_t d) {
    int64_t f = floorTo(sec, d);
    return f == sec ? f : f + d;
}
int64_t floorTo(Time t, int64_t d) { return floorTo(t.Unix(), d); }
int64_t ceilTo(Time t, int64_t d) {
    int64_t f = floorTo(t, d);
    return nanos(f) == nanos(t) ? f : f + d;
}

int64_t ceilDur(int64_t v, int64_t unit) { return ceilTo(v, unit); }

int64_t defaultStep(Time from, Time to) {
    i128 tenth = (nanos(to) - nanos(from)) / 1000;  // a thousandth of the range
    i128 minutes = (tenth + i128(60) * kNs - 1) / (i128(60) * kNs);
    return std::max<int64_t>(60, int64_t(minutes) * 60);
}

std::string secs(int64_t seconds) { return std::to_string(seconds) + "s"; }

Result<graphPlan> planGraph(Time from, Time to, Time boundary, int64_t step) {
    if (step <= 0) step = defaultStep(from, to);
    i128 points = (nanos(to) - nanos(from)) / nanos(step);
    if (points > kMaxPoints)
        return Errorf("{}: {} points at a {} step; the limit is {}, use a larger step", ErrTooManyPoints,
                      int64_t(points), FormatDuration(step * kSecond), kMaxPoints);
    graphPlan p;
    int64_t rawFrom = floorTo(from, step), rawTo = floorTo(to, step);
    if (nanos(rawFrom) + nanos(step) < nanos(boundary)) {
        int64_t h = std::max<int64_t>(3600, ceilDur(step, 3600));
        int64_t hFrom = floorTo(from, h);
        if (nanos(rawTo) > nanos(boundary)) {
            int64_t stitch = ceilTo(boundary, step);
            // The last whole hour-step strictly before the stitch.
            p.tiers.push_back({"1h", hFrom, floorTo(stitch - 1, h), stitch, h});
            p.tiers.push_back({"raw", stitch, rawTo, rawTo, step});
            p.from = hFrom;
            p.to = rawTo;
            p.stitchedAt = stitch;
        } else {
            int64_t hTo = floorTo(to, h);
            p.tiers.push_back({"1h", hFrom, hTo, hTo, h});
            p.from = hFrom;
            p.to = hTo;
        }
    } else {
        p.tiers.push_back({"raw", rawFrom, rawTo, rawTo, step});
        p.from = rawFrom;
        p.to = rawTo;
    }
    return p;
}

std::vector<int64_t> slots(const tierWindow& t) {
    std::vector<int64_t> out;
    if (t.last < t.from || t.step <= 0) return out;
    out.reserve(size_t((t.last - t.from) / t.step + 1));
    for (int64_t ts = t.from; ts <= t.last; ts += t.step) out.push_back(ts);
    return out;
}

std::vector<slot> gridOf(const graphPlan& p) {
    std::vector<slot> out;
    for (const auto& t : p.tiers)
        for (int64_t ts : slots(t)) out.push_back({ts, t.step});
    return out;
}

std::string octets(const std::string& dir, bool hc) {
    bool in = dir == "in";
    if (hc) return in ? "ifHCInOctets" : "ifHCOutOctets";
    return in ? "ifInOctets" : "ifOutOctets";
}

std::string bitsRate(const std::string& selector, int64_t window) {
    // The store takes a window without samples for a counter that stood
    // still and answers 0 while the sample before it is recent: where the
    // poller took no samples the rate must be none.
    const std::string w = "[" + secs(window) + "]";
    return "rate(" + selector + w + ")*8 and count_over_time(" + selector + w + ")";
}

std::string exprFor(const graphQuery& q, const std::string& dir, bool max, const tierWindow& t) {
    std::string id = quote(q.iface);
    if (t.tier == "raw") {
        std::string sel = octets(dir, q.hc) + "{iface=" + id + "}";
        if (max) return "max_over_time((" + bitsRate(sel, 60) + ")[" + secs(t.step) + ":60s])";
        return bitsRate(sel, std::max<int64_t>(t.step, 120));
    }
    std::string inner = std::string("max by (dir) (") + (max ? "orvo_if_rate_bps_max_1h" : "orvo_if_rate_bps_avg_1h") +
                        "{iface=" + id + ",dir=" + quote(dir) + "})";
    if (t.step <= 3600) return inner;
    return std::string(max ? "max_over_time" : "avg_over_time") + "((" + inner + ")[" + secs(t.step) + ":" +
           secs(3600) + "])";
}

}  // namespace orvo::api
