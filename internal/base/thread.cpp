/*
 * Starts pthreads with a chosen stack size and joins them through their owning object. Start puts
 * the function in a heap-held startArgs, which trampoline takes over, runs on the new thread and
 * frees. started_ marks the object that still owes a join; moves hand that duty on, so a thread is
 * not joined twice.
 */
#include "base/thread.h"

#include <limits.h>

#include "base/oserror.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvo {

namespace {

struct startArgs {
    std::function<void()> fn;
};

void* trampoline(void* p) {
    std::unique_ptr<startArgs> s(static_cast<startArgs*>(p));
    s->fn();
    return nullptr;
}

}  // namespace

size_t Thread::DefaultStack() {
#if defined(__SANITIZE_ADDRESS__)
    return 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return 1024 * 1024;
#else
    return 256 * 1024;
#endif
#else
    return 256 * 1024;
#endif
}

Result<Thread> Thread::Start(std::string name, std::function<void()> fn, size_t stackBytes) {
    if (stackBytes == 0) stackBytes = DefaultStack();
    // pthread_attr_setstacksize refuses a size below this minimum, which would leave the default
    // stack in the attributes.
    if (stackBytes < static_cast<size_t>(PTHREAD_STACK_MIN)) stackBytes = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    auto* s = new startArgs{std::move(fn)};
    Thread t;
    int rc = pthread_create(&t.th_, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    // Linux takes at most 15 bytes plus the NUL and rejects a longer name whole. The error below
    // shows the cut name too.
    if (name.size() > 15) name.resize(15);
    if (rc != 0) {
        // trampoline never ran, so nothing else frees the arguments.
        delete s;
        return Errorf("cannot start thread {}: {}", name, SysError("pthread_create", rc));
    }
    t.started_ = true;
    pthread_setname_np(t.th_, name.c_str());
    return t;
}

Thread::Thread(std::string name, std::function<void()> fn, size_t stackBytes) {
    auto t = Start(std::move(name), std::move(fn), stackBytes);
    if (!t) {
        std::fprintf(stderr, "orvo: %s\n", t.error().message().c_str());
        std::abort();
    }
    *this = std::move(*t);
}

Thread::Thread(Thread&& o) noexcept : th_(o.th_), started_(o.started_) { o.started_ = false; }

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        // Waits for the thread held so far, so an assignment can block; overwriting th_ first
        // would lose its handle.
        Join();
        th_ = o.th_;
        started_ = o.started_;
        o.started_ = false;
    }
    return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
    if (!started_) return;
    pthread_join(th_, nullptr);
    started_ = false;
}

}  // namespace orvo
