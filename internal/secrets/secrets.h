// The secret key file and the keyring that seals stored SNMP secrets.
//
// The key file holds one key per line, "v<N> <base64 of 32 bytes>"; blank
// lines and lines beginning with "#" are skipped; the first key line is the
// current key, the others decrypt older data. The file must grant nothing
// to group or others.
//
// A sealed value is a 12-byte random nonce followed by the AES-256-GCM
// output (ciphertext, then the 16-byte tag). The key version is not part of
// the value: callers store it beside it. The empty plaintext seals to the
// empty value.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orvo::secrets {

extern const Error ErrDecryptFailed;      // "secrets: decrypt failed"
extern const Error ErrUnknownKeyVersion;  // "secrets: unknown key version"

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Read-only after loading; shared by every thread without a lock.
class Keyring {
public:
    // versions in file order; the first is the current key. Versions must
    // be positive and unique (LoadKeyring checks that).
    explicit Keyring(std::vector<std::pair<int, Key>> entries);
    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    int CurrentVersion() const { return current_; }

    // The sealed value and the version of the key that sealed it.
    Result<std::pair<std::string, int>> Encrypt(std::string_view plaintext, std::string_view additionalData) const;
    Result<std::string> Decrypt(std::string_view ciphertext, int version, std::string_view additionalData) const;

private:
    int current_ = 0;
    std::map<int, Key> byVer_;
};

// A fresh key file, version 1, written and synced to disk but not yet at
// its path: until Commit it has no name (or a hidden temporary one where
// the file system cannot do without), so a crash or a drop leaves nothing
// at the path. Used by one thread.
class NewKeyFile {
public:
    // Makes path's folder (mode 0700) when missing and writes the key.
    static Result<std::unique_ptr<NewKeyFile>> Create(const std::string& path);
    // Drops the key unless it was committed.
    ~NewKeyFile();
    NewKeyFile(const NewKeyFile&) = delete;
    NewKeyFile& operator=(const NewKeyFile&) = delete;

    // The keyring of the new key.
    const std::shared_ptr<const Keyring>& keyring() const { return keyring_; }
    const std::string& path() const { return path_; }

    // Puts the key at its path with a link, which fails (ErrExist) rather
    // than replace anything there, then syncs the folder. Once it succeeded
    // a second call does nothing.
    Error Commit();

private:
    NewKeyFile() = default;

    std::string path_;
    std::string madeDir_;  // the highest folder Create made, if any
    std::string tmpName_;  // the stand-in name, when one was needed
    int fd_ = -1;
    bool committed_ = false;
    std::shared_ptr<const Keyring> keyring_;
};

// Writes a new key file holding one fresh key as version 1. Never replaces
// anything at path, and leaves nothing there when it fails.
Error GenerateKeyFile(const std::string& path);

// Reads and checks the key file, which must be a regular file.
Result<std::shared_ptr<const Keyring>> LoadKeyring(const std::string& path);

// One key line: "v<version> <base64 of key>\n".
std::string formatLine(int version, std::string_view key);

}  // namespace orvo::secrets
