// The store executable: carried gzip-compressed inside orvo, written out to
// the data directory, and proved untouched by its SHA-256 before use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvo::vmsup {

// Every digest mismatch and every unreadable embedded archive wraps it.
extern const Error ErrBinaryChecksum;  // "vmsup: store binary failed its checksum"
extern const Error ErrNoEmbeddedBinary;

// SHA-256 of the store executable this build embeds (VictoriaMetrics
// 1.79.5, Debian's 1.79.5+ds1-2+b5). The build reads it from here and
// refuses an executable with another digest.
inline constexpr std::string_view kPinnedSHA256 = "e541c6acd3e3c18cffcc2713849d41f50dc87b2bf2da850eab1efb5c460a7465";

// Larger than any plausible store executable.
inline constexpr uint64_t kMaxBinaryBytes = uint64_t(512) << 20;

// The embedded gzip archive; empty in a build without one.
std::span<const unsigned char> EmbeddedArchive();

// The prepared executable: its path and expected digest (empty: the
// executable is not verified).
struct binarySpec {
    std::string path;
    std::string want;

    // Success when want is empty or the file has that digest.
    Error verify() const;
};

// ORVO_VM_BINARY when set, else the embedded executable written to
// <dataDir>/bin/victoria-metrics-prod.
Result<binarySpec> prepareBinary(const std::string& dataDir);
Result<binarySpec> prepareBinary(const std::string& dataDir, std::span<const unsigned char> archive);
// An operator's own executable; ORVO_VM_BINARY_UNVERIFIED=1 skips the digest.
Result<binarySpec> prepareSuppliedBinary(const std::string& path);

// Writes the archive's content to path unless a file there already has the
// digest want; the new file appears only through a final rename.
Error extract(std::span<const unsigned char> archive, const std::string& path, std::string_view want,
              uint64_t maxBytes = kMaxBinaryBytes);

// The lower-case hexadecimal SHA-256 of the file's content.
Result<std::string> fileSHA256(const std::string& path);

}  // namespace orvo::vmsup
