#include "base/mutex.h"

#include <algorithm>
#include <chrono>

#include "base/time.h"

namespace orvo {

namespace {

// The longest single wait: a condition variable adds the wait to its own
// clock's reading, which a far deadline could overflow.
constexpr int64_t kMaxWaitSlice = int64_t{3600} * 1000000000;

}  // namespace

void CondVar::Wait(Mutex* mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();  // mu stays held, as the caller's lock says
}

bool CondVar::WaitUntil(Mutex* mu, int64_t monoDeadline) {
    int64_t left = monoDeadline - MonoNow();
    if (left <= 0) return false;
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait_for(l, std::chrono::nanoseconds(std::min(left, kMaxWaitSlice)));
    l.release();
    return MonoNow() < monoDeadline;
}

}  // namespace orvo
