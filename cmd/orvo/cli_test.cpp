/*
 * Checks the command entry at two levels. The first tests run orvo through the exectest helper and
 * compare its status, output and error text. Later ones register small commands in this program
 * and call Main through runMain, which captures what goes to std::cerr; the last few work on flag
 * sets, flagErr and parseInterspersed directly. Nothing here removes a command once it is
 * registered, so later tests in the same process still see it. The stop signals must be blocked
 * before Main runs, and runMain blocks them again after each call.
 */
#include "cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/quote.h"
#include "run_helper_test.h"

namespace orvo::cmd {
namespace {

using exectest::orvo;
using exectest::Outcome;

// As main does: no thread of this test program takes SIGINT or SIGTERM
// except the entry's own.
const bool kSignalsBlocked = (BlockSignals(), true);

// An array rather than a pointer, so that sizeof in listed yields its length plus the terminating
// zero.
const char kUsageHead[] = "usage: orvo <command> [flags]\n\ncommands:\n";

// The command lines of the usage list, in order.
std::vector<std::string> listed(const std::string& usageText) {
    std::vector<std::string> names;
    // The minus one drops the terminating zero that sizeof counts. The text must contain the head:
    // otherwise find returns npos and the sum wraps round to a meaningless offset.
    std::istringstream in(usageText.substr(usageText.find(kUsageHead) + sizeof(kUsageHead) - 1));
    // Skips the two-space indent and stops at the next space: in "  backup     write" that space
    // is at 8, so six characters, "backup", are kept. A line shorter than two characters would
    // make substr throw.
    for (std::string line; std::getline(in, line);) names.push_back(line.substr(2, line.find(' ', 2) - 2));
    return names;
}

TEST(Entry, NoOrHelpCommandPrintsTheListAndExits2) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}, {"help", "migrate"}}) {
        Outcome r = orvo(args);
        std::string what = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        // ASSERT rather than EXPECT, because listed relies on the head being there.
        ASSERT_TRUE(r.err.starts_with(kUsageHead)) << what << ": " << r.err;
        for (const char* line : {
                 "  backup     write a backup of inventory, metrics, config and profiles\n",
                 "  loadtest   run the scale test against simulated devices\n",
                 "  migrate    apply (up) or revert (down) inventory migrations\n",
                 "  restore    restore a backup into a clean data dir\n",
             })
            EXPECT_NE(r.err.find(line), std::string::npos) << what << " lacks " << line;
        auto names = listed(r.err);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.err;
        for (const char* want : {"backup", "discover", "loadtest", "migrate", "profile", "restore"})
            EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
        // The command is registered but hidden, so only the list lacks it; its name is still
        // accepted.
        EXPECT_EQ(std::find(names.begin(), names.end(), "devtools"), names.end());
    }
}

TEST(Entry, UnknownCommandIsQuotedBeforeTheList) {
    // Near misses of real names: one dash, a missing letter, a capital. The empty string counts as
    // an unknown command, unlike an empty argument list, and the --help that follows does not turn
    // the answer into plain help.
    for (const char* cmd : {"-help", "devtool", "Migrate", "", "bad\tname"}) {
        Outcome r = orvo({cmd, "--help"});
        EXPECT_EQ(r.status, 2) << cmd;
        std::string want = "orvo: unknown command " + Quote(cmd) + "\n" + kUsageHead;
        EXPECT_TRUE(r.err.starts_with(want)) << r.err;
    }
}

TEST(Entry, PlaceholdersFailWithoutReadingFlags) {
    for (const char* cmd : {"backup", "restore", "loadtest"}) {
        // Status 1 shows that --help was not parsed here: help that goes through flagErr exits
        // with 0.
        Outcome r = orvo({cmd, "--help"});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, std::string("orvo ") + cmd + ": not implemented yet\n");
        EXPECT_EQ(r.out, "");
    }
}

// In-process runs of the entry with commands of this test program.
struct Captured {
    int status;
    std::string err;
};

