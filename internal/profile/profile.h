// Device profiles as written in one file: the record a YAML file decodes
// into, and the faults that validation finds in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orvo::profile {

// Metric type names.
inline constexpr std::string_view kCounter64 = "counter64";
inline constexpr std::string_view kCounter32 = "counter32";
inline constexpr std::string_view kGauge = "gauge";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kUnverified = "unverified";

// The accepted metric types and units, in their documented order.
extern const std::vector<std::string_view> knownTypes;
extern const std::vector<std::string_view> knownUnits;

// A metric type name.
using Type = std::string;

// The rows of a table metric and how they are labelled.
struct IndexLabel {
    std::string Column;  // a built-in symbol or a metric of the profile
    std::string As;      // "iface" or "component"
};

// What one row of values of a metric stands for.
enum MetricKind : int {
    KindScalar = 0,
    KindIface = 1,
    KindComponent = 2,
};

// One collected object.
struct Metric {
    std::string Name;
    std::string OID;  // numeric once validated: instance OID of a scalar, else the column
    profile::Type Type;
    std::string Unit;
    Duration Interval{0};
    double Scale = 0;  // 0: none
    std::optional<profile::IndexLabel> IndexLabel;
    std::vector<double> NotAvailable;
    std::map<int64_t, std::string> Enum;
    std::optional<double> Threshold;
    std::string Imported;
    std::string Table;
    std::string IndexPrefix;
    bool Optional = false;
    std::optional<bool> Enabled;
    bool Drop = false;
    std::string Symbol;  // the symbol as written in `oid`; empty for a numeric one

    // Enabled when given, else not Optional.
    bool Active() const;
    // Active, and neither text nor unverified.
    bool Pollable() const;
    MetricKind Kind() const;
    // The component table the rows belong to: `table`, else the label
    // column's MIB::name when it is a symbol, else the column as written;
    // empty without an index label.
    std::string TableKey() const;
};

struct Match {
    std::vector<std::string> SysObjectID;  // numeric prefixes
    std::vector<std::string> SysDescr;     // RE2 patterns, searched
};

// The snmp section as written; zero means not set in this file.
struct SNMP {
    int64_t MaxRepetitions = 0;
    int64_t Concurrency = 0;
    std::optional<bool> ICMPBlocked;
    int64_t TableRowLimit = 0;
    Duration TableTimeout{0};
};

struct Interfaces {
    // Absent (or null) differs from an empty list: only a present list
    // replaces the inherited one.
    std::optional<std::vector<std::string>> ExcludeIfName;
};

// One decoded file, before inheritance.
struct Profile {
    std::string Name;
    std::string Extends;
    int64_t Priority = 0;
    profile::Match Match;
    profile::SNMP SNMP;
    profile::Interfaces Interfaces;
    std::vector<std::string> DiscoveryTables;
    std::vector<profile::Metric> Metrics;
    std::string Provenance;
    std::string File;  // the bare file name, set by the loader
};

// One fault of one profile file: "file: path: msg", or "file: msg" when
// the fault concerns the whole file. Load returns these as the causes of
// its joined error, so callers find them with As<profile::FileError>.
struct FileError : ErrorData {
    std::string File;
    std::string Path;
    std::string Msg;

    FileError() = default;
    FileError(std::string file, std::string path, std::string msg);
    std::string Text() const;
};

// Decodes and validates one file. On success the profile has File set and
// its metrics' OIDs resolved; otherwise every fault of the file is returned.
struct Parsed {
    std::optional<Profile> profile;
    std::vector<FileError> errors;
};
Parsed parse(std::string_view fileName, std::string_view content);

// The checks of one decoded profile, in order; normalises the metrics.
std::vector<FileError> validate(Profile& p);

// The error that joins faults, one per line, each a recognisable cause.
Error joinErrors(const std::vector<FileError>& errs);

}  // namespace orvo::profile
