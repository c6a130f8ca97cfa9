#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/oserror.h"
#include "icmp/pinger.h"
#include "poller/fixture_test.h"

namespace orvo::poller {
namespace {

// Waits in real time (bounded) for a condition that another thread makes
// true; the fake clock does not move meanwhile.
template <class F>
bool eventually(F f) {
    const int64_t until = MonoNow() + (10 * kSecond).count();
    while (MonoNow() < until) {
        if (f()) return true;
        std::this_thread::yield();
    }
    return f();
}

struct FakePinger : FuncPinger {
    std::function<Result<Duration>(const Addr&)> answer;
    Chan<Addr> calls{64};
    FakePinger()
        : FuncPinger([this](const Addr& ip) {
              calls.TrySend(ip);
              return answer(ip);
          }) {}
};

class ServiceTest : public PollerTest {
protected:
    void start(Options o) {
        o.OnCycle = [this](const CycleResult& r) { cycles_.TrySend(r); };
        p_ = std::make_unique<Poller>(std::move(o));
        auto [ctx, cancel] = WithCancel(bg());
        cancel_ = cancel;
        th_ = Thread("poller", [this, ctx = ctx] { EXPECT_FALSE(p_->Run(ctx)); });
        ASSERT_TRUE(p_->Started().WaitUntil(MonoNow() + (10 * kSecond).count()));
    }
    void TearDown() override {
        if (cancel_) cancel_();
        if (th_.Joinable()) th_.Join();
        PollerTest::TearDown();
    }
    std::optional<CycleResult> nextCycle() {
        CycleResult r;
        if (Select({cycles_.RecvCase(&r)}, MonoNow() + (10 * kSecond).count()) != 0) return std::nullopt;
        return r;
    }
    // A credential sealed under a key that the inventory's keyring lacks.
    int64_t foreignCredential() {
        secrets::Key k{};
        k.fill(0x17);
        auto other = store::Open(bg(), "sqlite", dir_ / "inventory.db",
                                 std::make_shared<const secrets::Keyring>(
                                     std::vector<std::pair<int, secrets::Key>>{{1, k}}),
                                 clk_);
        EXPECT_TRUE(other.ok()) << other.error().message();
        if (!other.ok()) return 0;
        store::SNMPCredential c{.Name = "other key", .Version = "v2c", .Community = "public"};
        EXPECT_FALSE((*other)->CreateCredential(bg(), c));
        EXPECT_FALSE((*other)->Close());
        return c.ID;
    }
    // A network device on the loopback address with this credential.
    store::Device deviceWith(std::string name, int64_t credential) {
        store::Device d;
        d.Name = std::move(name);
        d.Kind = "network";
        d.MgmtIP = "127.0.0.1";
        d.Enabled = true;
        d.SNMPCredentialID = credential;
        EXPECT_FALSE(store_->CreateDevice(bg(), d));
        return d;
    }
    std::vector<std::string> slugs() {
        std::vector<std::string> out;
        for (const auto& s : p_->Status()) out.push_back(s.Device);
        return out;
    }

