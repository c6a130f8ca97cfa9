/*
 * Prepares the store executable and returns its path with the digest it should have. prepareBinary
 * takes the file named by the environment if there is one, else hands the embedded gzip archive to
 * extract, which unpacks it into a temporary file, hashes the bytes on the way, and renames it
 * into place once the digest matches. fileSHA256 and binarySpec::verify do the check for files
 * already on disk. Failures come back as Error values, with ErrBinaryChecksum wrapped where the
 * content or the archive is at fault.
 */
#include "vmsup/binary.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/hex.h"
#include "base/path.h"

extern "C" const unsigned char vmsup_archive_begin[], vmsup_archive_end[];

namespace orvo::vmsup {

const Error ErrBinaryChecksum = orvo::New("vmsup: store binary failed its checksum");
const Error ErrNoEmbeddedBinary = orvo::New(
    "vmsup: no embedded store binary in this build; set --vm-hot-url and --vm-long-url");

std::span<const unsigned char> EmbeddedArchive() {
    // The size is the distance between the two symbols, zero when they coincide.
    return {vmsup_archive_begin, static_cast<size_t>(vmsup_archive_end - vmsup_archive_begin)};
}

namespace {

constexpr size_t kBuf = 256 * 1024;

struct evpFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class sha256 {
public:
    sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_.get(), EVP_sha256(), nullptr); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(c_.get(), p, n); }
    // Finishes the digest, so it may be called once, after the last update.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(c_.get(), md, &n);
        return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
    }

private:
    std::unique_ptr<EVP_MD_CTX, evpFree> c_;
};

// The gzip member header as a reader opening the stream checks it.
Error gzipHeader(std::span<const unsigned char> a) {
    if (a.empty()) return orvo::New("EOF");
    // The fixed part of a gzip header takes ten bytes: two of magic, then the method, where 8 is
    // deflate.
    if (a.size() < 10) return orvo::New("unexpected EOF");
    if (a[0] != 0x1f || a[1] != 0x8b || a[2] != 8) return orvo::New("gzip: invalid header");
    return {};
}

}  // namespace

