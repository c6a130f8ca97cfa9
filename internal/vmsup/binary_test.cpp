/*
 * Tests hashing, unpacking and the choice of executable on real files in temporary directories.
 * gzipOf builds archives, digestOf gives the digest to ask for, and leftovers finds temporary
 * files that extract should have removed. The cases check the result, the error text and whether
 * it wraps ErrBinaryChecksum, and what is left on disk after a refusal. An Error is true when
 * something failed, so ASSERT_FALSE around extract means success.
 */
#include "vmsup/binary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "base/fs.h"
#include "base/hostfault_test.h"
#include "base/oserror.h"
#include "vmsup/testutil_test.h"

namespace orvo::vmsup {
namespace {

using testing::EnvVar;
using testing::TempDir;
using testing::writeFile;

// Compresses content into a single gzip member in one deflate call; the output buffer is sized up
// front so that Z_FINISH can complete without a loop.
std::vector<unsigned char> gzipOf(const std::string& content) {
    z_stream zs{};
    // 16 + MAX_WBITS writes the gzip wrapper that extract asks inflateInit2 to expect.
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&zs, content.size()) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Hashes content through a probe file with fileSHA256, which the FileSHA256 test pins to known
// digests. The probe is removed again so that it does not stay in d.
std::string digestOf(const std::string& content, const TempDir& d) {
    writeFile(d / "digest-probe", content);
    auto h = fileSHA256(d / "digest-probe");
    std::filesystem::remove(d / "digest-probe");
    return h.value_or("");
}

// Matches the fixed prefix of extract's mkostemp template. dir must exist, since
// directory_iterator throws otherwise.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.starts_with(".victoria-metrics-prod-")) out.push_back(name);
    }
    return out;
}

