/*
 * Tests discovery at two levels. DiscoverTest replaces the dialler with fake agents held in a map,
 * so that address order, errors, filtering and locking can be checked by what was dialled and what
 * was stored. SnmpdTest leaves the dialler empty and runs the same path against a real agent
 * process. Both build on StoreEnv, which supplies the store and the device helpers.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/mutex.h"
#include "base/thread.h"
#include "discovery/env_test.h"
#include "discovery/fake_session_test.h"
#include "snmp/errors.h"
#include "snmptest/require_test.h"
#include "snmptest/snmpd.h"
#include "store/sql_store.h"

namespace orvo::discovery {
namespace {

using namespace testing;

class DiscoverTest : public StoreEnv {
protected:
    void SetUp() override {
        StoreEnv::SetUp();
        // A fatal failure or skip in the base SetUp returns only from that function, so the store
        // has to be checked before use here.
        if (!store_) return;
        store::SNMPCredential c;
        c.Name = "lab";
        c.Version = "v2c";
        c.Community = "public";
        ASSERT_OK(store_->CreateCredential(bg(), c));
        // The id is filled in by CreateCredential; managed() attaches it to its devices.
        cred_ = c.ID;
    }

    // A network device with the credential and these addresses.
    store::Device managed(const std::string& name, const std::string& mgmt, std::vector<std::string> addrs = {}) {
        auto d = device(name);
        d.SNMPCredentialID = cred_;
        d.MgmtIP = mgmt;
        EXPECT_OK(store_->UpdateDevice(bg(), d));
        if (!addrs.empty()) {
            EXPECT_OK(store_->SetAddresses(bg(), d.ID, addrs));
            // SetAddresses makes the preferred address the management one.
            d.MgmtIP = mgmt;
            // The second update puts back the management address the test asked for, which may be
            // empty or unparseable.
            EXPECT_OK(store_->UpdateDevice(bg(), d));
        }
        return d;
    }

    // An agent at an address: ports 1 and 2 answer, or the address fails.
    Deps deps() {
        Deps d;
        d.Store = store_;
        d.Profiles = builtinProfiles();
        d.Clock = clk_;
        d.Dial = [this](const Context&, const snmp::Target& t,
                        std::string_view path) -> Result<std::unique_ptr<Session>> {
            MutexLock l(&mu_);
            dialed_.push_back(t.Addr.String());
            EXPECT_EQ(path, "discovery");
            // The credential is stored as "v2c", but the target that reaches the dialler must
            // carry "2c".
            EXPECT_EQ(t.Cred.Version, "2c");
            // Agents are looked up by IP alone, while dialed_ records address and port, so a test
            // can change the port without touching agents_.
            auto it = agents_.find(t.Addr.IP.String());
            // An address without an entry fails like a silent host, and the search moves on to the
            // next one.
            if (it == agents_.end()) return snmp::ErrTimeout;
            auto s = std::make_unique<FakeSession>();
            addSystem(*s, "1.3.6.1.4.1.8072.3.2.10");
            // The agent's number becomes its port count: an entry of 2 gives p1 and p2, hence two
            // new interfaces on a first discovery.
            for (int i = 1; i <= it->second; i++) addPort(*s, i, "p" + std::to_string(i));
            return std::unique_ptr<Session>(std::move(s));
        };
        return d;
    }

    int64_t cred_ = 0;
    // The dialler uses these under mu_; the test body reads them while no
    // discovery runs.
    Mutex mu_;
    std::map<std::string, int> agents_;  // address -> ports
    std::vector<std::string> dialed_;
};

TEST_P(DiscoverTest, AddressesInOrderUntilOneAnswers) {
    auto dev = managed("r1", "127.0.0.2", {"127.0.0.3", "127.0.0.2", "::1"});
    agents_["127.0.0.3"] = 2;
    store::Device rec;
    // The ID alone is enough, because Discover loads the row itself; the other fields checked
    // below come back from the store.
    rec.ID = dev.ID;
    auto rep = must(Discover(bg(), rec, deps()));
    EXPECT_EQ(rep.New, 2);
    // The management address once, then the stored ones as listed
    // (preferred first, IPv6 before IPv4); the first that answers ends the
    // search and the failures before it are reported nowhere.
    EXPECT_EQ(dialed_, (std::vector<std::string>{"127.0.0.2:161", "[::1]:161", "127.0.0.3:161"}));
    EXPECT_EQ(rec.SysName, "sw1.example.net");
    EXPECT_EQ(rec.Slug, dev.Slug);
    EXPECT_EQ(rec.Profile, "generic");

    // Without a usable management address only the stored ones are tried.
    auto other = managed("r1b", "", {"127.0.0.3"});
    dialed_.clear();
    store::Device o = other;
    must(Discover(bg(), o, deps()));
    EXPECT_EQ(dialed_, std::vector<std::string>{"127.0.0.3:161"});
}

TEST_P(DiscoverTest, EveryAddressFailing) {
    auto dev = managed("r2", "127.0.0.2", {"127.0.0.2", "::1"});
    store::Device rec;
    rec.ID = dev.ID;
    // A marker that would be overwritten if a failed discovery touched the caller's record.
    rec.SysName = "untouched";
    auto r = Discover(bg(), rec, deps());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "127.0.0.2: snmp: timeout\n::1: snmp: timeout");
    // The cause must remain recognisable through both the address prefix and the joining.
    EXPECT_TRUE(Is(r.error(), snmp::ErrTimeout));
    EXPECT_EQ(rec.SysName, "untouched");
}

TEST_P(DiscoverTest, PortsAndRefusals) {
    agents_["127.0.0.2"] = 1;
    auto dev = managed("r3", "127.0.0.2");
    auto d = deps();
    // A port set in Deps wins over the device's own; setting it back to 0 below brings back the
    // row's 161.
    d.SNMPPort = 1161;
    store::Device rec = dev;
    must(Discover(bg(), rec, d));
    EXPECT_EQ(dialed_.back(), "127.0.0.2:1161");
    d.SNMPPort = 0;
    must(Discover(bg(), rec, d));
    EXPECT_EQ(dialed_.back(), "127.0.0.2:161");

    auto bare = device("nocred");
    store::Device b = bare;
    auto r = Discover(bg(), b, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("discovery: device {} has no SNMP credential", bare.Slug));

    // The text does not parse and nothing else is stored, so the address list is empty and the
    // refusal comes before any dial.
    auto noaddr = managed("noaddr", "not an address");
    store::Device n = noaddr;
    r = Discover(bg(), n, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("discovery: device {} has no address", noaddr.Slug));

    store::Device ghost;
    ghost.ID = 424242;
    EXPECT_TRUE(Is(Discover(bg(), ghost, d).error(), store::ErrNotFound));
}

// Both addresses have an agent, so a search that went on after the failed Apply would show up as a
// second dial.
TEST_P(DiscoverTest, ApplyFailureEndsTheSearch) {
    agents_["127.0.0.2"] = 1;
    agents_["127.0.0.3"] = 1;
    auto dev = managed("r4", "127.0.0.2", {"127.0.0.3"});
    // The macro is needed because a fatal assertion inside a helper returns only from the helper,
    // and the test would carry on without its setup.
    ASSERT_NO_FATAL_FAILURE(refuseWarnings(dev.ID));
    store::Device rec = dev;
    auto r = Discover(bg(), rec, deps());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), store::ErrInvalidArgument)) << r.error().message();
    EXPECT_EQ(dialed_.size(), 1u);
    // The failed Apply must leave no interface behind, even though the agent reported one.
    EXPECT_TRUE(ifaces(dev.ID, true).empty());
}

TEST_P(DiscoverTest, DiscoverIDPassesOverWhatIsNotDiscovered) {
    agents_["127.0.0.2"] = 2;
    auto capture = std::make_shared<CaptureHandler>();
    auto d = deps();
    d.Logger = orvo::Logger(capture);

    // This device and the retired one below have a credential and an address that answers, so only
    // the kind or the retirement can be what stops them.
    auto vm = managed("vm1", "127.0.0.2");
    vm.Kind = "vm";
    ASSERT_OK(store_->UpdateDevice(bg(), vm));
    auto nocred = device("plain");
    auto old = managed("old", "127.0.0.2");
    auto& sql = dynamic_cast<store::SQLStore&>(*store_);
    ASSERT_TRUE(sql.root().Exec(bg(), "UPDATE devices SET retired_at = ? WHERE id = ?", {clk_->Now(), old.ID}).ok());
    // Passing over must show neither as an error, nor as a dial, nor as a log record.
    for (int64_t id : {vm.ID, nocred.ID, old.ID}) EXPECT_OK(d.DiscoverID(bg(), id));
    EXPECT_TRUE(dialed_.empty());
    EXPECT_TRUE(capture->Records().empty());
    // A missing device is an error, unlike one that is passed over.
    EXPECT_TRUE(Is(d.DiscoverID(bg(), 424242), store::ErrNotFound));

    auto good = managed("good", "127.0.0.2");
    ASSERT_OK(d.DiscoverID(bg(), good.ID));
    auto recs = capture->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].msg, "discovery done");
    // The vector comparison fixes the order of the attributes as well as their values; the count
    // of 2 comes from the agent's two ports.
    EXPECT_EQ(recs[0].attrs, (std::vector<std::pair<std::string, std::string>>{{"device", good.Slug},
                                                                               {"profile", "generic"},
                                                                               {"partial", "false"},
                                                                               {"new", "2"},
                                                                               {"retired", "0"},
                                                                               {"split", "0"}}));
}

// Discoveries of one device that overlap (the API's and the scheduler's)
// run one after the other: the later one sees what the earlier stored.
TEST_P(DiscoverTest, OverlappingDiscoveriesOfOneDeviceAreSerialised) {
    agents_["127.0.0.2"] = 20;
    auto dev = managed("r5", "127.0.0.2");
    std::atomic<int> inflight{0}, most{0};
    auto d = deps();
    auto inner = d.Dial;
    d.Dial = [&](const Context& ctx, const snmp::Target& t, std::string_view p) {
        int now = ++inflight;
        // Raises the maximum to now. A failed exchange reloads m, so the loop ends once this
        // thread has stored its value or another has stored one at least as high: with now 2 and m
        // reloaded as 3, nothing is written.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        auto s = inner(ctx, t, p);
        // Give the others time to pile up behind the first.
        (void)Context::Background().SleepFor(5 * kMillisecond);
        --inflight;
        return s;
    };
    constexpr int kRuns = 4;
    // Each thread writes only its own element and the test reads them after the joins, so no lock
    // is needed. The placeholder is an error, so a run that stored nothing fails the check below.
    std::vector<Result<Report>> reps(kRuns, Result<Report>(New("not run")));
    std::vector<Thread> ths;
    for (int i = 0; i < kRuns; i++)
        ths.emplace_back("disc", [&, i] {
            store::Device rec = dev;
            reps[size_t(i)] = Discover(bg(), rec, d);
        });
    for (auto& t : ths) t.Join();
    // One dial at a time shows that the runs waited for each other, because each dial is stretched
    // by the sleep.
    EXPECT_EQ(most.load(), 1);
    int64_t created = 0, matched = 0;
    for (auto& r : reps) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        created += r->New;
        matched += r->Matched;
    }
    EXPECT_EQ(created, 20);
    // Whichever run comes first creates the 20 interfaces, and the other three match 20 each, 60
    // in total. Runs that overlapped could have created some of them twice.
    EXPECT_EQ(matched, 20 * (kRuns - 1));
    EXPECT_EQ(ifaces(dev.ID, true).size(), 20u);
}

TEST_P(DiscoverTest, WaitingForTheDeviceEndsWithTheContext) {
    agents_["127.0.0.2"] = 1;
    auto dev = managed("r6", "127.0.0.2");
    // The first latch tells the test that the discovery is inside its dial and therefore holds the
    // device; the second keeps it there.
    Latch inside, release;
    auto d = deps();
    auto inner = d.Dial;
    d.Dial = [&](const Context& ctx, const snmp::Target& t, std::string_view p) {
        inside.Set();
        release.Wait();
        return inner(ctx, t, p);
    };
    Result<Report> first = New("not run");
    Thread th("first", [&] {
        store::Device rec = dev;
        first = Discover(bg(), rec, d);
    });
    // Without this wait the second discovery might take the device first, and the test would not
    // exercise waiting at all.
    inside.Wait();
    auto [ctx, cancel] = WithCancel(bg());
    // Cancelled before the call, so the second discovery finds the token taken and its context
    // already over, and returns without dialling.
    cancel();
    store::Device rec = dev;
    auto second = Discover(ctx, rec, d);
    EXPECT_EQ(second.error(), ErrCanceled);
    // Released only after the second call has returned, so that call cannot have ended by getting
    // the token. The first must still succeed, unaffected by the waiter that left.
    release.Set();
    th.Join();
    EXPECT_TRUE(first.ok());
}

ORVO_STORE_ALL_DIALECTS(DiscoverTest);

}  // namespace
}  // namespace orvo::discovery

namespace orvo::discovery {
namespace {

using namespace testing;

// One device end to end against net-snmp's agent: the real session layer,
// the built-in profiles and the inventory.
class SnmpdTest : public StoreEnv {};

TEST_P(SnmpdTest, DiscoversTheAgentAndKeepsItsIdentities) {
    REQUIRE_NETSNMP();
    auto agent = snmptest::Snmpd::Start(bg(), snmptest::Config{});
    ASSERT_TRUE(agent.ok()) << agent.error().message();
    store::SNMPCredential c;
    c.Name = "snmpd";
    c.Version = "v2c";
    c.Community = "public";
    ASSERT_OK(store_->CreateCredential(bg(), c));
    auto dev = device("snmpd");
    dev.SNMPCredentialID = c.ID;
    ASSERT_OK(store_->UpdateDevice(bg(), dev));

    // Dial and Clock stay empty, so this goes through the SNMP layer's own dialler and the wall
    // clock.
    Deps d;
    d.Store = store_;
    d.Profiles = builtinProfiles();
    // The agent listens on a port of its own, which has to override the one in the device's row.
    d.SNMPPort = (*agent)->Port();
    auto rep = must(Discover(bg(), dev, d));
    EXPECT_FALSE(rep.Partial);
    EXPECT_EQ(rep.Profile, "linux-netsnmp");
    EXPECT_GT(rep.New, 0);
    EXPECT_FALSE(dev.SysName.empty());
    EXPECT_EQ(dev.SysObjectID.rfind("1.3.6.1.4.1.8072.", 0), 0u) << dev.SysObjectID;
    auto first = ifaces(dev.ID);
    // On a first discovery each stored interface must have been counted as new; the second run is
    // measured against this number.
    ASSERT_EQ(int64_t(first.size()), rep.New);
    bool sawLo = false;
    for (const auto& i : first)
        if (i.IfName == "lo") {
            sawLo = true;
            // Loopback is stored like the others but marked as excluded.
            EXPECT_TRUE(i.Excluded);
        }
    EXPECT_TRUE(sawLo);
    EXPECT_FALSE(must(store_->ListComponents(bg(), dev.ID)).empty());  // hrStorageTable

    // Nothing changed on the agent: every identity stays.
    rep = must(Discover(bg(), dev, d));
    // The sum is zero only if nothing was added, split or retired, as none of these counts goes
    // below zero.
    EXPECT_EQ(rep.New + rep.Split + rep.Retired, 0);
    EXPECT_EQ(rep.Matched, int64_t(first.size()));
    EXPECT_TRUE(reviews().empty());
}

// Runs on SQLite alone, where DiscoverTest is instantiated through the dialect macro.
INSTANTIATE_TEST_SUITE_P(SQLite, SnmpdTest, ::testing::Values(sqldb::Dialect::SQLite));

}  // namespace
}  // namespace orvo::discovery
