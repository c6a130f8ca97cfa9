/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation and the
 * path. ReadFile opens through OpenRegularFile and drains the descriptor with ReadFd. Throughout,
 * errno is read or saved before another call can overwrite it, and descriptors or directories made
 * on the way are released when a later step fails.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/oserror.h"
#include "base/path.h"

namespace orvo {

Error MkdirAll(const std::string& dir, mode_t mode) {
    struct stat st;
    // stat follows links, so a link to a directory is accepted. If stat fails for whatever reason,
    // the code goes on to create, and mkdir reports what is wrong.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", dir, ENOTDIR);
    }
    // Create the parent first; trailing and repeated slashes are skipped.
    size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') end--;
    // For "/a/b//c/" end stops at 7, the slash is found at 5 and p moves back to 4, so the
    // recursion gets "/a/b". A relative name without a slash, or a parent that is the root, needs
    // no recursion.
    size_t slash = dir.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        size_t p = slash;
        while (p > 1 && dir[p - 1] == '/') p--;
        if (Error e = MkdirAll(dir.substr(0, p), mode)) return e;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        int err = errno;
        // Someone else may have made it meanwhile.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", dir, err);
    }
    return {};
}

Result<int> OpenRegularFile(const std::string& path) {
    auto notRegular = [&] { return New("open " + path + ": not a regular file"); };
    // The look before opening spares devices the open; the look after it
    // covers a swap in between. Opening without blocking keeps a FIFO with
    // no writer from holding the caller forever.
    struct stat st;
    // A failing stat is not reported here; the open below meets the same path and names the error.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return PathError("open", path, errno);
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return PathError("stat", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return notRegular();
    }
    // The flag was needed only to get through open, so it is taken off before the caller gets the
    // descriptor.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

Result<std::string> ReadFile(const std::string& path) {
    auto opened = OpenRegularFile(path);
    if (!opened) return opened.error();
    int fd = *opened;
    std::string out;
    char buf[16384];
    // The result is checked only after the close, so the descriptor is released on failure too.
    Error e = ReadFd(fd, path, buf, [&](std::string_view chunk) { out.append(chunk); });
    ::close(fd);
    if (e) return e;
    return out;
}

Error ReadFd(int fd, const std::string& path, std::span<char> buf, const std::function<void(std::string_view)>& sink) {
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathError("read", path, errno);
        }
        if (n == 0) return {};
        // The view points into buf, which the next read overwrites, so sink must copy what it
        // wants to keep. buf must not be empty: a read of zero bytes would pass for the end of the
        // file.
        sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
}

Error WriteFd(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathError("write", path, errno);
        }
        // write may take only part of the data; the rest goes out in the next round.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> MakeTempDir(std::string_view prefix, std::string_view dir) {
    if (prefix.find('/') != std::string_view::npos) return New("temporary directory prefix must not contain a slash");
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    const std::string base = !dir.empty() ? std::string(dir) : env && *env ? env : "/tmp";
    const std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it gets a copy and pattern stays intact
    // for the error text.
    std::string tmpl = pattern;
    if (!::mkdtemp(tmpl.data())) return PathError("mkdtemp", pattern, errno);
    char* real = ::realpath(tmpl.c_str(), nullptr);
    if (!real) {
        int e = errno;
        ::rmdir(tmpl.c_str());
        return PathError("realpath", tmpl, e);
    }
    std::string out = real;
    std::free(real);
    return out;
}

Error RemoveAll(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failures through ec instead of throwing, so they can be
    // returned as values.
    std::filesystem::remove_all(path, ec);
    if (ec) return PathError("remove", path, ec.value());
    return {};
}

Result<std::string> AbsPath(std::string_view path) {
    if (!path.empty() && path[0] == '/') return CleanPath(path);
    char cwd[PATH_MAX];
    // Only relative paths come this far; absolute ones do not depend on the working directory.
    if (!::getcwd(cwd, sizeof cwd)) return SysError("getwd", errno);
    return JoinPath(cwd, path);
}

}  // namespace orvo
