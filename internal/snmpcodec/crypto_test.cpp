#include "snmpcodec/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

namespace orvo::snmpcodec {
namespace {

std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// OpenSSL's own CFB, from the default library context, as the reference.
std::string referenceCfb(const char* cipher, bool enc, std::string_view key, const uint8_t iv[16],
                         std::string_view in) {
    std::string out(in.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex2(c, EVP_get_cipherbyname(cipher), reinterpret_cast<const unsigned char*>(key.data()),
                                 iv, enc ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                               reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok) << cipher;
    out.resize(size_t(n1 + n2));
    return out;
}

TEST(Crypto, AesMatchesOpenSslCfbAtEveryLength) {
    struct Case {
        PrivProtocol p;
        const char* ref;
    } cases[] = {
        {PrivProtocol::AES, "AES-128-CFB"},        {PrivProtocol::AES192, "AES-192-CFB"},
        {PrivProtocol::AES192C, "AES-192-CFB"},    {PrivProtocol::AES256, "AES-256-CFB"},
        {PrivProtocol::AES256C, "AES-256-CFB"},
    };
    std::mt19937 rng(20240611);
    // Reused like the decoder's buffer, so a longer earlier result must not
    // leak into a shorter one.
    std::string got;
    for (const auto& c : cases) {
        for (size_t len = 0; len <= 200; len++) {
            SCOPED_TRACE(std::string(PrivProtocolName(c.p)) + " length " + std::to_string(len));
            std::string key = randomBytes(rng, crypto::PrivKeyLen(c.p));
            std::string salt = randomBytes(rng, 8);
            uint32_t boots = rng(), time = rng();
            uint8_t iv[16] = {uint8_t(boots >> 24), uint8_t(boots >> 16), uint8_t(boots >> 8), uint8_t(boots),
                              uint8_t(time >> 24),  uint8_t(time >> 16),  uint8_t(time >> 8),  uint8_t(time)};
            std::memcpy(iv + 8, salt.data(), 8);
            std::string plain = randomBytes(rng, len);

            std::string cipher = referenceCfb(c.ref, true, key, iv, plain);
            ASSERT_FALSE(crypto::Decrypt(c.p, key, boots, time, salt, cipher, got));
            ASSERT_EQ(got, plain);
            ASSERT_EQ(got, referenceCfb(c.ref, false, key, iv, cipher));

            ASSERT_FALSE(crypto::Encrypt(c.p, key, boots, time, salt, plain, got));
            ASSERT_EQ(got, cipher);
        }
    }
}

TEST(Crypto, DecryptRefusesBadParameters) {
    std::string key(32, 'k'), out;
    struct Case {
        const char* name;
        PrivProtocol p;
        size_t keyLen, saltLen, dataLen;
    } cases[] = {
        {"short AES salt", PrivProtocol::AES, 16, 7, 32},
        {"short AES-256 key", PrivProtocol::AES256, 24, 8, 32},
        {"short DES salt", PrivProtocol::DES, 16, 0, 16},
        {"DES data off the block size", PrivProtocol::DES, 16, 8, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(crypto::Decrypt(c.p, std::string_view(key).substr(0, c.keyLen), 1, 2, std::string(c.saltLen, 's'),
                                    std::string(c.dataLen, 'd'), out));
    }
}

}  // namespace
}  // namespace orvo::snmpcodec
