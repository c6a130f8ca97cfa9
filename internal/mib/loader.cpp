/*
 * Loads MIB modules by name along with their imports, and works out the numeric OID, type and
 * table role of each object. A load finds the module among the indexed files, registers it and its
 * names, loads its imports, and only then resolves its objects, since their parents may be defined
 * in those imports. Parsed files, loaded modules and name tables are kept in the loader and shared
 * by later calls. The public methods take the mutex, and the helpers ending in Locked rely on it
 * being held.
 */
#include "mib/loader.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/quote.h"
#include "mib/parse.h"

namespace orvo::mib {

// Callers recognise this value with Is after it has been wrapped in a longer message. The import
// step relies on that to tell an absent module from a broken one.
const Error ErrMIBNotFound = New("mib: not found");

namespace {

// Import chains and nested qualified names deeper than this are refused
// rather than allowed to exhaust the stack.
constexpr int kMaxDepth = 200;
// SNMP allows at most 128 sub-identifiers; longer values would also let a
// chain of definitions grow the stored OID texts quadratically.
constexpr size_t kMaxArcs = 128;

struct builtinNode {
    const char* name;
    const char* oid;
};
constexpr builtinNode kBuiltinNodes[] = {
    {"iso", "1"},
    {"org", "1.3"},
    {"dod", "1.3.6"},
    {"internet", "1.3.6.1"},
    {"directory", "1.3.6.1.1"},
    {"mgmt", "1.3.6.1.2"},
    {"mib-2", "1.3.6.1.2.1"},
    {"transmission", "1.3.6.1.2.1.10"},
    {"experimental", "1.3.6.1.3"},
    {"private", "1.3.6.1.4"},
    {"enterprises", "1.3.6.1.4.1"},
    {"security", "1.3.6.1.5"},
    {"snmpV2", "1.3.6.1.6"},
    {"snmpDomains", "1.3.6.1.6.1"},
    {"snmpProxys", "1.3.6.1.6.2"},
    {"snmpModules", "1.3.6.1.6.3"},
    {"zeroDotZero", "0.0"},
};

// Gives the number of a top-level arc that has no parent to look up. For any other name it returns
// false and leaves arc as it was.
bool rootArc(const std::string& name, std::string& arc) {
    if (name == "iso")
        arc = "1";
    else if (name == "ccitt")
        arc = "0";
    else if (name == "joint-iso-ccitt")
        arc = "2";
    else
        return false;
    return true;
}

std::string parentOID(const std::string& oid) {
    auto dot = oid.rfind('.');
    return dot == std::string::npos ? std::string() : oid.substr(0, dot);
}

}  // namespace

Loader::Loader(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const auto& b : kBuiltinNodes) {
        auto o = std::make_unique<mib::Object>();
        o->Module = "SNMPv2-SMI";
        o->Name = b.name;
        o->OID = b.oid;
        o->Kind = KindNode;
        // State 2 means the OID is final, so oidOfLocked returns the text set here and never looks
        // at a definition.
        o->state = 2;
        builtins_.emplace(b.name, std::move(o));
    }
}

Loader::~Loader() = default;

// Affects only files parsed after the call. Modules already in files_ keep the descriptions they
// were parsed with.
void Loader::DropDescriptions() {
    MutexLock lock(&mu_);
    noDesc_ = true;
}

// Only reports on modules that are already loaded. It triggers no load, and an unknown name gives
// an empty string.
std::string Loader::File(const std::string& module) {
    MutexLock lock(&mu_);
    auto it = mods_.find(module);
    return it == mods_.end() ? std::string() : it->second->File;
}

Result<const Module*> Loader::Load(const std::string& name) {
    MutexLock lock(&mu_);
    auto m = loadLocked(name, 0);
    if (!m) return m.error();
    return static_cast<const Module*>(*m);
}

Result<std::vector<Module*>> Loader::parseFileLocked(const std::string& file) {
    // One file can hold several modules, so the cache is keyed by file and a second module from it
    // needs no new parse. Failures are not cached, so a file that could not be read or parsed is
    // tried again next time.
    auto it = files_.find(file);
    if (it == files_.end()) {
        auto data = ReadFile(file);
        if (!data) return data.error();
        auto mods = parse(file, *data, !noDesc_);
        if (!mods) return mods.error();
        it = files_.emplace(file, std::move(*mods)).first;
    }
    std::vector<Module*> out;
    for (auto& m : it->second) out.push_back(m.get());
    return out;
}

