// For tests against a database: REQUIRE_DIALECT(d) at the top of a test or
// SetUp skips it when the dialect's server is not configured, and fails it
// instead under CI=true.
#pragma once

#include <gtest/gtest.h>

#include "sqldb/testdb.h"

#define REQUIRE_DIALECT(d)                                                              \
    do {                                                                                \
        if (auto why_ = ::orvo::sqldb::testdb::Unavailable(d); !why_.empty()) {        \
            if (::orvo::sqldb::testdb::MustRun()) FAIL() << why_;                       \
            GTEST_SKIP() << why_;                                                       \
        }                                                                               \
    } while (0)