    std::unique_ptr<Poller> p_;
    CancelFunc cancel_;
    Thread th_;
    Chan<CycleResult> cycles_{64};
};

TEST_F(ServiceTest, LoopsForWantedDevicesOfEveryKind) {
    auto a = device("core-2");
    auto b = device("core-10", "generic", false);
    store::Device vm;
    vm.Name = "core-1";
    vm.Kind = "check_only";
    vm.MgmtIP = "192.0.2.7";
    vm.Enabled = true;
    ASSERT_OK(store_->CreateDevice(bg(), vm));
    store::Device off;
    off.Name = "spare";
    off.Kind = "network";
    off.Enabled = false;
    ASSERT_OK(store_->CreateDevice(bg(), off));

    auto o = options();
    o.Profiles = profiles();
    start(std::move(o));
    EXPECT_EQ(slugs(), (std::vector<std::string>{vm.Slug, b.Slug, a.Slug}));
    auto st = p_->Status();
    EXPECT_EQ(st[1].Profile, "");
    EXPECT_EQ(st[1].Interfaces, 0);
    EXPECT_EQ(st[1].BaseInterval, Duration(0));
    EXPECT_EQ(st[2].Profile, "generic");
    EXPECT_EQ(st[2].BaseInterval, 60 * kSecond);
    EXPECT_EQ(st[2].Varbinds, 40);
    EXPECT_EQ(st[2].State, "ok");

    EXPECT_TRUE(p_->PollNow(a.ID));
    EXPECT_TRUE(p_->PollNow(a.ID));  // an earlier kick still waiting
    EXPECT_FALSE(p_->PollNow(off.ID));
    EXPECT_FALSE(p_->PollNow(4242));

    // Disabled: its loop stops on a reload of that device alone.
    a.Enabled = false;
    ASSERT_OK(store_->UpdateDevice(bg(), a));
    p_->RefreshDevice(a.ID);
    ASSERT_TRUE(eventually([&] { return slugs().size() == 2; }));
    EXPECT_FALSE(p_->PollNow(a.ID));
    // An id that was never there changes nothing and logs nothing.
    p_->RefreshDevice(987654);
    off.Enabled = true;
    ASSERT_OK(store_->UpdateDevice(bg(), off));
    p_->Refresh();
    ASSERT_TRUE(eventually([&] { return slugs().size() == 3; }));
    for (const auto& m : logs_->Messages()) EXPECT_NE(m, "reload device");
}

// The walk and the lookup by slug tell what Status tells of each device:
// one polled, one without a credential, and one whose credential the key
// does not open, which is listed as failed with the reason instead of
// being left out, until it is mended or goes.
TEST_F(ServiceTest, StatusOfASlugIsItsEntryOfStatus) {
    auto polled = device("core-2");
    auto bare = device("core-10", "generic", false);
    const int64_t sealed = foreignCredential();
    auto lost = deviceWith("core-1", sealed);

    auto o = options();
    o.Profiles = profiles();
    start(std::move(o));
    // Until the schedule has run, the polled device's next cycle moves.
    ASSERT_TRUE(eventually([&] {
        auto one = p_->StatusOf(polled.Slug);
        return one && !one->NextCycle.IsZero();
    }));
    const auto all = p_->Status();
    ASSERT_EQ(slugs(), (std::vector<std::string>{lost.Slug, bare.Slug, polled.Slug}));
    EXPECT_EQ(all[0].State, "failed");
    EXPECT_EQ(all[0].DeviceID, lost.ID);
    EXPECT_NE(all[0].LastError.find("secrets: decrypt failed"), std::string::npos) << all[0].LastError;
    EXPECT_EQ(all[0].Profile, "");
    EXPECT_EQ(all[0].Varbinds, 0);
    EXPECT_EQ(all[2].State, "ok");
    EXPECT_EQ(all[2].Profile, "generic");

    std::vector<DeviceStatus> walked;
    p_->EachStatus([&](const DeviceStatus& s) { walked.push_back(s); });
    EXPECT_EQ(walked, all);
    for (const auto& s : all) {
        auto one = p_->StatusOf(s.Device);
        ASSERT_TRUE(one) << s.Device;
        EXPECT_EQ(*one, s) << s.Device;
    }
    for (const std::string unknown : {"core-3", "core", "", "core-2 "}) EXPECT_FALSE(p_->StatusOf(unknown)) << unknown;
    EXPECT_FALSE(p_->PollNow(lost.ID)) << "a failed device has no loop";

    // Mended: polled like any other.
    store::SNMPCredential good{.Name = "mended", .Version = "v2c", .Community = "public"};
    ASSERT_OK(store_->CreateCredential(bg(), good));
    lost.SNMPCredentialID = good.ID;
    ASSERT_OK(store_->UpdateDevice(bg(), lost));
    p_->RefreshDevice(lost.ID);
    ASSERT_TRUE(eventually([&] {
        auto one = p_->StatusOf(lost.Slug);
        return one && one->State == "ok" && one->Profile == "generic";
    }));
    EXPECT_TRUE(p_->PollNow(lost.ID));

    // Failed again, then gone with a full reload.
    lost.SNMPCredentialID = sealed;
    ASSERT_OK(store_->UpdateDevice(bg(), lost));
    bare.Enabled = false;
    ASSERT_OK(store_->UpdateDevice(bg(), bare));
    p_->Refresh();
    ASSERT_TRUE(eventually([&] { return slugs() == std::vector<std::string>{lost.Slug, polled.Slug}; }));
    EXPECT_EQ(p_->StatusOf(lost.Slug)->State, "ok") << "a loop keeps its plan when a new one cannot be built";
    EXPECT_FALSE(p_->StatusOf(bare.Slug));
}

// A device that never had a loop is forgotten once it is no longer wanted.
TEST_F(ServiceTest, AFailedDeviceGoesWhenItIsNoLongerWanted) {
    const int64_t sealed = foreignCredential();
    std::vector<store::Device> lost{deviceWith("lost-0", sealed), deviceWith("lost-1", sealed)};
    auto o = options();
    o.Profiles = profiles();
    start(std::move(o));
    ASSERT_EQ(slugs(), (std::vector<std::string>{lost[0].Slug, lost[1].Slug}));
    // One by itself, one by a full reload.
    lost[0].Enabled = false;
    ASSERT_OK(store_->UpdateDevice(bg(), lost[0]));
    p_->RefreshDevice(lost[0].ID);
    ASSERT_TRUE(eventually([&] { return slugs() == std::vector<std::string>{lost[1].Slug}; }));
    lost[1].Enabled = false;
    ASSERT_OK(store_->UpdateDevice(bg(), lost[1]));
    p_->Refresh();
    ASSERT_TRUE(eventually([&] { return slugs().empty(); }));
}

TEST_F(ServiceTest, ScheduleRunsOnThePhaseAndPollNowPollsEarly) {
    auto a = device("abc");
    auto o = options();
    o.Profiles = profiles();
    // The 5 min group's phase after the 60 s group's, whatever the slug.
    o.Offset = [](const std::string&, Duration base) { return base / 2; };
    start(std::move(o));
    const Time t0 = clk_->Now();
    const Duration ph = 30 * kSecond;
    // The ticker of the snapshot and the device's due time.
    ASSERT_TRUE(clk_->BlockUntil(2));
    ASSERT_TRUE(eventually([&] { return !p_->Status()[0].NextCycle.IsZero(); }));
    EXPECT_EQ(p_->Status()[0].NextCycle, t0.Add(ph));

    clk_->Advance(ph);
    auto c = nextCycle();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Group, 60 * kSecond);
    EXPECT_EQ(c->Device, a.Slug);
    ASSERT_TRUE(eventually([&] { return p_->Status()[0].NextCycle == t0.Add(ph + 60 * kSecond); }));
    EXPECT_EQ(p_->Status()[0].LastCycle, t0.Add(ph));