Result<std::string> fileSHA256(const std::string& path) {
    // Whatever is not a regular file could hold the start forever (a FIFO).
    auto opened = OpenRegularFile(path);
    if (!opened) return opened.error();
    int fd = *opened;
    sha256 h;
    std::vector<char> buf(kBuf);
    Error e = ReadFd(fd, path, buf, [&](std::string_view chunk) {
        h.update(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    });
    if (e) {
        ::close(fd);
        return e;
    }
    ::close(fd);
    return h.hex();
}

Error binarySpec::verify() const {
    // An empty digest succeeds without opening the file, so even a missing one passes.
    if (want.empty()) return {};
    auto got = fileSHA256(path);
    if (!got) return Errorf("vmsup: hash {}: {}", path, got.error());
    if (*got == want) return {};
    return Errorf("{}: {} has sha256 {}, want {}", ErrBinaryChecksum, path, *got, want);
}

Error extract(std::span<const unsigned char> archive, const std::string& path, std::string_view want,
              uint64_t maxBytes) {
    // A correct executable from an earlier run is reused as it lies.
    if (::access(path.c_str(), F_OK) == 0 && binarySpec{path, std::string(want)}.verify().ok()) return {};

    std::string dir = DirPath(path);
    if (Error e = MkdirAll(dir, 0755)) return Errorf("vmsup: create {}: {}", dir, e);

    // The temporary file lies beside the target, since rename cannot cross file systems.
    std::string tmp = dir + "/.victoria-metrics-prod-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600, created exclusively
    if (fd < 0)
        return Errorf("vmsup: create temp binary: {}",
                      PathError("createtemp", dir + "/.victoria-metrics-prod-*", errno));
    // Every way out removes the temporary name, unless it was renamed.
    struct tempFile {
        int fd;
        const std::string& name;
        bool open = true, installed = false;
        // tf is declared after tmp and refers to it, so it is destroyed first, while the string
        // still lives.
        ~tempFile() {
            if (open) ::close(fd);
            if (!installed) ::unlink(name.c_str());
        }
    } tf{fd, tmp};

    if (Error e = gzipHeader(archive)) return Errorf("{}: embedded archive: {}", ErrBinaryChecksum, e);

    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its CRC and length.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return Errorf("{}: embedded archive: {}", ErrBinaryChecksum, orvo::New("zlib: cannot start"));
    std::unique_ptr<z_stream, int (*)(z_stream*)> zguard(&zs, inflateEnd);
    zs.next_in = const_cast<Bytef*>(archive.data());
    zs.avail_in = static_cast<uInt>(archive.size());

    sha256 h;
    std::vector<unsigned char> buf(kBuf);
    uint64_t total = 0;
    auto unpackErr = [&](Error cause) { return Errorf("{}: unpack embedded binary: {}", ErrBinaryChecksum, cause); };
    for (;;) {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = buf.size() - zs.avail_out;
        // Output is handled before rc, because the call that ends the stream can also deliver its
        // last bytes.
        if (got > 0) {
            total += got;
            // Checked before the write, so nothing past maxBytes reaches the disk; exactly
            // maxBytes passes.
            if (total > maxBytes) return unpackErr(orvo::New("embedded binary is implausibly large"));
            h.update(buf.data(), got);
            std::string_view chunk(reinterpret_cast<const char*>(buf.data()), got);
            // A file that cannot be written (a full disk) is no fault of
            // the archive's, and must not read as one.
            if (Error we = WriteFd(fd, tmp, chunk)) return Errorf("vmsup: write binary: {}", we);
        }
        if (rc == Z_STREAM_END) {
            // Further gzip members continue the stream.
            if (zs.avail_in == 0) break;
            // inflateReset keeps next_in and avail_in, so the next round starts at the byte after
            // the finished member, and total and h run on across members.
            if (inflateReset(&zs) != Z_OK) return unpackErr(orvo::New("gzip: invalid header"));
            continue;
        }
        // Each round offers an empty output buffer, so no progress means the input ended before
        // the stream did.
        if (rc == Z_BUF_ERROR) return unpackErr(orvo::New("unexpected EOF"));
        if (rc != Z_OK) return unpackErr(orvo::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data")));
    }

    std::string got = h.hex();
    // Compared while the file still has its temporary name and mode 0600, so a mismatch leaves
    // path as it was.
    if (got != want) return Errorf("{}: embedded binary has sha256 {}, want {}", ErrBinaryChecksum, got, want);
    if (::fchmod(fd, 0755) != 0) return Errorf("vmsup: chmod binary: {}", PathError("chmod", tmp, errno));
    // Content goes to disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) return Errorf("vmsup: sync binary: {}", PathError("sync", tmp, errno));
    // Cleared first, so the destructor does not close fd again even when close reports an error.
    tf.open = false;
    if (::close(fd) != 0) return Errorf("vmsup: write binary: {}", PathError("close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return Errorf("vmsup: install binary: {}", PathError("rename", tmp, errno));
    tf.installed = true;
    // Make the new name durable too; a failure here loses nothing but the rename.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<binarySpec> prepareSuppliedBinary(const std::string& path) {
    const char* unv = std::getenv("ORVO_VM_BINARY_UNVERIFIED");
    // Just the exact text 1 skips the check; "true" or "01" keep the pinned digest.
    binarySpec bin{path, (unv && std::string_view(unv) == "1") ? std::string() : std::string(kPinnedSHA256)};
    if (Error e = bin.verify()) return e;
    return bin;
}

Result<binarySpec> prepareBinary(const std::string& dataDir, std::span<const unsigned char> archive) {
    // A set but empty variable counts as unset.
    if (const char* p = std::getenv("ORVO_VM_BINARY"); p && *p) return prepareSuppliedBinary(p);
    if (archive.empty()) return ErrNoEmbeddedBinary;
    binarySpec bin{JoinPath(dataDir, "bin/victoria-metrics-prod"), std::string(kPinnedSHA256)};
    if (Error e = extract(archive, bin.path, bin.want)) return e;
    return bin;
}

Result<binarySpec> prepareBinary(const std::string& dataDir) { return prepareBinary(dataDir, EmbeddedArchive()); }

}  // namespace orvo::vmsup
