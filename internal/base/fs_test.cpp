#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/oserror.h"

namespace orvo {
namespace {

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvo-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(FsTest, MkdirAllMakesMissingParentsAndAcceptsExistingDirectories) {
    std::string deep = dir_ + "/a/b//c/";
    ASSERT_FALSE(MkdirAll(deep, 0700));
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777 & ~0700, 0u);
    EXPECT_FALSE(MkdirAll(deep, 0700)) << "an existing directory is fine";

    std::ofstream(dir_ + "/file") << "x";
    Error e = MkdirAll(dir_ + "/file/sub", 0755);
    EXPECT_EQ(e.message(), "mkdir " + dir_ + "/file: not a directory") << "the failing ancestor is named";
    EXPECT_EQ(MkdirAll(dir_ + "/file", 0755).message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FsTest, ReadFileReturnsContentOrAPathError) {
    std::ofstream(dir_ + "/f", std::ios::binary) << std::string("a\0b", 3);
    auto r = ReadFile(dir_ + "/f");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, std::string("a\0b", 3));

    auto missing = ReadFile(dir_ + "/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrNotExist));
    EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
}

}  // namespace
}  // namespace orvo
