// Child processes: what they start with, how they end, and whom signals reach.
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/ctxfd.h"
#include "base/oserror.h"
#include "base/tempdir_test.h"
#include "base/thread.h"

namespace orvo {
namespace {

// The child's outputs, read to their ends, and its wait status.
struct ran {
    std::string out, err;
    // Stays -1 when the start fails, which WaitStatusText turns into "wait status -1", a text no
    // exit or signal gives.
    int status = -1;
};

// Runs a child to its end. A redirect left at Null is turned into a pipe, so a test that wants
// /dev/null must call Subprocess::Start itself. With standard error sent to standard output,
// Stderr() is -1, ReadOutputs passes over it and err stays empty.
ran run(SubprocessOptions o) {
    if (o.Stdout.kind == Redirect::Kind::Null) o.Stdout = Redirect::Pipe();
    if (o.Stderr.kind == Redirect::Kind::Null) o.Stderr = Redirect::Pipe();
    ran r;
    auto c = Subprocess::Start(o);
    if (!c) {
        ADD_FAILURE() << c.error().message();
        return r;
    }
    // Both pipes are drained before Reap, since a child blocked on a full pipe would not end. They
    // are read together for the same reason.
    EXPECT_TRUE(ReadOutputs({{(*c)->Stdout(), [&](std::string_view b) { r.out.append(b); }},
                             {(*c)->Stderr(), [&](std::string_view b) { r.err.append(b); }}},
                            -1));
    r.status = (*c)->Reap();
    return r;
}

SubprocessOptions sh(std::string script, std::vector<std::string> env = {}) {
    SubprocessOptions o;
    o.Path = "/bin/sh";
    // After -c and the script, the shell takes the next word as $0 and the one after as $1; the
    // space in "one two" shows that arguments arrive unsplit.
    o.Args = {"-c", std::move(script), "zero", "one two"};
    o.Env = std::move(env);
    return o;
}

// The first line a descriptor delivers, without waiting for its end.
std::string readLine(int fd) {
    // Reading byte by byte takes nothing past the newline, so a later call on the same descriptor
    // goes on with the next line.
    std::string line;
    char ch;
    while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
}

// /proc/<pid>/stat's state letter ('Z' for a zombie), 0 when there is none.
char procState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The command name stands in parentheses and may itself contain some, so the last one is
    // searched for. In "12 (sh) Z 1" the state follows two places after it.
    size_t close = line.rfind(')');
    // A process that is gone leaves the line empty, which finds no parenthesis and gives 0.
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(Subprocess, ArgumentsEnvironmentAndStreams) {
    // /proc/$$/environ shows the block handed over at exec, not variables the shell sets for
    // itself; tr turns its NUL separators into newlines.
    const std::string script = "echo \"$0|$1\"; /bin/tr '\\0' '\\n' < /proc/$$/environ; echo oops >&2; exit 3";
    ran empty = run(sh(script));
    EXPECT_EQ(empty.out, "zero|one two\n");  // no environment at all
    EXPECT_EQ(empty.err, "oops\n");
    EXPECT_EQ(WaitStatusText(empty.status), "exit status 3");

    ran given = run(sh(script, {"A=1", "B=two words"}));
    EXPECT_EQ(given.out, "zero|one two\nA=1\nB=two words\n");

    // Standard error with standard output, in order.
    auto merged = sh("echo a; echo b >&2; echo c");
    // Both streams now share one pipe, so the order of the writes is kept; with two pipes it would
    // be lost.
    merged.Stderr = Redirect::ToStdout();
    EXPECT_EQ(run(merged).out, "a\nb\nc\n");

    // A file is appended to, made private; /dev/null swallows.
    testing::TempDir dir("orvo-subprocess-");
    // The second round must add to the file the first one made, hence the doubled text expected
    // below.
    for (int i = 0; i < 2; i++) {
        auto o = sh("echo out $1; echo err >&2");
        o.Stdout = Redirect::File(dir / "log");
        o.Stderr = Redirect::ToStdout();
        auto c = Subprocess::Start(o);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ((*c)->Stdout(), -1);
        EXPECT_EQ((*c)->Reap(), 0);
    }
    std::ifstream f(dir / "log");
    std::string log((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(log, "out one two\nerr\nout one two\nerr\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto quiet = sh("echo gone; echo gone >&2");
    // Started directly, because run would replace Null by pipes.
    quiet.Stdout = quiet.Stderr = Redirect::Null();
    auto c = Subprocess::Start(quiet);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Stdout(), -1);
    EXPECT_EQ((*c)->Stderr(), -1);
    EXPECT_EQ((*c)->Reap(), 0);
}

TEST(Subprocess, StartFailures) {
    testing::TempDir dir("orvo-subprocess-");
    // The file is made without execute permission, so the exec is refused before its content
    // matters.
    std::ofstream(dir / "plain") << "not a program";
    // The first two cases fail in the child and come back through the exec pipe; the last two fail
    // in the parent before any fork.
    struct {
        const char* name;
        SubprocessOptions o;
        std::string want;
    } cases[] = {
        {"missing", {.Path = dir / "missing"}, "fork/exec " + (dir / "missing") + ": no such file or directory"},
        {"not executable", {.Path = dir / "plain"}, "fork/exec " + (dir / "plain") + ": permission denied"},
        {"output file",
         {.Path = "/bin/true", .Stdout = Redirect::File(dir / "no/log")},
         "open " + (dir / "no/log") + ": no such file or directory"},
        {"output to itself",
         {.Path = "/bin/true", .Stdout = Redirect::ToStdout()},
         "standard output cannot go to itself"},
    };
    for (auto& c : cases) {
        auto r = Subprocess::Start(c.o);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
    // The error keeps its kind besides its text, so callers can test for a missing file without
    // comparing messages.
    EXPECT_TRUE(Is(Subprocess::Start(cases[0].o).error(), ErrNotExist));
    // Nothing is left behind: the failed child was reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means this process has no child at all, so the check also depends on earlier tests
    // having reaped theirs.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Subprocess, StartsWithDefaultSignalsAndOnlyItsOwnDescriptors) {
    // This thread blocks SIGTERM and the process ignores SIGHUP; a stray
    // descriptor without close-on-exec is open. The child gets none of it.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    struct sigaction ign {
    }, oldHup{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ign, &oldHup), 0);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off, unlike the
    // descriptor it copies.
    int stray = fcntl(null, F_DUPFD, 100);
    close(null);
    ASSERT_GE(stray, 100);

    // An open stray would put "stray open" on the first line, where the link of descriptor 0 is
    // expected. The final exec keeps the process id, so the signal sent later hits sleep itself.
    std::string script = "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo stray open; " +
                         "echo \"$(/bin/readlink /proc/$$/fd/0)\"; exec /bin/sleep 1000";
    auto o = sh(script);
    o.Stdout = Redirect::Pipe();
    auto forTerm = Subprocess::Start(o);
    auto forHup = Subprocess::Start(sh("exec /bin/sleep 1000"));
    // Restored after both starts, so that both children were made under the odd settings, and
    // before the assertions, so that a failed one does not leave them in place.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    close(stray);
    ASSERT_TRUE(forTerm) << forTerm.error().message();
    ASSERT_TRUE(forHup) << forHup.error().message();

    EXPECT_EQ(readLine((*forTerm)->Stdout()), "/dev/null");
    (*forTerm)->Signal(SIGTERM);
    // Had the child kept SIGTERM blocked, Reap would wait until the long sleep was over.
    EXPECT_EQ(WaitStatusText((*forTerm)->Reap()), "signal: terminated");
    (*forHup)->Signal(SIGHUP);
    EXPECT_EQ(WaitStatusText((*forHup)->Reap()), "signal: hangup");
}

TEST(Subprocess, GroupOutlivesItsLeaderUntilReaped) {
    // Orphans come back to this process, so the test can wait for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Takes the setting back on every way out of the test, a failed assertion included.
    struct unset {
        ~unset() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } u;

    // The sleeper writes to /dev/null so that it does not hold the pipe open; otherwise reading to
    // the end would wait for it.
    auto o = sh("/bin/sleep 1000 >/dev/null & echo $!");
    o.Stdout = Redirect::Pipe();
    o.NewGroup = true;
    auto c = Subprocess::Start(o);
    ASSERT_TRUE(c) << c.error().message();
    pid_t pid = (*c)->Pid();
    EXPECT_EQ(getpgid(pid), pid);
    std::string out;
    ReadOutputs({{(*c)->Stdout(), [&](std::string_view b) { out.append(b); }}}, -1);
    pid_t sleeper = std::stoi(out);
    EXPECT_EQ(getpgid(sleeper), pid);

    // The leader has ended but holds its ids: the group can still be
    // signalled, and nothing else can have taken them.
    (*c)->Ended().Wait();
    EXPECT_EQ(procState(pid), 'Z');
    (*c)->SignalGroup(SIGKILL);
    int st = 0;
    // With its shell gone the sleeper has become a child of this process, so it can be waited for,
    // and its status proves that the group signal arrived after the leader had ended.
    ASSERT_EQ(waitpid(sleeper, &st, 0), sleeper);
    EXPECT_EQ(WaitStatusText(st), "signal: killed");
    // The leader had already exited with 0, and a signal to a zombie does not change its status.
    EXPECT_EQ((*c)->Reap(), 0);
    EXPECT_EQ(procState(pid), 0);
    EXPECT_EQ((*c)->Reap(), 0) << "the same status again";

    // Without a group of its own the child stays in ours.
    auto plain = Subprocess::Start(sh("exit 0"));
    ASSERT_TRUE(plain);
    // The child may have ended by now, but until it is reaped its id still answers getpgid.
    EXPECT_EQ(getpgid((*plain)->Pid()), getpgid(0));
}

TEST(Subprocess, DiesWithTheThreadThatStartedItOrWithItsOwner) {
    // Declared outside the thread so that the Subprocess outlives it: the kill seen below comes
    // from the death signal and not from the destructor.
    std::unique_ptr<Subprocess> c;
    Thread starter("starter", [&] {
        auto r = Subprocess::Start(sh("exec /bin/sleep 1000"));
        if (r) c = std::move(*r);
    });
    starter.Join();
    ASSERT_TRUE(c);
    EXPECT_EQ(WaitStatusText(c->Reap()), "signal: killed");

    // A child that must save its work is asked to end instead; it ends on
    // its own terms.
    Thread graceful("starter", [&] {
        // "ready" is printed once the trap is set, and the thread ends only after reading it, so
        // SIGTERM cannot come too early. The sleeps are short because the shell runs a trap only
        // after the current command returns.
        auto o = sh("trap 'echo saved; exit 3' TERM; echo ready; while :; do /bin/sleep 0.01; done");
        o.Stdout = Redirect::Pipe();
        o.DeathSignal = SIGTERM;
        auto r = Subprocess::Start(o);
        if (r && readLine((*r)->Stdout()) == "ready") c = std::move(*r);
    });
    graceful.Join();
    ASSERT_TRUE(c);
    EXPECT_EQ(readLine(c->Stdout()), "saved");
    EXPECT_EQ(WaitStatusText(c->Reap()), "exit status 3");

    auto owned = Subprocess::Start(sh("exec /bin/sleep 1000"));
    ASSERT_TRUE(owned);
    pid_t pid = (*owned)->Pid();
    // The destructor kills and reaps before it returns, so the state can be checked at once
    // without retrying.
    owned->reset();
    EXPECT_EQ(procState(pid), 0) << "killed and reaped";
}

TEST(WaitStatusText, ExitsAndSignals) {
    // The exit code sits in the second byte of a raw status, the signal in the low seven bits, and
    // 0x80 marks a core dump; 3 << 8 is thus a plain exit with 3.
    EXPECT_EQ(WaitStatusText(3 << 8), "exit status 3");
    EXPECT_EQ(WaitStatusText(0), "exit status 0");
    EXPECT_EQ(WaitStatusText(SIGKILL), "signal: killed");
    EXPECT_EQ(WaitStatusText(SIGTERM), "signal: terminated");
    EXPECT_EQ(WaitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

TEST(ReadOutputs, EveryStreamToItsEndOrUntilWoken) {
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    std::string gotA, gotB;
    // The entry with descriptor -1 is not counted as open, so its empty sink is not called.
    std::vector<OutputStream> streams{{a[0], [&](std::string_view s) { gotA.append(s); }},
                                      {b[0], [&](std::string_view s) { gotB.append(s); }},
                                      {-1, nullptr}};
    ASSERT_EQ(write(a[1], "one", 3), 3);
    ASSERT_EQ(write(b[1], "two", 3), 3);
    // The first stream can now end, but the second keeps a writer, so the call below can return
    // only through the wake.
    close(a[1]);

    ContextFD wake;
    ASSERT_FALSE(wake.Open());
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto reg = wake.Watch(ctx);
    // Woken only once the first stream has been read.
    Latch readA;
    // The new sink holds the waker back until "one" has arrived. Both texts lie in their pipes
    // before the first poll, so that same round also reads "two" before the wake is looked at
    // again.
    streams[0].sink = [&](std::string_view s) {
        gotA.append(s);
        readA.Set();
    };
    Thread th("waker", [&, cancel = cancel] {
        readA.Wait();
        cancel();
    });
    EXPECT_FALSE(ReadOutputs(streams, wake.fd()));
    th.Join();
    EXPECT_EQ(gotA, "one");
    EXPECT_EQ(gotB, "two");

    close(b[1]);
    // The data is already taken and the last writer is gone, so the stream ends at once, which
    // counts as success.
    EXPECT_TRUE(ReadOutputs({streams[1]}, -1));
    close(a[0]);
    close(b[0]);
}

}  // namespace
}  // namespace orvo
