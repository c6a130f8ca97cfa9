// Digests and ciphers of the USM, from OpenSSL through a library context of
// the codec's own (single DES lives in the legacy provider, which must not
// be switched on for the whole process).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/error.h"
#include "snmpcodec/usm.h"

namespace orvo::snmpcodec::crypto {

// Digest length of the protocol's hash (0 for none).
size_t DigestLen(AuthProtocol p);
// H(data).
std::string Hash(AuthProtocol p, std::string_view data);

// HMAC of the concatenation of up to three pieces, truncated to
// AuthParamLen(p), written to out. False when OpenSSL failed: out is then
// no digest at all and must not be compared or sent.
bool Hmac(AuthProtocol p, std::string_view key, std::string_view a, std::string_view b, std::string_view c,
          uint8_t* out);

// HMAC keyed once for one localised key: the digests of the inner and outer
// padded keys, so that each message hashes only itself. It never changes
// after it is made, so any number of threads may use one at once.
class HmacKey {
public:
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;
    ~HmacKey();

    // Whether it was keyed for p and key.
    bool For(AuthProtocol p, std::string_view key) const;

private:
    friend std::shared_ptr<const HmacKey> NewHmacKey(AuthProtocol, std::string_view);
    friend bool Hmac(const HmacKey*, AuthProtocol, std::string_view, std::string_view, std::string_view,
                     std::string_view, uint8_t*);
    HmacKey() = default;

    AuthProtocol proto_ = AuthProtocol::NoAuth;
    uint8_t keyLen_ = 0;
    uint8_t key_[64] = {};  // to tell a stale state from the key in use
    EVP_MD_CTX* inner_ = nullptr;
    EVP_MD_CTX* outer_ = nullptr;
};

// The keyed state for p and key; nullptr without a protocol, for a key
// longer than any localised key, or when OpenSSL fails.
std::shared_ptr<const HmacKey> NewHmacKey(AuthProtocol p, std::string_view key);

// As Hmac above, starting from keyed when it was made for p and key, else
// computing the keyed state afresh.
bool Hmac(const HmacKey* keyed, AuthProtocol p, std::string_view key, std::string_view a, std::string_view b,
          std::string_view c, uint8_t* out);

// Bytes of localised key each cipher needs (DES: key and pre-IV).
size_t PrivKeyLen(PrivProtocol p);

// Encrypts or decrypts a scoped PDU. salt is the 8-byte privacy parameter.
Error Encrypt(PrivProtocol p, std::string_view key, uint32_t boots, uint32_t time, std::string_view salt,
              std::string_view plain, std::string& out);
Error Decrypt(PrivProtocol p, std::string_view key, uint32_t boots, uint32_t time, std::string_view salt,
              std::string_view cipher, std::string& out);

// Cryptographically random bytes.
void RandomBytes(void* p, size_t n);

}  // namespace orvo::snmpcodec::crypto
