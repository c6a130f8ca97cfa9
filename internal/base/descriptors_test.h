// A host out of file descriptors, for a test: while a SpendDescriptors
// lives, the process's soft descriptor limit is lowered and every
// descriptor under it taken, so that the next socket, pipe or open fails
// with EMFILE, as at an operator's prlimit near the number in use.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "base/error.h"
#include "base/oserror.h"

namespace orvo::testing {

class SpendDescriptors {
public:
    // keep: descriptors left free, for what the test itself must open.
    explicit SpendDescriptors(int keep = 0) {
        // UndefinedBehaviorSanitizer checks a dynamic type through a pipe
        // the first time it meets the type, and reports a type first met
        // without descriptors as a bad one: the errors made while they are
        // spent are met once before.
        (void)SysError("socket", EMFILE);
        (void)PathError("open", "/", EMFILE);
        (void)Errorf("{}", New("x"));
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        // A low limit keeps the filling quick; never above the hard one.
        if (low.rlim_cur > kLimit) low.rlim_cur = kLimit;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
        for (int i = 0; i < keep && !fds_.empty(); i++) {
            ::close(fds_.back());
            fds_.pop_back();
        }
    }
    ~SpendDescriptors() { Release(); }
    SpendDescriptors(const SpendDescriptors&) = delete;
    SpendDescriptors& operator=(const SpendDescriptors&) = delete;

    // Gives the descriptors and the limit back; again, nothing.
    void Release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        if (old_.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &old_);
        old_ = {};
    }

private:
    static constexpr rlim_t kLimit = 4096;
    rlimit old_{};
    std::vector<int> fds_;
};

}  // namespace orvo::testing