Captured runMain(std::vector<std::string> args) {
    // The program name goes in before argv is built, because the insert may move the strings that
    // argv points into.
    args.insert(args.begin(), "orvo");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream err;
    // Must be undone before err is destroyed, or std::cerr would keep writing to a dead buffer.
    auto* old = std::cerr.rdbuf(err.rdbuf());
    int status = Main(static_cast<int>(argv.size()), argv.data());
    std::cerr.rdbuf(old);
    BlockSignals();  // the entry gave them back on return
    return {status, err.str()};
}

// True while a SIGINT or SIGTERM has been sent but, being blocked, has not been taken by a thread
// yet.
bool pendingStop() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGINT) || sigismember(&set, SIGTERM);
}

TEST(Entry, FirstSignalCancelsTheCommandLaterOnesAreSwallowed) {
    // Static, so the lambda reaches it without a capture and it outlives this test, as the
    // registered command does.
    static std::vector<std::string> gotArgs;
    Register("test-signals", "waits for a signal", [](const Context& ctx, const std::vector<std::string>& args) {
        gotArgs = args;
        if (ctx.Err()) return New("cancelled before any signal");
        // kill aims at the whole process, so the entry's thread can take the signal; raise would
        // send it to this thread alone, where it stays blocked.
        kill(getpid(), SIGINT);
        // The 30 seconds are only a limit: a signal that goes unnoticed ends in a readable failure
        // instead of a hang.
        if (!ctx.Done().WaitUntil(MonoNow() + std::chrono::nanoseconds(30s).count()))
            return New("first signal did not cancel");
        // SIGINT comes a second time here, after SIGTERM, to show that a repeat of the first
        // signal is swallowed too.
        for (int sig : {SIGTERM, SIGINT}) {
            kill(getpid(), sig);
            // Taken by the entry's thread, not left pending and not fatal.
            int64_t limit = MonoNow() + std::chrono::nanoseconds(30s).count();
            while (pendingStop() && MonoNow() < limit) std::this_thread::yield();
            if (pendingStop()) return New("later signal left pending");
        }
        return Errorf("stopped: {}", ctx.Err());
    });
    // "--b" must arrive untouched: the entry removes the program and command names but leaves
    // flags to the command.
    Captured c = runMain({"test-signals", "a", "--b"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "orvo test-signals: stopped: context canceled\n");
    EXPECT_EQ(gotArgs, (std::vector<std::string>{"a", "--b"}));
}

TEST(Entry, StatusAndTextOfTheCommandsResult) {
    Register("test-ok", "", [](const Context&, const std::vector<std::string>&) { return Error(); });
    // The joined messages are separated by a line break, and the "orvo test-joined: " prefix
    // stands before the first one only.
    Register("test-joined", "", [](const Context&, const std::vector<std::string>&) {
        return Join({New("stop http: boom"), New("stop poller: bang")});
    });
    Register("test-hidden", "never listed", [](const Context&, const std::vector<std::string>&) { return Error(); });
    Hide("test-hidden");
    // Other names are padded to 11 columns; this one has 16 characters, so it must be printed
    // whole and followed by a single space.
    Register("test-long-name-x", "padding never cuts",
             [](const Context&, const std::vector<std::string>&) { return Error(); });

    Captured ok = runMain({"test-ok"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
    Captured joined = runMain({"test-joined"});
    EXPECT_EQ(joined.status, 1);
    EXPECT_EQ(joined.err, "orvo test-joined: stop http: boom\nstop poller: bang\n");
    Captured hidden = runMain({"test-hidden"});
    EXPECT_EQ(hidden.status, 0);
    Captured list = runMain({});
    EXPECT_EQ(list.status, 2);
    EXPECT_EQ(list.err.find("test-hidden"), std::string::npos);
    EXPECT_NE(list.err.find("\n  test-long-name-x padding never cuts\n"), std::string::npos) << list.err;
}

TEST(Entry, RegisteringOverAPlaceholderReplacesIt) {
    // Takes over both the run function and the summary, as the status and the list below show.
    Register("loadtest", "real one", [](const Context&, const std::vector<std::string>&) { return Error(); });
    Captured c = runMain({"loadtest"});
    EXPECT_EQ(c.status, 0) << c.err;
    Captured list = runMain({});
    EXPECT_NE(list.err.find("  loadtest   real one\n"), std::string::npos) << list.err;
}

TEST(FlagSetListing, SortedHiddenFlagsLeftOutDefaultSuffixByText) {
    config::Flags f;
    flags::FlagSet fs = newFlagSet("serve", "serve --data-dir DIR --insecure-http [flags]");
    // Adds the data-dir and db flags of the expected text. The flags below are registered out of
    // alphabetical order, so the listing has to sort them.
    storeFlags(fs, f);
    bool on = true;
    Duration zero{};
    int64_t zeroInt = 0;
    fs.StringVar(&f.Listen, "listen", "[::]:8443", "address for the API");
    fs.BoolVar(&f.InsecureHTTP, "insecure-http", false, "plain HTTP");
    fs.BoolVar(&on, "on", true, "starts on");
    fs.IntVar(&f.MaxInflight, "max-inflight", 512, "most polls");
    fs.Int64Var(&zeroInt, "zero-int", 0, "nothing shown");
    // A zero duration reads "0s" and gets a default suffix, while an integer 0 and a false switch
    // get none.
    fs.DurationVar(&zero, "zero-dur", Duration{}, "shows 0s");
    fs.DurationVar(&f.PollInterval, "poll-interval", Duration{}, "dev: hidden");
    fs.IntVar(&f.SNMPPort, "snmp-port", 0, "dev: hidden");
    std::ostringstream out;
    fs.SetOutput(out);
    fs.Usage();
    EXPECT_EQ(out.str(),
              "usage: orvo serve --data-dir DIR --insecure-http [flags]\n"
              "\n"
              "flags:\n"
              "  --data-dir\n"
              "        data folder: inventory.db, vm-hot/, vm-long/, bin/, profiles/, config.yaml (required)\n"
              "  --db-driver\n"
              "        inventory database: sqlite, postgres or mysql (default sqlite)\n"
              "  --db-dsn\n"
              "        database DSN; default <data-dir>/inventory.db for sqlite\n"
              "  --insecure-http\n"
              "        plain HTTP\n"
              "  --listen\n"
              "        address for the API (default [::]:8443)\n"
              "  --max-inflight\n"
              "        most polls (default 512)\n"
              "  --on\n"
              "        starts on (default true)\n"
              "  --zero-dur\n"
              "        shows 0s (default 0s)\n"
              "  --zero-int\n"
              "        nothing shown\n");

    // Empties the stream so that the last check proves Parse printed nothing.
    out.str("");
    // Flags left out of the listing still parse, both as "--name value" and as "--name=value".
    // "pg" is not among the listed drivers, so parsing alone does not check the driver name.
    ASSERT_FALSE(fs.Parse({"--poll-interval", "5s", "--snmp-port=1161", "--db-driver", "pg", "rest"}));
    EXPECT_EQ(f.PollInterval, 5s);
    EXPECT_EQ(f.SNMPPort, 1161);
    EXPECT_EQ(f.DBDriver, "pg");
    EXPECT_EQ(fs.Args(), std::vector<std::string>{"rest"});
    EXPECT_EQ(out.str(), "");
}

TEST(FlagErr, OtherErrorsPassUnchangedHelpExits0) {
    Error e = New("flag provided but not defined: -x");
    EXPECT_EQ(flagErr(e), e);
    EXPECT_FALSE(flagErr(Error()));
    // flagErr ends the process on help, so this runs in a child process. The wrapping shows that
    // ErrHelp is recognised inside another error.
    EXPECT_EXIT((void)flagErr(Wrap(flags::ErrHelp, "parse")), ::testing::ExitedWithCode(0), "");
}

TEST(ParseInterspersed, ProfileFlagSetReadsFlagsAfterTheSlug) {
    flags::FlagSet fs = profileFlagSet("discover", "discover <slug> [--api URL]");
    EXPECT_EQ(fs.Name(), "profile discover");
    std::string api;
    fs.StringVar(&api, "api", "http://[::1]:8443", "base URL");
    auto pos = parseInterspersed(fs, {"core-1", "--api", "http://x"});
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos, std::vector<std::string>{"core-1"});
    EXPECT_EQ(api, "http://x");
}

}  // namespace
}  // namespace orvo::cmd
