// For tests that need something from outside the process (a database
// server, net-snmp, the store executable, smidump, a network namespace):
// without it they skip, except under CI=true, where the test command has
// installed and started everything and a missing one fails the run.
//
//   if (!haveStore()) SKIP_MISSING("no store executable to test with");
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace orvo::testing {

// Whether a missing server or tool fails the test instead of skipping it.
inline bool MissingFails() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

}  // namespace orvo::testing

// Skips the test for want of what `why` says (a string), or fails it under
// CI=true. Returns from the calling function, as GTEST_SKIP and FAIL do.
#define SKIP_MISSING(why)                                            \
    do {                                                             \
        const std::string orvoMissing_ = (why);                      \
        if (::orvo::testing::MissingFails()) FAIL() << orvoMissing_; \
        GTEST_SKIP() << orvoMissing_;                                \
    } while (0)
