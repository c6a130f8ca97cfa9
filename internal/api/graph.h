// The get-graph operation's planning and assembly, shared by its files and
// its tests. Planning is arithmetic on whole Unix seconds: slot times,
// steps and tier bounds are int64 seconds, so no range a request can name
// overflows on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "httpapi/httpapi.h"

namespace orvo::api {

// --- planning -----------------------------------------------------------------

extern const Error ErrTooManyPoints;  // "too many points"
inline constexpr int64_t kMaxPoints = 11000;
// The largest step a request may ask for: about a century. Larger ones
// leave the times the store and the answer can hold.
inline constexpr int64_t kMaxStepSeconds = int64_t(100) * 365 * 86400;

// One tier of a plan, in Unix seconds: slots from `from` to `last`
// inclusive, every `step`; `bound` is where the tier ends in the answer.
struct tierWindow {
    std::string tier;  // "raw" or "1h"
    int64_t from = 0, last = 0, bound = 0, step = 0;
};

struct graphPlan {
    int64_t from = 0, to = 0;           // first and last slot of the grid
    std::vector<tierWindow> tiers;      // oldest first, one or two
    std::optional<int64_t> stitchedAt;  // only with two tiers
};

struct slot {
    int64_t ts = 0, step = 0;
};

int64_t floorDiv(int64_t a, int64_t b);
// A time down (up) to a whole multiple of d seconds of Unix time; a time
// with a fraction of a second always rounds up.
int64_t floorTo(Time t, int64_t d);
int64_t ceilTo(Time t, int64_t d);
int64_t floorTo(int64_t sec, int64_t d);
int64_t ceilTo(int64_t sec, int64_t d);
// v rounded up to a whole multiple of unit (both positive).
int64_t ceilDur(int64_t v, int64_t unit);
// max(1m, length/1000 rounded up to whole minutes), in seconds.
int64_t defaultStep(Time from, Time to);
// "300s": the form of every window and step inside the expressions.
std::string secs(int64_t seconds);

// The plan of a range (from before to); step 0 takes the default, any
// other is at most kMaxStepSeconds. Fails wrapping ErrTooManyPoints.
Result<graphPlan> planGraph(Time from, Time to, Time boundary, int64_t step);
std::vector<int64_t> slots(const tierWindow& t);
std::vector<slot> gridOf(const graphPlan& p);

// What one request draws.
struct graphQuery {
    std::string iface;  // the interface id
    bool hc = false;    // 64-bit counters
    std::vector<std::string> dirs;
    bool max = false;
};

std::string octets(const std::string& dir, bool hc);
// The bits per second of the octet counters selector picks over a window
// of that many seconds; none where the window holds no sample.
std::string bitsRate(const std::string& selector, int64_t window);
std::string exprFor(const graphQuery& q, const std::string& dir, bool max, const tierWindow& t);

// --- assembly ---------------------------------------------------------------------

// One sample of the answer: Unix seconds and bits per second or null.
struct Point {
    int64_t TS = 0;
    std::optional<double> V;
    friend bool operator==(const Point&, const Point&) = default;
};

// Fetched values by direction and Unix second.
struct graphData {
    std::map<std::string, std::map<int64_t, double>> avg, max;
    // Keeps the larger value when the second already has one.
    static void put(std::map<std::string, std::map<int64_t, double>>& m, const std::string& dir, int64_t ts, double v);
};

struct span {
    int64_t from = 0, to = 0;
    friend bool operator==(const span&, const span&) = default;
};

std::vector<Point> pointsOf(const std::vector<slot>& grid, const std::map<int64_t, double>& values);
// The stretches of the grid without data, between from and to; a hole of
// up to two steps is no gap.
std::vector<span> findGaps(const std::vector<slot>& grid, const std::function<bool(int64_t)>& hasData, int64_t from,
                           int64_t to);
// The nearest-rank percentile p (0..1] of values (not empty).
double nearestRank(std::vector<double> values, double p);

}  // namespace orvo::api

namespace orvo::httpapi {

// A Point is the two-element array [unix seconds, bits per second or null].
template <>
struct jsontype<api::Point> {
    static json schema(Schemas& s);
    static void write(JsonWriter& w, const api::Point& p);
    static Error read(const json& j, api::Point& p);
    static Error parse(std::string_view, api::Point&) { return New("expected array"); }
    static bool empty(const api::Point&) { return false; }
    static void check(const api::Point&, const FieldOpts&, const std::string&, std::vector<Error>&) {}
};

}  // namespace orvo::httpapi
