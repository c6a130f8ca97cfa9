// The settings of serve and migrate, and the fixed places inside a data
// directory.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace orvo::config {

// What serve and migrate read from their flags; migrate fills only
// DataDir, DBDriver and DBDSN.
struct Flags {
    std::string DataDir;
    std::string SecretKeyFile;
    std::string Listen;
    bool InsecureHTTP = false;
    std::string DBDriver;
    std::string DBDSN;
    std::string VMHotURL;
    std::string VMLongURL;
    // Files of the credentials an external store asks for.
    std::string VMHotCredentialsFile;
    std::string VMLongCredentialsFile;
    int MaxInflight = 0;
    std::string TrapListen;
    Duration PollInterval{};
    int SNMPPort = 0;
};

// The SQLite inventory file.
std::string InventoryDB(std::string_view dataDir);
// The inventory's DSN: dsn when given, else for "sqlite" the inventory file
// in dataDir; any other driver fails with "--db-dsn is required for
// --db-driver %s".
Result<std::string> InventoryDSN(std::string_view driver, std::string_view dsn, std::string_view dataDir);
// Operator device profiles.
std::string ProfilesDir(std::string_view dataDir);
// The written-out store executable.
std::string BinDir(std::string_view dataDir);
// Data of the managed hot and long stores.
std::string HotDir(std::string_view dataDir);
std::string LongDir(std::string_view dataDir);
// config.yaml.
std::string File(std::string_view dataDir);
// The lock file that keeps a second service off the data directory.
std::string LockFile(std::string_view dataDir);

}  // namespace orvo::config
