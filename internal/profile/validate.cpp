/*
 * Turns the text of one profile file into a checked Profile or a list of its faults. parse decodes
 * the text, has validate run the Validator over the result, and then compares the profile's name
 * with the file name. The Validator goes through the sections in a fixed order and keeps going
 * after a fault, so one pass reports them together. It also changes the metrics: symbols become
 * numeric OIDs and supply a missing type or unit. A profile is handed out only when no fault was
 * found.
 */
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "base/quote.h"
#include "profile/decode.h"
#include "profile/profile.h"
#include "profile/symbols.h"
#include "profile/text.h"

namespace orvo::profile {

// The fault message in checkTypeAndUnit spells these names out by hand, so the two must be changed
// together.
const std::vector<std::string_view> knownTypes{kCounter64, kCounter32, kGauge, kStatus, kText, kUnverified};

// The default units in the symbol table must appear here, because they are checked like units
// written in the profile.
const std::vector<std::string_view> knownUnits{
    "percent", "bits", "octets", "packets", "errors", "seconds", "celsius", "volts",   "amps",  "watts",
    "dbm",     "rpm",  "bytes",  "count",   "ratio",  "enum",    "text",    "minutes", "hertz", "bps",
};

FileError::FileError(std::string file, std::string path, std::string msg)
    : File(std::move(file)), Path(std::move(path)), Msg(std::move(msg)) {
    // Text reads the three fields, so it can run only once they are initialised. Changing a field
    // later does not renew the stored text.
    text = Text();
}

std::string FileError::Text() const {
    if (Path.empty()) return File + ": " + Msg;
    return File + ": " + Path + ": " + Msg;
}

Error joinErrors(const std::vector<FileError>& errs) {
    std::vector<Error> all;
    all.reserve(errs.size());
    for (const auto& e : errs) all.push_back(MakeError(e));
    return Join(all);
}

namespace {

// Needs at least two numbers: "1.3" matches, while "1", ".1.3" and "1.3." do not. Callers that
// accept a leading dot remove it first.
const RE2& numericOID() {
    static const RE2 re("^[0-9]+(\\.[0-9]+)+$");
    return re;
}

bool isNumericOID(std::string_view s) { return RE2::FullMatch(s, numericOID()); }

// The compiler's message for a pattern that does not compile, or empty.
std::string regexError(const std::string& pattern) {
    RE2::Options opt;
    // Stops RE2 from logging a bad pattern itself, since the message is returned and reported as a
    // fault.
    opt.set_log_errors(false);
    RE2 re(pattern, opt);
    return re.ok() ? std::string() : re.error();
}

std::string idx(std::string_view what, size_t i) { return std::string(what) + "[" + std::to_string(i) + "]"; }

class Validator {
public:
    explicit Validator(Profile& p) : p_(p) {}

    std::vector<FileError> run() {
        // This order is the order of the reported faults. The profile's File must be set before,
        // as add copies it into each fault.
        header();
        snmpSettings();
        patterns();
        metrics();
        return std::move(errs_);
    }

private:
    void add(std::string path, std::string msg) { errs_.emplace_back(p_.File, std::move(path), std::move(msg)); }

    void header() {
        if (p_.Name.empty()) add("name", "required");
        if (p_.Priority < 0) add("priority", "must not be negative");
        for (size_t i = 0; i < p_.Match.SysObjectID.size(); i++) {
            std::string_view o = p_.Match.SysObjectID[i];
            // Only the view is shortened. The profile keeps the prefix with its dot, and the
            // message quotes it as written.
            if (!o.empty() && o[0] == '.') o.remove_prefix(1);
            if (!isNumericOID(o))
                add(idx("match.sysObjectID", i), Quote(p_.Match.SysObjectID[i]) + " is not a numeric OID");
        }
        for (size_t i = 0; i < p_.DiscoveryTables.size(); i++)
            if (TrimSpace(p_.DiscoveryTables[i]).empty()) add(idx("discovery_tables", i), "empty");
    }

