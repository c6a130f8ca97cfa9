#include "snmpcodec/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "snmpcodec/errors.h"

namespace orvo::snmpcodec::crypto {
namespace {

struct Lib {
    OSSL_LIB_CTX* ctx = nullptr;
    const EVP_MD* md[7] = {};
    const EVP_CIPHER* des = nullptr;
    const EVP_CIPHER* aes[3] = {};
    const EVP_CIPHER* aesEcb[3] = {};

    Lib() {
        ctx = OSSL_LIB_CTX_new();
        if (!ctx) return;
        OSSL_PROVIDER_load(ctx, "default");
        OSSL_PROVIDER_load(ctx, "legacy");  // may be absent: DES then fails on use
        static const char* names[7] = {nullptr, "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
        for (int i = 1; i < 7; i++) md[i] = EVP_MD_fetch(ctx, names[i], nullptr);
        des = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
        aes[0] = EVP_CIPHER_fetch(ctx, "AES-128-CFB", nullptr);
        aes[1] = EVP_CIPHER_fetch(ctx, "AES-192-CFB", nullptr);
        aes[2] = EVP_CIPHER_fetch(ctx, "AES-256-CFB", nullptr);
        aesEcb[0] = EVP_CIPHER_fetch(ctx, "AES-128-ECB", nullptr);
        aesEcb[1] = EVP_CIPHER_fetch(ctx, "AES-192-ECB", nullptr);
        aesEcb[2] = EVP_CIPHER_fetch(ctx, "AES-256-ECB", nullptr);
    }
};

// Fetched once and kept for the life of the process.
const Lib& lib() {
    static const Lib* l = new Lib();
    return *l;
}

const EVP_MD* mdOf(AuthProtocol p) { return lib().md[static_cast<int>(p)]; }

struct MdCtx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(c); }
};
struct CipherCtx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* cipherOf(PrivProtocol p) {
    switch (p) {
    case PrivProtocol::DES: return lib().des;
    case PrivProtocol::AES: return lib().aes[0];
    case PrivProtocol::AES192:
    case PrivProtocol::AES192C: return lib().aes[1];
    case PrivProtocol::AES256:
    case PrivProtocol::AES256C: return lib().aes[2];
    default: return nullptr;
    }
}

const EVP_CIPHER* ecbOf(PrivProtocol p) {
    switch (p) {
    case PrivProtocol::AES: return lib().aesEcb[0];
    case PrivProtocol::AES192:
    case PrivProtocol::AES192C: return lib().aesEcb[1];
    case PrivProtocol::AES256:
    case PrivProtocol::AES256C: return lib().aesEcb[2];
    default: return nullptr;
    }
}

}  // namespace

size_t DigestLen(AuthProtocol p) {
    static const size_t len[7] = {0, 16, 20, 28, 32, 48, 64};
    return len[static_cast<int>(p)];
}

