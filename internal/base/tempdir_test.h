// A temporary directory for a test, removed with everything in it when the
// object goes.
//
//   orvo::testing::TempDir dir("orvo-store-");
//   std::string db = dir / "inventory.db";
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace orvo::testing {

class TempDir {
public:
    // In base (empty: the temporary folder). A failure to make it ends
    // the test (GoogleTest reports the exception), so that no test runs
    // on an empty path.
    explicit TempDir(std::string_view prefix = "orvo-test-", std::string_view base = "") {
        auto d = MakeTempDir(prefix, base);
        if (!d) throw std::runtime_error(d.error().message());
        path_ = *d;
    }
    ~TempDir() {
        if (Error e = RemoveAll(path_)) ADD_FAILURE() << e.message();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Resolved: free of links, so that it compares with resolved paths.
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace orvo::testing
