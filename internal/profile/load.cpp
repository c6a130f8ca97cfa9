/*
 * Turns layers of YAML files into one read-only set of resolved profiles. Load picks the layers,
 * loadLayers settles which layer supplies each file name and parses the files, and newSet links
 * the profiles by name, merges them through a resolver and builds the finished entries. The stages
 * run in a fixed order: file faults, then duplicate names and inheritance faults, then references,
 * then pattern compilation. A stage with faults ends the load, so later stages may rely on what
 * earlier ones established. The resolver caches its results, which lets newSet ask for the same
 * profile in several passes while merging it once.
 */
#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "profile/set.h"
#include "profile/symbols.h"
#include "profile/text.h"

namespace orvo::profile {
namespace {

// Lists and reads one folder without descending into subfolders. Nothing is cached, so List and
// Read each see the folder as it is at the time of the call.
class dirLayer : public Layer {
public:
    explicit dirLayer(std::string dir) : dir_(std::move(dir)) {}

    Result<std::vector<Entry>> List() const override {
        DIR* d = opendir(dir_.c_str());
        if (!d) return PathError("open", dir_, errno);
        std::vector<Entry> out;
        for (;;) {
            // readdir returns null both at the end and on failure, and only a failure sets errno,
            // so it is cleared before each call.
            errno = 0;
            dirent* e = readdir(d);
            if (!e) {
                // Saved first because closedir may change errno.
                int err = errno;
                closedir(d);
                if (err != 0) return PathError("readdirent", dir_, err);
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            bool isDir = e->d_type == DT_DIR;
            // Some file systems do not report a type, so lstat decides. It does not follow links:
            // a link to a directory is listed as a file, as is an entry whose lstat fails.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = lstat((dir_ + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            out.push_back({std::move(name), isDir});
        }
        return out;
    }

    Result<std::string> Read(const std::string& name) const override { return ReadFile(dir_ + "/" + name); }

private:
    std::string dir_;
};

// Case-sensitive. The length check comes first because size() - 5 would wrap around on a shorter
// name.
bool hasYamlSuffix(std::string_view n) { return n.size() >= 5 && n.substr(n.size() - 5) == ".yaml"; }

// Returns null for a bad pattern with RE2's reason in err; on success err is left alone. RE2's own
// logging is off, so the reason reaches the caller only through err.
std::shared_ptr<const re2::RE2> compile(const std::string& pattern, std::string* err) {
    RE2::Options opt;
    opt.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, opt);
    if (!re->ok()) {
        *err = re->error();
        return nullptr;
    }
    return re;
}

// A profile merged onto its ancestors; zero settings are unset everywhere
// in the chain.
struct resolvedProfile {
    std::vector<std::string> chain;
    SNMP snmp;
    std::vector<std::string> exclude;
    std::vector<std::string> tables;
    std::vector<Metric> metrics;
};

// Starts from a copy of the parent, or from nothing at the root, and lays p's own settings over
// it. The defaults are not filled in here: a default stored in a parent's result would look like a
// real setting to its children.
resolvedProfile mergeProfile(const Profile& p, const resolvedProfile* parent) {
    resolvedProfile r;
    if (parent) r = *parent;
    // Own name first, root last: a extending generic gives a, generic.
    r.chain.insert(r.chain.begin(), p.Name);
    const SNMP& s = p.SNMP;
    if (s.MaxRepetitions != 0) r.snmp.MaxRepetitions = s.MaxRepetitions;
    if (s.Concurrency != 0) r.snmp.Concurrency = s.Concurrency;
    if (s.TableRowLimit != 0) r.snmp.TableRowLimit = s.TableRowLimit;
    if (s.TableTimeout != Duration(0)) r.snmp.TableTimeout = s.TableTimeout;
    // This tests whether the key was set, not its value, so a child's explicit false overrides an
    // inherited true.
    if (s.ICMPBlocked) r.snmp.ICMPBlocked = s.ICMPBlocked;
    // A list that is present replaces the inherited one whole, so an empty list clears it; an
    // absent one keeps it.
    if (p.Interfaces.ExcludeIfName) r.exclude = *p.Interfaces.ExcludeIfName;
    for (const auto& t : p.DiscoveryTables)
        if (std::find(r.tables.begin(), r.tables.end(), t) == r.tables.end()) r.tables.push_back(t);
    for (const auto& m : p.Metrics) {
        auto same = [&](const Metric& x) { return x.Name == m.Name; };
        // Dropping a name that was not inherited does nothing.
        if (m.Drop) {
            auto it = std::find_if(r.metrics.begin(), r.metrics.end(), same);
            if (it != r.metrics.end()) r.metrics.erase(it);
            continue;
        }
        auto it = std::find_if(r.metrics.begin(), r.metrics.end(), same);
        // A replacement takes the inherited metric's position and keeps none of its fields. With
        // x, y, z inherited, a child that redefines y and adds w ends with x, y, w's predecessor
        // z, then w.
        if (it != r.metrics.end())
            *it = m;
        else
            r.metrics.push_back(m);
    }
    return r;
}

// Depth-first walk up the extends links, with a state per profile to detect cycles and to reuse
// finished work.
class resolver {
public:
    explicit resolver(const std::map<std::string, const Profile*>& byName) : byName_(byName) {}

