// Digests and ciphers of the USM, from OpenSSL through a library context of
// the codec's own (single DES lives in the legacy provider, which must not
// be switched on for the whole process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "snmpcodec/usm.h"

namespace orvo::snmpcodec::crypto {

// Digest length of the protocol's hash (0 for none).
size_t DigestLen(AuthProtocol p);
// H(data).
std::string Hash(AuthProtocol p, std::string_view data);

// HMAC of the concatenation of up to three pieces, truncated to
// AuthParamLen(p), written to out.
void Hmac(AuthProtocol p, std::string_view key, std::string_view a, std::string_view b, std::string_view c,
          uint8_t* out);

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
