/*
 * Checks the lexical path functions against tables of input and expected text. The checks do not
 * stop at a failure, so one bad row prints its input and the remaining rows still run.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Path, Clean) {
    // "abc/../../def/.." passes through "abc", nothing, "..", "../def" and ends as "..". The rows
    // "..." and "/a/..b/c" hold elements that only begin with dots and must survive as ordinary
    // names.
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//", "/"},
        {"abc/", "abc"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"./abc", "abc"},
        {"abc/./def", "abc/def"},
        {"abc/def/..", "abc"},
        {"abc/..", "."},
        {"abc/../..", ".."},
        {"../../abc", "../../abc"},
        {"/..", "/"},
        {"/../abc", "/abc"},
        {"/abc/..", "/"},
        {"abc/../../def/..", ".."},
        {"a/b/../../../c/./d/", "../c/d"},
        {"...", "..."},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, Join) {
    struct {
        const char* a;
        const char* b;
        const char* want;
    } cases[] = {
        {"", "", ""},
        {"", "inventory.db", "inventory.db"},
        {"data", "", "data"},
        {"data/", "inventory.db", "data/inventory.db"},
        {"/var/lib/orvo/./", "vm-hot", "/var/lib/orvo/vm-hot"},
        {"data/sub/..", "profiles", "data/profiles"},
        {"/", "bin", "/bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Path, DirAndBase) {
    // A trailing slash counts differently on the two sides: for "a/b/" the directory is cut at the
    // last slash and stays "a/b", while the base drops that slash first and gives "b".
    struct {
        const char* in;
        const char* dir;
        const char* base;
    } cases[] = {
        {"", ".", "."},       {"a", ".", "a"},
        {"/", "/", "/"},      {"///", "/", "/"},
        {"/a", "/", "a"},     {"a/b", "a", "b"},
        {"a/b/", "a/b", "b"}, {"/etc/orvo/secret.key", "/etc/orvo", "secret.key"},
        {"a//b", "a", "b"},   {"./x/../y/z", "y", "z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
        EXPECT_EQ(BasePath(c.in), c.base) << c.in;
    }
}

}  // namespace
}  // namespace orvo