    // The resolved profile, or the error of its chain. A failed profile
    // keeps its error, so the profiles that meet it again report that one
    // error rather than a new one (or a cycle they are not part of).
    const resolvedProfile* resolve(const std::string& name, std::vector<std::string> chain, Error* err) {
        // The name must be in byName_, since at() throws otherwise; the parent's name is checked
        // before the recursive call. err may be null only when the profile is known to resolve.
        const Profile& p = *byName_.at(name);
        switch (state_[name]) {
        case kInProgress: {
            // Each name in progress was pushed onto chain before the recursion, so the search
            // finds it. Names before it lead into the cycle but are left out: 0c, a, b meeting a
            // again gives a -> b -> a.
            auto from = std::find(chain.begin(), chain.end(), name);
            std::string cycle;
            for (auto it = from; it != chain.end(); ++it) cycle += *it + " -> ";
            cycle += name;
            *err = MakeError(FileError(p.File, "extends", "cycle: " + cycle));
            return nullptr;
        }
        case kDone: return &done_.at(name);
        case kFailed: *err = failed_.at(name); return nullptr;
        case kNotVisited: break;
        }
        state_[name] = kInProgress;
        const resolvedProfile* parent = nullptr;
        if (!p.Extends.empty()) {
            if (!byName_.count(p.Extends)) {
                *err = MakeError(FileError(p.File, "extends", "unknown profile " + Quote(p.Extends)));
            } else {
                chain.push_back(name);
                parent = resolve(p.Extends, chain, err);
            }
            // As the recursion unwinds, each descendant on the path stores the same error.
            if (!parent) {
                state_[name] = kFailed;
                failed_[name] = *err;
                return nullptr;
            }
        }
        done_[name] = mergeProfile(p, parent);
        state_[name] = kDone;
        return &done_.at(name);
    }

private:
    // kNotVisited must stay first: state_[name] creates a missing entry with the value zero.
    enum State { kNotVisited, kInProgress, kDone, kFailed };
    const std::map<std::string, const Profile*>& byName_;
    std::map<std::string, State> state_;
    // Pointers into this map are handed out as results and parents; std::map keeps them valid
    // while further profiles are added.
    std::map<std::string, resolvedProfile> done_;
    std::map<std::string, Error> failed_;
};

std::string metricPrefix(size_t i, const Metric& m) { return "metrics[" + std::to_string(i) + "](" + m.Name + ")"; }

// Checks the metrics p itself declares against the merged result, so a column or table may come
// from an ancestor. The index in a fault is the position in p's own list, drops included, not in
// the merged one.
void checkRefs(const Profile& p, const resolvedProfile& r, std::vector<FileError>& errs) {
    for (size_t i = 0; i < p.Metrics.size(); i++) {
        const Metric& m = p.Metrics[i];
        if (m.Drop) continue;
        if (m.IndexLabel && !m.IndexLabel->Column.empty()) {
            const std::string& col = m.IndexLabel->Column;
            bool known = LookupSymbol(col) != nullptr || std::any_of(r.metrics.begin(), r.metrics.end(),
                                                                     [&](const Metric& x) { return x.Name == col; });
            if (!known)
                errs.emplace_back(p.File, metricPrefix(i, m) + ".index_label.column",
                                  "unknown column " + Quote(col) + " (not a known symbol or a metric of this profile)");
        }
        if (!m.Table.empty() && std::find(r.tables.begin(), r.tables.end(), m.Table) == r.tables.end())
            errs.emplace_back(p.File, metricPrefix(i, m) + ".table", Quote(m.Table) + " is not in discovery_tables");
    }
}

int orInt(int64_t v, int dflt) { return v != 0 ? static_cast<int>(v) : dflt; }

// Builds the final form of one profile and compiles its patterns, stopping at the first that
// fails.
Result<Set::entry> buildEntry(const Profile& p, const resolvedProfile& r) {
    auto res = std::make_shared<Resolved>();
    res->Name = p.Name;
    res->Priority = p.Priority;
    res->Provenance = p.Provenance;
    res->Chain = r.chain;
    res->ExcludeIfName = r.exclude;
    res->DiscoveryTables = r.tables;
    res->Metrics = r.metrics;
    // Zero still means unset after the merge, so the defaults go in here. A profile therefore
    // cannot ask for zero: it gets the inherited value or the default.
    res->SNMP.MaxRepetitions = orInt(r.snmp.MaxRepetitions, 25);
    res->SNMP.Concurrency = orInt(r.snmp.Concurrency, 1);
    res->SNMP.TableRowLimit = r.snmp.TableRowLimit != 0 ? r.snmp.TableRowLimit : 10000;
    res->SNMP.TableTimeout = r.snmp.TableTimeout != Duration(0) ? r.snmp.TableTimeout : 30 * kSecond;
    res->SNMP.ICMPBlocked = r.snmp.ICMPBlocked.value_or(false);
    std::vector<std::shared_ptr<const re2::RE2>> exclude;
    for (const auto& pat : r.exclude) {
        std::string msg;
        auto re = compile(pat, &msg);
        if (!re) return MakeError(FileError(p.File, "interfaces.exclude_ifname", msg));
        exclude.push_back(std::move(re));
    }
    res->exclude_ = std::move(exclude);
    Set::entry e;
    e.res = std::move(res);
    for (const auto& o : p.Match.SysObjectID) e.oids.emplace_back(matchOID(o));
    for (const auto& pat : p.Match.SysDescr) {
        std::string msg;
        auto re = compile(pat, &msg);
        if (!re) return MakeError(FileError(p.File, "match.sysDescr", msg));
        e.descr.push_back(std::move(re));
    }
    return e;
}

}  // namespace

std::unique_ptr<Layer> DirLayer(std::string dir) { return std::make_unique<dirLayer>(std::move(dir)); }

Result<std::shared_ptr<const Set>> newSet(const std::vector<Profile>& profiles) {
    std::map<std::string, const Profile*> byName;
    std::vector<Error> errs;
    for (const auto& p : profiles) {
        // emplace keeps the first profile of a name, so a later one is reported against the first
        // one's file. The stored pointers refer into profiles, which must stay unchanged until the
        // set is built.
        auto [it, fresh] = byName.emplace(p.Name, &p);
        if (!fresh) errs.push_back(MakeError(FileError(p.File, "name", "duplicate of " + it->second->File)));
    }
    resolver rs(byName);
    std::vector<Error> reported;
    for (const auto& [name, p] : byName) {
        Error err;
        if (rs.resolve(name, {}, &err)) continue;
        // A chain's failure is reported once, by the first profile that met it.
        if (std::find(reported.begin(), reported.end(), err) == reported.end()) {
            reported.push_back(err);
            errs.push_back(err);
        }
    }
    if (!errs.empty()) return Join(errs);

    std::vector<FileError> refs;
    // From here on every profile has resolved, so the calls return cached results, never null, and
    // the null err is not touched.
    for (const auto& [name, p] : byName) checkRefs(*p, *rs.resolve(name, {}, nullptr), refs);
    if (!refs.empty()) return joinErrors(refs);

    auto set = std::make_shared<Set>();
    set->order_.reserve(byName.size());
    for (const auto& [name, p] : byName) {
        auto e = buildEntry(*p, *rs.resolve(name, {}, nullptr));
        if (!e) return e.error();
        set->order_.push_back(std::move(*e));
    }
    // Filled once order_ is complete; the values are positions in it, so order_ must not be
    // reordered afterwards.
    for (size_t i = 0; i < set->order_.size(); i++) set->byName_.emplace(set->order_[i].res->Name, i);
    return std::shared_ptr<const Set>(std::move(set));
}

Result<std::shared_ptr<const Set>> loadLayers(const std::vector<const Layer*>& layers) {
    std::map<std::string, const Layer*> files;  // sorted by name in byte order
    for (const Layer* l : layers) {
        auto entries = l->List();
        if (!entries) return entries.error();
        // A later layer takes over a file name entirely, with no merging of the two files. Skipped
        // directories cannot hide an earlier layer's file.
        for (const auto& e : *entries)
            if (!e.dir && hasYamlSuffix(e.name)) files[e.name] = l;
    }
    std::vector<Profile> profiles;
    std::vector<FileError> errs;
    for (const auto& [name, l] : files) {
        auto content = l->Read(name);
        if (!content) {
            // An unreadable file is collected like a parse fault, so the other files are still
            // checked.
            errs.emplace_back(name, "", content.error().message());
            continue;
        }
        Parsed parsed = parse(name, *content);
        if (parsed.profile) {
            profiles.push_back(std::move(*parsed.profile));
        } else {
            errs.insert(errs.end(), parsed.errors.begin(), parsed.errors.end());
        }
    }
    if (!errs.empty()) return joinErrors(errs);
    return newSet(profiles);
}

// An empty dir, or one that does not exist, leaves the built-in profiles alone; other stat
// failures end the load. A path that is not a directory passes stat and fails later, when it is
// listed.
Result<std::shared_ptr<const Set>> Load(const std::string& dir) {
    std::vector<const Layer*> layers{&BuiltinLayer()};
    // Owns the layer whose raw pointer goes into layers, so it must live until loadLayers returns.
    std::unique_ptr<Layer> ops;
    if (!dir.empty()) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) {
            ops = DirLayer(dir);
            layers.push_back(ops.get());
        } else if (errno != ENOENT) {
            return PathError("stat", dir, errno);
        }
    }
    return loadLayers(layers);
}

}  // namespace orvo::profile
