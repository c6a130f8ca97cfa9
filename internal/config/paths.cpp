/*
 * Maps a data directory to the fixed paths below it, each by joining one name with JoinPath, and
 * settles the inventory's DSN, which falls back on InventoryDB.
 */
#include "config/paths.h"

#include "base/path.h"

namespace orvo::config {

std::string InventoryDB(std::string_view dataDir) { return JoinPath(dataDir, "inventory.db"); }

Result<std::string> InventoryDSN(std::string_view driver, std::string_view dsn, std::string_view dataDir) {
    // A given DSN wins before the driver is looked at, so an unknown driver name passes here.
    if (!dsn.empty()) return std::string(dsn);
    if (driver == "sqlite") return InventoryDB(dataDir);
    return New(fmt::format("--db-dsn is required for --db-driver {}", driver));
}
std::string ProfilesDir(std::string_view dataDir) { return JoinPath(dataDir, "profiles"); }
std::string BinDir(std::string_view dataDir) { return JoinPath(dataDir, "bin"); }
std::string HotDir(std::string_view dataDir) { return JoinPath(dataDir, "vm-hot"); }
std::string LongDir(std::string_view dataDir) { return JoinPath(dataDir, "vm-long"); }
std::string File(std::string_view dataDir) { return JoinPath(dataDir, "config.yaml"); }
std::string LockFile(std::string_view dataDir) { return JoinPath(dataDir, "serve.lock"); }

}  // namespace orvo::config
