// The records of the MIB reader: modules, their imports, objects and types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::mib {

enum Kind : int {
    KindNode = 0,
    KindScalar = 1,
    KindTable = 2,
    KindRow = 3,
    KindColumn = 4,
    KindNotification = 5,
};
// "node", "scalar", "table", "row", "column", "notification"; any other
// value prints "node".
std::string_view String(Kind k);

using EnumMap = std::map<int64_t, std::string>;

struct oidElem {
    std::string name;  // empty for a bare number
    int64_t num = 0;
    bool hasNum = false;
};

struct syntax {
    std::string name;  // normalised type word: "INTEGER", "OCTET STRING", "SEQUENCE OF", ...
    std::string of;    // entry type after SEQUENCE OF
    std::optional<EnumMap> enumv;
    std::string rng;
    std::string size;
};

struct typeDef {
    std::string name;
    std::string hint;
    syntax syn;
    bool tc = false;
};

struct Import {
    std::string Module;
    std::vector<std::string> Names;
};

struct Module;

struct Object {
    std::string Module;
    std::string Name;
    std::string OID;  // empty until computed, and when it cannot be
    mib::Kind Kind = KindNode;
    std::string BaseType;
    std::string TC;
    std::string DisplayHint;
    std::optional<EnumMap> Enum;
    std::string Range;
    std::string Size;
    std::string Units;
    std::string Access;
    std::string Status;
    std::vector<std::string> Index;
    std::string Augments;
    std::string Table;
    std::string Description;

    // Owned by the reader.
    mib::Module* mod = nullptr;
    std::vector<oidElem> def;
    std::optional<syntax> syn;
    uint8_t state = 0;  // OID computation: 0 not computed, 1 under way, 2 done
    Error rerr;
    std::string seqOf;
    bool trap = false;
};

struct Module {
    std::string Name;
    std::string File;
    std::vector<Import> Imports;
    std::vector<Object*> Objects;  // file order; a name defined twice stands twice
    std::vector<std::string> Missing;
    std::vector<std::string> Unresolved;
    std::vector<std::string> Warnings;

    // The module's first object of that name, or nullptr.
    Object* Lookup(std::string_view name) const;

    // Owned by the reader.
    std::map<std::string, typeDef, std::less<>> types;
    std::map<std::string, Object*, std::less<>> byName;
    std::vector<std::unique_ptr<Object>> owned;
};

}  // namespace orvo::mib
