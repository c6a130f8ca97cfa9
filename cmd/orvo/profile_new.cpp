#include "profile_new.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>

#include <fmt/format.h>

#include "base/float.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/quote.h"
#include "cli.h"
#include "profile.h"

namespace orvo::cmd {
namespace {

// A scale of 0 means that the raw value already is in the unit, and no scale line is written.
// Otherwise it is the factor from the raw value to the unit, so 5 millivolts become 5 * 0.001 =
// 0.005 volts.
struct unitAlias {
    const char* unit;
    double scale;
};

// Keys must be lower case, because convert lowers the UNITS text before the lookup; a key with a
// capital letter would never match. The map is built on first use and never destroyed, so
// references to it stay valid until the process ends.
const std::map<std::string, unitAlias>& unitAliases() {
    static const auto* t = new std::map<std::string, unitAlias>{
        {"seconds", {"seconds", 0}},
        {"second", {"seconds", 0}},
        {"secs", {"seconds", 0}},
        {"sec", {"seconds", 0}},
        {"minutes", {"minutes", 0}},
        {"minute", {"minutes", 0}},
        {"degrees celsius", {"celsius", 0}},
        {"degrees centigrade", {"celsius", 0}},
        {"celsius", {"celsius", 0}},
        {"degrees c", {"celsius", 0}},
        {"deg c", {"celsius", 0}},
        {"volts", {"volts", 0}},
        {"volt", {"volts", 0}},
        {"millivolts", {"volts", 0.001}},
        {"mv", {"volts", 0.001}},
        {"amperes", {"amps", 0}},
        {"amps", {"amps", 0}},
        {"amp", {"amps", 0}},
        {"milliamperes", {"amps", 0.001}},
        {"milliamps", {"amps", 0.001}},
        {"ma", {"amps", 0.001}},
        {"watts", {"watts", 0}},
        {"watt", {"watts", 0}},
        {"milliwatts", {"watts", 0.001}},
        {"mw", {"watts", 0.001}},
        {"dbm", {"dbm", 0}},
        {"rpm", {"rpm", 0}},
        {"revolutions per minute", {"rpm", 0}},
        {"percent", {"percent", 0}},
        {"%", {"percent", 0}},
        {"percentage", {"percent", 0}},
        {"bytes", {"bytes", 0}},
        {"octets", {"octets", 0}},
        {"kilobytes", {"bytes", 1024}},
        {"megabytes", {"bytes", 1048576}},
        {"bits", {"bits", 0}},
        {"bits per second", {"bps", 0}},
        {"bps", {"bps", 0}},
        {"kilobits per second", {"bps", 1000}},
        {"packets", {"packets", 0}},
        {"errors", {"errors", 0}},
        {"hertz", {"hertz", 0}},
        {"hz", {"hertz", 0}},
    };
    return *t;
}

// Matches a hint that consists of "d-" and a number, such as "d-2", and captures the digits. A
// plain "d" or "255a" does not match and gets no scale suggestion.
const RE2& decimalHintPattern() {
    static const RE2* re = new RE2("^d-([0-9]+)$");
    return *re;
}
const RE2& labelNamePattern() {
    static const RE2* re = new RE2("(?i)(descr|name|label|alias)");
    return *re;
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters pass
// through unchanged.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// An object with no access text counts as readable only if it is a scalar; a column without one is
// left out. Objects marked not-accessible, as index columns often are, fail every comparison here.
bool readable(const mib::Object& o) {
    const std::string& a = o.Access;
    return a == "read-only" || a == "read-write" || a == "read-create" || a == "mandatory" ||
           (a.empty() && o.Kind == mib::KindScalar);
}

// The scale is only suggested in the comment and never set on the metric, so a draft with such a
// hint still needs a decision by hand.
std::string conventionNote(const mib::Object& o) {
    std::string note = o.TC.empty() ? "no textual convention" : "textual convention " + o.TC;
    if (!o.DisplayHint.empty()) note += ", DISPLAY-HINT " + Quote(o.DisplayHint);
    std::string digits;
    if (RE2::FullMatch(o.DisplayHint, decimalHintPattern(), &digits)) {
        // The number of places is read for the suggestion; a run of zeros
        // as long as the hint says is the only sensible text for it.
        size_t n = 0;
        // The cap at 1000 keeps n from overflowing on a long digit string and bounds the length of
        // the suggested number.
        for (char c : digits) n = std::min<size_t>(n * 10 + size_t(c - '0'), 1000);
        // A hint of n places gives n - 1 zeros before the 1: "d-1" yields 0.1 and "d-3" yields
        // 0.001. Zero places is handled apart, because n - 1 would wrap around in size_t.
        std::string s = n == 0 ? "1" : "0." + std::string(n - 1, '0') + "1";
        note += "; the value has " + digits + " implied decimal place(s), suggest scale: " + s;
    }
    return note;
}

void applyBaseType(draftMetric& d, const mib::Object& o) {
    const std::string& b = o.BaseType;
    if (b == "Counter32") {
        d.typ = "counter32";
    } else if (b == "Counter64") {
        d.typ = "counter64";
    } else if (b == "INTEGER" || b == "Integer32" || b == "Unsigned32" || b == "Gauge32") {
        if (o.Enum && !o.Enum->empty()) {
            d.typ = "status";
            d.unit = "enum";
            // Inserting into a map keeps the entry already there, so when a number is named twice
            // the first name wins: ok(1), ok2(1) leaves 1 as ok.
            d.enumv.insert(o.Enum->begin(), o.Enum->end());
        } else {
            d.typ = "gauge";
        }
    } else if (b == "TimeTicks") {
        d.typ = "gauge";
        d.unit = "seconds";
        d.comments.push_back("TimeTicks: the poller converts to seconds");
    } else if (b == "OCTET STRING") {
        d.typ = "text";
        d.unit = "text";
    } else if (b == "BITS" || b == "Opaque" || b == "IpAddress" || b == "OBJECT IDENTIFIER") {
        d.typ = "text";
        d.unit = "text";
        d.comments.push_back(b + " is collected as text");
    } else {
        // An unresolved base type is drafted as a gauge rather than dropped, with a comment that
        // asks for a check.
        d.typ = "gauge";
        d.comments.push_back(fmt::format("base type of {} could not be determined; check the type", Quote(o.TC)));
    }
}

draftMetric convert(const mib::Object& o) {
    draftMetric d;
    // The metric only borrows the object; o must outlive d, since writeDraftMetric reads name,
    // OID, kind and description through this pointer.
    d.obj = &o;
    d.unit = "TODO";
    if (!o.TC.empty() || !o.DisplayHint.empty()) d.comments.push_back(conventionNote(o));
    // This has to run before UNITS is looked at: the test below reads d.typ, and a known unit may
    // replace the one set from the base type. Status and text metrics keep their enum or text unit
    // whatever UNITS says.
    applyBaseType(d, o);
    if (!o.Units.empty()) {
        auto it = unitAliases().find(lower(o.Units));
        if (it != unitAliases().end() && d.typ != "status" && d.typ != "text") {
            d.unit = it->second.unit;
            d.scale = it->second.scale;
        } else {
            d.comments.push_back("UNITS " + Quote(o.Units) + " is not in the unit vocabulary");
        }
    }
    return d;
}

std::string parentOf(const std::string& oid) {
    auto dot = oid.rfind('.');
    return dot == std::string::npos ? std::string() : oid.substr(0, dot);
}

// Finds the row above the column, then follows AUGMENTS from row to row until one has ifIndex in
// its INDEX. An augmenting row has no index of its own and shares that of the row it extends,
// hence the walk.
bool indexedByIfIndex(mib::Loader& l, const mib::Module& m, const mib::Object& col) {
    if (col.OID.find('.') == std::string::npos) return false;
    std::string rowOID = parentOf(col.OID);
    const mib::Object* row = nullptr;
    for (const mib::Object* o : m.Objects)
        if (o->Kind == mib::KindRow && o->OID == rowOID) {
            row = o;
            break;
        }
    // Up to four rows are examined, which means three AUGMENTS links are followed. The bound also
    // ends the walk if rows augment each other in a circle.
    for (int hop = 0; row && hop < 4; ++hop) {
        if (std::find(row->Index.begin(), row->Index.end(), "ifIndex") != row->Index.end()) return true;
        if (row->Augments.empty() || hop == 3) return false;
        if (const mib::Object* next = m.Lookup(row->Augments)) {
            row = next;
        } else {
            // The augmented row may belong to another module, so the loader is asked when this
            // module does not have it. A failed lookup counts as "not indexed by ifIndex" and does
            // not fail the draft.
            auto r = l.Object(row->Augments);
            if (!r) return false;
            row = *r;
        }
    }
    return false;
}

// Picks a readable OCTET STRING column of the same table that looks like text for people, by its
// convention, a hint ending in "a", or its name. Of several candidates the lowest OID wins, so the
// order of declaration has no influence. The result can be col itself, and is null if nothing
// fits.
const mib::Object* bestLabelColumn(const mib::Module& m, const mib::Object& col) {
    const mib::Object* best = nullptr;
    for (const mib::Object* o : m.Objects) {
        if (o->Kind != mib::KindColumn || o->Table != col.Table || !readable(*o) || o->BaseType != "OCTET STRING")
            continue;
        bool named = o->TC == "DisplayString" || (!o->DisplayHint.empty() && o->DisplayHint.back() == 'a') ||
                     RE2::PartialMatch(o->Name, labelNamePattern());
        if (!named) continue;
        if (!best || oidLess(o->OID, best->OID)) best = o;
    }
    return best;
}

const mib::Object* setLabel(draftMetric& d, mib::Loader& l, const mib::Module& m, const mib::Object& col) {
    if (indexedByIfIndex(l, m, col)) {
        d.label = "ifIndex";
        d.labelAs = "iface";
        return nullptr;
    }
    if (const mib::Object* best = bestLabelColumn(m, col)) {
        d.label = best->Name;
        d.labelAs = "component";
        return m.Lookup(best->Name);
    }
    d.label = "TODO";
    d.labelAs = "component";
    d.comments.push_back("no DisplayString column found in the table: set index_label.column");
    return nullptr;
}

// Yields the readable columns of one table. An unknown name, or one that is not a table, is an
// error that lists the tables the module does have.
Result<std::vector<const mib::Object*>> tableColumns(const mib::Module& m, const std::string& mib,
                                                     const std::string& table) {
    const mib::Object* t = m.Lookup(table);
    if (!t || t->Kind != mib::KindTable) {
        std::string names;
        for (const mib::Object* o : m.Objects)
            if (o->Kind == mib::KindTable) names += (names.empty() ? "" : ", ") + o->Name;
        return New(fmt::format("{}: no table {} (tables are {})", mib, Quote(table), names));
    }
    std::vector<const mib::Object*> cols;
    for (const mib::Object* o : m.Objects)
        if (o->Kind == mib::KindColumn && o->Table == table && readable(*o)) cols.push_back(o);
    return cols;
}

// A bare name is looked up in the module given by mib, while MODULE::NAME may come from another
// one. Access is not tested, since the caller asked for the object by name. The first name that
// fails ends the whole selection.
Result<std::vector<const mib::Object*>> namedObjects(mib::Loader& l, const std::string& mib,
                                                     const std::vector<std::string>& names) {
    std::vector<const mib::Object*> out;
    for (const auto& n : names) {
        std::string q = n.find("::") == std::string::npos ? mib + "::" + n : n;
        auto o = l.Object(q);
        if (!o) return o.error();
        if ((*o)->Kind != mib::KindScalar && (*o)->Kind != mib::KindColumn)
            return New(fmt::format("{} is a {}, not a scalar or table column", q, mib::String((*o)->Kind)));
        out.push_back(*o);
    }
    return out;
}

// The first at most `limit` bytes of s, cut at a character boundary.
std::string cutUTF8(const std::string& s, size_t limit) {
    if (s.size() <= limit) return s;
    // s[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
    // would split a character, so n moves back to that character's lead byte, which is then
    // dropped too.
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

void writeDraftMetric(std::string& out, const draftMetric& d) {
    for (const auto& c : d.comments) out += "  # " + c + "\n";
    const mib::Object& o = *d.obj;
    if (!o.Description.empty())
        out += "  # " + (o.Description.size() > 100 ? cutUTF8(o.Description, 100) + "..." : o.Description) + "\n";
    out += "  - name: " + o.Name + "\n";
    // A scalar has a single instance, which SNMP addresses by appending .0 to the object's OID.
    // Columns keep the bare OID because their instances differ by row.
    out += "    oid: " + o.OID + (o.Kind == mib::KindScalar ? ".0" : "") + "\n";
    out += "    type: " + d.typ + "\n";
    out += "    unit: " + d.unit + "\n";
    out += "    interval: TODO\n";
    if (d.scale != 0) out += "    scale: " + FormatFloatF(d.scale) + "\n";
    if (!d.label.empty()) out += "    index_label: { column: " + d.label + ", as: " + d.labelAs + " }\n";
    if (!d.enumv.empty()) {
        out += "    enum:\n";
        for (const auto& [k, v] : d.enumv) out += fmt::format("      {}: {}\n", k, Quote(v));
    }
}

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Compares arc by arc as numbers, so 2.9 comes before 2.10, which a text comparison would reverse.
// If one OID is a prefix of the other, the shorter comes first. Equal OIDs give false in both
// directions, as std::stable_sort requires.
bool oidLess(const std::string& a, const std::string& b) {
    auto arcs = [](const std::string& s) {
        std::vector<uint64_t> out;
        size_t start = 0;
        while (start <= s.size()) {
            size_t dot = s.find('.', start);
            if (dot == std::string::npos) dot = s.size();
            uint64_t v = 0;
            auto r = std::from_chars(s.data() + start, s.data() + dot, v);
            // An arc that is empty, not fully numeric or too large for 64 bits counts as 0, so
            // malformed OIDs still get a fixed place in the order.
            if (r.ec != std::errc() || r.ptr != s.data() + dot) v = 0;
            out.push_back(v);
            start = dot + 1;
        }
        return out;
    };
    auto x = arcs(a), y = arcs(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (x[i] != y[i]) return x[i] < y[i];
    return x.size() < y.size();
}

// Directories given with --mibs-dir replace the defaults entirely, and each must exist. Default
// candidates that do not exist are skipped quietly, and it is an error only if none is left.
Result<std::vector<std::string>> mibSearchPath(const std::vector<std::string>& mibsDirs, const std::string& dataDir) {
    if (!mibsDirs.empty()) {
        for (const auto& d : mibsDirs)
            if (!isDir(d)) return New(fmt::format("--mibs-dir {}: not a directory", d));
        return mibsDirs;
    }
    std::vector<std::string> cand;
    if (!dataDir.empty()) cand.push_back(JoinPath(dataDir, "mibs"));
    cand.push_back("/usr/share/orvo/mibs");
    std::vector<std::string> out;
    for (const auto& c : cand)
        if (isDir(c)) out.push_back(c);
    if (out.empty()) {
        std::string looked;
        for (const auto& c : cand) looked += (looked.empty() ? "" : ", ") + c;
        return New(fmt::format("no MIB directory found (looked in {}); pass --mibs-dir", looked));
    }
    return out;
}

// A table and named objects add up to one selection; the whole module is taken only when neither
// is given. The result is never empty on success and is sorted by OID.
Result<std::vector<const mib::Object*>> selectObjects(mib::Loader& l, const mib::Module& m, const std::string& mib,
                                                      const std::string& table,
                                                      const std::vector<std::string>& objects) {
    std::map<std::string, const mib::Object*> chosen;
    // The key joins module and name, so an object reached both through its table and by name is
    // taken once.
    auto take = [&](const mib::Object* o) { chosen.try_emplace(o->Module + "::" + o->Name, o); };
    if (!table.empty()) {
        auto cols = tableColumns(m, mib, table);
        if (!cols) return cols.error();
        for (auto* o : *cols) take(o);
    }
    if (!objects.empty()) {
        auto named = namedObjects(l, mib, objects);
        if (!named) return named.error();
        for (auto* o : *named) take(o);
    }
    // Obsolete objects and those without an OID are skipped only here. A table or a name given
    // explicitly can still bring in an obsolete object.
    if (table.empty() && objects.empty())
        for (const mib::Object* o : m.Objects)
            if ((o->Kind == mib::KindScalar || o->Kind == mib::KindColumn) && readable(*o) && o->Status != "obsolete" &&
                !o->OID.empty())
                take(o);
    if (chosen.empty()) return New(fmt::format("{}: no readable scalar or column objects selected", mib));
    std::vector<const mib::Object*> out;
    for (auto& [_, o] : chosen) out.push_back(o);
    // The map hands objects over in order of module and name, and the stable sort keeps that order
    // for equal OIDs, so the same input gives the same draft.
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return oidLess(a->OID, b->OID); });
    return out;
}

std::vector<draftMetric> draftMetrics(mib::Loader& l, const mib::Module& m,
                                      const std::vector<const mib::Object*>& selected) {
    // All selected names are gathered before the loop, because a label column can come later in
    // the list than the metric that needs it. Without this it would be drafted twice.
    std::set<std::string> names;
    for (auto* o : selected) names.insert(o->Name);
    std::vector<draftMetric> out;
    std::map<std::string, const mib::Object*> labels;
    for (auto* o : selected) {
        draftMetric d = convert(*o);
        if (o->Kind == mib::KindColumn)
            if (const mib::Object* lc = setLabel(d, l, m, *o); lc && !names.count(lc->Name))
                labels.try_emplace(lc->Name, lc);
        out.push_back(std::move(d));
    }
    std::vector<const mib::Object*> added;
    for (auto& [_, o] : labels) added.push_back(o);
    std::stable_sort(added.begin(), added.end(), [](auto* a, auto* b) { return oidLess(a->OID, b->OID); });
    for (auto* o : added) {
        // Label columns skip setLabel, so they carry no index_label of their own. They go after
        // the selected metrics, which the wording of their comment relies on.
        draftMetric d = convert(*o);
        d.comments.push_back("added as the index_label column of the metrics above");
        out.push_back(std::move(d));
    }
    return out;
}

std::string renderDraft(const std::string& mib, const mib::Module& m, const std::vector<draftMetric>& metrics) {
    std::string name = "draft-" + lower(mib);
    std::string out;
    out += fmt::format("# DRAFT compiled by `orvo profile new` from {} ({}).\n", mib, BasePath(m.File));
    out += fmt::format("# Save as {}.yaml. Replace every TODO (unit, interval, index_label) and add a match: section.\n",
                       name);
    out += "# The loader rejects TODO on purpose, so an unreviewed draft can never be polled.\n";
    out += "name: " + name + "\n";
    out += "extends: generic\n";
    out += "provenance: " + Quote("drafted by orvo profile new from " + mib + "; review before use") + "\n";
    out += "metrics:\n";
    for (const auto& d : metrics) writeDraftMetric(out, d);
    return out;
}

// Stops at the first step that fails and returns its error unchanged. The returned text holds no
// pointers into the loader.
Result<std::string> draftProfile(mib::Loader& l, const std::string& mib, const std::string& table,
                                 const std::vector<std::string>& objects) {
    auto m = l.Load(mib);
    if (!m) return m.error();
    auto sel = selectObjects(l, **m, mib, table, objects);
    if (!sel) return sel.error();
    return renderDraft(mib, **m, draftMetrics(l, **m, *sel));
}

// Checks run from cheap to costly: flags, stray arguments, --mib, directories, and only then the
// load. The full text exists before any output starts, so a failed draft writes nothing.
Error profileNew(const Context&, const std::vector<std::string>& args, std::ostream& out) {
    std::string mib, table, dataDir, outPath;
    std::vector<std::string> objects, mibsDirs;
    flags::FlagSet fs = profileFlagSet(
        "new",
        "profile new --mib MODULE [--table NAME] [--objects a,b] [--mibs-dir DIR]... [--data-dir DIR] [--out FILE]");
    fs.StringVar(&mib, "mib", "", "MIB module to compile, e.g. IF-MIB (required)");
    fs.StringVar(&table, "table", "", "compile every readable column of this table");
    fs.Var(std::make_unique<listFlag>(&objects), "objects",
           "comma-separated object names (NAME or MODULE::NAME); repeatable");
    fs.Var(std::make_unique<listFlag>(&mibsDirs), "mibs-dir",
           "directory of MIB files, searched recursively; repeatable (default <data-dir>/mibs, then "
           "/usr/share/orvo/mibs)");
    fs.StringVar(&dataDir, "data-dir", "", "orvo data folder; its mibs/ subfolder is searched");
    fs.StringVar(&outPath, "out", "", "write the draft here instead of stdout");
    auto pos = parseInterspersed(fs, args);
    if (!pos) return flagErr(pos.error());
    if (!pos->empty()) return New("unexpected argument " + Quote((*pos)[0]));
    if (mib.empty()) return New("--mib is required");
    auto path = mibSearchPath(mibsDirs, dataDir);
    if (!path) return path.error();
    mib::Loader loader(*path);
    auto text = draftProfile(loader, mib, table, objects);
    if (!text) return text.error();
    if (!outPath.empty()) {
        return writeOutFile(outPath, *text);
    }
    out.write(text->data(), std::streamsize(text->size()));
    // The stream may buffer, so a write error can surface only at the flush; the state is
    // therefore tested after it.
    out.flush();
    if (!out) return New("write draft: output stream failed");
    return {};
}

}  // namespace orvo::cmd
