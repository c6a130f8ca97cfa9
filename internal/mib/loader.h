// The MIB reader's entry point: modules found by name on a search path,
// loaded with their imports, their objects' OIDs computed and their types
// resolved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "mib/types.h"

namespace orvo::mib {

// "mib: not found"; every not-found failure of Load and Object wraps it.
extern const Error ErrMIBNotFound;

// One file of a scanned directory and the module names found in it.
struct scanned {
    std::string file;
    std::vector<std::string> names;
};

// The files of one directory tree, scanned once per process.
Result<std::vector<scanned>> scanDir(const std::string& dir);
// The module names a cheap text scan finds in one file's bytes.
std::vector<std::string> scanModuleNames(std::string_view data);
// The module name ending before the "DEFINITIONS" at pos, if any.
bool moduleNameBefore(std::string_view data, size_t pos, std::string& name);
// Orders one candidate list by search directory, depth, then path.
void sortCandidates(std::vector<std::string>& files, const std::map<std::string, size_t>& pathIndex);

// The resolved type of one SYNTAX.
struct resolvedType {
    std::string base;
    std::string tc;
    std::string hint;
    std::string rng;
    std::string size;
    std::optional<EnumMap> enumv;
};

// A loader is safe to share between threads: its operations run one at a
// time under its lock (taken before the process-wide scan lock). Modules and
// objects it returns live as long as the loader.
class Loader {
public:
    explicit Loader(std::vector<std::string> paths);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The module of that exact name, loaded with its imports when needed;
    // the same record every time.
    Result<const Module*> Load(const std::string& name);
    // "MODULE::name" (loads the module, searches only its own definitions)
    // or a bare name (searched among the modules loaded so far).
    Result<const mib::Object*> Object(const std::string& name);

    // Files parsed from now on keep no DESCRIPTION texts.
    void DropDescriptions();
    // The file a loaded module was read from; empty when it is not loaded.
    std::string File(const std::string& module);

private:
    Error buildIndexLocked() REQUIRES(mu_);
    Result<Module*> loadLocked(const std::string& name, int depth) REQUIRES(mu_);
    Result<std::vector<Module*>> parseFileLocked(const std::string& file) REQUIRES(mu_);
    Error loadImportsLocked(Module* m, int depth) REQUIRES(mu_);
    void finalizeLocked(Module* m) REQUIRES(mu_);
    mib::Object* lookupNameLocked(Module* m, const std::string& name, int depth) REQUIRES(mu_);
    mib::Object* lookupInLocked(Module* m, const std::string& name) REQUIRES(mu_);
    // The first module that has name, by has: start itself, then depth first
    // through the imports that name it, each module once; null when none.
    Module* findImportingLocked(Module* start, const std::string& name, const std::function<bool(Module*)>& has)
        REQUIRES(mu_);
    Result<std::string> oidOfLocked(mib::Object* o, int depth) REQUIRES(mu_);
    resolvedType resolveSyntaxLocked(Module* m, const syntax& s) REQUIRES(mu_);
    const typeDef* lookupTypeLocked(Module* m, const std::string& name, Module** where) REQUIRES(mu_);

    std::vector<std::string> paths_;
    Mutex mu_;
    bool indexed_ GUARDED_BY(mu_) = false;
    std::map<std::string, std::vector<std::string>> index_ GUARDED_BY(mu_);
    std::map<std::string, std::vector<std::unique_ptr<Module>>> files_ GUARDED_BY(mu_);
    std::map<std::string, Module*> mods_ GUARDED_BY(mu_);
    std::set<std::string> loading_ GUARDED_BY(mu_);
    std::map<std::string, mib::Object*> byOID_ GUARDED_BY(mu_);
    std::map<std::string, std::vector<mib::Object*>, std::less<>> byName_ GUARDED_BY(mu_);
    std::map<std::string, std::vector<const typeDef*>, std::less<>> types_ GUARDED_BY(mu_);
    std::map<const typeDef*, Module*> typeMods_ GUARDED_BY(mu_);
    std::map<std::string, std::unique_ptr<mib::Object>> builtins_ GUARDED_BY(mu_);
    bool noDesc_ GUARDED_BY(mu_) = false;
};

}  // namespace orvo::mib
