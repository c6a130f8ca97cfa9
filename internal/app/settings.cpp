#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/app.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/path.h"

namespace orvo::app {

namespace {

std::vector<std::string> elements(const std::string& p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The relative path from base to target, both cleaned; none when one is
// absolute and the other is not.
std::optional<std::string> relPath(const std::string& base, const std::string& target) {
    const bool ba = !base.empty() && base[0] == '/';
    const bool ta = !target.empty() && target[0] == '/';
    if (ba != ta) return std::nullopt;
    auto b = elements(base == "." ? "" : base);
    auto t = elements(target == "." ? "" : target);
    size_t common = 0;
    while (common < b.size() && common < t.size() && b[common] == t[common]) common++;
    // Climbing out of a relative base through its own ".." is unknowable.
    for (size_t k = common; k < b.size(); k++)
        if (b[k] == "..") return std::nullopt;
    std::string r;
    for (size_t k = common; k < b.size(); k++) r += r.empty() ? ".." : "/..";
    for (size_t k = common; k < t.size(); k++) {
        if (!r.empty()) r += '/';
        r += t[k];
    }
    return r.empty() ? "." : r;
}

// Whether url names a user (and maybe a password) before its host.
bool hasUserInfo(std::string_view url) {
    size_t at = url.find("://");
    if (at == std::string_view::npos) return false;
    std::string_view authority = url.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

// The credentials of an external store from the file of its flag; none
// without a file.
Result<vmsup::Credentials> storeCredentials(const std::string& store, const std::string& url, const std::string& file) {
    // A command line is every local account's to read, and the URL goes
    // into the log.
    if (hasUserInfo(url))
        return New("--vm-" + store + "-url must not carry credentials; give them in --vm-" + store +
                   "-credentials-file");
    if (file.empty()) return vmsup::Credentials{};
    const std::string flag = "--vm-" + store + "-credentials-file";
    if (url.empty())
        return New(flag + " is for a store given by --vm-" + store + "-url; orvo's own " + store +
                   " store makes credentials of its own");
    auto c = vmsup::ReadCredentials(file);
    if (!c) return Wrap(c.error(), flag);
    return c;
}

}  // namespace

void applyDefaults(config::Flags& f) {
    if (f.Listen.empty()) f.Listen = "[::]:8443";
    if (f.SecretKeyFile.empty()) f.SecretKeyFile = "/etc/orvo/secret.key";
    if (f.MaxInflight <= 0) f.MaxInflight = 512;
}

std::string resolve(const std::string& path) {
    std::string p = path;
    std::string tail;
    for (;;) {
        if (char* real = ::realpath(p.c_str(), nullptr)) {
            std::string r(real);
            std::free(real);
            return tail.empty() ? r : JoinPath(r, tail);
        }
        std::string parent = DirPath(p);
        if (parent == p) return path;
        tail = tail.empty() ? BasePath(p) : JoinPath(BasePath(p), tail);
        p = parent;
    }
}

bool inside(const std::string& dir, const std::string& path) {
    auto rel = relPath(resolve(dir), resolve(path));
    if (!rel) return false;
    return !(*rel == ".." || rel->rfind("../", 0) == 0);
}

Result<settings> resolveSettings(config::Flags flags) {
    if (!flags.InsecureHTTP)
        return New(
            "TLS and authentication arrive in M6; until then pass --insecure-http to run without them "
            "(development only)");
    if (flags.DataDir.empty()) return New("--data-dir is required");
    // Zero leaves the poller at its own interval; below zero is a typing
    // slip, refused rather than quietly taken for that default.
    if (flags.PollInterval < Duration(0))
        return New("--poll-interval must not be negative, got " + FormatDuration(flags.PollInterval));
    applyDefaults(flags);

    auto dataDir = AbsPath(flags.DataDir);
    if (!dataDir) return dataDir.error();
    auto keyFile = AbsPath(flags.SecretKeyFile);
    if (!keyFile) return keyFile.error();
    if (inside(*dataDir, *keyFile))
        return New("--secret-key-file " + *keyFile + " is inside --data-dir " + *dataDir +
                   "; a backup of the data dir must not contain the key");

    auto hotCreds = storeCredentials("hot", flags.VMHotURL, flags.VMHotCredentialsFile);
    if (!hotCreds) return hotCreds.error();
    auto longCreds = storeCredentials("long", flags.VMLongURL, flags.VMLongCredentialsFile);
    if (!longCreds) return longCreds.error();

    if (Error e = MkdirAll(*dataDir, 0755)) return e;
    auto cfg = config::Load(*dataDir);
    if (!cfg) return cfg.error();

    settings s;
    s.hotCredentials = std::move(*hotCreds);
    s.longCredentials = std::move(*longCreds);
    s.flags = std::move(flags);
    s.flags.DataDir = *dataDir;
    s.keyFile = *keyFile;
    s.cfg = std::move(*cfg);
    s.driver = s.flags.DBDriver.empty() ? "sqlite" : s.flags.DBDriver;
    auto dsn = config::InventoryDSN(s.driver, s.flags.DBDSN, *dataDir);
    if (!dsn) return dsn.error();
    s.dsn = std::move(*dsn);
    return s;
}

}  // namespace orvo::app
