#include <sys/stat.h>

#include <cerrno>

#include "app/app.h"
#include "base/oserror.h"
#include "secrets/secrets.h"

namespace orvo::app {

Error ensureKey(const Logger& log, const std::string& keyFile, bool inventoryExists, bool* generated) {
    if (generated) *generated = false;
    struct stat st;
    if (::stat(keyFile.c_str(), &st) == 0) return {};  // never replaced
    if (errno != ENOENT) return PathError("stat", keyFile, errno);
    if (inventoryExists)
        return New("secret key file " + keyFile +
                   " is missing but the inventory exists; restore the key file (a new key cannot decrypt the "
                   "stored SNMP credentials)");
    if (Error e = secrets::GenerateKeyFile(keyFile)) return Wrap(e, "generate secret key");
    if (generated) *generated = true;
    log.Error("GENERATED A NEW SECRET KEY: back it up now; without it the SNMP credentials in the inventory cannot "
              "be recovered",
              {{"path", keyFile}});
    return {};
}

Result<std::shared_ptr<const secrets::Keyring>> loadKeyring(const Logger& log, const settings& s, bool* generated) {
    // Only the default SQLite file is looked at here; any other inventory
    // is checked once it is open (see startStore).
    const bool inventoryExists = s.driver == "sqlite" && fileExists(config::InventoryDB(s.flags.DataDir));
    if (Error e = ensureKey(log, s.keyFile, inventoryExists, generated)) return e;
    auto kr = secrets::LoadKeyring(s.keyFile);
    if (!kr) return Wrap(kr.error(), "secret key");
    return *kr;
}

}  // namespace orvo::app