    void snmpSettings() {
        // Zero means not set, so it passes the checks below even though the messages give ranges
        // that start at 1.
        const SNMP& s = p_.SNMP;
        if (s.MaxRepetitions < 0 || s.MaxRepetitions > 100)
            add("snmp.max_repetitions", std::to_string(s.MaxRepetitions) + " out of range 1-100");
        if (s.Concurrency != 0 && s.Concurrency != 1 && s.Concurrency != 2)
            add("snmp.concurrency", std::to_string(s.Concurrency) + " must be 1 or 2");
        if (s.TableRowLimit < 0) add("snmp.table_row_limit", "must not be negative");
        if (s.TableTimeout < Duration(0)) add("snmp.table_timeout", "must not be negative");
    }

    void patterns() {
        for (size_t i = 0; i < p_.Match.SysDescr.size(); i++)
            if (auto e = regexError(p_.Match.SysDescr[i]); !e.empty()) add(idx("match.sysDescr", i), "bad regex: " + e);
        // An absent list is inherited and has nothing to check here.
        if (p_.Interfaces.ExcludeIfName) {
            const auto& list = *p_.Interfaces.ExcludeIfName;
            for (size_t i = 0; i < list.size(); i++)
                if (auto e = regexError(list[i]); !e.empty())
                    add(idx("interfaces.exclude_ifname", i), "bad regex: " + e);
        }
    }

    void metrics() {
        // Maps each name to the index of its first use. If metrics 0, 1 and 2 share a name, both 1
        // and 2 are reported as duplicates of metrics[0], because emplace does not overwrite.
        std::map<std::string, size_t> first;
        for (size_t i = 0; i < p_.Metrics.size(); i++) {
            Metric& m = p_.Metrics[i];
            std::string P = idx("metrics", i);
            // Gives paths such as "metrics[2](cpu).oid", so the entry can be found by position or
            // by name.
            if (!m.Name.empty()) P += "(" + m.Name + ")";
            if (m.Name.empty()) {
                add(P + ".name", "required");
            } else if (auto [it, fresh] = first.emplace(m.Name, i); !fresh) {
                add(P + ".name", "duplicate of " + idx("metrics", it->second));
            }
            // A dropped metric needs only a name, unique like the others. Its remaining fields are
            // neither checked nor normalised.
            if (m.Drop) continue;
            validateMetric(m, P);
        }
    }

    void validateMetric(Metric& m, const std::string& P) {
        // Must come first: it fills in the type and unit that the later checks read. A metric that
        // names upsBatteryStatus without a type becomes a status here, and checkEnumAndSource then
        // demands an enum.
        resolveOID(m, P);
        checkTypeAndUnit(m, P);
        checkInterval(m, P);
        if (m.Scale < 0) add(P + ".scale", "must not be negative");
        checkEnumAndSource(m, P);
        checkIndexLabel(m, P);
    }

    void resolveOID(Metric& m, const std::string& P) {
        if (m.OID.empty()) {
            add(P + ".oid", "required");
            return;
        }
        if (const Symbol* s = LookupSymbol(m.OID)) {
            // Saves the symbol as written, module name included, before the next line overwrites
            // it.
            m.Symbol = m.OID;
            m.OID = s->InstanceOID();
            // What the profile states wins over the defaults of the symbol.
            if (m.Type.empty()) m.Type = s->Type;
            if (m.Unit.empty()) m.Unit = s->Unit;
            return;
        }
        std::string_view o = m.OID;
        // The OID is not empty here, so its first character exists. A lone "." leaves an empty
        // view, which fails the match below.
        if (o[0] == '.') o.remove_prefix(1);
        if (isNumericOID(o)) {
            // Copies first, because o is a view into the very string being assigned. Nothing is
            // appended, so a numeric scalar must be written with its instance, and its type and
            // unit must be given too.
            m.OID = std::string(o);
            return;
        }
        add(P + ".oid", Quote(m.OID) + " is neither a numeric OID nor a known symbol");
    }

