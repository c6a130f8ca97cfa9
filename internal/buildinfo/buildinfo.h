// The version and build texts stamped into the executable.
#pragma once

#include <string>
#include <utility>

namespace orvo::buildinfo {

// The ORVO_VERSION the build was configured with ("dev" unless set).
extern const char* const Version;
// The short git commit and the UTC build date, "1a2b3c4 2026-12-17"; empty
// when the source was not a git checkout.
extern const char* const Build;

// (Version, Build), with "unknown" for an empty build text.
std::pair<std::string, std::string> Info();

}  // namespace orvo::buildinfo
