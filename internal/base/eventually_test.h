// Bounded waits of tests on what other threads of the process do.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"

namespace orvo::testing {

// Waits in real time, up to limit, for cond to hold (made true by another
// thread); whether it did.
inline bool Eventually(const std::function<bool()>& cond, Duration limit = 30 * kSecond) {
    const int64_t until = MonoAfter(limit);
    while (!cond()) {
        if (MonoNow() > until) return false;
        (void)Context::Background().SleepFor(2 * kMillisecond);
    }
    return true;
}

// Sets a latch when the scope ends, so that the threads a test leaves
// waiting on it end even when a failed assertion returns early.
class SetOnExit {
public:
    explicit SetOnExit(Latch& l) : l_(l) {}
    ~SetOnExit() { l_.Set(); }
    SetOnExit(const SetOnExit&) = delete;
    SetOnExit& operator=(const SetOnExit&) = delete;

private:
    Latch& l_;
};

// The threads of this process named name (at most 15 characters).
inline int ThreadsNamed(std::string_view name) {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(t.path() / "comm");
        std::string comm;
        std::getline(f, comm);
        n += comm == name;
    }
    return n;
}

}  // namespace orvo::testing
