// The poller tests' fixture: an SQLite inventory in a temporary folder, a
// fake clock, a fake agent behind the session seam and a capturing writer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/assert_test.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/tempdir_test.h"
#include "poller/internal.h"
#include "secrets/secrets.h"
#include "snmp/errors.h"
#include "ulid/ulid.h"

namespace orvo::poller {

inline Context bg() { return Context::Background(); }

// What a fake agent's fn gives for a request that goes unanswered.
inline const Error ErrDropped = New("test: request dropped");

// A session on a loop whose answers come from fn, posted to a later turn
// as a network's would. A request fn drops (ErrDropped) times out after
// the target's attempts on the loop's clock, as the SNMP layer's does, or
// never when that is zero; Expire tells expired of one in flight.
struct LoopSession : Session {
    using Fn = std::function<Result<std::vector<snmp::Varbind>>(std::span<const std::string>)>;
    LoopSession(evloop::Loop& l, Fn f, Duration gaveUp = {}, std::function<void()> expired = nullptr)
        : loop(l), fn(std::move(f)), gaveUp(gaveUp), expired(std::move(expired)) {
        timer.Bind(l, [this] {
            pending = false;
            auto d = std::move(done_);
            d(Wrap("snmp: timeout: no answer", {snmp::ErrTimeout}), {});
        });
    }
    ~LoopSession() override { *alive = false; }
    Error Close() override {
        *alive = false;
        pending = false;
        timer.Disarm();
        return {};
    }
    Error Expire() override {
        if (pending && expired) expired();
        return Close();
    }
    void Get(std::span<const std::string> oids, Answer done) override {
        auto r = std::make_shared<Result<std::vector<snmp::Varbind>>>(fn(oids));
        pending = true;
        if (!*r && Is(r->error(), ErrDropped)) {
            done_ = std::move(done);
            if (gaveUp > Duration(0)) timer.ArmAfter(gaveUp);
            return;
        }
        loop.Post([this, alive = alive, r, done = std::move(done)] {
            if (!*alive) return;
            pending = false;
            if (!*r) return done(r->error(), {});
            done({}, **r);
        });
    }
    evloop::Loop& loop;
    Fn fn;
    Duration gaveUp;
    std::function<void()> expired;
    evloop::Timer timer;
    Answer done_;
    bool pending = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// An agent answering GETs from a table; `fault` may refuse a request by
// its OIDs before it is answered, or drop it (ErrDropped).
struct FakeAgent {
    Mutex mu;
    std::map<std::string, snmp::Varbind> vals;
    // vals, fault and dials are read under mu; tests set them while no
    // cycle runs.
    std::function<Error(std::span<const std::string>)> fault;
    std::vector<size_t> requests GUARDED_BY(mu);  // sizes of the requests answered or refused
    int dials = 0;
    int expired GUARDED_BY(mu) = 0;  // requests in flight when their cycle gave up on them
    size_t asked_ GUARDED_BY(mu) = 0;

    void set(const std::string& oid, uint8_t type, snmp::Value v) {
        MutexLock l(&mu);
        vals[oid] = snmp::Varbind{oid, type, std::move(v)};
    }
    void counter(const std::string& oid, uint64_t v) { set(oid, snmp::kCounter64, v); }
    void ticks(const std::string& oid, uint32_t hundredths) { set(oid, snmp::kTimeTicks, hundredths); }

    Result<std::vector<snmp::Varbind>> get(std::span<const std::string> oids) {
        std::function<Error(std::span<const std::string>)> f;
        {
            MutexLock l(&mu);
            requests.push_back(oids.size());
            asked_++;
            f = fault;
        }
        if (f)
            if (auto e = f(oids)) return e;
        MutexLock l(&mu);
        std::vector<snmp::Varbind> out;
        for (const auto& o : oids) {
            auto it = vals.find(o);
            out.push_back(it != vals.end() ? it->second : snmp::Varbind{o, snmp::kNoSuchInstance, {}});
        }
        return out;
    }
    std::vector<size_t> takeRequests() {
        MutexLock l(&mu);
        return std::exchange(requests, {});
    }
    // Requests ever asked.
    size_t asked() {
        MutexLock l(&mu);
        return asked_;
    }
    int takeExpired() {
        MutexLock l(&mu);
        return std::exchange(expired, 0);
    }