Result<Module*> Loader::loadLocked(const std::string& name, int depth) {
    // Also finds a module that is still being loaded, because it is registered below before its
    // imports are.
    if (auto it = mods_.find(name); it != mods_.end()) return it->second;
    if (depth > kMaxDepth) return New(fmt::format("mib: module {}: imports nested too deeply", name));
    if (Error e = buildIndexLocked()) return e;
    Module* found = nullptr;
    Error first;
    if (auto it = index_.find(name); it != index_.end()) {
        for (const auto& file : it->second) {
            auto mods = parseFileLocked(file);
            if (!mods) {
                // A bad file does not end the search, since another file may hold the module too.
                // The first error is kept and returned only if no file provides it.
                if (!first) first = mods.error();
                continue;
            }
            for (Module* m : *mods)
                if (m->Name == name) {
                    found = m;
                    break;
                }
            if (found) break;
        }
    }
    if (!found) {
        if (first) return first;
        return Errorf("{}: module {}", ErrMIBNotFound, name);
    }
    // Registered before the imports load, so that modules importing this one back can already find
    // it and its names while they resolve their own objects.
    mods_[name] = found;
    for (mib::Object* o : found->Objects) byName_[o->Name].push_back(o);
    for (auto& [tn, td] : found->types) {
        types_[tn].push_back(&td);
        typeMods_[&td] = found;
    }
    if (Error e = loadImportsLocked(found, depth)) {
        mods_.erase(name);
        return e;
    }
    // Must follow the imports: an object's parent or type may live in one of them, and resolution
    // results are stored, so a failed lookup would stick.
    finalizeLocked(found);
    return found;
}

Error Loader::loadImportsLocked(Module* m, int depth) {
    loading_.insert(m->Name);
    Error out;
    for (const auto& imp : m->Imports) {
        // A module that is still loading further up the chain is skipped, which ends import cycles
        // such as A importing B and B importing A.
        if (loading_.count(imp.Module)) continue;
        auto r = loadLocked(imp.Module, depth + 1);
        if (r) continue;
        // An absent import does not fail the module. Its name is noted once in Missing, and
        // objects that depend on it may end up unresolved. Any other error stops the load.
        if (Is(r.error(), ErrMIBNotFound)) {
            if (std::find(m->Missing.begin(), m->Missing.end(), imp.Module) == m->Missing.end())
                m->Missing.push_back(imp.Module);
            continue;
        }
        out = Errorf("mib: {} imports {}: {}", m->Name, imp.Module, r.error());
        break;
    }
    loading_.erase(m->Name);
    return out;
}

// Searches start and then, depth first, those imports that list the name explicitly, and returns
// the first module that has accepts. A module that imports something else from the right place is
// therefore not enough.
Module* Loader::findImportingLocked(Module* start, const std::string& name, const std::function<bool(Module*)>& has) {
    // An explicit stack keeps long import chains off the call stack.
    std::set<Module*> seen;
    std::vector<Module*> stack{start};
    while (!stack.empty()) {
        Module* m = stack.back();
        stack.pop_back();
        // Modules can import a name from each other in a circle, and without this check the loop
        // would not end.
        if (!seen.insert(m).second) continue;
        if (has(m)) return m;
        // Pushed in reverse so that the import written first is popped, and so searched, first.
        for (auto it = m->Imports.rbegin(); it != m->Imports.rend(); ++it) {
            if (std::find(it->Names.begin(), it->Names.end(), name) == it->Names.end()) continue;
            auto mi = mods_.find(it->Module);
            if (mi != mods_.end()) stack.push_back(mi->second);
        }
    }
    return nullptr;
}

mib::Object* Loader::lookupInLocked(Module* start, const std::string& name) {
    mib::Object* o = nullptr;
    // The predicate stores the object as it tests each module, so the last assignment is either
    // the match or null, and the returned module is not needed.
    findImportingLocked(start, name, [&](Module* m) { return (o = m->Lookup(name)) != nullptr; });
    return o;
}

