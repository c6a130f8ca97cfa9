#include "snmpcodec/usm.h"

#include <unordered_map>

#include "base/mutex.h"
#include "snmpcodec/crypto.h"

namespace orvo::snmpcodec {

const char* AuthProtocolName(AuthProtocol p) {
    switch (p) {
    case AuthProtocol::NoAuth: return "none";
    case AuthProtocol::MD5: return "MD5";
    case AuthProtocol::SHA: return "SHA";
    case AuthProtocol::SHA224: return "SHA-224";
    case AuthProtocol::SHA256: return "SHA-256";
    case AuthProtocol::SHA384: return "SHA-384";
    case AuthProtocol::SHA512: return "SHA-512";
    }
    return "?";
}

const char* PrivProtocolName(PrivProtocol p) {
    switch (p) {
    case PrivProtocol::NoPriv: return "none";
    case PrivProtocol::DES: return "DES";
    case PrivProtocol::AES: return "AES";
    case PrivProtocol::AES192: return "AES-192";
    case PrivProtocol::AES256: return "AES-256";
    case PrivProtocol::AES192C: return "AES-192-C";
    case PrivProtocol::AES256C: return "AES-256-C";
    }
    return "?";
}

size_t AuthParamLen(AuthProtocol p) {
    static const size_t len[7] = {0, 12, 12, 16, 24, 32, 48};
    return len[static_cast<int>(p)];
}

namespace {

// Caches that make a session opened every poll cycle cost no hashing. They
// hold derived keys only for configured users; the bound keeps a stream of
// distinct engine ids (forged traps) from growing them without end. They
// name pass phrases by a keyed digest, never by their text, so that a pass
// phrase lives no longer than the settings that hold it.
constexpr size_t kMaxCached = 8192;
constexpr AuthProtocol kIDDigest = AuthProtocol::SHA256;

// One user's keys localised to one engine.
struct Localized {
    std::string auth, priv;
    std::shared_ptr<const crypto::HmacKey> authState;
};

struct Caches {
    Mutex mu;
    std::unordered_map<std::string, std::string> ku GUARDED_BY(mu);   // proto, secretID(pass) -> Ku
    std::unordered_map<std::string, Localized> local GUARDED_BY(mu);  // protos, secretID(passes), engine id -> keys
    // Set once, before first use; read without mu.
    std::string idKey;
    std::shared_ptr<const crypto::HmacKey> idState;  // keyed with idKey
};
Caches& caches() {
    static Caches* c = [] {
        auto* c = new Caches();
        c->idKey.resize(32);
        crypto::RandomBytes(c->idKey.data(), c->idKey.size());
        c->idState = crypto::NewHmacKey(kIDDigest, c->idKey);
        return c;
    }();
    return *c;
}

// A digest of up to two secrets under a key of this process, appended to k;
// false when OpenSSL failed (the caller then does without the cache). The
// lengths come first, so that no two pairs run together alike.
bool appendSecretID(std::string& k, std::string_view a, std::string_view b = {}) {
    uint32_t lens[2] = {static_cast<uint32_t>(a.size()), static_cast<uint32_t>(b.size())};
    uint8_t out[64];
    const auto& c = caches();
    if (!crypto::Hmac(c.idState.get(), kIDDigest, c.idKey,
                      std::string_view(reinterpret_cast<const char*>(lens), sizeof lens), a, b, out))
        return false;
    k.append(reinterpret_cast<const char*>(out), AuthParamLen(kIDDigest));
    return true;
}

std::string computeKu(AuthProtocol p, std::string_view pass) {
    constexpr size_t kTotal = 1048576;
    std::string buf(kTotal, '\0');
    for (size_t i = 0, j = 0; i < kTotal; i++) {
        buf[i] = pass[j];
        if (++j == pass.size()) j = 0;
    }
    return crypto::Hash(p, buf);
}

}  // namespace

Result<std::string> PasswordToKey(AuthProtocol p, std::string_view pass) {
    if (p == AuthProtocol::NoAuth) return New("no authentication protocol to derive a key with");
    if (pass.size() < kMinPassPhrase) return New("pass phrase shorter than 8 characters");
    std::string k(1, static_cast<char>(p));
    if (!appendSecretID(k, pass)) return computeKu(p, pass);
    auto& c = caches();
    {
        MutexLock l(&c.mu);
        if (auto it = c.ku.find(k); it != c.ku.end()) return it->second;
    }
    std::string ku = computeKu(p, pass);
    MutexLock l(&c.mu);
    if (c.ku.size() >= kMaxCached) c.ku.clear();
    c.ku.emplace(std::move(k), ku);
    return ku;
}

std::string LocalizeKey(AuthProtocol p, std::string_view ku, std::string_view engineID) {
    std::string in;
    in.reserve(ku.size() * 2 + engineID.size());
    in.append(ku).append(engineID).append(ku);
    return crypto::Hash(p, in);
}

namespace {

Result<Localized> localizeUncached(const UsmUser& u, std::string_view engineID) {
    auto ku = PasswordToKey(u.Auth, u.AuthPass);
    if (!ku) return Errorf("auth pass phrase: {}", ku.error().message());
    Localized keys;
    keys.auth = LocalizeKey(u.Auth, *ku, engineID);
    // Without it every message is keyed afresh: slower, never wrong.
    keys.authState = crypto::NewHmacKey(u.Auth, keys.auth);
    if (u.Priv == PrivProtocol::NoPriv) return keys;
    auto pku = PasswordToKey(u.Auth, u.PrivPass);
    if (!pku) return Errorf("privacy pass phrase: {}", pku.error().message());
    std::string pk = LocalizeKey(u.Auth, *pku, engineID);
    size_t need = crypto::PrivKeyLen(u.Priv);
    while (pk.size() < need) {
        if (u.Priv == PrivProtocol::AES192C || u.Priv == PrivProtocol::AES256C) {
            // The localised key serves as a pass phrase for the next block.
            auto more = PasswordToKey(u.Auth, pk);
            if (!more) return more.error();
            pk += LocalizeKey(u.Auth, *more, engineID);
        } else {
            pk += crypto::Hash(u.Auth, pk);
        }
    }
    pk.resize(need);
    keys.priv = std::move(pk);
    return keys;
}

}  // namespace

Error LocalizeUser(const UsmUser& u, std::string_view engineID, UsmParams& params) {
    params.UserName = u.Name;
    params.Auth = u.Auth;
    params.Priv = u.Priv;
    params.AuthKey.clear();
    params.PrivKey.clear();
    params.AuthState.reset();
    if (u.Auth == AuthProtocol::NoAuth) {
        if (u.Priv != PrivProtocol::NoPriv) return New("privacy needs authentication");
        return Error();
    }
    std::string k;
    k.push_back(static_cast<char>(u.Auth));
    k.push_back(static_cast<char>(u.Priv));
    bool cached = appendSecretID(k, u.AuthPass, u.Priv == PrivProtocol::NoPriv ? std::string_view() : u.PrivPass);
    k.append(engineID);
    auto& c = caches();
    if (cached) {
        MutexLock l(&c.mu);
        if (auto it = c.local.find(k); it != c.local.end()) {
            params.AuthKey = it->second.auth;
            params.PrivKey = it->second.priv;
            params.AuthState = it->second.authState;
            return Error();
        }
    }
    auto keys = localizeUncached(u, engineID);
    if (!keys) return keys.error();
    params.AuthKey = keys->auth;
    params.PrivKey = keys->priv;
    params.AuthState = keys->authState;
    if (!cached) return Error();
    MutexLock l(&c.mu);
    if (c.local.size() >= kMaxCached) c.local.clear();
    c.local.emplace(std::move(k), std::move(*keys));
    return Error();
}

std::vector<std::string> KeyCacheKeys() {
    auto& c = caches();
    MutexLock l(&c.mu);
    std::vector<std::string> keys;
    for (const auto& e : c.ku) keys.push_back(e.first);
    for (const auto& e : c.local) keys.push_back(e.first);
    return keys;
}

void ClearKeyCache() {
    auto& c = caches();
    MutexLock l(&c.mu);
    c.ku.clear();
    c.local.clear();
}

Error UserTable::Add(const UsmUser& user) {
    UsmParams p;
    p.EngineID = engineID_;
    if (auto err = LocalizeUser(user, engineID_, p)) return err;
    users_[user.Name] = std::move(p);
    return Error();
}

const UsmParams* UserTable::Find(std::string_view name) const {
    auto it = users_.find(name);
    return it == users_.end() ? nullptr : &it->second;
}

}  // namespace orvo::snmpcodec
