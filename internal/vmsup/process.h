// One child process of a managed store: its output turned into log records,
// its exit, and signals that can reach no other process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/thread.h"
#include "clock/clock.h"

namespace orvo::vmsup {

// The sink of one child's output: whole lines become WARN "store output"
// records; a line longer than 64 KiB is logged in pieces.
class lineLogger {
public:
    static constexpr size_t kMaxPending = 65536;

    lineLogger(Logger log, std::string store) : log_(std::move(log)), store_(std::move(store)) {}
    size_t Write(std::string_view b);
    void flush();

private:
    void emit(std::string_view line);

    Logger log_;
    std::string store_;
    std::mutex mu_;
    std::string buf_;
};

// A started child. Its waiter notices the exit without reaping it, so that
// the process id and group id stay the child's own until every signal to it
// has been sent; signals go through the process file descriptor and the
// group is signalled only while the leader is not yet reaped.
struct proc {
    pid_t pid = 0;
    int pidfd = -1;
    Latch exited;
    Error err;       // the wait result; none for status 0; read after exited
    int status = 0;  // the raw wait status

    ~proc();
    // SIGTERM to the child itself.
    void signalTerm();
    // SIGKILL to the child's process group.
    void killGroup();

    std::mutex sigMu;
    bool reaped = false;
    int outFd = -1;   // read end of the output pipe
    int stopFd = -1;  // eventfd: abandon reading
    std::shared_ptr<lineLogger> out;
    Latch readerDone;
    Thread reader, waiter;
};

// "exit status 3", "signal: killed": the text of a wait status.
std::string waitStatusText(int status);

}  // namespace orvo::vmsup
