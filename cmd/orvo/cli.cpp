/*
 * Dispatches the command line to a command and turns its result into an exit status. Commands
 * enter a shared table from static initialisers; Main then fills the gaps with placeholders, looks
 * up the first argument and runs the entry with the remaining ones. While it runs, a signal thread
 * turns the first SIGINT or SIGTERM into cancellation of the command's context. The other
 * functions are helpers for the commands: flag sets with a common usage layout, the shared store
 * flags and the handling of parse errors.
 */
#include "cli.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>

#include "base/quote.h"
#include "base/sync.h"
#include "base/thread.h"
#include "cliout/cliout.h"
#include "store/store.h"

namespace orvo::cmd {

const Error ErrNotImplemented = New("not implemented yet");

namespace {

struct command {
    std::string summary;
    RunFunc run;
};

// Filled by static initialisers, so built on first use.
std::map<std::string, command>& commandTable() {
    // A function static exists from the first call on, so a Register in another source file works
    // whichever initialiser runs first. The sorted map also gives the usage list its name order.
    static std::map<std::string, command> t;
    return t;
}

std::set<std::string>& hiddenCommands() {
    static std::set<std::string> s;
    return s;
}

struct planned {
    const char* name;
    const char* summary;
};

constexpr planned kPlanned[] = {
    {"discover", "run discovery for a device now"},
    {"profile", "test, record and draft device profiles"},
    {"backup", "write a backup of inventory, metrics, config and profiles"},
    {"restore", "restore a backup into a clean data dir"},
    {"loadtest", "run the scale test against simulated devices"},
};

// Gives every planned command that nothing registered a placeholder.
void addPlaceholders() {
    auto& t = commandTable();
    for (const auto& p : kPlanned) {
        // Main calls this after the static initialisers, so a real command is already in the table
        // and keeps its place.
        if (t.count(p.name)) continue;
        t[p.name] = command{p.summary,
                            [](const Context&, const std::vector<std::string>&) { return ErrNotImplemented; }};
    }
}

// Blocking, waiting and unblocking share this one set; a signal waited for but not blocked could
// still take its default action.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Takes SIGINT and SIGTERM on a thread of its own while a command runs: the
// first cancels the command's context, later ones are swallowed so that a
// second Ctrl-C does not cut a clean stop short.
class signalCatcher {
public:
    explicit signalCatcher(CancelFunc cancel) : th_("signals", [this, cancel = std::move(cancel)] { loop(cancel); }) {}