    // Sessions answering from the table on their loop, a turn after asked;
    // a dropped request times out after the target's attempts.
    Dialer dialer() {
        return [this](evloop::Loop& loop, const snmp::Target& t) -> Result<std::unique_ptr<Session>> {
            {
                MutexLock l(&mu);
                dials++;
            }
            return std::unique_ptr<Session>(std::make_unique<LoopSession>(
                loop, [this](std::span<const std::string> oids) { return get(oids); }, t.Timeout * (t.Retries + 1),
                [this] {
                    MutexLock l(&mu);
                    expired++;
                }));
        };
    }
};

struct CaptureWriter : metrics::Writer {
    Mutex mu;
    std::vector<std::vector<metrics::Sample>> calls GUARDED_BY(mu);
    Error Write(const Context&, std::span<const metrics::Sample> s) override {
        MutexLock l(&mu);
        calls.emplace_back(s.begin(), s.end());
        return {};
    }
    std::vector<std::vector<metrics::Sample>> take() {
        MutexLock l(&mu);
        return std::exchange(calls, {});
    }
};

// The value of the one sample of that name and label value (any label).
inline std::optional<double> valueOf(const std::vector<metrics::Sample>& ss, std::string_view name,
                                     std::string_view labelValue = {}) {
    for (const auto& s : ss) {
        if (s.Name != name) continue;
        if (labelValue.empty()) return s.Value;
        for (const auto& l : s.Labels)
            if (l.Name != "device" && l.Value == labelValue) return s.Value;
    }
    return std::nullopt;
}

// A v2c plan of d, its agent at 127.0.0.1:161, without groups.
inline std::shared_ptr<target> barePlan(const store::Device& d) {
    auto t = std::make_shared<target>();
    t->dev = d;
    t->addr = *AddrPort::Parse("127.0.0.1:161");
    t->cred = store::SNMPCredential{};
    t->cred->Version = "v2c";
    return t;
}

inline profile::Metric metricOf(std::string name, std::string oid, std::string type, std::string unit) {
    profile::Metric m;
    m.Name = std::move(name);
    m.OID = std::move(oid);
    m.Type = std::move(type);
    m.Unit = std::move(unit);
    return m;
}

// m, kept alive as long as plan t.
inline const profile::Metric* keepMetric(target& t, profile::Metric m) {
    auto owned = std::make_shared<const profile::Metric>(std::move(m));
    t.keep.push_back(owned);
    return owned.get();
}

// A prober whose answers come from fn, on a later turn of the caller's loop.
struct FuncPinger : Pinger {
    std::function<Result<Duration>(const Addr&)> fn;
    explicit FuncPinger(std::function<Result<Duration>(const Addr&)> f) : fn(std::move(f)) {}
    std::unique_ptr<Probe> Ping(evloop::Loop& loop, const Addr& ip, Duration, Answer done) override {
        struct pr : Probe {
            std::shared_ptr<bool> alive = std::make_shared<bool>(true);
            ~pr() override { *alive = false; }
        };
        auto p = std::make_unique<pr>();
        loop.Post([alive = p->alive, r = fn(ip), done = std::move(done)] {
            if (*alive) done(r);
        });
        return p;
    }
};

// Never answers: probes fail at once, the ICMP loops stay out of the way.
struct silentPinger : FuncPinger {
    silentPinger() : FuncPinger([](const Addr&) -> Result<Duration> { return New("icmp: echo timeout"); }) {}
};

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clk_ = clock::FakeClock::New();
        secrets::Key k{};
        k.fill(0x42);
        auto kr = std::make_shared<const secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{1, k}});
        auto s = store::Open(bg(), "sqlite", dir_ / "inventory.db", kr, clk_);
        ASSERT_TRUE(s.ok()) << s.error().message();
        store_ = *s;
        ASSERT_OK(store_->Migrate(bg()));
        writer_ = std::make_shared<CaptureWriter>();
        logs_ = std::make_shared<CaptureHandler>();
        reg_ = selfmon::New();
    }
    void TearDown() override {
        if (store_) (void)store_->Close();  // teardown
    }

    // Profiles: the built-in ones plus the given files.
    std::shared_ptr<const profile::Set> profiles(const std::map<std::string, std::string>& files = {}) {
        std::string pd = dir_ / "profiles";
        ::mkdir(pd.c_str(), 0755);
        for (const auto& [name, body] : files) std::ofstream(pd + "/" + name + ".yaml") << body;
        auto s = profile::Load(pd);
        EXPECT_TRUE(s.ok()) << s.error().message();
        return s.ok() ? *s : nullptr;
    }

    Options options() {
        Options o;
        o.Store = store_;
        o.Writer = writer_;
        o.Clock = clk_;
        o.Registry = reg_;
        o.Log = Logger(logs_);
        o.Dial = agent_.dialer();
        o.Pinger = std::make_shared<silentPinger>();
        return o;
    }

    int64_t credential() {
        store::SNMPCredential c;
        c.Name = "lab";
        c.Version = "v2c";
        c.Community = "public";
        EXPECT_FALSE(store_->CreateCredential(bg(), c));
        return c.ID;
    }

    store::Device device(std::string name, std::string profileName = "generic", bool withCred = true) {
        store::Device d;
        d.Name = std::move(name);
        d.Kind = "network";
        d.MgmtIP = "127.0.0.1";
        d.Enabled = true;
        d.Profile = std::move(profileName);
        if (withCred) d.SNMPCredentialID = credential();
        EXPECT_FALSE(store_->CreateDevice(bg(), d));
        return d;
    }

    store::Interface iface(const store::Device& d, int64_t idx, std::string name, bool hc = true) {
        store::Interface i;
        i.ID = ulid::New(clk_->Now());
        i.IfIndex = idx;
        i.IfName = std::move(name);
        i.HasHCCounters = hc;
        EXPECT_FALSE(store_->UpsertInterfaces(bg(), d.ID, {i}));
        auto all = store_->ListInterfaces(bg(), d.ID, false);
        for (const auto& x : *all)
            if (x.IfIndex == idx) return x;
        ADD_FAILURE() << "interface not stored";
        return i;
    }

    // The core with one device loop and its plan, not started: the test
    // runs its cycles and passes.
    struct rig {
        std::unique_ptr<core> c;
        std::shared_ptr<devLoop> lp;
        std::shared_ptr<const target> t;
        rig() = default;
        rig(rig&&) = default;
        rig& operator=(rig&&) = default;
        ~rig() {
            if (!c) return;
            if (lp) lp->cancel();
            c->settle();
        }
        // Runs f on the loop and waits until it calls its done and every
        // inventory write it queued is made.
        void onLoop(std::function<void(std::function<void()> done)> f) {
            auto ended = std::make_shared<Latch>();
            lp->ev->Post([f = std::move(f), ended] { f([ended] { ended->Set(); }); });
            ASSERT_TRUE(ended->WaitUntil(MonoNow() + (30 * kSecond).count()));
            c->settle();
        }
        void cycle(const group& g, bool primary) {
            onLoop([this, &g, primary](std::function<void()> done) { lp->cycle(t, g, primary, std::move(done)); });
        }
        void runDue(bool forced) {
            onLoop([this, forced](std::function<void()> done) { lp->runDue(t, forced, std::move(done)); });
        }
    };
    rig loop(const store::Device& d, Options o) {
        rig r;
        r.c = std::make_unique<core>(std::move(o));
        auto t = r.c->buildTarget(bg(), d);
        EXPECT_TRUE(t.ok()) << t.error().message();
        r.t = *t;
        r.lp = r.c->newLoop(d);
        r.lp->setTarget(r.t);
        return r;
    }

    orvo::testing::TempDir dir_{"orvo-poller-"};
    std::shared_ptr<clock::FakeClock> clk_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<CaptureWriter> writer_;
    std::shared_ptr<CaptureHandler> logs_;
    std::shared_ptr<selfmon::Registry> reg_;
    FakeAgent agent_;
};

}  // namespace orvo::poller
