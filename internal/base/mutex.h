// Locks the compiler checks: Mutex and SharedMutex carry clang's thread
// safety annotations, so that a member marked GUARDED_BY(mu_) touched
// without mu_ held fails the test command's -Wthread-safety pass.
//
//   mutable Mutex mu_;
//   std::deque<Job> q_ GUARDED_BY(mu_);
//   CondVar more_;
//
//   void Push(Job j) EXCLUDES(mu_) {
//       MutexLock l(&mu_);
//       q_.push_back(std::move(j));
//       more_.Signal();
//   }
//   Job Pop() EXCLUDES(mu_) {
//       MutexLock l(&mu_);
//       while (q_.empty()) more_.Wait(&mu_);
//       ...
//   }
//
// A CondVar waits for state under a Mutex to change, in real time. Waiting
// for time to pass or for a cancellation goes through a Context and the
// injected Clock (base/sync.h, clock/clock.h), so that tests can step it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace orvo {

class CondVar;

// A mutual exclusion lock; not recursive.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Tells the analysis that the caller holds the lock where it cannot see
    // that for itself (a callback run under it). Checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mu_;
};

// A lock with an exclusive (writer) and a shared (reader) mode.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let go of it and take it
// again inside the scope (around a callback that must run unlocked).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mu_->Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        mu_->Unlock();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        mu_->Lock();
        held_ = true;
    }

private:
    Mutex* const mu_;
    bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterMutexLock {
public:
    explicit WriterMutexLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
    ~WriterMutexLock() RELEASE() { mu_->Unlock(); }
    WriterMutexLock(const WriterMutexLock&) = delete;
    WriterMutexLock& operator=(const WriterMutexLock&) = delete;

private:
    SharedMutex* const mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
public:
    explicit ReaderMutexLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
    ~ReaderMutexLock() RELEASE() { mu_->ReaderUnlock(); }
    ReaderMutexLock(const ReaderMutexLock&) = delete;
    ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

private:
    SharedMutex* const mu_;
};

// Waits for state guarded by a Mutex to change. Wakeups may be spurious:
// wait in a loop on the condition itself.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Releases mu while waiting and holds it again on return.
    void Wait(Mutex* mu) REQUIRES(mu);
    // Like Wait, returning by the monotonic deadline (see MonoNow) at the
    // latest; false once the deadline has passed.
    bool WaitUntil(Mutex* mu, int64_t monoDeadline) REQUIRES(mu);

    // Wakes one waiter, or all of them.
    void Signal() { cv_.notify_one(); }
    void SignalAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace orvo
