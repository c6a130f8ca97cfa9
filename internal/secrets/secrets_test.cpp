/*
 * Tests the base64 codec, the key file's reading and creation, and sealing with the keyring. The
 * file tests work in a temporary folder of their own and go through real files, so modes, links
 * and error codes come from the file system. Table-driven cases compare whole error messages,
 * which makes the wording part of what is tested. The keyring tests build their keys in memory and
 * need no file.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/tempdir_test.h"
#include "secrets/base64.h"

namespace orvo::secrets {
namespace {

// Both are exactly kKeySize bytes long, so formatLine turns them into lines that LoadKeyring
// accepts.
const std::string kKeyA(32, 'A');
const std::string kKeyB(32, 'B');

class KeyFileTest : public ::testing::Test {
protected:
    // The mode is set with chmod after writing, because the umask would otherwise shape it. The
    // default name is reused, so a later call in the same test overwrites the earlier file.
    std::string write(const std::string& content, mode_t mode = 0600, const std::string& name = "secret.key") {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        chmod(p.c_str(), mode);
        return p;
    }

    testing::TempDir tmp_{"orvo-secrets-"};
    // This is initialised from tmp_, so it has to stay declared after it.
    const std::string dir_ = tmp_.path();
};

// The refused texts reach different checks: "Zg" fails on length, "Z===" on fill before the third
// character, "Z=g=" on the same rule, and "Zm-v" on the alphabet. "Zg==Zg==" has a valid length
// but carries fill in a group that is not the last.
TEST(Base64, StrictDecodingRefusesMalformedText) {
    struct Case {
        const char* text;
        bool ok;
        std::string want;
    } cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"Zg", false, ""},         // fill missing
        {"Zg=", false, ""},        // fill short
        {"Z===", false, ""},       // too much fill
        {"Zg==Zg==", false, ""},   // data after fill
        {"Zm9v\n", false, ""},     // trailing garbage
        {"Zm9v Zm9v", false, ""},  // blank inside
        {"Zm-v", false, ""},       // URL alphabet
        {"Zm_v", false, ""},
        {"Z=g=", false, ""},  // fill inside
    };
    for (const auto& c : cases) {
        auto got = Base64Decode(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
    // Lengths 0 to 4 take the encoder through no remainder, one byte, two bytes, a full group, and
    // a full group with one byte over.
    for (std::string s : {"", "a", "ab", "abc", "abcd", "\x00\xff\x10 binary"}) {
        auto back = Base64Decode(Base64Encode(s));
        ASSERT_TRUE(back) << s;
        EXPECT_EQ(*back, s);
    }
}

TEST_F(KeyFileTest, LoadsCommentsBlankLinesAndOlderKeys) {
    // Version 2 comes on the first key line and so becomes current. The line of two blanks before
    // it is trimmed, as is the indent, which is why the key line still begins with 'v' for the
    // parser.
    std::string p = write("# orvo key\n\n  " + formatLine(2, kKeyB) + formatLine(1, kKeyA));
    auto kr = LoadKeyring(p);
    ASSERT_TRUE(kr) << kr.error().message();
    EXPECT_EQ((*kr)->CurrentVersion(), 2);

    auto sealed = (*kr)->Encrypt("community", "cred-1");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->second, 2);

    // Data sealed under the older key still opens.
    Keyring old({{1, [] {
                      Key k;
                      k.fill('A');
                      return k;
                  }()}});
    // This ring holds only the version 1 key, with the same bytes as kKeyA, so the loaded ring can
    // open the value only if it read its second key line correctly.
    auto oldSealed = old.Encrypt("public", "cred-2");
    ASSERT_TRUE(oldSealed);
    auto opened = (*kr)->Decrypt(oldSealed->first, 1, "cred-2");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "public");
}

// The line number counts comments and blank lines, hence ":4:" in the first case. "v99999999999"
// fits a long long but exceeds INT_MAX, and "v-1" parses but is not positive. The 43 '!' and one
// '=' make a valid length of 44, so that text is refused for its characters. The overlong line
// consists of '#' to show that length is checked before comments are skipped.
TEST_F(KeyFileTest, RefusesMalformedFilesWithTheLineNumber) {
    const std::string good = formatLine(1, kKeyA);
    // 31 and 33 bytes both give well-formed base64, so these lines are refused for the key's size
    // alone.
    std::string key31 = Base64Encode(std::string(31, 'x'));
    std::string key33 = Base64Encode(std::string(33, 'x'));
    struct Case {
        const char* name;
        std::string content;
        std::string wantSuffix;  // after "secrets: <path>"
    } cases[] = {
        {"bad fourth line", "# a\n\n" + good + "garbage\n", ":4: want \"v<N> <base64 key>\""},
        {"tab separator", "v1\t" + Base64Encode(kKeyA) + "\n", ":1: want \"v<N> <base64 key>\""},
        {"no v", "1 " + Base64Encode(kKeyA) + "\n", ":1: want \"v<N> <base64 key>\""},
        {"version zero", "v0 " + Base64Encode(kKeyA) + "\n", ":1: bad or duplicate version \"v0\""},
        {"negative version", "v-1 " + Base64Encode(kKeyA) + "\n", ":1: bad or duplicate version \"v-1\""},
        {"version not a number", "vx " + Base64Encode(kKeyA) + "\n", ":1: bad or duplicate version \"vx\""},
        {"bare v", "v " + Base64Encode(kKeyA) + "\n", ":1: bad or duplicate version \"v\""},
        {"version too large", "v99999999999 " + Base64Encode(kKeyA) + "\n",
         ":1: bad or duplicate version \"v99999999999\""},
        {"repeated version", good + "\n" + formatLine(1, kKeyB), ":3: bad or duplicate version \"v1\""},
        {"31-byte key", "v1 " + key31 + "\n", ":1: key must be 32 bytes of base64"},
        {"33-byte key", "v1 " + key33 + "\n", ":1: key must be 32 bytes of base64"},
        {"not base64", "v1 " + std::string(43, '!') + "=\n", ":1: key must be 32 bytes of base64"},
        {"trailing garbage", "v1 " + Base64Encode(kKeyA) + " x\n", ":1: key must be 32 bytes of base64"},
        {"only comments", "# nothing\n\n   \n#v1 x\n", " has no keys"},
        {"empty", "", " has no keys"},
        {"line too long", good + std::string(64 * 1024 + 1, '#') + "\n", ":2: line longer than 64 KiB"},
    };
    for (const auto& c : cases) {
        std::string p = write(c.content);
        auto kr = LoadKeyring(p);
        ASSERT_FALSE(kr) << c.name;
        EXPECT_EQ(kr.error().message(), "secrets: " + p + c.wantSuffix) << c.name;
    }
}

// A line of 65536 characters sits exactly on the limit and passes. The key line is trimmed first,
// then split at its first space, and the rest is trimmed again, so the tab, the extra spaces and
// the carriage return all drop out.
TEST_F(KeyFileTest, AcceptsSpacesAroundTheKeyAndALongCommentLine) {
    std::string p = write(std::string(64 * 1024, '#') + "\n\tv7   " + Base64Encode(kKeyA) + "  \r\n");
    auto kr = LoadKeyring(p);
    ASSERT_TRUE(kr) << kr.error().message();
    EXPECT_EQ((*kr)->CurrentVersion(), 7);
}

// 0400 passes because the owner's write bit is not demanded. 0610 is refused for a single execute
// bit: 0610 & 0077 leaves 0010.
TEST_F(KeyFileTest, ModeMustGrantNothingToGroupOrOthers) {
    struct Case {
        mode_t mode;
        bool ok;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0644, false}, {0604, false}, {0610, false}};
    // The content is the same in each round, so only the mode decides the outcome.
    for (const auto& c : cases) {
        std::string p = write(formatLine(1, kKeyA), c.mode);
        auto kr = LoadKeyring(p);
        EXPECT_EQ(kr.ok(), c.ok) << std::oct << c.mode;
        if (!c.ok) {
            char m[8];
            snprintf(m, sizeof m, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_EQ(kr.error().message(),
                      "secrets: key file " + p + " has mode " + m + "; must not be group- or world-accessible");
        }
    }
}

// The code has to survive the trip through LoadKeyring, so that a caller can tell a missing key
// file from a malformed one.
TEST_F(KeyFileTest, MissingFileIsRecognisable) {
    auto kr = LoadKeyring(dir_ + "/none.key");
    ASSERT_FALSE(kr);
    EXPECT_TRUE(Is(kr.error(), ErrNotExist));
}

TEST_F(KeyFileTest, GenerateWritesOneVersionOneKeyWithMode0600) {
    std::string p = dir_ + "/etc/orvo/secret.key";
    // An Error is true when it holds a failure, so ASSERT_FALSE here means success. Neither "etc"
    // nor "etc/orvo" exists yet, so this also exercises the making of nested folders.
    ASSERT_FALSE(GenerateKeyFile(p));

    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Only bits beyond 0600 count, so a umask that takes away more does not fail the test.
    EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
    ASSERT_EQ(stat((dir_ + "/etc/orvo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the new parent is private";

    auto content = ReadFile(p);
    ASSERT_TRUE(content);
    // "v1 " is 3 characters, 32 bytes encode to (32 + 2) / 3 * 4 = 44, and the newline is 1.
    ASSERT_EQ(content->size(), 3 + 44 + 1u);
    EXPECT_EQ(content->substr(0, 3), "v1 ");
    EXPECT_EQ(content->back(), '\n');
    auto kr = LoadKeyring(p);
    ASSERT_TRUE(kr) << kr.error().message();
    EXPECT_EQ((*kr)->CurrentVersion(), 1);

    // Two files never share a key.
    std::string p2 = dir_ + "/second.key";
    ASSERT_FALSE(GenerateKeyFile(p2));
    EXPECT_NE(*ReadFile(p2), *content);
}

// The existing content is not a valid key file, which shows that the refusal rests on the name
// being taken and not on what is there.
TEST_F(KeyFileTest, GenerateNeverReplacesAnExistingPath) {
    std::string p = write("keep me\n");
    Error e = GenerateKeyFile(p);
    ASSERT_TRUE(e);
    EXPECT_TRUE(Is(e, ErrExist));
    EXPECT_EQ(*ReadFile(p), "keep me\n");

    std::filesystem::create_directory(dir_ + "/adir");
    EXPECT_TRUE(GenerateKeyFile(dir_ + "/adir"));
    // A dangling link is not followed into a new file either.
    std::filesystem::create_symlink(dir_ + "/elsewhere", dir_ + "/link");
    // The link call does not follow a symbolic link at the new name, so the name counts as taken
    // although its target is missing.
    EXPECT_TRUE(GenerateKeyFile(dir_ + "/link"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
}

TEST_F(KeyFileTest, ANewKeyFileHasNoNameUntilCommitted) {
    const std::string p = dir_ + "/keys/secret.key";
    // Two pending files for one path can exist together, since the path is claimed only in Commit.
    auto a = NewKeyFile::Create(p);
    ASSERT_TRUE(a) << a.error().message();
    auto b = NewKeyFile::Create(p);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/keys")) << "nothing at the path or beside it";

    // Of two racing starts the second fails and the first key stays.
    ASSERT_FALSE((*a)->Commit());
    Error lost = (*b)->Commit();
    ASSERT_TRUE(lost);
    EXPECT_TRUE(Is(lost, ErrExist));
    EXPECT_EQ(lost.message(), "link " + p + ": file exists");
    // Dropping the loser before loading shows that its destructor leaves the winner's file alone.
    b->reset();

    auto loaded = LoadKeyring(p);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Sealing with the in-memory ring and opening with the loaded one proves that both hold the
    // same key.
    auto sealed = (*a)->keyring()->Encrypt("public", "ad");
    ASSERT_TRUE(sealed);
    EXPECT_EQ((*loaded)->Decrypt(sealed->first, sealed->second, "ad").value_or(""), "public");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // After Commit there is no temporary name left to unlink, so the destructor only closes the
    // descriptor. The count of 1 below confirms that nothing else stayed in the folder.
    a->reset();
    EXPECT_TRUE(std::filesystem::exists(p)) << "a committed key outlives its maker";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/keys"), {}), 1);
}

class KeyringTest : public ::testing::Test {
protected:
    static Key key(char c) {
        Key k;
        k.fill(static_cast<unsigned char>(c));
        return k;
    }
    // Version 3 is listed first although the map sorts 1 before it, so a current key taken from
    // map order would show up as 1.
    Keyring kr_{{{3, key('c')}, {1, key('a')}}};
};

TEST_F(KeyringTest, SealsUnderTheCurrentKeyAndOpensWithAdditionalData) {
    const std::string plain = "my-secret-community-string";
    auto a = kr_.Encrypt(plain, "cred-1/community");
    auto b = kr_.Encrypt(plain, "cred-1/community");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->second, 3);
    // Here that is 12 + 26 + 16 = 54 bytes.
    EXPECT_EQ(a->first.size(), kNonceSize + plain.size() + kTagSize);
    EXPECT_NE(a->first, b->first) << "each seal draws its own nonce";
    EXPECT_EQ(a->first.find(plain), std::string::npos);
    EXPECT_EQ(a->first.find("my-secret"), std::string::npos);

    auto opened = kr_.Decrypt(a->first, 3, "cred-1/community");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
}

// Each case spoils one input. Version 1 exists but holds another key, so it fails at the tag,
// while version 2 is absent and fails at the lookup. 27 bytes is one short of a nonce plus a tag.
TEST_F(KeyringTest, DecryptFailures) {
    auto sealed = kr_.Encrypt("authpass", "ad");
    ASSERT_TRUE(sealed);
    std::string flipped = sealed->first;
    // Index 12 is the first ciphertext byte, just past the nonce; the last byte, changed below,
    // belongs to the tag.
    flipped[kNonceSize] ^= 1;
    std::string badTag = sealed->first;
    badTag.back() ^= 0x80;
    struct Case {
        const char* name;
        std::string data;
        int version;
        std::string ad;
        const Error* want;
        const char* text;
    } cases[] = {
        {"other additional data", sealed->first, 3, "other", &ErrDecryptFailed, "secrets: decrypt failed"},
        {"wrong key", sealed->first, 1, "ad", &ErrDecryptFailed, "secrets: decrypt failed"},
        {"altered byte", flipped, 3, "ad", &ErrDecryptFailed, "secrets: decrypt failed"},
        {"altered tag", badTag, 3, "ad", &ErrDecryptFailed, "secrets: decrypt failed"},
        {"too short", std::string(27, 'x'), 3, "ad", &ErrDecryptFailed, "secrets: decrypt failed"},
        {"unknown version", sealed->first, 2, "ad", &ErrUnknownKeyVersion, "secrets: unknown key version: v2"},
    };
    for (const auto& c : cases) {
        auto r = kr_.Decrypt(c.data, c.version, c.ad);
        ASSERT_FALSE(r) << c.name;
        // The sentinel and the text are checked separately because the unknown-version error adds
        // ": v2" to the sentinel's message and must still match it.
        EXPECT_TRUE(Is(r.error(), *c.want)) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
}

TEST_F(KeyringTest, EmptyPlaintextIsTheEmptyValue) {
    auto sealed = kr_.Encrypt("", "ad");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->first, "");
    EXPECT_EQ(sealed->second, 3);
    // 42 is not in the ring and 1 is not the version returned above; both work because an empty
    // value needs no key.
    for (int v : {3, 1, 42}) {
        auto r = kr_.Decrypt("", v, "anything");
        ASSERT_TRUE(r) << v;
        EXPECT_EQ(*r, "");
    }
}

}  // namespace
}  // namespace orvo::secrets
