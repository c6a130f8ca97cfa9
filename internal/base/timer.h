// The process's timer thread: runs short callbacks at monotonic deadlines.
// Context deadlines and the wall clock's timers and tickers use it.
#pragma once

#include <cstdint>
#include <functional>

namespace orvo {

// Schedules cb to run on the timer thread once MonoNow() >= monoDeadline.
// Returns an id for CancelTimer. Callbacks must not block.
uint64_t ScheduleTimer(int64_t monoDeadline, std::function<void()> cb);

// Cancels a pending timer; returns false when it already ran or was
// cancelled (a callback running right now is not waited for).
bool CancelTimer(uint64_t id);

}  // namespace orvo
