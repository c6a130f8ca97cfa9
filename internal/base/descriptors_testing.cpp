#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "base/descriptors_test.h"

namespace orvo::testing {

namespace {

constexpr rlim_t kLimit = 4096;

// UndefinedBehaviorSanitizer checks a dynamic type the first time it meets
// it by writing the object's bytes into a new pipe, and reports a type met
// first without descriptors as a bad one. While descriptors are spent, its
// pipes come from spares made beforehand above the lowered limit, which no
// one else can take and whose closing opens no place under it.
std::mutex sparesMu;
std::vector<std::array<int, 2>> spares;  // under sparesMu
constexpr int kSpares = 256;

void makeSpares(rlim_t low) {
    std::lock_guard<std::mutex> l(sparesMu);
    for (int i = 0; i < kSpares; i++) {
        int p[2];
        if (::syscall(SYS_pipe2, p, O_CLOEXEC) != 0) return;
        std::array<int, 2> high{::fcntl(p[0], F_DUPFD_CLOEXEC, static_cast<int>(low)),
                                ::fcntl(p[1], F_DUPFD_CLOEXEC, static_cast<int>(low))};
        ::close(p[0]);
        ::close(p[1]);
        if (high[0] < 0 || high[1] < 0) {
            if (high[0] >= 0) ::close(high[0]);
            if (high[1] >= 0) ::close(high[1]);
            return;
        }
        spares.push_back(high);
    }
}

void dropSpares() {
    std::lock_guard<std::mutex> l(sparesMu);
    for (auto& p : spares) {
        ::close(p[0]);
        ::close(p[1]);
    }
    spares.clear();
}

}  // namespace

SpendDescriptors::SpendDescriptors(int keep) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    // A low limit keeps the filling quick; never above the hard one.
    if (low.rlim_cur > kLimit) low.rlim_cur = kLimit;
    makeSpares(low.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < keep && !fds_.empty(); i++) {
        ::close(fds_.back());
        fds_.pop_back();
    }
}

void SpendDescriptors::Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (old_.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &old_);
    old_ = {};
    dropSpares();
}

}  // namespace orvo::testing

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' own pipe (our code opens pipes with pipe2): a spare when
// the descriptors are spent.
extern "C" int pipe(int fds[2]) {
    if (::syscall(SYS_pipe2, fds, 0) == 0) return 0;
    const int err = errno;
    if (err == EMFILE) {
        std::lock_guard<std::mutex> l(orvo::testing::sparesMu);
        if (!orvo::testing::spares.empty()) {
            fds[0] = orvo::testing::spares.back()[0];
            fds[1] = orvo::testing::spares.back()[1];
            orvo::testing::spares.pop_back();
            return 0;
        }
    }
    errno = err;
    return -1;
}
#endif
