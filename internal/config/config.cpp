/*
 * Turns the text of config.yaml into a checked Config. Load lays the file over Default(): yaml-cpp
 * parses it, decode overwrites the fields whose keys are present, and Validate then judges the
 * merged result. Durations pass through ParseDuration, which handles day and year counts itself
 * and hands other text to orvo::ParseDuration. Time zones are looked up among the zone files on
 * disk.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <map>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "config/paths.h"

namespace orvo::config {

namespace {

constexpr orvo::Duration kDay = std::chrono::hours(24);
constexpr orvo::Duration kYear = 365 * kDay;

// Where the system keeps its compiled zone files.
constexpr const char* kZoneDirs[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"};

// A directory can be opened read-only too, so the regular-file test is what rejects a name such as
// "Europe". The four magic bytes then reject other files, and a file shorter than four bytes fails
// the read count.
bool isZoneFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    char magic[4];
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, magic, 4) == 4 &&
              std::string_view(magic, 4) == "TZif";
    ::close(fd);
    return ok;
}

std::string lineOf(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1); }

// Fails on a key that stands twice in one mapping; yaml-cpp would keep one
// of them silently.
Error checkUniqueKeys(const YAML::Node& map) {
    std::map<std::string, int> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it->first.IsScalar()) continue;
        std::string k = it->first.Scalar();
        int line = it->first.Mark().line + 1;
        auto [pos, fresh] = seen.emplace(k, line);
        if (!fresh)
            return New(lineOf(it->first) + ": mapping key " + Quote(k) + " already defined at line " +
                       std::to_string(pos->second));
    }
    return {};
}

Error decodeDuration(const YAML::Node& n, std::string_view key, Duration& out) {
    if (!n.IsNull() && !n.IsScalar()) return New(lineOf(n) + ": " + std::string(key) + " must be a duration");
    return out.UnmarshalYAML(n);
}

// Writes into cfg as it goes, so after an error some fields may already be changed; Load drops cfg
// in that case.
Error decode(const YAML::Node& root, Config& cfg) {
    if (root.IsNull()) return {};
    if (!root.IsMap()) return New(lineOf(root) + ": want a mapping of settings");
    if (Error e = checkUniqueKeys(root)) return e;
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (!it->first.IsScalar()) continue;
        const std::string key = it->first.Scalar();
        const YAML::Node v = it->second;
        if (key == "retention") {
            // A bare "retention:" keeps the defaults, whereas a null below it, as in "hot: ~",
            // sets that field to zero.
            if (v.IsNull()) continue;
            if (!v.IsMap()) return New(lineOf(v) + ": retention must be a mapping");
            if (Error e = checkUniqueKeys(v)) return e;
            for (auto r = v.begin(); r != v.end(); ++r) {
                if (!r->first.IsScalar()) continue;
                const std::string rk = r->first.Scalar();
                Duration* field = rk == "hot"          ? &cfg.Retention.Hot
                                  : rk == "fiveminute" ? &cfg.Retention.FiveMinute
                                  : rk == "long"       ? &cfg.Retention.Long
                                                       : nullptr;
                // The value of an unknown key is skipped before it is decoded, so it may have any
                // shape.
                if (!field) continue;
                if (Error e = decodeDuration(r->second, "retention." + rk, *field)) return e;
            }
        } else if (key == "timezone") {
            if (v.IsNull()) {
                cfg.Timezone.clear();
            } else if (v.IsScalar()) {
                cfg.Timezone = v.Scalar();
            } else {
                return New(lineOf(v) + ": timezone must be a text");
            }
        }
    }
    return {};
}

}  // namespace

Error Duration::UnmarshalYAML(const YAML::Node& node) {
    if (node.IsNull()) {
        d_ = orvo::Duration(0);
        return {};
    }
    auto r = ParseDuration(node.Scalar());
    if (!r) return r.error();
    d_ = *r;
    return {};
}

std::string Duration::MarshalYAML() const { return FormatDuration(d_); }

Config Default() {
    Config c;
    c.Retention.Hot = 30 * kDay;
    c.Retention.FiveMinute = 120 * kDay;
    c.Retention.Long = 730 * kDay;
    c.Timezone = "UTC";
    return c;
}

Result<orvo::Duration> ParseDuration(std::string_view text) {
    orvo::Duration unit{0};
    // The length test leaves a lone "d" or "y" to the general parser. A longer text with such an
    // ending must be one whole count with an optional sign, so "1h2d" is refused below.
    if (text.size() > 1 && text.back() == 'd') unit = kDay;
    if (text.size() > 1 && text.back() == 'y') unit = kYear;
    if (unit.count() == 0) return orvo::ParseDuration(text);

    auto bad = [&](std::string_view why = {}) {
        std::string s = "bad duration " + Quote(text);
        if (!why.empty()) {
            s += ": ";
            s += why;
        }
        return New(std::move(s));
    };
    std::string_view s = text.substr(0, text.size() - 1);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') digits++;
    std::string_view rest = s.substr(digits);
    // A count such as "1.5d" would otherwise read as one day.
    if (!rest.empty() && rest[0] == '.' && rest.size() > 1 &&
        rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos)
        return bad("fractional days or years are not allowed");
    if (digits == 0 || !rest.empty()) return bad();

    // |count| * unit must stay within the signed 64-bit nanosecond range.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(unit.count());
    uint64_t count = 0;
    for (char c : s.substr(0, digits)) {
        count = count * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, before count can wrap. The limit is 106751 for days and 292
        // for years, so "300y" stops at its last digit.
        if (count > limit) return bad("out of range");
    }
    int64_t ns = static_cast<int64_t>(count) * unit.count();
    return orvo::Duration(neg ? -ns : ns);
}

Error LoadLocation(std::string_view name) {
    // Accepted without a look at the disk, so these names work on a machine that has no zone
    // files.
    if (name.empty() || name == "UTC" || name == "Local") return {};
    // The name becomes a path below the zone directories: keep it there.
    if (name.front() == '/' || name.front() == '\\' || name.find("..") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return New("invalid time zone name " + Quote(name));
    for (const char* dir : kZoneDirs)
        if (isZoneFile(dir + std::string(name))) return {};
    return New("unknown time zone " + std::string(name));
}

// The rules run on the merged settings, so "hot: 200d" alone fails against the default five-minute
// tier of 120 days. Long has no lower bound, and a null there passes as zero.
Error Config::Validate() const {
    if (Retention.Hot.D() < kDay) return New("retention.hot must be at least 1d");
    if (Retention.Long.D() > 3650 * kDay) return New("retention.long must be at most 10y");
    if (Retention.FiveMinute.D() < Retention.Hot.D()) return New("retention.fiveminute must be at least retention.hot");
    if (Error e = LoadLocation(Timezone)) return Wrap(e, "timezone");
    return {};
}

Result<Config> Load(const std::string& dataDir) {
    Config cfg = Default();
    const std::string path = File(dataDir);
    auto content = ReadFile(path);
    if (!content) {
        if (Is(content.error(), ErrNotExist)) return cfg;
        return content.error();
    }
    YAML::Node root;
    try {
        root = YAML::Load(*content);
    } catch (const YAML::Exception& e) {
        return New("config.yaml: yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    Error err;
    try {
        err = decode(root, cfg);
    } catch (const YAML::Exception& e) {
        err = New("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    if (err) return Wrap(err, "config.yaml");
    // Validate's messages name the setting and go out without the "config.yaml" prefix.
    if (Error e = cfg.Validate()) return e;
    return cfg;
}

}  // namespace orvo::config