std::string Hash(AuthProtocol p, std::string_view data) {
    std::string out(DigestLen(p), '\0');
    unsigned n = 0;
    thread_local MdCtx m;
    EVP_DigestInit_ex2(m.c, mdOf(p), nullptr);
    EVP_DigestUpdate(m.c, data.data(), data.size());
    EVP_DigestFinal_ex(m.c, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
}

namespace {

// HMAC by hand over a reused digest context: OpenSSL's MAC objects cost a
// name lookup per use, which is most of the time for a small message.
EVP_MD_CTX* hmacCtx() {
    thread_local MdCtx m;
    return m.c;
}

// The key padded to the digest's block and XORed with the pad byte, fed to
// m as the first block of a fresh hash.
bool startPadded(EVP_MD_CTX* m, const EVP_MD* md, std::string_view key, uint8_t padByte) {
    size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
    uint8_t pad[128];
    if (block > sizeof pad || key.size() > block) return false;
    for (size_t i = 0; i < key.size(); i++) pad[i] = static_cast<uint8_t>(key[i]) ^ padByte;
    std::memset(pad + key.size(), padByte, block - key.size());
    bool ok = EVP_DigestInit_ex2(m, md, nullptr) == 1 && EVP_DigestUpdate(m, pad, block) == 1;
    OPENSSL_cleanse(pad, sizeof pad);
    return ok;
}

// Finishes the inner hash begun in m with the three pieces, then the outer
// one, which begins as a copy of outerStart or else pads key afresh.
bool finishHmac(EVP_MD_CTX* m, AuthProtocol p, std::string_view a, std::string_view b, std::string_view c,
                const EVP_MD_CTX* outerStart, const EVP_MD* md, std::string_view key, uint8_t* out) {
    uint8_t inner[EVP_MAX_MD_SIZE], full[EVP_MAX_MD_SIZE];
    unsigned n = 0, fn = 0;
    if (EVP_DigestUpdate(m, a.data(), a.size()) != 1 || EVP_DigestUpdate(m, b.data(), b.size()) != 1 ||
        EVP_DigestUpdate(m, c.data(), c.size()) != 1 || EVP_DigestFinal_ex(m, inner, &n) != 1)
        return false;
    bool outerOK = outerStart ? EVP_MD_CTX_copy_ex(m, outerStart) == 1 : startPadded(m, md, key, 0x5c);
    if (!outerOK || EVP_DigestUpdate(m, inner, n) != 1 || EVP_DigestFinal_ex(m, full, &fn) != 1) return false;
    std::memcpy(out, full, AuthParamLen(p));
    return true;
}

}  // namespace

bool Hmac(AuthProtocol p, std::string_view key, std::string_view a, std::string_view b, std::string_view c,
          uint8_t* out) {
    const EVP_MD* md = mdOf(p);
    if (!md) return false;
    std::string hk;
    if (key.size() > static_cast<size_t>(EVP_MD_get_block_size(md))) {
        hk = Hash(p, key);
        key = hk;
    }
    EVP_MD_CTX* m = hmacCtx();
    return m && startPadded(m, md, key, 0x36) && finishHmac(m, p, a, b, c, nullptr, md, key, out);
}

HmacKey::~HmacKey() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    OPENSSL_cleanse(key_, sizeof key_);
}

bool HmacKey::For(AuthProtocol p, std::string_view key) const {
    return p == proto_ && key.size() == keyLen_ && CRYPTO_memcmp(key.data(), key_, keyLen_) == 0;
}

std::shared_ptr<const HmacKey> NewHmacKey(AuthProtocol p, std::string_view key) {
    const EVP_MD* md = mdOf(p);
    if (!md || key.size() > sizeof HmacKey::key_ || key.size() > static_cast<size_t>(EVP_MD_get_block_size(md)))
        return nullptr;
    std::shared_ptr<HmacKey> k(new HmacKey());
    k->proto_ = p;
    k->keyLen_ = static_cast<uint8_t>(key.size());
    std::memcpy(k->key_, key.data(), key.size());
    k->inner_ = EVP_MD_CTX_new();
    k->outer_ = EVP_MD_CTX_new();
    if (!k->inner_ || !k->outer_ || !startPadded(k->inner_, md, key, 0x36) || !startPadded(k->outer_, md, key, 0x5c))
        return nullptr;
    return k;
}

bool Hmac(const HmacKey* keyed, AuthProtocol p, std::string_view key, std::string_view a, std::string_view b,
          std::string_view c, uint8_t* out) {
    if (!keyed || !keyed->For(p, key)) return Hmac(p, key, a, b, c, out);
    // The shared states are only read: each message hashes in a copy.
    EVP_MD_CTX* m = hmacCtx();
    return m && EVP_MD_CTX_copy_ex(m, keyed->inner_) == 1 && finishHmac(m, p, a, b, c, keyed->outer_, nullptr, {}, out);
}

size_t PrivKeyLen(PrivProtocol p) {
    switch (p) {
    case PrivProtocol::DES:
    case PrivProtocol::AES: return 16;
    case PrivProtocol::AES192:
    case PrivProtocol::AES192C: return 24;
    case PrivProtocol::AES256:
    case PrivProtocol::AES256C: return 32;
    default: return 0;
    }
}

