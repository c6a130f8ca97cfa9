// Assertions on an Error or a Result for tests: the expression and its
// message on failure.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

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

namespace orvo {

// The value of a result, or a recorded failure and an empty value.
template <class T>
T must(Result<T> r) {
    if (!r.ok()) {
        ADD_FAILURE() << r.error().message();
        return T{};
    }
    return std::move(*r);
}

}  // namespace orvo
