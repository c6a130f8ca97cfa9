// Child processes that take nothing of ours along but what is asked for, and
// that are signalled only while their ids are still their own.
//
//   SubprocessOptions o;
//   o.Path = "/usr/bin/tool";
//   o.Args = {"--flag"};
//   o.Stdout = Redirect::Pipe();
//   o.Stderr = Redirect::ToStdout();
//   auto child = Subprocess::Start(o);
//   ... ReadOutputs({{(*child)->Stdout(), sink}}, -1);
//   int status = (*child)->Reap();
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"

namespace orvo {

// Where a child's standard output or error goes.
struct Redirect {
    enum class Kind { Null, Pipe, File, Stdout };
    Kind kind = Kind::Null;
    std::string path;

    // /dev/null.
    static Redirect Null() { return {}; }
    // A pipe whose read end the Subprocess holds.
    static Redirect Pipe() { return {Kind::Pipe, {}}; }
    // A file, appended to; made with mode 0600 when missing.
    static Redirect File(std::string path) { return {Kind::File, std::move(path)}; }
    // For standard error: wherever standard output goes.
    static Redirect ToStdout() { return {Kind::Stdout, {}}; }
};

struct SubprocessOptions {
    std::string Path;               // the executable, run as given (no PATH search); also argv[0]
    std::vector<std::string> Args;  // the arguments after argv[0]
    std::vector<std::string> Env;   // NAME=value: the whole environment; empty: none at all
    Redirect Stdout, Stderr;        // standard input is always /dev/null
    std::string Dir;                // working folder of the child; empty: ours
    bool NewGroup = false;          // lead a process group of its own (its id is the child's)
    // Sent to the child when the thread that started it ends (the process
    // dying included): SIGKILL, or SIGTERM for a child that must get the
    // chance to save its work.
    int DeathSignal = SIGKILL;
    std::string Name = "child";  // names the thread that notices the end
};

// A started child. It gets its death signal when the thread that started
// it ends, so it is started from a thread that lives as long as it should. Its end is
// noticed without reaping it: its process id (and group id) stay its own
// until Reap, so no signal sent through this class can reach a process that
// took the id over.
class Subprocess {
public:
    // Everything the child needs is prepared before fork; between fork and
    // exec it makes only async-signal-safe calls. A failed exec is an error
    // "fork/exec <path>: <reason>".
    static Result<std::unique_ptr<Subprocess>> Start(const SubprocessOptions& o);
    // A child not yet reaped is killed (its group with it when it leads
    // one) and reaped.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t Pid() const { return pid_; }
    // The read ends of the pipes asked for (-1 otherwise), closed with the
    // Subprocess.
    int Stdout() const { return outFd_; }
    int Stderr() const { return errFd_; }

    // Set once the child has ended; it stays unreaped until Reap.
    const Latch& Ended() const { return ended_; }
    // Waits for the end, reaps the child (once) and returns its raw wait
    // status, the same on every call.
    int Reap() EXCLUDES(sigMu_);

    // sig to the child itself; nothing once it is reaped.
    void Signal(int sig) EXCLUDES(sigMu_);
    // sig to the group the child leads (NewGroup); nothing once the child
    // is reaped, since only then could another group take the id.
    void SignalGroup(int sig) EXCLUDES(sigMu_);

private:
    Subprocess() = default;

    pid_t pid_ = 0;
    int pidfd_ = -1;  // -1 where the kernel refuses pidfds: signals go by id
    int outFd_ = -1, errFd_ = -1;
    bool group_ = false;
    Latch ended_;
    Mutex sigMu_;  // held while signalling and while reaping
    bool reaped_ GUARDED_BY(sigMu_) = false;
    int status_ GUARDED_BY(sigMu_) = 0;
    Thread waiter_;
};

// "exit status 3", "signal: killed": the text of a raw wait status.
std::string WaitStatusText(int status);

// One output of a child and where its bytes go.
struct OutputStream {
    int fd;
    std::function<void(std::string_view)> sink;
};

// Reads every stream to its end, handing each chunk to its sink as it
// comes, until all have ended or the descriptor `wake` turns readable (-1:
// nothing wakes it). True when all ended. The caller keeps the descriptors.
bool ReadOutputs(const std::vector<OutputStream>& streams, int wake);

}  // namespace orvo