// Tries the places from most to least specific: the module named before a dot, then m and its
// imports, then the builtin nodes, then every registered module in load order. For
// "IF-MIB.ifEntry" the later steps look for plain ifEntry, and they also run when IF-MIB cannot be
// loaded or lacks the name.
mib::Object* Loader::lookupNameLocked(Module* m, const std::string& name, int depth) {
    std::string n = name;
    if (auto dot = name.find('.'); dot != std::string::npos) {
        std::string modName = name.substr(0, dot);
        n = name.substr(dot + 1);
        auto qm = loadLocked(modName, depth + 1);
        if (qm)
            if (mib::Object* o = lookupInLocked(*qm, n)) return o;
    }
    if (mib::Object* o = lookupInLocked(m, n)) return o;
    if (auto it = builtins_.find(n); it != builtins_.end()) return it->second.get();
    if (auto it = byName_.find(n); it != byName_.end() && !it->second.empty()) return it->second.front();
    return nullptr;
}

// Computes an object's OID once and stores either it or the error on the object. State 0 means not
// started, 1 in progress and 2 done, so meeting state 1 again reveals a cycle.
Result<std::string> Loader::oidOfLocked(mib::Object* root, int depth) {
    auto done = [](mib::Object* o) -> Result<std::string> {
        if (o->rerr) return o->rerr;
        return o->OID;
    };
    if (root->state == 2) return done(root);
    if (root->state == 1) return Errorf("circular definition of {}", root->Name);

    // Iterative so that a long chain of parents cannot exhaust the stack:
    // each frame computes one object; a dependency not yet computed is
    // pushed and the frame's element is looked at again once it is done.
    struct frame {
        mib::Object* o;
        size_t i = 0;
        std::string oid;
        size_t arcs = 0;
    };
    std::vector<frame> st;
    root->state = 1;
    st.push_back({root});
    // Settles the top frame and removes it. References to that frame are dead afterwards, which is
    // why each call is followed by continue.
    auto finish = [&](Error err) {
        frame& f = st.back();
        f.o->state = 2;
        if (err)
            f.o->rerr = err;
        else
            f.o->OID = f.oid;
        st.pop_back();
    };
    while (!st.empty()) {
        frame& f = st.back();
        mib::Object* o = f.o;
        // Checked before the end of the definition, so a value that passes the limit with its very
        // last element is still refused.
        if (f.arcs > kMaxArcs) {
            finish(New(fmt::format("{}: OID has more than {} sub-identifiers", o->Name, kMaxArcs)));
            continue;
        }
        if (f.i >= o->def.size()) {
            finish({});
            continue;
        }
        const oidElem& e = o->def[f.i];
        bool first = f.i == 0;
        // A plain number, or a later element such as org(3), adds its number without a lookup. A
        // name in first place is looked up even if it has a number, because it must supply the
        // whole prefix.
        if (e.name.empty() || (!first && e.hasNum)) {
            if (!first) f.oid += '.';
            f.oid += std::to_string(e.num);
            ++f.arcs;
            ++f.i;
            continue;
        }
        std::string arc;
        if (first && rootArc(e.name, arc)) {
            f.oid = arc;
            f.arcs = 1;
            ++f.i;
            continue;
        }
        mib::Object* dep = lookupNameLocked(o->mod, e.name, depth);
        if (!dep) {
            finish(New(fmt::format(fmt::runtime(first ? "{}: unknown parent {}" : "{}: unknown component {}"), o->Name,
                                   Quote(e.name))));
            continue;
        }
        if (dep->state == 0) {
            dep->state = 1;
            // The push may move the frames in memory, so f is not touched after it. Its index has
            // not advanced, so the same element is taken up again once the dependency is done.
            st.push_back({dep});
            continue;
        }
        // If A is defined under B and B under A, B's frame meets A in progress and fails with
        // "circular definition of A". A then finds B finished with an error and takes the same
        // one.
        if (dep->state == 1) {
            Error cyc = New(fmt::format("circular definition of {}", dep->Name));
            if (first)
                finish(cyc);
            else
                finish(New(fmt::format("{}: component {} unresolved", o->Name, Quote(e.name))));
            continue;
        }
        if (dep->rerr) {
            if (first)
                finish(dep->rerr);
            else
                finish(New(fmt::format("{}: component {} unresolved", o->Name, Quote(e.name))));
            continue;
        }
        // The first element brings its full OID, so the count is its dots plus one: mib-2 is
        // 1.3.6.1.2.1 with six arcs, and a following 2 makes 1.3.6.1.2.1.2 with seven.
        if (first) {
            f.oid = dep->OID;
            f.arcs = 1 + std::count(f.oid.begin(), f.oid.end(), '.');
        } else {
            ++f.arcs;
            auto dot = dep->OID.rfind('.');
            f.oid += '.';
            f.oid += dot == std::string::npos ? dep->OID : dep->OID.substr(dot + 1);
        }
        ++f.i;
    }
    return done(root);
}

