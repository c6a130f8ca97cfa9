// The synthetic traffic of the back-fill: a daily and weekly curve with
// noise and bursts, reproducible from a seed.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "devtools.h"

namespace orvo::cmd {
namespace {

constexpr uint64_t kBurstSalt = 0xB5AD4ECEDA1CE2A9ull;

// The zone's offset from UTC at unix second s. Offsets change only at
// transitions, which fall on quarter hours, so one look-up per quarter hour
// serves a whole series.
int64_t zoneOffset(int64_t s, patternZone zone) {
    if (zone == patternZone::UTC) return 0;
    thread_local int64_t cachedQuarter = INT64_MIN;
    thread_local int64_t cachedOffset = 0;
    int64_t q = s >= 0 ? s / 900 : (s - 899) / 900;
    if (q != cachedQuarter) {
        time_t tt = static_cast<time_t>(s);
        struct tm tm {};
        localtime_r(&tt, &tm);
        cachedOffset = tm.tm_gmtoff;
        cachedQuarter = q;
    }
    return cachedOffset;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

uint64_t splitmix64(uint64_t x) {
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double unit(uint64_t z) { return static_cast<double>(z >> 11) * 0x1p-53; }

double rateFactor(std::string_view pattern, Time t, uint64_t seed, patternZone zone) {
    if (pattern == "flat") return 1;
    const int64_t unixSec = floorDiv(t.UnixNano(), 1000000000);
    const int64_t local = unixSec + zoneOffset(unixSec, zone);
    const int64_t secOfDay = local - floorDiv(local, 86400) * 86400;
    const double h = static_cast<double>(secOfDay / 3600) + static_cast<double>(secOfDay % 3600 / 60) / 60.0;
    double f = 1 + 0.6 * std::cos(2 * std::numbers::pi * (h - 20) / 24);
    const int64_t weekday = ((floorDiv(local, 86400) + 4) % 7 + 7) % 7;  // 0 Sunday; 1970-01-01 was a Thursday
    if (weekday == 0 || weekday == 6) f *= 0.8;
    const uint64_t m = static_cast<uint64_t>(t.UnixNano() / 1000000000 / 60);
    f *= 0.88 + 0.24 * unit(splitmix64(seed ^ m));
    if (unit(splitmix64(seed ^ (m / 4) ^ kBurstSalt)) < 0.01) f *= 2.5;
    return std::max(f, 0.05);
}

std::vector<double> counterSeries(std::string_view pattern, Time start, int64_t count, Duration step, uint64_t seed,
                                  double rate, patternZone zone) {
    std::vector<double> values(static_cast<size_t>(std::max<int64_t>(count, 0)));
    const double stepSec = std::chrono::duration<double>(step).count();
    double total = 0;
    for (int64_t i = 1; i < count; i++) {
        total += rateFactor(pattern, start.Add(step * i), seed, zone) * rate * stepSec;
        values[static_cast<size_t>(i)] = std::floor(total);
    }
    return values;
}

double defaultMeanBytesPerSec(std::string_view iface, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char b : iface) h = splitmix64(h ^ b);
    // The product of two draws leans toward the low end, as most ports idle
    // along while a few carry the traffic.
    const double a = unit(h), b = unit(splitmix64(h));
    return (2 + 58 * a * b) * 125000;
}

}  // namespace orvo::cmd
