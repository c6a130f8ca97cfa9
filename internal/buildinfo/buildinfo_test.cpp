/*
 * Checks that the reported pair matches the configured version and the stamped build text. A
 * non-empty build text must also have the expected shape.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace orvo::buildinfo {
namespace {

// "<7 to 40 hex digits> YYYY-MM-DD"
bool wellFormed(const std::string& b) {
    size_t sp = b.find(' ');
    if (sp == std::string::npos || sp < 7 || sp > 40) return false;
    // Upper-case hex digits are refused as well.
    for (size_t i = 0; i < sp; i++)
        if (!std::isxdigit(static_cast<unsigned char>(b[i])) || std::isupper(static_cast<unsigned char>(b[i])))
            return false;
    std::string date = b.substr(sp + 1);
    // The length is tested first, so the indexing here and in the loop stays in bounds.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(date[i]))) return false;
    return true;
}

TEST(Info, ReportsTheConfiguredVersionAndTheStampedBuild) {
    auto [version, build] = Info();
    EXPECT_EQ(version, ORVO_WANT_VERSION);
    // Either kind of build passes, with or without a stamp.
    if (std::string(Build).empty()) {
        EXPECT_EQ(build, "unknown");
    } else {
        EXPECT_EQ(build, Build);
        EXPECT_TRUE(wellFormed(build)) << build;
    }
}

}  // namespace
}  // namespace orvo::buildinfo