// Resolves the module's objects and then settles their roles in tables. An object without an OID
// is listed in Unresolved and skipped, so one bad definition does not fail the module.
void Loader::finalizeLocked(Module* m) {
    std::map<std::string, mib::Object*> local;
    for (mib::Object* o : m->Objects) {
        auto oid = oidOfLocked(o, 0);
        if (!oid) {
            m->Unresolved.push_back(fmt::format("{}: {}", o->Name, oid.error().message()));
            continue;
        }
        // Within the module the last object with a given OID wins, while byOID_ keeps the first
        // one seen across all loads.
        local[*oid] = o;
        byOID_.try_emplace(*oid, o);
        if (o->syn) {
            resolvedType t = resolveSyntaxLocked(m, *o->syn);
            o->BaseType = t.base;
            o->TC = t.tc;
            o->DisplayHint = t.hint;
            o->Enum = t.enumv;
            o->Range = t.rng;
            o->Size = t.size;
            // These bases describe structure rather than a value, so tables and rows are left
            // without a base type or textual convention.
            if (o->BaseType == "SEQUENCE" || o->BaseType == "SEQUENCE OF" || o->BaseType == "CHOICE") {
                o->BaseType.clear();
                o->TC.clear();
            }
        }
    }
    auto parentIn = [&](mib::Object* o) -> mib::Object* {
        auto it = local.find(parentOID(o->OID));
        return it == local.end() ? nullptr : it->second;
    };
    // The three passes depend on their order. Rows first learn their table from the parent OID;
    // columns then copy it from their row, and would get an empty name if they came earlier.
    // Scalars without a syntax are turned into plain nodes last. Parents are looked up in this
    // module only.
    for (mib::Object* o : m->Objects)
        if (o->Kind == KindRow && !o->OID.empty())
            if (mib::Object* p = parentIn(o); p && p->Kind == KindTable) o->Table = p->Name;
    for (mib::Object* o : m->Objects)
        if (o->Kind == KindScalar && !o->OID.empty())
            if (mib::Object* p = parentIn(o); p && p->Kind == KindRow) {
                o->Kind = KindColumn;
                o->Table = p->Table;
            }
    for (mib::Object* o : m->Objects)
        if (o->Kind == KindScalar && !o->syn) o->Kind = KindNode;
}

// Accepts "MODULE::name", which loads the module if needed and looks in that module alone, or a
// bare name, which searches what is already registered and loads nothing.
Result<const mib::Object*> Loader::Object(const std::string& name) {
    MutexLock lock(&mu_);
    if (auto sep = name.find("::"); sep != std::string::npos) {
        std::string mod = name.substr(0, sep), obj = name.substr(sep + 2);
        auto m = loadLocked(mod, 0);
        if (!m) return m.error();
        mib::Object* o = (*m)->Lookup(obj);
        if (!o) return Errorf("{}: {}::{}", ErrMIBNotFound, mod, obj);
        // The object exists but its OID could not be worked out, so the stored reason is reported
        // instead of "not found".
        if (o->OID.empty()) return Errorf("mib: {}::{}: OID unresolved: {}", mod, obj, o->rerr);
        return static_cast<const mib::Object*>(o);
    }
    // Several modules may define the same name. The earliest registered one with a resolved OID is
    // returned, and unresolved ones are passed over.
    if (auto it = byName_.find(name); it != byName_.end())
        for (mib::Object* o : it->second)
            if (!o->OID.empty()) return static_cast<const mib::Object*>(o);
    return Errorf("{}: {} (not in a loaded module; use MODULE::name)", ErrMIBNotFound, name);
}

}  // namespace orvo::mib
