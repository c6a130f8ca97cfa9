// config.yaml: the operator's settings that belong to the data directory,
// the retentions of the time-series tiers and a time zone. The file is
// optional; keys it does not set keep their defaults, keys it does not know
// are ignored.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
// Before Duration below: Flags there means orvo::Duration, and must mean it
// in every file.
#include "config/paths.h"

namespace YAML {
class Node;
}

namespace orvo::config {

// A duration written in config.yaml: the general duration text ("720h",
// "1h30m") or a whole count of days ("45d") or years of 365 days ("2y").
class Duration {
public:
    constexpr Duration() = default;
    constexpr Duration(orvo::Duration d) : d_(d) {}

    constexpr orvo::Duration D() const { return d_; }
    // A null node means zero; otherwise the scalar's text through
    // ParseDuration, whose error is returned unchanged.
    Error UnmarshalYAML(const YAML::Node& node);
    // The general duration text ("720h0m0s").
    std::string MarshalYAML() const;

    friend constexpr bool operator==(Duration a, Duration b) { return a.d_ == b.d_; }

private:
    orvo::Duration d_{0};
};

struct Retention {
    Duration Hot;         // raw samples in the hot store
    Duration FiveMinute;  // the five-minute tier, as the API reports it
    Duration Long;        // hourly series in the long store
};

struct Config {
    struct Retention Retention;
    std::string Timezone;  // a zone of the system's time-zone database

    // The first broken rule, as a plain error.
    Error Validate() const;
};

// 30, 120 and 730 days; "UTC".
Config Default();

// Reads config.yaml of dataDir over Default() and validates it. A missing
// file gives the defaults, unvalidated.
Result<Config> Load(const std::string& dataDir);

// "45d", "2y" or the general duration text. Fractional or out-of-range day
// and year counts are refused.
Result<orvo::Duration> ParseDuration(std::string_view text);

// Whether the time-zone database can load the zone: "" and "UTC" name UTC,
// "Local" the machine's zone.
Error LoadLocation(std::string_view name);

}  // namespace orvo::config
