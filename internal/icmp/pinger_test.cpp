#include "icmp/pinger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <vector>

#include "base/mutex.h"
#include "base/oserror.h"
#include "base/require_test.h"
#include "base/thread.h"
#include "icmp/family.h"

namespace orvo::icmp {

// Reaches the prober's families, to look at and set the sequence counter.
struct PingerTestAccess {
    static Pinger::family& v4(Pinger& p) { return *p.v4_; }
    // The IPv4 side's last sequence number, and its probes waiting.
    static uint16_t nextSeq(Pinger& p) {
        auto& f = v4(p);
        MutexLock l(&f.mu);
        return f.nextSeq;
    }
    static size_t waiting(Pinger& p) {
        auto& f = v4(p);
        MutexLock l(&f.mu);
        return f.waiters.size();
    }
};

namespace {

using namespace std::chrono_literals;

// The test program's own network namespace: a loopback interface that is up
// and the sysctls the tests set, never the machine's. Root unshares the
// network alone (only the main thread moves, and the tests open their
// sockets there); others try a user namespace, which needs a process that
// is still single-threaded, hence the set-up before the first test.
class Netns : public ::testing::Environment {
public:
    static inline bool ok = false;
    static inline std::string why;
    // A user namespace maps our group alone, and the kernel takes no range
    // naming an unmapped group, so no range there can exclude us.
    static inline bool canRefuse = true;

    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) {
            int first = errno;
            if (!userNamespace()) {
                why = std::string("cannot make a network namespace: ") + std::strerror(first);
                return;
            }
            canRefuse = false;
        }
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq r{};
        std::strcpy(r.ifr_name, "lo");
        bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
        r.ifr_flags |= IFF_UP;
        up = up && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
        if (s >= 0) ::close(s);
        if (!up) {
            why = std::string("cannot bring up the namespace's loopback: ") + std::strerror(errno);
            return;
        }
        ok = true;
    }

    static bool userNamespace() {
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        return write("/proc/self/setgroups", "deny") &&
               write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
               write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }

    static bool write(const std::string& path, const std::string& value) {
        std::ofstream f(path);
        f << value;
        f.flush();
        return bool(f);
    }

    // Writes a sysctl of the namespace; the test thread must be the main one.
    static void Set(const std::string& name, const std::string& value) {
        ASSERT_TRUE(write("/proc/sys/net/" + name, value)) << name;
    }

    // Lets the test's own group open ping sockets, or no group at all.
    static void AllowPing(bool allow) {
        std::string g = std::to_string(::getegid());
        Set("ipv4/ping_group_range", allow ? g + " " + g : "1 0");
    }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Netns);

#define REQUIRE_NETNS()                                                                       \
    do {                                                                                      \
        if (!Netns::ok) SKIP_MISSING(Netns::why + "; ICMP probes are tested in a namespace"); \
    } while (0)

Addr ip(const char* s) { return *Addr::Parse(s); }

class PingerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        Netns::AllowPing(true);
        Netns::Set("ipv4/icmp_echo_ignore_all", "0");
        Netns::Set("ipv6/icmp/echo_ignore_all", "0");
        ctx_ = Context::Background();
        auto [c, cancel] = WithTimeout(ctx_, 20s);  // a hang fails instead of blocking the run
        ctx_ = c;
        cancel_ = cancel;
    }
    void TearDown() override {
        if (cancel_) cancel_();
    }

    std::shared_ptr<clock::FakeClock> clk_ = clock::FakeClock::New();
    Context ctx_ = Context::Background();
    CancelFunc cancel_;
};

TEST_F(PingerTest, AnswersOverBothVersionsAndTheMappedForm) {
    auto p = New(clk_);
    for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "127.0.0.1"}) {
        auto rtt = p->Ping(ctx_, ip(a), 2s);
        ASSERT_TRUE(rtt) << a << ": " << rtt.error().message();
        EXPECT_EQ(*rtt, 0ns) << a;  // the fake clock stood still
    }
    // The mapped address went over IPv4: sequence numbers 1, 2, 3 there.
    EXPECT_EQ(PingerTestAccess::nextSeq(*p), 3);
    EXPECT_EQ(PingerTestAccess::waiting(*p), 0u);
}

