// SYNTAX resolution: the chain of type definitions down to an SMI base type.
#include <string_view>

#include "mib/loader.h"

namespace orvo::mib {
namespace {

// A stand-by for conventions no loaded module defines. It carries just the base type and the hint,
// so sizes, ranges and labels stay empty unless the SYNTAX itself gives them.
struct builtinTC {
    const char* name;
    const char* base;
    const char* hint;
};
constexpr builtinTC kBuiltinTCs[] = {
    {"DisplayString", "OCTET STRING", "255a"},
    {"PhysAddress", "OCTET STRING", "1x:"},
    {"MacAddress", "OCTET STRING", "1x:"},
    {"TruthValue", "INTEGER", ""},
    {"TimeStamp", "TimeTicks", ""},
    {"TimeInterval", "Integer32", ""},
    {"DateAndTime", "OCTET STRING", "2d-1d-1d,1d:1d:1d.1d,1a1d:1d"},
    {"RowStatus", "INTEGER", ""},
    {"StorageType", "INTEGER", ""},
    {"TestAndIncr", "Integer32", ""},
    {"AutonomousType", "OBJECT IDENTIFIER", ""},
};

// The base type a written name stands for, SMIv1 names mapped; empty when
// the name is no base type.
std::string_view baseType(std::string_view n) {
    // The returned view points at these literals, not at the argument, so it stays valid after the
    // caller's string changes.
    static constexpr std::string_view kBase[] = {"INTEGER",   "Integer32",    "Unsigned32",        "Gauge32",
                                                 "Counter32", "Counter64",    "TimeTicks",         "IpAddress",
                                                 "Opaque",    "OCTET STRING", "OBJECT IDENTIFIER", "BITS"};
    for (auto b : kBase)
        if (n == b) return b;
    if (n == "Gauge") return "Gauge32";
    if (n == "Counter") return "Counter32";
    if (n == "UInteger32") return "Unsigned32";
    if (n == "NetworkAddress") return "IpAddress";
    return {};
}

}  // namespace

// Searches the module and its imports first, then whatever is loaded. The callback notes the
// definition as it answers true, so td belongs to the module found. where is set only when the
// result is not null.
const typeDef* Loader::lookupTypeLocked(Module* start, const std::string& name, Module** where) {
    const typeDef* td = nullptr;
    Module* found = findImportingLocked(start, name, [&](Module* m) {
        auto it = m->types.find(name);
        if (it == m->types.end()) return false;
        td = &it->second;
        return true;
    });
    if (found) {
        *where = found;
        return td;
    }
    // Serves modules that use a type without importing it; if several loaded modules define the
    // name, the front entry wins.
    if (auto it = types_.find(name); it != types_.end() && !it->second.empty()) {
        *where = typeMods_[it->second.front()];
        return it->second.front();
    }
    return nullptr;
}

// Follows the type names downwards, filling only fields still empty, so the outermost value wins.
// For DisplayString (SIZE (0..32)) the size is kept, the hint "255a" comes from the definition,
// and the next name, OCTET STRING, ends the walk.
resolvedType Loader::resolveSyntaxLocked(Module* m, const syntax& s) {
    resolvedType r;
    r.rng = s.rng;
    r.size = s.size;
    r.enumv = s.enumv;
    std::string cur = s.name;
    Module* mod = m;
    // Ends types defined through themselves: Self ::= Self leaves the loop with an empty base. A
    // base type is reached through at most 19 definitions.
    for (int n = 0; n < 20; ++n) {
        if (auto b = baseType(cur); !b.empty()) {
            r.base = b;
            return r;
        }
        if (cur == "SEQUENCE" || cur == "SEQUENCE OF" || cur == "CHOICE") {
            r.base = cur;
            return r;
        }
        Module* where = nullptr;
        const typeDef* td = lookupTypeLocked(mod, cur, &where);
        // The built-in table comes after the lookup so that a loaded definition, with its sizes
        // and labels, takes precedence.
        if (!td) {
            for (const auto& tc : kBuiltinTCs)
                if (cur == tc.name) {
                    r.base = tc.base;
                    if (r.tc.empty()) r.tc = tc.name;
                    if (r.hint.empty()) r.hint = tc.hint;
                    return r;
                }
            if (r.tc.empty()) r.tc = cur;
            return r;
        }
        if (r.tc.empty()) r.tc = cur;
        if (r.hint.empty()) r.hint = td->hint;
        if (r.rng.empty()) r.rng = td->syn.rng;
        if (r.size.empty()) r.size = td->syn.size;
        if (!r.enumv) r.enumv = td->syn.enumv;
        cur = td->syn.name;
        // The next name is looked up from the module that defined this type, whose imports may
        // differ from those of the object's module.
        mod = where;
    }
    return r;
}

}  // namespace orvo::mib
