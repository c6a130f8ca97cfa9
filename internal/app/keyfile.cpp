#include <sys/stat.h>

#include <algorithm>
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

Error checkKey(const Context& ctx, const Logger& log, const std::string& keyFile, store::Store& st) {
    auto n = st.CountCredentials(ctx);
    if (!n) return Wrap(n.error(), "count stored credentials");
    if (*n == 0) return {};
    auto sealed = st.SealedCredentialsOpen(ctx);
    if (!sealed) return Wrap(sealed.error(), "check secret key");
    if (sealed->empty()) return {};
    // Only the credentials that devices name count.
    std::set<int64_t> opened, refused;
    std::vector<std::string> cannot;
    store::DeviceFilter all;
    all.IncludeRetired = true;
    for (int64_t off = 0;;) {
        auto page = st.ListDevices(ctx, all, store::Page{off, 1000});
        if (!page) return Wrap(page.error(), "check secret key");
        for (const auto& d : page->Items) {
            if (!d.SNMPCredentialID) continue;
            auto it = sealed->find(*d.SNMPCredentialID);
            if (it == sealed->end()) continue;
            (it->second ? opened : refused).insert(it->first);
            if (!it->second) cannot.push_back(d.Slug);
        }
        off += static_cast<int64_t>(page->Items.size());
        if (page->Items.empty() || off >= page->Total) break;
    }
    if (refused.empty()) return {};
    if (opened.empty())
        return Errorf(
            "secret key file {} does not match the inventory; restore the key file the inventory was written with "
            "(this key decrypts none of the {} stored SNMP credentials)",
            keyFile, refused.size());
    constexpr size_t kNamed = 20;
    const size_t named = std::min(cannot.size(), kNamed);
    std::string slugs = fmt::format("{}", fmt::join(cannot.begin(), cannot.begin() + long(named), " "));
    if (cannot.size() > named) slugs += fmt::format(" and {} more", cannot.size() - named);
    log.Warn("the secret key file opens only some stored SNMP credentials; these devices cannot be polled",
             {{"key_file", keyFile}, {"count", int64_t(cannot.size())}, {"devices", slugs}});
    return {};
}

}  // namespace orvo::app
