// Lock annotations that clang's -Wthread-safety checks at compile time (the
// test command runs that pass over the whole tree); empty under other
// compilers.
//
//   Mutex mu_;
//   int n_ GUARDED_BY(mu_);
//   void bumpLocked() REQUIRES(mu_);
//
// Annotate the data, and every function that expects a lock held
// (REQUIRES), takes one (EXCLUDES, so that a caller holding it is caught),
// or hands one over (ACQUIRE, RELEASE).
#pragma once

#if defined(__clang__)
#define ORVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock; x names its kind in diagnostics ("mutex").
#define CAPABILITY(x) ORVO_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (MutexLock).
#define SCOPED_CAPABILITY ORVO_THREAD_ANNOTATION(scoped_lockable)

// The member may be read or written only with x held.
#define GUARDED_BY(x) ORVO_THREAD_ANNOTATION(guarded_by(x))
// The pointer may be changed freely, what it points to only with x held.
#define PT_GUARDED_BY(x) ORVO_THREAD_ANNOTATION(pt_guarded_by(x))

// The lock order: this lock is taken before (after) the ones named.
#define ACQUIRED_BEFORE(...) ORVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the locks (exclusively, or at least shared).
#define REQUIRES(...) ORVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) ORVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (releases) the locks and returns holding (not holding)
// them. Without arguments on a member function: the object itself.
#define ACQUIRE(...) ORVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Holds the lock only when it returns the first argument (true, say).
#define TRY_ACQUIRE(...) ORVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORVO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The function checks that the lock is held; after it, the analysis takes
// the lock as held.
#define ASSERT_CAPABILITY(x) ORVO_THREAD_ANNOTATION(assert_capability(x))
// The function returns the lock x (an accessor of a member lock).
#define RETURN_CAPABILITY(x) ORVO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function, for locking it cannot follow;
// say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS ORVO_THREAD_ANNOTATION(no_thread_safety_analysis)
