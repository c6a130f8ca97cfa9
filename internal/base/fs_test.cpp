/*
 * Runs the file helpers against real files, links and a FIFO in a temporary directory that each
 * fixture test gets for itself. Error texts are compared in full, because they must name the
 * operation and the path that failed. AbsPath needs no files and is tested without the fixture.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/oserror.h"
#include "base/path.h"
#include "base/tempdir_test.h"

namespace orvo {
namespace {

class FsTest : public ::testing::Test {
protected:
    // Must be declared before dir_, which is initialised from it.
    testing::TempDir tmp_{"orvo-fs-"};
    const std::string dir_ = tmp_.path();
};

TEST_F(FsTest, MkdirAllMakesMissingParentsAndAcceptsExistingDirectories) {
    // The doubled and the trailing slash exercise the skipping of empty path parts.
    std::string deep = dir_ + "/a/b//c/";
    ASSERT_FALSE(MkdirAll(deep, 0700));
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only bits outside 0700 are checked, as the umask may clear some but cannot add any.
    EXPECT_EQ(st.st_mode & 0777 & ~0700, 0u);
    EXPECT_FALSE(MkdirAll(deep, 0700)) << "an existing directory is fine";

    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the next line.
    std::ofstream(dir_ + "/file") << "x";
    // The parent is handled first, so the recursion meets the plain file and the error names it,
    // not "sub".
    Error e = MkdirAll(dir_ + "/file/sub", 0755);
    EXPECT_EQ(e.message(), "mkdir " + dir_ + "/file: not a directory") << "the failing ancestor is named";
    EXPECT_EQ(MkdirAll(dir_ + "/file", 0755).message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FsTest, ReadFileReturnsContentOrAPathError) {
    // The explicit length keeps the NUL byte and what follows it; a string built from the literal
    // alone would end after "a".
    std::ofstream(dir_ + "/f", std::ios::binary) << std::string("a\0b", 3);
    auto r = ReadFile(dir_ + "/f");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, std::string("a\0b", 3));

    auto missing = ReadFile(dir_ + "/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrNotExist));
    EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(FsTest, OnlyRegularFilesAreRead) {
    // A FIFO without a writer would hold a blocking open forever.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_ + "/dir");
    std::filesystem::create_symlink(dir_ + "/fifo", dir_ + "/link-to-fifo");
    // The link is refused as well, because the check looks at what it points to. The message still
    // carries the name that was asked for.
    for (const std::string name : {"fifo", "dir", "link-to-fifo"}) {
        auto r = ReadFile(dir_ + "/" + name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "open " + dir_ + "/" + name + ": not a regular file");
    }
    auto dev = OpenRegularFile("/dev/null");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().message(), "open /dev/null: not a regular file");

    std::ofstream(dir_ + "/f") << "x";
    std::filesystem::create_symlink(dir_ + "/f", dir_ + "/link-to-f");
    EXPECT_EQ(ReadFile(dir_ + "/link-to-f").value_or(""), "x") << "links to files are fine";
}

TEST_F(FsTest, MakeTempDirMakesPrivateResolvedDirectories) {
    ASSERT_FALSE(MkdirAll(dir_ + "/real", 0700));
    std::filesystem::create_directory_symlink(dir_ + "/real", dir_ + "/link");
    const char* old = std::getenv("TMPDIR");
    // Copied, because the setenv calls below may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    // Puts the variable back in its destructor, so a failed ASSERT that returns early does not
    // leave a changed TMPDIR to later tests. One that was not set is removed again, not set to
    // empty.
    struct restore {
        bool had;
        std::string value;
        ~restore() { had ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR"); }
    } r{old != nullptr, saved};

    // TMPDIR goes through a link, so the paths below can start with "/real" only if MakeTempDir
    // resolved them. The comparison also needs dir_ itself to be free of links.
    setenv("TMPDIR", (dir_ + "/link").c_str(), 1);
    auto a = MakeTempDir("orvo-x-");
    auto b = MakeTempDir("orvo-x-");
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->rfind(dir_ + "/real/orvo-x-", 0), 0u) << *a;
    EXPECT_EQ(a->size(), (dir_ + "/real/orvo-x-").size() + 6);
    struct stat st;
    ASSERT_EQ(stat(a->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto slash = MakeTempDir("a/b-");
    ASSERT_FALSE(slash);
    EXPECT_EQ(slash.error().message(), "temporary directory prefix must not contain a slash");

    setenv("TMPDIR", (dir_ + "/none").c_str(), 1);
    auto missing = MakeTempDir("orvo-x-");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrNotExist));
    // The error shows the pattern with its six X, since no name was ever settled on.
    EXPECT_EQ(missing.error().message(), "mkdtemp " + dir_ + "/none/orvo-x-XXXXXX: no such file or directory");
}

TEST_F(FsTest, RemoveAllTakesTheTreeButNotWhatItsLinksPointAt) {
    ASSERT_FALSE(MkdirAll(dir_ + "/tree/a/b", 0700));
    ASSERT_FALSE(MkdirAll(dir_ + "/outside", 0700));
    std::ofstream(dir_ + "/outside/keep") << "x";
    std::ofstream(dir_ + "/tree/a/b/f") << "x";
    // The link lies inside the tree while its target lies outside, so a removal that followed it
    // would take "keep" along.
    std::filesystem::create_directory_symlink(dir_ + "/outside", dir_ + "/tree/a/link");

    EXPECT_FALSE(RemoveAll(dir_ + "/tree"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/tree"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/outside/keep"));
    EXPECT_FALSE(RemoveAll(dir_ + "/tree")) << "a missing path is no error";
}

TEST(AbsPath, AgainstTheWorkingDirectory) {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Covers cleaning of absolute paths, the root alone, a relative path with a dot part, the
    // empty path, which means the working directory itself, and ".." for its parent.
    struct {
        std::string in, want;
    } cases[] = {
        {"/a//b/../c/", "/a/c"}, {"/", "/"},           {"x/./y", JoinPath(cwd, "x/y")},
        {"", CleanPath(cwd)},    {"..", DirPath(cwd)},
    };
    for (const auto& c : cases) {
        auto got = AbsPath(c.in);
        ASSERT_TRUE(got.ok()) << c.in;
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

}  // namespace
}  // namespace orvo
