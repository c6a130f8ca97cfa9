#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/app.h"
#include "base/fs.h"
#include "base/oserror.h"

namespace orvo::app {

namespace {

// The holder's pid as it wrote it into the lock file; empty when unknown.
std::string holderPid(int fd) {
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return {};
    return s;
}

}  // namespace

// An open-file-description lock: it conflicts with every other opening of
// the file, in this process too, and no other descriptor's close lets it
// go. Such a lock does not say who holds it, so the holder writes its pid
// into the file.
Result<std::unique_ptr<dataDirLock>> dataDirLock::Take(const std::string& dataDir) {
    const std::string path = config::LockFile(dataDir);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return PathError("open", path, errno);
    std::unique_ptr<dataDirLock> l(new dataDirLock(fd));
    struct stat st;
    if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return New("open " + path + ": not a regular file");

    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EACCES && errno != EAGAIN) return PathError("lock", path, errno);
        std::string pid = holderPid(fd);
        return New("data folder " + dataDir + " is in use by another orvo process" +
                   (pid.empty() ? std::string() : " (pid " + pid + ")"));
    }
    l->held_ = true;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return PathError("write", path, errno);
    return l;
}

dataDirLock::~dataDirLock() {
    // No stale pid for the next holder's rivals to name; a rival that was
    // refused leaves the holder's pid alone.
    if (held_) (void)::ftruncate(fd_, 0);
    ::close(fd_);
}

}  // namespace orvo::app