    // Stops taking the signals and gives them back their default action.
    ~signalCatcher() {
        // The flag goes up before the wake-up signal, so that the loop returns instead of taking
        // that SIGTERM for a request to cancel.
        stop_.store(true);
        // The thread may not have run yet; until the latch is set, tid_ is not a valid target.
        ready_.Wait();
        pthread_kill(tid_, SIGTERM);
        th_.Join();
        // Unblocks only the calling thread, and only after the join. A signal that arrived since
        // the loop ended is still pending and takes its default action here.
        sigset_t set = stopSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

private:
    void loop(const CancelFunc& cancel) {
        tid_ = pthread_self();
        ready_.Set();
        sigset_t set = stopSignals();
        bool first = true;
        for (;;) {
            int sig = 0;
            // sigwait reports failure through its return value, and sig then holds nothing usable.
            if (sigwait(&set, &sig) != 0) continue;
            if (stop_.load()) return;
            if (first) {
                first = false;
                // Runs on the signal thread and only asks for a stop; the command has to watch its
                // context and return by itself.
                cancel();
            }
        }
    }

    // The signal thread and every thread the command starts inherit this.
    bool blocked_ = (BlockSignals(), true);
    std::atomic<bool> stop_{false};
    Latch ready_;
    // Written by the signal thread before ready_ is set and read by the destructor after waiting
    // for it, so it needs no lock.
    pthread_t tid_{};
    Thread th_;  // last: starts once the members above exist
};

void writeFlag(cliout::Writer& w, const flags::Flag& f) {
    if (hiddenFlags().count(f.name)) return;
    std::string def = f.defValue;
    // A default of "sqlite" prints as " (default sqlite)"; empty, "false" and "0" print nothing.
    std::string suffix = (def.empty() || def == "false" || def == "0") ? "" : fmt::format(" (default {})", def);
    w.Printf("  --{}\n        {}{}\n", f.name, f.usage, suffix);
}

}  // namespace

bool Register(std::string name, std::string summary, RunFunc run) {
    commandTable()[std::move(name)] = command{std::move(summary), std::move(run)};
    return true;
}

bool Hide(std::string name) {
    hiddenCommands().insert(std::move(name));
    return true;
}

void usage() {
    cliout::Writer w = cliout::New(std::cerr);
    w.Printf("usage: orvo <command> [flags]\n\ncommands:\n");
    for (const auto& [name, c] : commandTable()) {
        if (hiddenCommands().count(name)) continue;
        // Names are padded to ten columns; a longer one pushes its summary to the right.
        w.Printf("  {:<10} {}\n", name, c.summary);
    }
    (void)w.Err();
}

const std::set<std::string>& hiddenFlags() {
    static const std::set<std::string> s = {"poll-interval", "snmp-port"};
    return s;
}

flags::FlagSet newFlagSet(const std::string& name, const std::string& synopsis) {
    flags::FlagSet fs(name);
    fs.SetOutput(std::cerr);
    // The synopsis is captured by value because the callback outlives this call. It writes to the
    // set's current output, so a later SetOutput redirects the usage too.
    fs.SetUsage([synopsis](const flags::FlagSet& set) {
        cliout::Writer w = cliout::New(set.Output());
        w.Printf("usage: orvo {}\n\nflags:\n", synopsis);
        set.VisitAll([&](const flags::Flag& f) { writeFlag(w, f); });
        (void)w.Err();
    });
    return fs;
}

flags::FlagSet profileFlagSet(const std::string& name, const std::string& synopsis) {
    flags::FlagSet fs = newFlagSet("profile " + name, synopsis);
    fs.SetOutput(std::cerr);
    return fs;
}

Error flagErr(Error err) {
    if (Is(err, flags::ErrHelp)) {
        // _exit runs no destructors and flushes no buffers, so the streams are flushed by hand
        // first. It also skips the signal catcher in Main, which is still alive while a command
        // parses its flags.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(0);
    }
    return err;
}

bool helpRequest(std::string_view arg) {
    return arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help" || arg == "help";
}

void storeFlags(flags::FlagSet& fs, config::Flags& f) {
    // The flags are bound to the fields by address, so f must stay alive until fs has been parsed.
    fs.StringVar(&f.DataDir, "data-dir", "",
                 "data folder: inventory.db, vm-hot/, vm-long/, bin/, profiles/, config.yaml (required)");
    fs.StringVar(&f.DBDriver, "db-driver", "sqlite", "inventory database: sqlite, postgres or mysql");
    fs.StringVar(&f.DBDSN, "db-dsn", "", "database DSN; default <data-dir>/inventory.db for sqlite");
}

void warnDSNPassword(const Logger& log, const config::Flags& f) {
    if (!store::DSNHasPassword(f.DBDriver, f.DBDSN)) return;
    // The record names the driver only; the DSN itself would carry the password into the log.
    log.Warn(
        "--db-dsn holds a password, which every local account can read in the process list; give it in "
        "PGPASSWORD or MYSQL_PWD or a pass file instead",
        {{"driver", f.DBDriver}});
}

Result<std::vector<std::string>> parseInterspersed(flags::FlagSet& fs, const std::vector<std::string>& args) {
    return flags::ParseInterspersed(fs, args);
}

void BlockSignals() {
    sigset_t set = stopSignals();
    // SIG_BLOCK adds to the thread's mask, so calling this again changes nothing.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Main(int argc, char** argv) {
    addPlaceholders();
    // With argc 0 there is no program name to skip, and the range stays empty instead of starting
    // past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        usage();
        return 2;
    }
    // A copy, since the erase below removes args[0] while the name is still needed for the error
    // text.
    const std::string name = args[0];
    auto it = commandTable().find(name);
    if (it == commandTable().end()) {
        std::cerr << "orvo: unknown command " << Quote(name) << '\n';
        usage();
        return 2;
    }
    args.erase(args.begin());
    Error err;
    {
        auto [ctx, cancel] = WithCancel(Context::Background());
        // Declared after the context, so it is destroyed first: its thread has ended before cancel
        // and ctx go. The block closes before the error is printed, when signals have their
        // default action again.
        signalCatcher signals(cancel);
        err = it->second.run(ctx, args);
    }
    if (err) {
        std::cerr << fmt::format("orvo {}: {}\n", name, err.message());
        // Status 1 means the command ran and failed; 2 is kept above for a missing or unknown
        // command and for top-level help.
        return 1;
    }
    return 0;
}

}  // namespace orvo::cmd
