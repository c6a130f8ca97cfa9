// The user-based security model: protocols, pass-phrase keys localised to an
// engine, and the agent's table of users.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvo::snmpcodec {

namespace crypto {
class HmacKey;
}

enum class AuthProtocol : uint8_t { NoAuth, MD5, SHA, SHA224, SHA256, SHA384, SHA512 };

// AES192/AES256 extend a short localised key by hashing it (the Blumenthal
// draft, net-snmp's AES-192/AES-256); AES192C/AES256C by deriving a key
// from it again (the Reeder draft, net-snmp's AES-192-C/AES-256-C).
enum class PrivProtocol : uint8_t { NoPriv, DES, AES, AES192, AES256, AES192C, AES256C };

// Message flags of the SNMPv3 header.
enum MsgFlags : uint8_t {
    NoAuthNoPriv = 0x00,
    AuthNoPriv = 0x01,
    AuthPriv = 0x03,
    Reportable = 0x04,
};
inline constexpr uint8_t kFlagAuth = 0x01;
inline constexpr uint8_t kFlagPriv = 0x02;

// "MD5", "SHA", "SHA-224", ...; "DES", "AES", "AES-192", "AES-192-C", ...
const char* AuthProtocolName(AuthProtocol p);
const char* PrivProtocolName(PrivProtocol p);

// Length of the truncated HMAC carried in msgAuthenticationParameters: 12
// for MD5 and SHA, 16, 24, 32, 48 for SHA-224 to SHA-512; 0 for none.
size_t AuthParamLen(AuthProtocol p);

// A USM user as configured: the name, protocols and pass phrases.
struct UsmUser {
    std::string Name;
    AuthProtocol Auth = AuthProtocol::NoAuth;
    std::string AuthPass;
    PrivProtocol Priv = PrivProtocol::NoPriv;
    std::string PrivPass;
};

// The USM security parameters of one message, with the keys that protect it.
struct UsmParams {
    std::string EngineID;  // msgAuthoritativeEngineID
    uint32_t EngineBoots = 0;
    uint32_t EngineTime = 0;
    std::string UserName;
    // As on the wire after decoding. When encoding, AuthParams is computed
    // and PrivParams is the 8-byte salt to use (empty: the codec picks one).
    std::string AuthParams;
    std::string PrivParams;
    AuthProtocol Auth = AuthProtocol::NoAuth;
    PrivProtocol Priv = PrivProtocol::NoPriv;
    std::string AuthKey;  // localised to EngineID
    std::string PrivKey;  // localised to EngineID, extended to the cipher's needs
    // HMAC keyed with AuthKey once, shared with the key cache. Used only
    // while it matches Auth and AuthKey; empty means keyed per message.
    std::shared_ptr<const crypto::HmacKey> AuthState;
};

// The shortest pass phrase RFC 3414 allows, in bytes.
inline constexpr size_t kMinPassPhrase = 8;

// RFC 3414 password-to-key (1 MB of the repeated pass phrase hashed). Cached
// by protocol and a keyed digest of the pass phrase (the cache keeps no pass
// phrase text). Pass phrases shorter than kMinPassPhrase are refused.
Result<std::string> PasswordToKey(AuthProtocol p, std::string_view pass);
// Ku localised to an engine: H(Ku || engineID || Ku).
std::string LocalizeKey(AuthProtocol p, std::string_view ku, std::string_view engineID);

// Fills the protocols, localised keys and keyed authentication state of
// params for user at engineID (params.EngineID is not touched). Keys are
// cached per (user's protocols, digest of the pass phrases, engine id), so
// repeated sessions cost no password hashing.
Error LocalizeUser(const UsmUser& user, std::string_view engineID, UsmParams& params);

// Drops every cached key (tests, and a bound on memory).
void ClearKeyCache();
// The keys the caches are indexed by, for tests of what stays in memory.
std::vector<std::string> KeyCacheKeys();

// The users an agent accepts, each with keys localised to the agent's engine.
class UserTable {
public:
    explicit UserTable(std::string engineID) : engineID_(std::move(engineID)) {}

    // Adds or replaces a user, deriving its keys now. A user without
    // authentication may not have privacy.
    Error Add(const UsmUser& user);
    // The user's parameters (name, protocols, keys, the table's engine id),
    // or nullptr.
    const UsmParams* Find(std::string_view name) const;
    const std::string& EngineID() const { return engineID_; }

private:
    std::string engineID_;
    std::map<std::string, UsmParams, std::less<>> users_;
};

}  // namespace orvo::snmpcodec
