// For tests against a database: REQUIRE_DIALECT(d) at the top of a test or
// SetUp skips it when the dialect's server is not configured, and fails it
// instead under CI=true.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/require_test.h"
#include "sqldb/testdb.h"

#define REQUIRE_DIALECT(d)                                                                        \
    do {                                                                                          \
        if (auto why_ = ::orvo::sqldb::testdb::Unavailable(d); !why_.empty()) SKIP_MISSING(why_); \
    } while (0)

// STOPPABLE_PG(var) at the top of a test declares var, the test's own
// server as StoppablePG::Start() gives it, and skips the test when
// PostgreSQL tests are off here or its programs are missing; under CI=true
// a server that cannot start fails the test instead.
#define STOPPABLE_PG(var)                                                                \
    if (!::orvo::sqldb::testdb::Unavailable(::orvo::sqldb::Dialect::Postgres).empty() && \
        !::orvo::testing::MissingFails())                                                \
        GTEST_SKIP() << "PostgreSQL tests are off here";                                 \
    auto var = ::orvo::sqldb::testdb::StoppablePG::Start();                              \
    if (!var && !::orvo::testing::MissingFails()) GTEST_SKIP() << var.error().message(); \
    ASSERT_TRUE(var.ok()) << var.error().message()

namespace orvo::sqldb::testdb {

// A fresh database of the case's dialect for each test, which
// REQUIRE_DIALECT skips where the server is not configured: SetUp leaves
// fresh_ empty then, and a subclass's SetUp returns when it is.
class FreshTest : public ::testing::TestWithParam<Dialect> {
protected:
    void SetUp() override {
        REQUIRE_DIALECT(GetParam());
        auto f = New(GetParam());
        ASSERT_TRUE(f.ok()) << f.error().message();
        fresh_ = std::move(*f);
    }
    Dialect d() const { return GetParam(); }

    std::unique_ptr<Fresh> fresh_;
};

}  // namespace orvo::sqldb::testdb
