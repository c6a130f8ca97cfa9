#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "app/app.h"
#include "base/oserror.h"
#include "secrets/secrets.h"
#include "store/store.h"

namespace orvo::app {

namespace {

const char* const kMissingKey =
    " is missing but the inventory exists; restore the key file (a new key cannot decrypt the stored SNMP "
    "credentials)";

bool undecryptable(const Error& e) { return Is(e, secrets::ErrDecryptFailed) || Is(e, secrets::ErrUnknownKeyVersion); }

}  // namespace

Result<keyMaterial> loadKeyring(const settings& s) {
    keyMaterial km;
    struct stat st;
    if (::stat(s.keyFile.c_str(), &st) == 0) {
        // A key file in place is the key, and is never replaced.
        auto kr = secrets::LoadKeyring(s.keyFile);
        if (!kr) return Wrap(kr.error(), "secret key");
        km.keyring = *kr;
        return km;
    }
    if (errno != ENOENT) return PathError("stat", s.keyFile, errno);
    // Whether the inventory holds credentials sealed under a lost key is
    // known only once it is open; until then the new key has no name.
    auto k = secrets::NewKeyFile::Create(s.keyFile);
    if (!k) return Wrap(k.error(), "generate secret key");
    km.keyring = (*k)->keyring();
    km.pending = std::move(*k);
    return km;
}

Error commitKey(const Context& ctx, const Logger& log, secrets::NewKeyFile& key, store::Store& st) {
    // A key made just now cannot open credentials that an older key sealed;
    // sealing new ones under a second "v1" would lose them for good.
    auto n = st.CountCredentials(ctx);
    if (!n) return Wrap(n.error(), "count stored credentials");
    if (*n > 0) return New("secret key file " + key.path() + kMissingKey);
    if (Error e = key.Commit()) return Wrap(e, "generate secret key");
    log.Error(
        "GENERATED A NEW SECRET KEY: back it up now; without it the SNMP credentials in the inventory cannot "
        "be recovered",
        {{"path", key.path()}});
    return {};
}

Error checkKey(const Context& ctx, const std::string& keyFile, store::Store& st) {
    auto n = st.CountCredentials(ctx);
    if (!n) return Wrap(n.error(), "count stored credentials");
    if (*n == 0) return {};
    // The credentials of the devices, each read until one opens: a key that
    // matches is known at the first.
    std::set<int64_t> seen;
    int64_t refused = 0;
    store::DeviceFilter all;
    all.IncludeRetired = true;
    for (int64_t off = 0;;) {
        auto page = st.ListDevices(ctx, all, store::Page{off, 1000});
        if (!page) return Wrap(page.error(), "check secret key");
        for (const auto& d : page->Items) {
            if (!d.SNMPCredentialID || !seen.insert(*d.SNMPCredentialID).second) continue;
            auto c = st.GetCredential(ctx, *d.SNMPCredentialID);
            if (c) return {};
            if (Is(c.error(), store::ErrNotFound)) continue;  // deleted meanwhile
            if (!undecryptable(c.error())) return Wrap(c.error(), "check secret key");
            refused++;
        }
        off += static_cast<int64_t>(page->Items.size());
        if (page->Items.empty() || off >= page->Total) break;
    }
    if (refused == 0) return {};
    return Errorf(
        "secret key file {} does not match the inventory; restore the key file the inventory was written with (this "
        "key decrypts none of the {} stored SNMP credentials)",
        keyFile, refused);
}

}  // namespace orvo::app
