// Threads with small stacks. Per-device loops number in the thousands, so
// every thread of the service starts here rather than with std::thread's
// 8 MiB default. A Thread is joined by its owner (or by its destructor).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace orvo {

class Thread {
public:
    // 256 KiB, raised under the address sanitizer, whose frames are larger.
    static size_t DefaultStack();

    Thread() = default;
    // Starts fn on a new thread named `name` (at most 15 characters are
    // kept). Aborts when the thread cannot be created; a caller that can go
    // on without the thread uses Start instead.
    Thread(std::string name, std::function<void()> fn, size_t stackBytes = 0);
    // The same, or "cannot start thread <name>: <cause>" when the system
    // refuses the thread (its thread or memory limits): nothing runs then.
    static Result<Thread> Start(std::string name, std::function<void()> fn, size_t stackBytes = 0);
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
