#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <set>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/quote.h"
#include "secrets/base64.h"
#include "secrets/secrets.h"

namespace orvo::secrets {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Wipes a buffer that held key material when it goes out of scope.
struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal integer with an optional sign, as a whole; false when it is
// not one or does not fit.
bool parseInt(std::string_view s, long long& out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (v > (LLONG_MAX - (c - '0')) / 10) return false;
        v = v * 10 + (c - '0');
    }
    out = neg ? -v : v;
    return true;
}

}  // namespace

std::string formatLine(int version, std::string_view key) {
    return "v" + std::to_string(version) + " " + Base64Encode(key) + "\n";
}

namespace {

// Syncs the folder at dir, so that a name made or removed in it survives a
// crash.
Error syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PathError("open", dir, errno);
    Error e;
    if (::fsync(fd) != 0) e = PathError("sync", dir, errno);
    ::close(fd);
    return e;
}

}  // namespace

Result<std::unique_ptr<NewKeyFile>> NewKeyFile::Create(const std::string& path) {
    const std::string dir = DirPath(path);
    // The highest folder this call makes: its entry, too, must reach the
    // disk with the key.
    std::string top;
    for (std::string d = dir; ::access(d.c_str(), F_OK) != 0 && errno == ENOENT; d = DirPath(d)) {
        top = d;
        if (DirPath(d) == d) break;
    }
    if (Error e = MkdirAll(dir, 0700)) return e;

    std::string key(kKeySize, '\0');
    Wipe wipeKey{key};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        return New("secrets: read random key: the secure random source failed");

    std::unique_ptr<NewKeyFile> k(new NewKeyFile());
    k->path_ = path;
    k->madeDir_ = top;
    // A file with no name vanishes with the process, so a crash before the
    // commit leaves nothing behind; where the file system cannot make one,
    // a hidden name beside the key file stands in.
    k->fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (k->fd_ < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return PathError("open", path, errno);
        std::string tmpl = JoinPath(dir, "." + BasePath(path) + ".new-XXXXXX");
        k->fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (k->fd_ < 0) return PathError("open", tmpl, errno);
        k->tmpName_ = tmpl;
    }

    std::string line = formatLine(1, key);
    Wipe wipeLine{line};
    Error werr = WriteFd(k->fd_, path, line);
    // A key that vanishes on a crash would strand everything sealed with
    // it, so it reaches the disk before anyone uses it.
    if (!werr && ::fsync(k->fd_) != 0) werr = PathError("sync", path, errno);
    if (werr) return werr;

    Key bytes{};
    std::copy(key.begin(), key.end(), bytes.begin());
    k->keyring_ = std::make_shared<Keyring>(std::vector<std::pair<int, Key>>{{1, bytes}});
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return k;
}

NewKeyFile::~NewKeyFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmpName_.empty()) ::unlink(tmpName_.c_str());
}

Error NewKeyFile::Commit() {
    if (committed_) return {};
    int rc;
    if (tmpName_.empty()) {
        // The file's only name is the one in /proc; without /proc, the
        // descriptor itself (which needs the right to search any file).
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
            rc = ::linkat(fd_, "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH);
    } else {
        rc = ::link(tmpName_.c_str(), path_.c_str());
    }
    // A link never replaces what is there: of two racing starts, one fails.
    if (rc != 0) return PathError("link", path_, errno);
    committed_ = true;
    if (!tmpName_.empty()) {
        ::unlink(tmpName_.c_str());
        tmpName_.clear();
    }
    // The key's folder, then the parent of each folder that Create made.
    std::string d = DirPath(path_);
    if (Error e = syncDir(d)) return e;
    for (; !madeDir_.empty(); d = DirPath(d)) {
        if (Error e = syncDir(DirPath(d))) return e;
        if (d == madeDir_ || DirPath(d) == d) break;
    }
    return {};
}

Error GenerateKeyFile(const std::string& path) {
    auto k = NewKeyFile::Create(path);
    if (!k) return k.error();
    return (*k)->Commit();
}

Result<std::shared_ptr<const Keyring>> LoadKeyring(const std::string& path) {
    auto opened = OpenRegularFile(path);
    if (!opened) return opened.error();
    int fd = *opened;

    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return PathError("stat", path, err);
    }
    if (st.st_mode & 0077) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
        return New("secrets: key file " + path + " has mode " + mode + "; must not be group- or world-accessible");
    }

    std::string content;
    Wipe wipeContent{content};
    char buf[4096];
    Error rerr = ReadFd(fd, path, buf, [&](std::string_view chunk) { content.append(chunk); });
    ::close(fd);
    OPENSSL_cleanse(buf, sizeof buf);
    if (rerr) return rerr;

    std::vector<std::pair<int, Key>> entries;
    std::set<int> seen;
    auto fail = [&](Error e) -> Result<std::shared_ptr<const Keyring>> {
        for (auto& en : entries) OPENSSL_cleanse(en.second.data(), en.second.size());
        return e;
    };
    auto where = [&](int lineNo) { return "secrets: " + path + ":" + std::to_string(lineNo) + ": "; };

    std::string_view rest = content;
    int lineNo = 0;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        lineNo++;
        if (raw.size() > kMaxLine) return fail(New(where(lineNo) + "line longer than 64 KiB"));

        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;

        size_t sp = line.find(' ');
        if (sp == std::string_view::npos || sp == 0 || line.front() != 'v')
            return fail(New(where(lineNo) + "want \"v<N> <base64 key>\""));
        std::string_view verText = line.substr(0, sp);
        long long ver = 0;
        if (!parseInt(verText.substr(1), ver) || ver <= 0 || ver > INT_MAX || seen.count(static_cast<int>(ver)))
            return fail(New(where(lineNo) + "bad or duplicate version " + Quote(verText)));

        auto key = Base64Decode(trim(line.substr(sp + 1)));
        bool ok = key && key->size() == kKeySize;
        Key k{};
        if (ok) std::copy(key->begin(), key->end(), k.begin());
        if (key) OPENSSL_cleanse(key->data(), key->size());
        if (!ok) return fail(New(where(lineNo) + "key must be " + std::to_string(kKeySize) + " bytes of base64"));

        seen.insert(static_cast<int>(ver));
        entries.emplace_back(static_cast<int>(ver), k);
        OPENSSL_cleanse(k.data(), k.size());
    }
    if (entries.empty()) return New("secrets: " + path + " has no keys");
    return std::shared_ptr<const Keyring>(std::make_shared<Keyring>(std::move(entries)));
}

}  // namespace orvo::secrets
