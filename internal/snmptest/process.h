// Child processes for tests: peers such as snmpd and net-snmp's tools.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/subprocess.h"

namespace orvo::snmptest {

struct Command {
    std::string Path;               // executable, absolute or found on PATH
    std::vector<std::string> Args;  // without argv[0]
    std::vector<std::string> Env;   // NAME=value, the whole environment
    std::string Stdout;             // file for standard output and error; empty: /dev/null
};

// A started child in a process group of its own, so a terminal's signals
// reach only the test. It is killed when the thread that started it ends
// (so a crashed test leaves no peer behind); the destructor kills and reaps
// it.
class Process {
public:
    static Result<std::unique_ptr<Process>> Start(const Command& cmd);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return child_->Pid(); }
    // Whether the child has ended (reaping it when it has).
    bool Exited();
    // Exit status once Exited(): the code, or 128 + signal.
    int Status() const { return status_; }
    // Sends sig, then waits for the end until ctx ends; on ctx's end the
    // child is killed and the context's error returned.
    Error Signal(const Context& ctx, int sig);
    // Waits for the end until ctx ends.
    Error Wait(const Context& ctx);

private:
    explicit Process(std::unique_ptr<Subprocess> c) : child_(std::move(c)) {}
    std::unique_ptr<Subprocess> child_;
    int status_ = 0;
};

struct Output {
    int Status = 0;      // exit code, or 128 + signal
    std::string Stdout;  // standard output
    std::string Stderr;
};

// The path of an executable found on PATH (or in /usr/sbin, /sbin); empty
// when there is none.
std::string FindExecutable(const std::string& name);

// Runs cmd (its Stdout field ignored) and collects both outputs; a child
// still running when ctx ends is killed and ctx's error returned.
Result<Output> Run(const Context& ctx, const Command& cmd);

// The environment of this process, less the given names, plus the given
// NAME=value pairs.
std::vector<std::string> Environ(const std::vector<std::string>& drop, const std::vector<std::string>& add);

}  // namespace orvo::snmptest
