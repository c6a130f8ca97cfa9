/*
 * Seals and opens short values with AES-256-GCM under a set of versioned keys. Encrypt uses the
 * current key and returns its version with the sealed bytes; Decrypt needs that version, and the
 * same additional data, handed back to find the key and verify the tag. Both methods are const and
 * make a cipher context per call, so the key map is only read between construction and
 * destruction. Key copies held here are wiped when they are no longer needed.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "base/error.h"
#include "secrets/secrets.h"

namespace orvo::secrets {

const Error ErrDecryptFailed = New("secrets: decrypt failed");
const Error ErrUnknownKeyVersion = New("secrets: unknown key version");

namespace {

// If the fetch fails, the built-in cipher object stands in. The result is kept for the life of the
// process and not freed.
const EVP_CIPHER* gcm() {
    // Fetched once; an explicit fetch spares the per-call lookup.
    static const EVP_CIPHER* c = [] {
        const EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return f ? f : EVP_aes_256_gcm();
    }();
    return c;
}

// Reports the earliest queued error, then empties the queue so that a later failure does not pick
// up a stale one.
std::string opensslError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string s = std::string("secrets: ") + what;
    if (code) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        s += ": ";
        s += buf;
    }
    return s;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* ubytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// The vector is taken by value, so the wipe at the end clears this object's own copy. With no
// entries current_ stays 0, which has no key, and Encrypt then fails with ErrUnknownKeyVersion. On
// a repeated version emplace would keep the first key.
Keyring::Keyring(std::vector<std::pair<int, Key>> entries) {
    if (!entries.empty()) current_ = entries.front().first;
    for (auto& [v, k] : entries) byVer_.emplace(v, k);
    for (auto& e : entries) OPENSSL_cleanse(e.second.data(), e.second.size());
}

Keyring::~Keyring() {
    for (auto& [v, k] : byVer_) OPENSSL_cleanse(k.data(), k.size());
}

Result<std::pair<std::string, int>> Keyring::Encrypt(std::string_view plaintext,
                                                     std::string_view additionalData) const {
    if (plaintext.empty()) return std::pair<std::string, int>{std::string(), current_};
    auto it = byVer_.find(current_);
    if (it == byVer_.end()) return ErrUnknownKeyVersion;
    // OpenSSL takes lengths as int. Leaving room for nonce and tag also keeps the sealed value
    // within the INT_MAX limit that Decrypt applies.
    if (plaintext.size() > INT_MAX - kNonceSize - kTagSize || additionalData.size() > INT_MAX)
        return New("secrets: plaintext too large");

    // A 5-byte plaintext gives 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to
    // 32.
    std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
    if (RAND_bytes(ubytes(out), static_cast<int>(kNonceSize)) != 1) return New(opensslError("read random nonce"));

    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The order is fixed by GCM: additional data goes in first, with a null output, then the
    // plaintext, and the tag can be read only after the final call.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), gcm(), it->second.data(), ubytes(out), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, ubytes(additionalData), static_cast<int>(additionalData.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), ubytes(out) + kNonceSize, &n, ubytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ubytes(out) + kNonceSize + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            ubytes(out) + kNonceSize + plaintext.size()) != 1)
        return New(opensslError("encrypt"));
    return std::pair<std::string, int>{std::move(out), current_};
}

Result<std::string> Keyring::Decrypt(std::string_view ciphertext, int version, std::string_view additionalData) const {
    // This returns before the version is looked up, so the empty value opens under an unknown
    // version too.
    if (ciphertext.empty()) return std::string();
    auto it = byVer_.find(version);
    if (it == byVer_.end()) return Errorf("{}: v{}", ErrUnknownKeyVersion, version);
    // The shortest value that goes on is 28 bytes, a nonce and a tag around an empty body. Without
    // this test the substr lengths below would wrap around.
    if (ciphertext.size() < kNonceSize + kTagSize) return ErrDecryptFailed;
    if (ciphertext.size() > INT_MAX || additionalData.size() > INT_MAX) return ErrDecryptFailed;

    std::string_view nonce = ciphertext.substr(0, kNonceSize);
    std::string_view body = ciphertext.substr(kNonceSize, ciphertext.size() - kNonceSize - kTagSize);
    // The tag is copied because the ctrl call takes a non-const pointer.
    std::string tag(ciphertext.substr(ciphertext.size() - kTagSize));
    std::string out(body.size(), '\0');

    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // Any failure here (wrong key, other additional data, altered bytes)
    // is the one sentinel, with no detail to help an attacker.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), gcm(), it->second.data(), ubytes(nonce), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, ubytes(additionalData), static_cast<int>(additionalData.size())) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), ubytes(out), &n, ubytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), ubytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), ubytes(out) + n, &n) != 1) {
        ERR_clear_error();
        // The update call has already written plaintext here before the tag was verified, so it is
        // wiped on failure.
        OPENSSL_cleanse(out.data(), out.size());
        return ErrDecryptFailed;
    }
    return out;
}

}  // namespace orvo::secrets