TEST(FileSHA256, DigestAndErrors) {
    TempDir d;
    writeFile(d / "abc", "abc");
    EXPECT_EQ(fileSHA256(d / "abc").value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    writeFile(d / "empty", "");
    EXPECT_EQ(fileSHA256(d / "empty").value_or(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto missing = fileSHA256(d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (d / "nope") + ": no such file or directory");
    EXPECT_TRUE(Is(missing.error(), ErrNotExist));
    // No process writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    auto fifo = fileSHA256(d / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), "open " + (d / "fifo") + ": not a regular file");
}

TEST(Extract, WritesVerifiesAndReuses) {
    TempDir d;
    // 300021 bytes exceed the 256 KiB buffer (262144), so extract goes round its loop more than
    // once.
    const std::string content = "#!/bin/sh\necho store\n" + std::string(300000, 'x');
    const std::string want = digestOf(content, d);
    const std::string path = d / "data/bin/victoria-metrics-prod";
    auto archive = gzipOf(content);

    ASSERT_FALSE(extract(archive, path, want));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(fileSHA256(path).value_or(""), want);
    EXPECT_TRUE(leftovers(d / "data/bin").empty());

    // An intact executable is left as it lies.
    struct stat before = st;
    ASSERT_FALSE(extract(archive, path, want));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A second install would rename in a new file, so an unchanged inode and mtime show that
    // extract returned early.
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A changed one is replaced, and so is what is no file at all.
    writeFile(path, "tampered", 0755);
    ASSERT_FALSE(extract(archive, path, want));
    EXPECT_EQ(fileSHA256(path).value_or(""), want);
    EXPECT_TRUE(leftovers(d / "data/bin").empty());
    std::filesystem::remove(path);
    // access finds the FIFO, but verify cannot hash it, so extract goes on and the rename replaces
    // it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0700), 0);
    ASSERT_FALSE(extract(archive, path, want));
    EXPECT_EQ(fileSHA256(path).value_or(""), want);

    // A second gzip member continues the content.
    auto first = gzipOf(content.substr(0, 1000)), second = gzipOf(content.substr(1000));
    first.insert(first.end(), second.begin(), second.end());
    // Without this the intact file would be reused and the two-member archive not read.
    std::filesystem::remove(path);
    ASSERT_FALSE(extract(first, path, want));
    EXPECT_EQ(fileSHA256(path).value_or(""), want);
}

TEST(Extract, RefusedArchivesInstallNothing) {
    TempDir d;
    const std::string content = "store executable";
    const std::string want = digestOf(content, d);
    const std::string other = digestOf("something else", d);
    auto good = gzipOf(content);
    // Half of the archive still includes the ten header bytes, so gzipHeader accepts it and
    // inflate runs out of input.
    auto truncated = std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    auto corrupt = good;
    // Byte 12 lies past the ten-byte header, in the deflate data, so the damage shows during
    // unpacking.
    corrupt[12] ^= 0xff;
    const std::string notGzip = "plain text, not gzip";
    std::vector<unsigned char> plain(notGzip.begin(), notGzip.end());
    std::vector<unsigned char> empty;

    struct {
        const char* name;
        std::vector<unsigned char> archive;
        uint64_t max;
        std::string text;  // the whole message, or a part of it after "..."
    } cases[] = {
        {"not gzip", plain, kMaxBinaryBytes,
         "vmsup: store binary failed its checksum: embedded archive: gzip: invalid header"},
        {"empty", empty, kMaxBinaryBytes, "vmsup: store binary failed its checksum: embedded archive: EOF"},
        {"truncated", truncated, kMaxBinaryBytes,
         "vmsup: store binary failed its checksum: unpack embedded binary: unexpected EOF"},
        {"corrupt", corrupt, kMaxBinaryBytes, "...unpack embedded binary: gzip: "},
        {"other digest", gzipOf("something else"), kMaxBinaryBytes,
         "vmsup: store binary failed its checksum: embedded binary has sha256 " + other + ", want " + want},
        {"one byte too large", good, content.size() - 1,
         "...unpack embedded binary: embedded binary is implausibly large"},
    };
    for (const auto& c : cases) {
        const std::string path = d / (std::string("bin-") + c.name + "/victoria-metrics-prod");
        Error e = extract(c.archive, path, want, c.max);
        ASSERT_TRUE(e) << c.name;
        EXPECT_TRUE(Is(e, ErrBinaryChecksum)) << c.name;
        // A leading "..." asks for a substring, as the text after "gzip: " can come from zlib; the
        // three dots are cut off.
        if (c.text.starts_with("..."))
            EXPECT_NE(e.message().find(c.text.substr(3)), std::string::npos) << c.name << ": " << e.message();
        else
            EXPECT_EQ(e.message(), c.text) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        // The directory exists even for archives refused at the header, because extract makes it
        // and the temporary file first.
        EXPECT_TRUE(leftovers(d / (std::string("bin-") + c.name)).empty()) << c.name;
    }

    // Exactly the limit is accepted.
    EXPECT_FALSE(extract(good, d / "exact/victoria-metrics-prod", want, content.size()));

    // A failed replacement keeps the old file.
    const std::string path = d / "keep/victoria-metrics-prod";
    ASSERT_FALSE(MkdirAll(d / "keep", 0755));
    writeFile(path, "old content", 0755);
    // The old file's digest differs from want, so extract unpacks; the mismatch then stops it
    // before the rename.
    EXPECT_TRUE(extract(gzipOf("something else"), path, want));
    EXPECT_EQ(ReadFile(path).value_or(""), "old content");

    // A folder that cannot be made.
    writeFile(d / "file", "x");
    // "file" is a regular file, so no directory can be made below it and MkdirAll fails.
    Error e = extract(good, d / "file/bin/victoria-metrics-prod", want);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("vmsup: create " + (d / "file/bin") + ": ")) << e.message();
}

// A disk that fills while the executable is written out is a full disk,
// not a checksum failure, and leaves nothing behind.
TEST(Extract, AFullDiskSaysSo) {
    TempDir d;
    SMALL_FS(fs, d / "data", 1 << 20);
    // 4 MiB against the 1 << 20 given to SMALL_FS: the content cannot fit, and the write fails
    // partway.
    std::string content(4 << 20, '\0');
    uint32_t x = 1;
    for (char& c : content) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    // The probe is written to d itself, outside d/data, so it does not meet the size limit.
    const std::string want = digestOf(content, d);
    const std::string path = d / "data/bin/victoria-metrics-prod";
    Error e = extract(gzipOf(content), path, want);
    ASSERT_TRUE(e);
    EXPECT_FALSE(Is(e, ErrBinaryChecksum)) << e.message();
    EXPECT_TRUE(e.message().starts_with("vmsup: write binary: write " + (d / "data/bin/.victoria-metrics-prod-")))
        << e.message();
    EXPECT_TRUE(e.message().ends_with(": no space left on device")) << e.message();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(leftovers(d / "data/bin").empty());
}

TEST(PrepareBinary, TheEmbeddedExecutable) {
    // prepareBinary looks at this variable before the archive, so a value from the caller's
    // environment would decide the test.
    EnvVar unset("ORVO_VM_BINARY", std::nullopt);
    TempDir d;
    auto archive = EmbeddedArchive();
    if (archive.empty()) {
        auto r = prepareBinary(d.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ErrNoEmbeddedBinary);
        GTEST_SKIP() << "this build embeds no store executable";
    }
    auto r = prepareBinary(d.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, d / "bin/victoria-metrics-prod");
    EXPECT_EQ(r->want, kPinnedSHA256);
    EXPECT_EQ(fileSHA256(r->path).value_or(""), kPinnedSHA256);
    struct stat st;
    ASSERT_EQ(::stat((d / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(leftovers(d / "bin").empty());
    EXPECT_FALSE(r->verify());

    // With no archive, only ORVO_VM_BINARY helps.
    auto none = prepareBinary(d.path(), {});
    // The executable written above still lies in the directory, yet an empty archive is refused
    // before extract could reuse it.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ErrNoEmbeddedBinary);
}

TEST(PrepareBinary, ASuppliedExecutable) {
    TempDir d;
    const std::string own = d / "my-vm";
    writeFile(own, "not the pinned executable", 0755);
    const std::string found = fileSHA256(own).value_or("");
    const std::string mismatch = "vmsup: store binary failed its checksum: " + own + " has sha256 " + found +
                                 ", want " + std::string(kPinnedSHA256);
    const std::string missing = d / "missing";

    struct {
        std::string binary;
        std::optional<std::string> unverified;
        std::string err;   // empty: accepted
        // Stays empty in all cases: the accepted ones skip the check, and for refused ones it is
        // not compared.
        std::string want;  // the expected digest kept
    } cases[] = {
        {own, std::nullopt, mismatch, ""},
        {own, "1", "", ""},
        {own, "true", mismatch, ""},
        {own, "01", mismatch, ""},
        {own, " 1", mismatch, ""},
        {own, "", mismatch, ""},
        {missing, std::nullopt, "vmsup: hash " + missing + ": open " + missing + ": no such file or directory", ""},
        // Unverified, a missing file shows only when it is started.
        {missing, "1", "", ""},
    };
    for (const auto& c : cases) {
        EnvVar bin("ORVO_VM_BINARY", c.binary);
        EnvVar unv("ORVO_VM_BINARY_UNVERIFIED", c.unverified);
        // The variable wins whether or not this build embeds an archive, so the results do not
        // depend on the build.
        auto r = prepareBinary(d / "data");
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.binary << " " << c.unverified.value_or("-") << ": " << r.error().message();
            EXPECT_EQ(r->path, c.binary);
            EXPECT_EQ(r->want, "");
        } else {
            ASSERT_FALSE(r) << c.binary << " " << c.unverified.value_or("-");
            EXPECT_EQ(r.error().message(), c.err);
        }
    }
    // The data directory is not touched for a supplied executable.
    EXPECT_FALSE(std::filesystem::exists(d / "data"));

    // A relative path stays relative.
    EnvVar bin("ORVO_VM_BINARY", "relative/vm");
    EnvVar unv("ORVO_VM_BINARY_UNVERIFIED", "1");
    auto r = prepareBinary(d / "data");
    ASSERT_TRUE(r);
    // The path is kept as given; nothing resolves it against the working or data directory.
    EXPECT_EQ(r->path, "relative/vm");
}

}  // namespace
}  // namespace orvo::vmsup