TEST_F(PingerTest, ConcurrentProbesOfOneAddressEachGetTheirReply) {
    auto p = New(clk_);
    ASSERT_TRUE(p->Ping(ctx_, ip("127.0.0.1"), 2s));  // opens the socket in this namespace
    constexpr int kProbes = 16;
    std::vector<Error> errs(kProbes);
    {
        std::vector<Thread> ts;
        for (int i = 0; i < kProbes; i++)
            ts.emplace_back("probe", [&, i] { errs[i] = p->Ping(ctx_, ip("127.0.0.1"), 2s).error(); });
        for (auto& t : ts) t.Join();
    }
    for (int i = 0; i < kProbes; i++) EXPECT_FALSE(errs[i]) << i << ": " << errs[i].message();
}

TEST_F(PingerTest, UnansweredProbesTimeOutOnTheClockAndCanBeCancelled) {
    Netns::Set("ipv4/icmp_echo_ignore_all", "1");
    auto p = New(clk_);
    Result<Duration> got = Duration(0);
    Thread t("probe", [&] { got = p->Ping(ctx_, ip("127.0.0.1"), 2s); });
    ASSERT_TRUE(clk_->BlockUntil(1));
    clk_->Advance(1999ms);
    clk_->Advance(1ms);
    t.Join();
    EXPECT_TRUE(Is(got.error(), ErrEchoTimeout)) << got.error().message();
    EXPECT_EQ(got.error().message(), "icmp: echo timeout");

    // Two waiting probes of one address hold different sequence numbers.
    auto [c, cancel] = WithCancel(ctx_);
    Result<Duration> a = Duration(0), b = Duration(0);
    Thread ta("probe", [&, c = c] { a = p->Ping(c, ip("127.0.0.1"), 2s); });
    Thread tb("probe", [&, c = c] { b = p->Ping(c, ip("127.0.0.1"), 2s); });
    ASSERT_TRUE(clk_->BlockUntil(2));
    {
        auto& f = PingerTestAccess::v4(*p);
        MutexLock l(&f.mu);
        ASSERT_EQ(f.waiters.size(), 2u);
        EXPECT_NE(f.waiters.begin()->first.seq, std::next(f.waiters.begin())->first.seq);
    }
    cancel();
    ta.Join();
    tb.Join();
    EXPECT_TRUE(Is(a.error(), ErrCanceled));
    EXPECT_TRUE(Is(b.error(), ErrCanceled));
    EXPECT_EQ(PingerTestAccess::waiting(*p), 0u);
}

TEST_F(PingerTest, SequenceNumbersWrapToZero) {
    auto p = New(clk_);
    ASSERT_TRUE(p->Ping(ctx_, ip("127.0.0.1"), 2s));
    {
        auto& f = PingerTestAccess::v4(*p);
        MutexLock l(&f.mu);
        f.nextSeq = 65534;
    }
    for (uint16_t want : {65535, 0, 1}) {
        auto rtt = p->Ping(ctx_, ip("127.0.0.1"), 2s);
        ASSERT_TRUE(rtt) << want << ": " << rtt.error().message();
        EXPECT_EQ(PingerTestAccess::nextSeq(*p), want);
    }
}

TEST_F(PingerTest, RefusedSocketsAreStickyPerVersion) {
    if (!Netns::canRefuse) GTEST_SKIP() << "a user namespace cannot refuse ping sockets to its only group";
    Netns::AllowPing(false);
    auto p = New(clk_);
    auto v4 = p->Ping(ctx_, ip("127.0.0.1"), 2s);
    EXPECT_TRUE(Is(v4.error(), ErrUnprivileged));
    EXPECT_EQ(v4.error().message(), "icmp: unprivileged echo not supported (udp4): socket: permission denied");
    auto v6 = p->Ping(ctx_, ip("::1"), 2s);
    EXPECT_TRUE(Is(v6.error(), ErrUnprivileged));
    EXPECT_EQ(v6.error().message(), "icmp: unprivileged echo not supported (udp6): socket: permission denied");

    // A refusal is for good, even once the system would allow it.
    Netns::AllowPing(true);
    EXPECT_TRUE(Is(p->Ping(ctx_, ip("127.0.0.1"), 2s).error(), ErrUnprivileged));
    EXPECT_TRUE(New(clk_)->Ping(ctx_, ip("127.0.0.1"), 2s));
}

