// Threads with small stacks. Per-device loops number in the thousands, so
// every thread of the service starts here rather than with std::thread's
// 8 MiB default. A Thread is joined by its owner (or by its destructor).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace orvo {

class Thread {
public:
    // 256 KiB, raised under the address sanitizer, whose frames are larger.
    static size_t DefaultStack();

    Thread() = default;
    // Starts fn on a new thread named `name` (at most 15 characters are
    // kept). Aborts when the thread cannot be created: that is the process
    // running out of resources, not a condition callers can handle.
    Thread(std::string name, std::function<void()> fn, size_t stackBytes = 0);
    Thread(Thread&& o) noexcept;
    Thread& operator=(Thread&& o) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool Joinable() const { return started_; }
    void Join();

private:
    pthread_t th_{};
    bool started_ = false;
};

}  // namespace orvo
