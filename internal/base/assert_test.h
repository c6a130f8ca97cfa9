// Assertions on an Error for tests: the expression and its message on
// failure.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

#define ASSERT_OK(expr)                                    \
    do {                                                   \
        ::orvo::Error e_ = (expr);                         \
        ASSERT_FALSE(e_) << #expr << ": " << e_.message(); \
    } while (0)
#define EXPECT_OK(expr)                                    \
    do {                                                   \
        ::orvo::Error e_ = (expr);                         \
        EXPECT_FALSE(e_) << #expr << ": " << e_.message(); \
    } while (0)