    void checkTypeAndUnit(const Metric& m, const std::string& P) {
        if (m.Type.empty())
            add(P + ".type", "required");
        else if (std::find(knownTypes.begin(), knownTypes.end(), m.Type) == knownTypes.end())
            add(P + ".type",
                "unknown type " + Quote(m.Type) + " (want counter64, counter32, gauge, status, text or unverified)");
        if (m.Unit.empty())
            add(P + ".unit", "required");
        else if (std::find(knownUnits.begin(), knownUnits.end(), m.Unit) == knownUnits.end())
            add(P + ".unit", "unknown unit " + Quote(m.Unit));
    }

    void checkInterval(const Metric& m, const std::string& P) {
        const Duration d = m.Interval;
        // Returns at once so that a missing interval gives one fault and not a second one about
        // its value.
        if (d == Duration(0)) {
            add(P + ".interval", "required");
            return;
        }
        if (d != 30 * kSecond && d != 60 * kSecond && d != 5 * kMinute && d != 15 * kMinute)
            add(P + ".interval", FormatDuration(d) + " is not one of 60s, 5m, 15m");
    }

    void checkEnumAndSource(const Metric& m, const std::string& P) {
        const bool librenms = m.Imported == "librenms";
        if (!m.Enum.empty() && !(m.Type == kStatus || (m.Type == kUnverified && librenms)))
            add(P + ".enum", "only allowed on type status (or unverified with imported: librenms)");
        if (m.Type == kStatus && m.Enum.empty()) add(P + ".enum", "required for type status");
        // An unknown source hides the complaint about type unverified, so that one wrong value is
        // not reported twice by this pair of checks.
        if (!m.Imported.empty() && !librenms)
            add(P + ".imported", "unknown source " + Quote(m.Imported));
        else if (m.Type == kUnverified && !librenms)
            add(P + ".type", "unverified is only accepted with imported: librenms");
    }

    void checkIndexLabel(const Metric& m, const std::string& P) {
        if (m.IndexLabel) {
            if (m.IndexLabel->Column.empty()) add(P + ".index_label.column", "required");
            if (m.IndexLabel->As != "iface" && m.IndexLabel->As != "component")
                add(P + ".index_label.as", Quote(m.IndexLabel->As) + " must be iface or component");
        }
        // The ".0" is added because the pattern wants two numbers: a prefix of "4" is tested as
        // "4.0" and passes, while "4." becomes "4..0" and fails.
        if (!m.IndexPrefix.empty() && !isNumericOID(m.IndexPrefix + ".0"))
            add(P + ".index_prefix", Quote(m.IndexPrefix) + " is not a dotted numeric OID fragment");
        if (!m.Table.empty() && !m.IndexLabel) add(P + ".table", "needs index_label");
    }

    Profile& p_;
    std::vector<FileError> errs_;
};

// The last path element less a final ".yaml".
std::string expectedName(std::string_view file) {
    // "dir/generic.yaml" gives "generic". Another ending, such as ".yml", stays part of the name.
    if (auto s = file.rfind('/'); s != std::string_view::npos) file.remove_prefix(s + 1);
    if (file.size() >= 5 && file.substr(file.size() - 5) == ".yaml") file.remove_suffix(5);
    return std::string(file);
}

}  // namespace

std::vector<FileError> validate(Profile& p) { return Validator(p).run(); }

Parsed parse(std::string_view fileName, std::string_view content) {
    Parsed out;
    Profile p;
    Decoded d = decode(content, p);
    if (d.status == Decoded::kEmpty) {
        out.errors.emplace_back(std::string(fileName), "", "empty profile");
        return out;
    }
    if (d.status == Decoded::kFault) {
        std::string msg = d.fault;
        if (msg.rfind("yaml: ", 0) == 0) msg.erase(0, 6);
        out.errors.emplace_back(std::string(fileName), "", std::move(msg));
        return out;
    }
    // Has to precede validate, whose faults carry this file name.
    p.File = std::string(fileName);
    out.errors = validate(p);
    std::string want = expectedName(fileName);
    // A missing name was already reported as required, so it is not compared as well.
    if (!p.Name.empty() && p.Name != want)
        out.errors.emplace_back(p.File, "name", Quote(p.Name) + " must equal the file name " + Quote(want));
    if (out.errors.empty()) out.profile = std::move(p);
    return out;
}

}  // namespace orvo::profile
