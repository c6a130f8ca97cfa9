/*
 * Tests finding, offering and closing reattachments against a real store, on each database
 * dialect. The fixture makes a live device, and a direct UPDATE then retires it at a chosen time,
 * which decides the order of the candidates. Candidates found are passed on to OfferReattach, and
 * the open reviews read back show what it did. The last test runs the same path from several
 * stores on one database, racing a transaction that reattaches one of the devices.
 */
#include "discovery/reattach.h"

#include <gtest/gtest.h>

#include "base/thread.h"
#include "discovery/env_test.h"
#include "store/sql_store.h"

namespace orvo::discovery {
namespace {

using namespace testing;

class ReattachTest : public StoreEnv {
protected:
    // A device retired at the given time (and purged when asked).
    store::Device retired(const std::string& name, const std::string& addr, const std::string& sysName, Time at,
                          bool purged = false) {
        auto d = device(name);
        d.MgmtIP = addr;
        d.SysName = sysName;
        EXPECT_OK(store_->UpdateDevice(bg(), d));
        // The cast gives access to raw SQL, so that a test can set the retirement time itself. On
        // a reference it throws std::bad_cast if the store is of another type.
        auto& sql = dynamic_cast<store::SQLStore&>(*store_);
        auto r = sql.root().Exec(bg(), "UPDATE devices SET retired_at = ?, purged_at = ? WHERE id = ?",
                                 {at, purged ? sqldb::Value(at) : sqldb::Value(), d.ID});
        EXPECT_TRUE(r.ok()) << r.error().message();
        // d was filled before the UPDATE and does not show the retirement; the tests take only its
        // ID and Slug.
        return d;
    }
};

TEST_P(ReattachTest, FindsRetiredByAddressOrSysName) {
    Time t0 = Time::FromUnix(1790000000);
    auto older = retired("old-core", "192.0.2.10", "core1.example", t0);
    auto newer = retired("new-core", "192.0.2.11", "CORE1.example", t0.Add(kHour));
    // Fits by address and by sysName and has the newest retirement, so it would head the results
    // if purged devices were let through.
    retired("gone", "192.0.2.10", "core1.example", t0.Add(2 * kHour), true);
    device("live");  // not retired: never a candidate

    struct Case {
        std::string name;
        std::vector<std::string> addrs;
        std::string sysName;
        std::vector<std::string> want;  // slugs in order
    };
    std::vector<Case> cases = {
        {"by address", {"192.0.2.10"}, "", {older.Slug}},
        {"by sysName, case and blanks ignored", {}, "  Core1.Example ", {newer.Slug, older.Slug}},
        {"both ways, newest retirement first", {"192.0.2.10", "192.0.2.11"}, "", {newer.Slug, older.Slug}},
        {"unparsable addresses and no sysName", {"not-an-ip", ""}, "", {}},
        {"nothing fits", {"198.51.100.1"}, "edge9", {}},
    };
    // Comparing whole vectors checks the order as well, and that a device is not listed twice.
    for (const auto& c : cases) {
        auto got = must(FindReattachCandidates(bg(), *store_, c.addrs, c.sysName));
        std::vector<std::string> slugs;
        for (const auto& g : got) slugs.push_back(g.Slug);
        EXPECT_EQ(slugs, c.want) << c.name;
    }
    // Checks the fields besides the slug; RetiredAt must come back from the database equal to t0.
    auto got = must(FindReattachCandidates(bg(), *store_, {"192.0.2.10"}, ""));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "old-core");
    EXPECT_EQ(got[0].DeviceID, older.ID);
    EXPECT_EQ(got[0].RetiredAt, t0);
}

TEST_P(ReattachTest, OffersOncePerOpenReview) {
    Time t0 = Time::FromUnix(1790000000);
    // a retired an hour after b, so it comes first among the candidates and its review is opened
    // first.
    auto a = retired("core-a", "192.0.2.10", "core1", t0.Add(kHour));
    auto b = retired("core-b", "192.0.2.11", "core1", t0);
    auto cands = must(FindReattachCandidates(bg(), *store_, {}, "core1"));
    ASSERT_EQ(cands.size(), 2u);
    // No device here has the second address: the evidence must show what the add request named,
    // not what the devices hold.
    std::vector<std::string> addrs{"192.0.2.10", "2001:db8::1"};
    ASSERT_OK(OfferReattach(bg(), *store_, cands, "core new", addrs, "core1"));
    auto rv = reviews();
    ASSERT_EQ(rv.size(), 2u);
    EXPECT_EQ(rv[0].Kind, "reattach_candidate");
    EXPECT_EQ(rv[0].DeviceID, a.ID);
    EXPECT_EQ(rv[1].DeviceID, b.ID);
    // Each review lists just its own device. 1790000000 is 14:13:20 UTC and a retired an hour
    // later, hence 15:13:20. Doubled braces are how fmt writes a literal one.
    EXPECT_EQ(rv[0].Candidates,
              fmt::format(R"([{{"slug":"{}","name":"core-a","retired_at":"2026-09-21T15:13:20Z"}}])", a.Slug));
    EXPECT_EQ(rv[0].Evidence, R"({"addresses":["192.0.2.10","2001:db8::1"],"name":"core new","sys_name":"core1"})");

    // The same add again opens nothing.
    ASSERT_OK(OfferReattach(bg(), *store_, cands, "core new", addrs, "core1"));
    EXPECT_EQ(reviews().size(), 2u);
    // Once a person resolved one, a new offer opens a new review for it.
    ASSERT_OK(store_->ResolveIdentityReview(bg(), rv[0].ID, "alice"));
    // The review of b is still open and gets no second one, so the total returns to two, with the
    // new review of a last.
    ASSERT_OK(OfferReattach(bg(), *store_, cands, "core new", addrs, "core1"));
    rv = reviews();
    ASSERT_EQ(rv.size(), 2u);
    EXPECT_EQ(rv[1].DeviceID, a.ID);
}

// Adds naming two retired devices, many at once from several processes,
// while one of the two is reattached: each round must leave exactly one
// open offer for the device still retired and none for the one back.
TEST_P(ReattachTest, ConcurrentAddsOpenOneOfferAndAReattachmentClosesIt) {
    // Adds are dealt out by k % 3, so the three stores get 3, 3 and 2 of the eight.
    constexpr int kRounds = 20, kAdds = 8, kProcesses = 3;
    std::vector<std::shared_ptr<store::Store>> stores{store_};
    for (int i = 1; i < kProcesses; i++) {
        auto s = store::Open(bg(), fresh_->driver(), fresh_->dsn(), keyring_, clk_);
        ASSERT_TRUE(s.ok()) << s.error().message();
        stores.push_back(*s);
    }
    int duplicates = 0, missing = 0, leftOpen = 0;
    for (int round = 0; round < kRounds; round++) {
        // A fresh address each round, since the kept devices of earlier rounds stay retired and
        // would otherwise be found again.
        std::string addr = fmt::format("192.0.2.{}", round + 1);
        Time at = Time::FromUnix(1790000000 + round);
        auto kept = retired(fmt::format("kept-{}", round), addr, "", at);
        auto back = retired(fmt::format("back-{}", round), addr, "", at);
        std::vector<Thread> ths;
        for (int k = 0; k < kAdds; k++)
            ths.emplace_back("add", [&, k] {
                auto& s = *stores[k % kProcesses];
                // May run before or after the reattachment, so it finds both devices or only the
                // kept one, but never none. A list read early can still name the device that is
                // back by the time it is offered.
                auto cands = FindReattachCandidates(bg(), s, {addr}, "");
                if (!cands || cands->empty()) {
                    ADD_FAILURE() << (cands ? "no candidate" : cands.error().message());
                    return;
                }
                if (Error e = OfferReattach(bg(), s, *cands, "core new", {addr}, "")) ADD_FAILURE() << e.message();
            });
        ths.emplace_back("reattach", [&] {
            // Reattaching and closing commit together: an offer committed earlier is closed here,
            // and one that waits for the row then finds the device no longer retired. The rounds
            // take turns among the stores.
            Error e = stores[round % kProcesses]->WithTx(bg(), [&](store::Store& tx) -> Error {
                if (auto r = tx.Reattach(bg(), back.ID); !r) return r.error();
                return CloseReattachOffers(bg(), tx, back.ID, "anonymous");
            });
            if (e) ADD_FAILURE() << e.message();
        });
        // The threads use this round's locals by reference, and the reviews are final only once
        // all have ended.
        for (auto& t : ths) t.Join();
        int open = 0;
        for (const auto& r : reviews()) {
            if (r.Kind != "reattach_candidate") continue;
            open += r.DeviceID == kept.ID;
            leftOpen += r.DeviceID == back.ID;
        }
        // Three open offers would count as two duplicates; none counts as zero here and as one
        // missing.
        duplicates += std::max(0, open - 1);
        missing += open == 0;
    }
    EXPECT_EQ(duplicates, 0) << "over " << kRounds << " rounds";
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(leftOpen, 0);
    // Starts at 1 because the first store belongs to the fixture.
    for (size_t i = 1; i < stores.size(); i++) (void)stores[i]->Close();
}

ORVO_STORE_ALL_DIALECTS(ReattachTest);

}  // namespace
}  // namespace orvo::discovery