    // Early: polled now, the grid unchanged.
    ASSERT_TRUE(p_->PollNow(a.ID));
    c = nextCycle();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Group, 60 * kSecond);
    ASSERT_TRUE(eventually([&] { return p_->Status()[0].NextCycle == t0.Add(ph + 60 * kSecond); }));
}

TEST_F(ServiceTest, RefreshesMergeAndKeepTheSetOnFailure) {
    device("r1");
    std::atomic<int> loads{0};
    std::atomic<bool> fail{false};
    auto set = profiles();
    auto o = options();
    o.Profiles = set;
    o.LoadProfiles = [&]() -> Result<std::shared_ptr<const profile::Set>> {
        loads++;
        if (fail) return New("bad profile file");
        return set;
    };
    auto p = std::make_unique<Poller>(std::move(o));
    p_ = std::move(p);
    p_->Refresh();
    p_->Refresh();
    auto [ctx, cancel] = WithCancel(bg());
    cancel_ = cancel;
    th_ = Thread("poller", [this, ctx = ctx] { EXPECT_FALSE(p_->Run(ctx)); });
    ASSERT_TRUE(eventually([&] { return loads == 1; }));
    fail = true;
    p_->Refresh();
    ASSERT_TRUE(eventually([&] { return loads == 2; }));
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : logs_->Messages())
            if (m == "reload profiles; keeping the loaded set") return true;
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return !p_->Status().empty() && p_->Status()[0].Profile == "generic"; }));
}

