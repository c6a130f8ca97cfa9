// One child process of a managed store: its output turned into log records,
// its exit, and signals that can reach no other process.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/ctxfd.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "base/sync.h"
#include "base/thread.h"
#include "clock/clock.h"

namespace orvo::vmsup {

// The sink of one child's output: whole lines become WARN "store output"
// records; a line longer than 64 KiB is logged in pieces. A line that the
// store repeats (every second at a full disk) is logged once, then counted;
// lines that differ only in their digits (a time stamp, a count of bytes
// left) are one line.
class lineLogger {
public:
    static constexpr size_t kMaxPending = 65536;

    lineLogger(Logger log, std::string store, std::function<Time()> now = {})
        : log_(log), store_(std::move(store)), repeats_(std::move(log), RepeatFilter::Options{.Now = std::move(now)}) {}
    size_t Write(std::string_view b) EXCLUDES(mu_);
    // Logs the unfinished line and the counts of the repeats: the child
    // has ended.
    void flush() EXCLUDES(mu_);
    // Why the child gave up, in its own words: the message of the first
    // line it logged at its fatal or panic level, or of the Go runtime's
    // "panic: " or "fatal error: " line; empty when it wrote none.
    std::string cause() const EXCLUDES(mu_);
    // Logs the counts of the repeats that have stopped.
    void sweep() { repeats_.Sweep(); }

private:
    // Under mu_, so that lines are logged in the order they came.
    void emitLocked(std::string_view line) REQUIRES(mu_);

    Logger log_;
    std::string store_;
    // Write and flush come from the reader thread and the waiter.
    mutable Mutex mu_;
    std::string buf_ GUARDED_BY(mu_);  // the unfinished line
    std::string cause_ GUARDED_BY(mu_);
    RepeatFilter repeats_;
};

// A started store child. Its waiter sets exited once the child has ended
// and its output has been read to the end (or abandoned); signals go
// through the Subprocess, so they never reach another process.
struct proc {
    std::unique_ptr<Subprocess> child;
    Latch exited;
    Error err;       // the wait result; none for status 0; read after exited
    int status = 0;  // the raw wait status

    ~proc();
    // SIGTERM to the child itself.
    void signalTerm() { child->Signal(SIGTERM); }
    // SIGKILL to the child's process group.
    void killGroup() { child->SignalGroup(SIGKILL); }

    ContextFD stopFd;  // abandons reading once stopRead is called
    CancelFunc stopRead;
    Context::Registration stopReg;
    std::shared_ptr<lineLogger> out;
    Latch readerDone;
    Thread reader, waiter;
};

}  // namespace orvo::vmsup
