// The annotated locks and their condition variable.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/thread.h"
#include "base/time.h"

namespace orvo {
namespace {

TEST(CondVar, WakesAWaiterOnceTheStateChanged) {
    Mutex mu;
    CondVar cv;
    int stage = 0;  // guarded by mu; a local, so no annotation
    Thread waiter("waiter", [&] {
        MutexLock l(&mu);
        while (stage != 1) cv.Wait(&mu);
        stage = 2;
        cv.SignalAll();
    });
    {
        MutexLock l(&mu);
        stage = 1;
        cv.SignalAll();
        while (stage != 2) cv.Wait(&mu);
    }
    waiter.Join();
}

TEST(CondVar, WaitUntilEndsAtItsDeadlineOrWithTheChange) {
    Mutex mu;
    CondVar cv;
    MutexLock l(&mu);
    EXPECT_FALSE(cv.WaitUntil(&mu, MonoNow() - 1));
    int64_t soon = MonoAfter(std::chrono::milliseconds(5));
    while (cv.WaitUntil(&mu, soon)) {
    }
    EXPECT_GE(MonoNow(), soon);

    // The farthest deadline there is still waits (in slices) for the change.
    bool done = false;
    Thread setter("setter", [&] {
        MutexLock l2(&mu);
        done = true;
        cv.Signal();
    });
    while (!done) EXPECT_TRUE(cv.WaitUntil(&mu, INT64_MAX));
    l.Unlock();
    setter.Join();
}

// Whether no one holds mu (the caller included).
bool isFree(Mutex* mu) {
    if (!mu->TryLock()) return false;
    mu->Unlock();
    return true;
}

TEST(MutexLock, UnlockAndLockInsideTheScope) {
    Mutex mu;
    {
        MutexLock l(&mu);
        l.Unlock();
        EXPECT_TRUE(isFree(&mu));
        l.Lock();
    }
    // Released once at the end of the scope, not twice and not never.
    EXPECT_TRUE(isFree(&mu));
}

}  // namespace
}  // namespace orvo
