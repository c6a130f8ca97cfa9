// A host out of file descriptors, for a test: while a SpendDescriptors
// lives, the process's soft descriptor limit is lowered and every
// descriptor under it taken, so that the next socket, pipe or open fails
// with EMFILE, as at an operator's prlimit near the number in use.
#pragma once

#include <sys/resource.h>

#include <vector>

namespace orvo::testing {

class SpendDescriptors {
public:
    // keep: descriptors left free, for what the test itself must open.
    explicit SpendDescriptors(int keep = 0);
    ~SpendDescriptors() { Release(); }
    SpendDescriptors(const SpendDescriptors&) = delete;
    SpendDescriptors& operator=(const SpendDescriptors&) = delete;

    // Gives the descriptors and the limit back; again, nothing.
    void Release();

private:
    rlimit old_{};
    std::vector<int> fds_;
};

}  // namespace orvo::testing