TEST_F(ServiceTest, SnapshotEveryFifteenSeconds) {
    auto o = options();
    o.Profiles = profiles();
    reg_->Counter("orvo_test_total").Add(3);
    start(std::move(o));
    ASSERT_TRUE(clk_->BlockUntil(1));
    clk_->Advance(15 * kSecond);
    ASSERT_TRUE(eventually([&] {
        for (const auto& call : writer_->take())
            if (valueOf(call, "orvo_test_total") == 3) return true;
        return false;
    }));
}

TEST_F(ServiceTest, ICMPLoopMarksADeadDeviceDownAtTheThirdProbe) {
    auto d = device("pingme", "generic", false);
    auto pinger = std::make_shared<FakePinger>();
    std::atomic<bool> answers{false};
    pinger->answer = [&](const Addr&) -> Result<Duration> {
        if (answers) return 3 * kMillisecond;
        return New("icmp: echo timeout");
    };
    auto o = options();
    o.Profiles = profiles();
    o.Pinger = pinger;
    start(std::move(o));
    const Duration first = offset(d.Slug, 15 * kSecond);
    auto probe = [&](Duration step) {
        ASSERT_TRUE(clk_->BlockUntil(2));
        clk_->Advance(step);
        Addr ip;
        ASSERT_EQ(Select({pinger->calls.RecvCase(&ip)}, MonoNow() + (10 * kSecond).count()), 0);
        EXPECT_EQ(ip.String(), "127.0.0.1");
    };
    auto icmpSamples = [&] {
        std::vector<metrics::Sample> out;
        for (const auto& call : writer_->take())
            for (const auto& s : call)
                if (s.Name == "orvo_icmp_up" || s.Name == "orvo_rtt_seconds") out.push_back(s);
        return out;
    };
    probe(first);
    probe(15 * kSecond);
    EXPECT_TRUE(icmpSamples().empty());
    probe(15 * kSecond);
    std::vector<metrics::Sample> got;
    ASSERT_TRUE(eventually([&] {
        auto s = icmpSamples();
        got.insert(got.end(), s.begin(), s.end());
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "orvo_icmp_up");
    EXPECT_EQ(got[0].Value, 0);

    answers = true;
    probe(15 * kSecond);
    got.clear();
    ASSERT_TRUE(eventually([&] {
        auto s = icmpSamples();
        got.insert(got.end(), s.begin(), s.end());
        return got.size() >= 2;
    }));
    EXPECT_EQ(valueOf(got, "orvo_rtt_seconds"), 0.003);
    EXPECT_EQ(valueOf(got, "orvo_icmp_up"), 0);
}

// Echoes the host cannot send (no buffer, no descriptor for the socket)
// say nothing of the device: however many fail so, none counts as a
// failed probe and no orvo_icmp_up is written; the shortage is logged
// once, then counted.
TEST_F(ServiceTest, AnEchoTheHostCannotSendIsNoFailedProbe) {
    auto d = device("pingme", "generic", false);
    auto pinger = std::make_shared<FakePinger>();
    std::atomic<bool> answers{false};
    pinger->answer = [&](const Addr&) -> Result<Duration> {
        if (answers) return 3 * kMillisecond;
        return Errorf("icmp: send: {}", SysError("sendto", ENOBUFS));
    };
    auto o = options();
    o.Profiles = profiles();
    o.Pinger = pinger;
    start(std::move(o));
    Duration step = offset(d.Slug, 15 * kSecond);
    auto probe = [&] {
        ASSERT_TRUE(clk_->BlockUntil(2));
        clk_->Advance(step);
        step = 15 * kSecond;
        Addr ip;
        ASSERT_EQ(Select({pinger->calls.RecvCase(&ip)}, MonoNow() + (10 * kSecond).count()), 0);
    };
    auto icmpUp = [&] {
        std::vector<double> out;
        for (const auto& call : writer_->take())
            for (const auto& s : call)
                if (s.Name == "orvo_icmp_up") out.push_back(s.Value);
        return out;
    };
    for (int i = 0; i < 5; i++) probe();
    // The fifth probe's answer is in once the loop waits for the sixth.
    ASSERT_TRUE(clk_->BlockUntil(2));
    EXPECT_TRUE(icmpUp().empty());
    std::vector<CaptureHandler::Record> short_;
    for (const auto& r : logs_->Records())
        if (r.msg == "host short of resources") short_.push_back(r);
    ASSERT_FALSE(short_.empty());
    EXPECT_EQ(short_[0].Attr("during"), "icmp");
    EXPECT_EQ(short_[0].Attr("err"), "icmp: send: sendto: no buffer space available");
    // Once a minute a count, no line per probe.
    EXPECT_EQ(short_.size(), 2u);
    for (size_t k = 0; k < short_.size(); k++) EXPECT_EQ(short_[k].Has("repeated"), k > 0) << k;

    // Answered: up at once, as a device never probed before is.
    answers = true;
    probe();
    probe();
    std::vector<double> got;
    ASSERT_TRUE(eventually([&] {
        auto v = icmpUp();
        got.insert(got.end(), v.begin(), v.end());
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<double>{1, 1}));
}

// A system that refuses ping sockets refuses them to every device alike:
// one record, naming the setting and this process's group, and every ICMP
// loop ends while polling goes on.
TEST_F(ServiceTest, ICMPRefusalIsLoggedOnceNamingTheSetting) {
    for (const char* n : {"noping-1", "noping-2", "noping-3"}) device(n, "generic", false);
    auto pinger = std::make_shared<FakePinger>();
    pinger->answer = [&](const Addr&) -> Result<Duration> {
        return Errorf("{} (udp4): {}", icmp::ErrUnprivileged, SysError("socket", EACCES));
    };
    auto o = options();
    o.Profiles = profiles();
    o.Pinger = pinger;
    o.Loops = 1;
    start(std::move(o));
    // Each device's first probe falls within 15 s of its loop's start; a
    // loop started after a step is caught by the next.
    int calls = 0;
    for (int step = 0; step < 4 && calls < 3; step++) {
        ASSERT_TRUE(clk_->BlockUntil(2));  // the snapshot's ticker and the loop's next probe
        clk_->Advance(15 * kSecond);
        Addr ip;
        while (calls < 3 && Select({pinger->calls.RecvCase(&ip)}, MonoNow() + (2 * kSecond).count()) == 0) calls++;
    }
    ASSERT_EQ(calls, 3);
    // The three ICMP loops have ended; the poller's own timer is left.
    std::vector<CaptureHandler::Record> refused;
    ASSERT_TRUE(eventually([&] {
        refused.clear();
        for (const auto& r : logs_->Records())
            if (r.msg.starts_with("icmp probe unsupported")) refused.push_back(r);
        return !refused.empty() && clk_->Waiters() == 1;
    }));
    ASSERT_EQ(refused.size(), 1u);
    const auto& r = refused[0];
    EXPECT_EQ(r.level, Level::Warn);
    EXPECT_EQ(r.msg,
              "icmp probe unsupported; not probing: net.ipv4.ping_group_range must include this process's group");
    EXPECT_EQ(r.Attr("gid"), std::to_string(::getegid()));
    EXPECT_TRUE(r.Attr("fix").starts_with("sysctl -w net.ipv4.ping_group_range=")) << r.Attr("fix");
    EXPECT_NE(r.Attr("err").find("permission denied"), std::string::npos) << r.Attr("err");
    EXPECT_FALSE(r.Has("device"));
}

}  // namespace
}  // namespace orvo::poller