TEST_F(PingerTest, APassingShortageFailsOnlyThatProbe) {
    auto p = New(clk_);
    // The sanitizer checks an error's type once by reading the process's
    // maps, which needs a descriptor: let it do so before they run out.
    EXPECT_FALSE(Is(SysError("warm-up", EMFILE), ErrUnprivileged));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1) lowestFree++;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left free below it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto failed = p->Ping(ctx_, ip("127.0.0.1"), 2s);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(Is(failed.error(), ErrUnprivileged)) << failed.error().message();
    EXPECT_EQ(failed.error().message(), "icmp: open (udp4): socket: too many open files");

    auto again = p->Ping(ctx_, ip("127.0.0.1"), 2s);
    EXPECT_TRUE(again) << again.error().message();
}

TEST_F(PingerTest, SendFailuresAndBadAddressesFailTheProbe) {
    auto p = New(clk_);
    // The namespace has no route but loopback's: nothing leaves the machine.
    auto r = p->Ping(ctx_, ip("192.0.2.1"), 2s);
    EXPECT_EQ(r.error().message(), "icmp: send: sendto: network is unreachable");
    r = p->Ping(ctx_, ip("fe80::1%no-such-if"), 2s);
    EXPECT_EQ(r.error().message(), "icmp: send: unknown zone no-such-if");
    r = p->Ping(ctx_, Addr(), 2s);
    EXPECT_FALSE(r);
    EXPECT_EQ(PingerTestAccess::waiting(*p), 0u);
}

// The kernel's request to add an IPv6 address (linux/ipv6.h, which clashes
// with the C library's headers).
struct in6Ifreq {
    in6_addr addr;
    uint32_t prefixlen;
    int ifindex;
};

TEST_F(PingerTest, ALinkLocalAddressIsSentWithItsZoneAndMatchedWithout) {
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    in6Ifreq r{};
    ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &r.addr), 1);
    r.prefixlen = 64;
    r.ifindex = static_cast<int>(::if_nametoindex("lo"));
    int rc = ::ioctl(s, SIOCSIFADDR, &r);
    int errnum = errno;
    ::close(s);
    ASSERT_TRUE(rc == 0 || errnum == EEXIST) << std::strerror(errnum);
    // A new address stays tentative until the kernel's duplicate check has
    // run, which it does later even on loopback; until then echoes to it
    // are dropped.
    auto tentative = [] {
        std::ifstream f("/proc/net/if_inet6");
        std::string addr, ifindex, prefix, scope, flags, dev;
        while (f >> addr >> ifindex >> prefix >> scope >> flags >> dev)
            if (addr == "fe800000000000000000000000000001" && dev == "lo")
                return (std::stoul(flags, nullptr, 16) & 0x40) != 0;
        return true;
    };
    for (int i = 0; i < 10000 && tentative(); i++) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(tentative());

    auto p = New(clk_);
    for (const char* a : {"fe80::1%lo", "fe80::1%1"}) {
        auto rtt = p->Ping(ctx_, ip(a), 2s);
        EXPECT_TRUE(rtt) << a << ": " << rtt.error().message();
    }
    // Without its zone the address names no link.
    EXPECT_FALSE(p->Ping(ctx_, ip("fe80::1"), 2s));
}

TEST_F(PingerTest, CloseEndsEveryLaterProbe) {
    auto p = New(clk_);
    ASSERT_TRUE(p->Ping(ctx_, ip("127.0.0.1"), 2s));
    EXPECT_FALSE(p->Close());
    for (const char* a : {"127.0.0.1", "::1"}) {
        auto r = p->Ping(ctx_, ip(a), 2s);
        EXPECT_TRUE(Is(r.error(), ErrClosed)) << a << ": " << r.error().message();
    }
    EXPECT_FALSE(p->Close());
}

}  // namespace
}  // namespace orvo::icmp