namespace {

// CFB decryption without the block-at-a-time chain: each keystream block is
// the encryption of the ciphertext block before it (of the IV for the
// first), all known up front, so one ECB pass over IV || C1 .. Cn-1 makes
// the whole keystream. The last block may be partial.
Error cfbDecrypt(PrivProtocol p, const uint8_t* key, const uint8_t* iv, std::string_view in, std::string& out) {
    const EVP_CIPHER* ecb = ecbOf(p);
    if (!ecb) return Errorf("{} cipher is not available", PrivProtocolName(p));
    size_t n = in.size();
    out.resize((n + 15) / 16 * 16);
    if (n == 0) return Error();
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* c = reinterpret_cast<const unsigned char*>(in.data());
    size_t chained = out.size() - 16;  // ciphertext blocks that key a later one
    thread_local CipherCtx cc;
    // EVP_Cipher on a provider's cipher answers with the bytes it wrote.
    // Re-keying the cipher the context already holds keeps its provider
    // state, which a full initialisation frees and makes again.
    const EVP_CIPHER* held = cc.c ? EVP_CIPHER_CTX_get0_cipher(cc.c) : nullptr;
    if (!cc.c || EVP_CipherInit_ex2(cc.c, held == ecb ? nullptr : ecb, key, nullptr, 1, nullptr) != 1 ||
        EVP_Cipher(cc.c, o, iv, 16) != 16 ||
        (chained && EVP_Cipher(cc.c, o + 16, c, static_cast<unsigned>(chained)) != static_cast<int>(chained)))
        return Errorf("{}: decryption failed", ErrDecryption);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t ks, ct;
        std::memcpy(&ks, o + i, 8);
        std::memcpy(&ct, c + i, 8);
        ks ^= ct;
        std::memcpy(o + i, &ks, 8);
    }
    for (; i < n; i++) o[i] ^= c[i];
    out.resize(n);
    return Error();
}

Error crypt(bool enc, PrivProtocol p, std::string_view key, uint32_t boots, uint32_t time, std::string_view salt,
            std::string_view in, std::string& out) {
    const EVP_CIPHER* c = cipherOf(p);
    if (!c) return Errorf("{} cipher is not available", PrivProtocolName(p));
    if (salt.size() != 8) return Errorf("{}: privacy parameters of {} bytes, want 8", ErrDecryption, salt.size());
    if (key.size() < PrivKeyLen(p)) return Errorf("{} key too short", PrivProtocolName(p));
    uint8_t iv[16];
    const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
    const uint8_t* s = reinterpret_cast<const uint8_t*>(salt.data());
    size_t inLen = in.size();
    std::string padded;
    if (p == PrivProtocol::DES) {
        // IV: the pre-IV (second half of the key) XOR the salt.
        for (int i = 0; i < 8; i++) iv[i] = k[8 + i] ^ s[i];
        if (enc && inLen % 8) {
            padded.assign(in);
            padded.resize((inLen + 7) / 8 * 8, '\0');
            in = padded;
            inLen = in.size();
        }
        if (!enc && (inLen % 8)) return Errorf("{}: DES data not a multiple of 8 bytes", ErrDecryption);
    } else {
        // IV: engine boots, engine time, then the salt.
        iv[0] = uint8_t(boots >> 24), iv[1] = uint8_t(boots >> 16), iv[2] = uint8_t(boots >> 8), iv[3] = uint8_t(boots);
        iv[4] = uint8_t(time >> 24), iv[5] = uint8_t(time >> 16), iv[6] = uint8_t(time >> 8), iv[7] = uint8_t(time);
        std::memcpy(iv + 8, s, 8);
    }
    if (!enc && p != PrivProtocol::DES) return cfbDecrypt(p, k, iv, in, out);
    thread_local CipherCtx cc;
    out.resize(inLen + 16);
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherInit_ex2(cc.c, c, k, iv, enc ? 1 : 0, nullptr) != 1 || EVP_CIPHER_CTX_set_padding(cc.c, 0) != 1 ||
        EVP_CipherUpdate(cc.c, o, &n1, reinterpret_cast<const unsigned char*>(in.data()), int(inLen)) != 1 ||
        EVP_CipherFinal_ex(cc.c, o + n1, &n2) != 1) {
        if (enc) return New("encryption failed");
        return Errorf("{}: decryption failed", ErrDecryption);
    }
    out.resize(size_t(n1 + n2));
    return Error();
}

}  // namespace

Error Encrypt(PrivProtocol p, std::string_view key, uint32_t boots, uint32_t time, std::string_view salt,
              std::string_view plain, std::string& out) {
    return crypt(true, p, key, boots, time, salt, plain, out);
}

Error Decrypt(PrivProtocol p, std::string_view key, uint32_t boots, uint32_t time, std::string_view salt,
              std::string_view cipher, std::string& out) {
    return crypt(false, p, key, boots, time, salt, cipher, out);
}

void RandomBytes(void* p, size_t n) {
    if (RAND_bytes_ex(lib().ctx, static_cast<unsigned char*>(p), n, 0) != 1)
        RAND_bytes(static_cast<unsigned char*>(p), int(n));
}

}  // namespace orvo::snmpcodec::crypto
