// Event loops: a thread that waits in epoll for its descriptors, its timers
// and the work other threads post to it, and runs their callbacks one at a
// time. Thousands of state machines (device schedules, SNMP exchanges,
// probes) share a few loops instead of a thread each.
//
//   auto g = evloop::Group::Start({.Name = "poll", .Loops = 4, .Clock = clk});
//   evloop::Loop& l = g->Pick(id);
//   l.Post([&] { timer.Arm(l.Now().Add(5s)); });
//
// Thread rules: a loop's callbacks, its timers and its watches are touched
// only on the loop's own thread (Post is the way in from any other); once a
// loop has ended (Stop, then Join), the thread that joined it may tear down
// what lived on it. Builds with assertions (NDEBUG unset) check this where a
// timer or watch touches its loop, and abort naming the call and the loop.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "base/time.h"
#include "clock/clock.h"

namespace orvo::evloop {

class Loop;

// One timer of one loop, owned by its user and reused: arming it costs no
// allocation. Its function runs on the loop's thread once the loop's clock
// reaches the armed time (at the loop's next turn when that time has
// passed); it may re-arm or disarm its timer but must not destroy it
// (destroy through Post). Loop thread only; not movable.
class Timer {
public:
    Timer() = default;
    Timer(Loop& loop, std::function<void()> fn) { Bind(loop, std::move(fn)); }
    ~Timer() { Disarm(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Gives an unbound timer its loop and function; not while armed.
    void Bind(Loop& loop, std::function<void()> fn);
    // Arms (or moves) the timer to fire at t on the loop's clock.
    void Arm(Time t);
    void ArmAfter(Duration d);
    void Disarm();
    bool Armed() const { return at_ != kNone; }
    Time When() const { return when_; }

private:
    friend class Loop;
    static constexpr size_t kNone = ~size_t(0);
    Loop* loop_ = nullptr;
    std::function<void()> fn_;
    Time when_;
    uint64_t seq_ = 0;   // arming order: equal times fire in the order armed
    size_t at_ = kNone;  // place in the loop's heap
};

// What a descriptor's readiness is reported to.
class Watcher {
public:
    virtual ~Watcher() = default;
    // The epoll events seen (EPOLLIN, EPOLLERR, ...), on the loop's thread.
    virtual void Ready(uint32_t events) = 0;
};

// Starts the thread of a loop; tests replace it to refuse threads.
using Spawn = std::function<Result<Thread>(std::string name, std::function<void()> fn)>;

struct Options {
    std::string Name = "evloop";          // thread name (15 characters are kept)
    std::shared_ptr<clock::Clock> Clock;  // absent: the wall clock
    Spawn StartThread;                    // absent: Thread::Start
};

class Loop {
public:
    // Makes the loop's epoll set and wake-up descriptor and starts its
    // thread. Errors: "evloop: <cause>" when a descriptor or the thread
    // cannot be had; nothing stays open then.
    static Result<std::unique_ptr<Loop>> Start(Options o);
    // Stops the loop and waits for its thread. Timers still armed are
    // forgotten: what owns them goes on this thread, after the loop.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Any thread: runs fn on the loop's thread after everything posted
    // before it, also when the loop is stopping. False once the loop has
    // ended: fn is then dropped unrun.
    bool Post(std::function<void()> fn) EXCLUDES(mu_);
    // Any thread: the loop ends after the callback it is running. Join
    // waits for its thread (the destructor does both).
    void Stop();
    void Join();
    bool InLoop() const;
    const std::string& Name() const { return name_; }

    clock::Clock& Clock() const { return *clk_; }
    const std::shared_ptr<clock::Clock>& ClockPtr() const { return clk_; }
    Time Now() const { return clk_->Now(); }

    // Loop thread: reports fd's readiness for events (EPOLLIN, EPOLLOUT;
    // level-triggered) to w until Unwatch. w must outlive the watch, and
    // must take a report that finds nothing to read in its stride.
    Error Watch(int fd, uint32_t events, Watcher* w);
    // Loop thread: no further reports for fd, not even ones already
    // gathered in this turn. Call before closing fd.
    void Unwatch(int fd);

    // Timers armed, for tests and status. Loop thread.
    size_t Timers() const {
        mustOwn("Timers");
        return heap_.size();
    }

private:
    friend class Timer;
    struct Waker;
    explicit Loop(Options o);
    void run() EXCLUDES(mu_);
    void push(Timer* t);
    void remove(Timer* t);
    void up(size_t i);
    void down(size_t i);
    bool less(size_t a, size_t b) const;
    void place(size_t i, Timer* t) {
        heap_[i] = t;
        t->at_ = i;
    }
    int timeout();
    void fireDue();
    void wakeAt();
    void drainPosted() EXCLUDES(mu_);
    // Aborts when called off the loop's thread while the loop runs.
    void mustOwn(const char* call) const;

    std::string name_;
    std::shared_ptr<clock::Clock> clk_;
    bool realtime_ = true;
    int ep_ = -1;
    std::shared_ptr<Waker> waker_;  // the eventfd, shared with the clock's wake-ups
    Thread th_;
    std::atomic<pthread_t> owner_{};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> runEnded_{false};  // run() has returned

    Mutex mu_;
    std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
    bool ended_ GUARDED_BY(mu_) = false;

    // Loop thread only.
    std::vector<Timer*> heap_;
    uint64_t seq_ = 0;
    std::vector<Watcher*> watchers_;  // by descriptor; null when not watched
    uint64_t wakeID_ = 0;             // the clock's wake-up armed (not realtime)
    Time wakeAt_;
};

// A fixed set of loops sharing a clock.
class Group {
public:
    // Starts n loops (at least 1) named name-0, name-1, ... A loop that
    // cannot start is left out and its error kept (Failures); the group
    // fails only when none starts.
    static Result<std::unique_ptr<Group>> Start(std::string name, size_t n, Options o);
    ~Group();

    size_t Size() const { return loops_.size(); }
    Loop& At(size_t i) { return *loops_[i]; }
    // The loop of a key (a device id): the same one for the same key.
    Loop& Pick(uint64_t key) { return *loops_[key % loops_.size()]; }
    const std::vector<Error>& Failures() const { return failures_; }
    // Stops every loop and waits for their threads.
    void Stop();

private:
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<Error> failures_;
};

// About one loop per core, at most max.
size_t DefaultLoops(size_t max);

}  // namespace orvo::evloop
