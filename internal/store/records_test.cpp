/*
 * Checks the store's parent links, audit log, identity reviews and discovery records on the
 * databases the suite is instantiated for at the end. Each test creates devices through the
 * fixture, calls the store and reads the result back, partly through the store's own readers and
 * partly by selecting from the table and scanning the rows. Times come from the fixture's clock,
 * which the tests move on with advance(), so stored times can be compared exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"
#include "store/inventory_fixture_test.h"

namespace orvo::store {
namespace {

class RecordsTest : public InventoryTest {
protected:
    // Flattens the links into tuples so that whole vectors compare with one ==, which makes the
    // order ListParents returns part of each expectation. An empty relation asks for the links of
    // every relation.
    std::vector<std::tuple<int64_t, int64_t, std::string>> links(int64_t dev, const std::string& relation = "") {
        std::vector<std::tuple<int64_t, int64_t, std::string>> out;
        for (const auto& p : must(store_->ListParents(bg(), dev, relation)))
            out.emplace_back(p.DeviceID, p.ParentID, p.Relation);
        return out;
    }

    // Reads the table directly instead of through ListAudit, so the append tests do not depend on
    // that reader.
    std::vector<AuditEntry> audit() {
        auto rows = q().Query(bg(), "SELECT " + auditTable().SelectList(d()) + " FROM audit_log al ORDER BY al.id");
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // a vector. The explicit return below keeps a failed result from being dereferenced.
        EXPECT_TRUE(rows.ok()) << rows.error().message();
        std::vector<AuditEntry> out;
        if (!rows.ok()) return out;
        for (const auto& r : *rows) {
            AuditEntry a;
            EXPECT_OK(scanAudit(r, &a));
            out.push_back(a);
        }
        return out;
    }
};

using Link = std::tuple<int64_t, int64_t, std::string>;

TEST_P(RecordsTest, SetParentsReplacesOneRelation) {
    int64_t child = device("child");
    int64_t p3 = device("p3");
    int64_t p5 = device("p5");
    int64_t host = device("host");
    ASSERT_OK(store_->SetParents(bg(), child, "hosted_on", {host}));
    // p5 is given twice and out of order: the duplicate collapses into one link, and the links
    // come back as p3, p5. The hosted_on link set above must survive, since only the named
    // relation is replaced.
    ASSERT_OK(store_->SetParents(bg(), child, "network", {p5, p3, p5}));
    EXPECT_EQ(links(child, "network"), (std::vector<Link>{{child, p3, "network"}, {child, p5, "network"}}));
    EXPECT_EQ(links(child, "hosted_on"), (std::vector<Link>{{child, host, "hosted_on"}}));
    // Both relations, ordered by parent, then relation.
    ASSERT_OK(store_->SetParents(bg(), child, "hosted_on", {p3}));
    // p3 is now a parent under two relations, which counts as two separate links, while the old
    // hosted_on link to host is gone.
    EXPECT_EQ(links(child),
              (std::vector<Link>{{child, p3, "hosted_on"}, {child, p3, "network"}, {child, p5, "network"}}));
    // Links run one way: being a parent gives p3 no links of its own.
    EXPECT_TRUE(links(p3).empty());

    // Retired and purged devices still exist as parents.
    exec("UPDATE devices SET retired_at = ?, purged_at = ? WHERE id = ?", {clk_->Now(), clk_->Now(), p5});
    ASSERT_OK(store_->SetParents(bg(), child, "network", {p5}));
    EXPECT_EQ(links(child, "network"), (std::vector<Link>{{child, p5, "network"}}));

    // An empty list removes every link of the relation.
    ASSERT_OK(store_->SetParents(bg(), child, "network", {}));
    EXPECT_EQ(links(child), (std::vector<Link>{{child, p3, "hosted_on"}}));
}

// Each refusal must leave the child's single network link as it was, including when the list
// starts with a valid parent.
TEST_P(RecordsTest, SetParentsRefusalsKeepTheLinks) {
    int64_t child = device("child");
    int64_t p3 = device("p3");
    ASSERT_OK(store_->SetParents(bg(), child, "network", {p3}));
    const std::vector<Link> before{{child, p3, "network"}};
    struct Case {
        std::string name;
        int64_t dev;
        std::string relation;
        std::vector<int64_t> ids;
        Error sentinel;
        std::string msg;
    } cases[] = {
        {"relation", child, "uplink", {p3}, ErrInvalidArgument, "store: invalid argument: relation \"uplink\""},
        {"own parent",
         child,
         "network",
         {p3, child},
         ErrInvalidArgument,
         "store: invalid argument: a device cannot be its own parent"},
        {"unknown parent", child, "network", {p3, 999}, ErrNotFound, "store: not found: unknown parent device"},
        {"missing device", 4242, "network", {p3}, ErrNotFound, "store: not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e = store_->SetParents(bg(), c.dev, c.relation, c.ids);
        // Is() matches the kind of error even when detail has been added to it; the message check
        // below pins that detail.
        EXPECT_TRUE(Is(e, c.sentinel));
        EXPECT_EQ(e.message(), c.msg);
        EXPECT_EQ(links(child), before);
    }
    // An empty list names no parent to look up, so the missing device itself has to be noticed for
    // this to fail.
    EXPECT_EQ(store_->SetParents(bg(), 4242, "network", {}), ErrNotFound);
}

TEST_P(RecordsTest, AuditAppendsJSONTexts) {
    Time t0 = clk_->Now().UTC();
    ASSERT_OK(
        store_->AppendAudit(bg(), "poller", "device.rebooted", "core-1", std::nullopt, R"({"uptime_seconds":12})"));
    Time t1 = advance();
    // The raw string holds the escape as six characters, not as "<". The text must come back as
    // written, which decoding and encoding it again might not preserve.
    ASSERT_OK(store_->AppendAudit(bg(), "discovery", "interface.new", "01j", "null", R"({"a":"\u003c"})"));
    // A value that is not JSON text is refused, naming the side.
    Error b = store_->AppendAudit(bg(), "x", "y", "z", "{oops", std::nullopt);
    EXPECT_EQ(b.message(), "audit before: json: the value is not a JSON text");
    // An empty string is refused although a missing side reads back as one; std::nullopt is how a
    // caller says there is no value.
    Error a = store_->AppendAudit(bg(), "x", "y", "z", std::nullopt, "");
    EXPECT_EQ(a.message(), "audit after: json: the value is not a JSON text");

    auto got = audit();
    // Two entries also show that the refused appends wrote nothing. ASSERT stops the test before
    // the indexing below could run past the end.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].At, t0);
    EXPECT_EQ(got[0].Actor, "poller");
    EXPECT_EQ(got[0].Action, "device.rebooted");
    EXPECT_EQ(got[0].Object, "core-1");
    // A side that was not given reads back as an empty string, whereas the JSON text null in the
    // second entry stays "null".
    EXPECT_EQ(got[0].Before, "");
    EXPECT_EQ(got[0].After, R"({"uptime_seconds":12})");
    EXPECT_EQ(got[1].At, t1);
    EXPECT_EQ(got[1].Before, "null");
    EXPECT_EQ(got[1].After, R"({"a":"\u003c"})");
}

TEST_P(RecordsTest, IdentityReviewsOpenListAndResolveOnce) {
    int64_t dev = device("r1");
    Time t0 = clk_->Now().UTC();
    auto first = must(
        store_->CreateIdentityReview(bg(), std::nullopt, "reattach_candidate", R"([{"slug":"a"}])", R"({"name":"a"})"));
    EXPECT_GT(first.ID, 0);
    EXPECT_FALSE(first.DeviceID);
    EXPECT_EQ(first.Kind, "reattach_candidate");
    EXPECT_EQ(first.Candidates, R"([{"slug":"a"}])");
    EXPECT_EQ(first.CreatedAt, t0);
    EXPECT_EQ(first.ResolvedBy, "");
    EXPECT_FALSE(first.ResolvedAt);
    // Read again from the store, because the value returned by the create call alone would not
    // prove what was stored.
    auto stored = must(store_->GetIdentityReview(bg(), first.ID));
    EXPECT_FALSE(stored.DeviceID);
    EXPECT_EQ(stored.Evidence, R"({"name":"a"})");

    advance();
    auto second = must(store_->CreateIdentityReview(bg(), dev, "ambiguous_match", "[]", "{}"));
    auto third = must(store_->CreateIdentityReview(bg(), dev, "hardware_replaced", std::nullopt, std::nullopt));
    EXPECT_EQ(second.DeviceID, dev);
    EXPECT_GT(second.ID, first.ID);
    EXPECT_EQ(must(store_->GetIdentityReview(bg(), third.ID)).Candidates, "");

    Error kind = store_->CreateIdentityReview(bg(), dev, "guess", "[]", "{}").error();
    EXPECT_TRUE(Is(kind, ErrInvalidArgument));
    EXPECT_EQ(kind.message(), "store: invalid argument: review kind \"guess\"");
    EXPECT_FALSE(store_->CreateIdentityReview(bg(), dev, "ambiguous_match", "[", "{}").ok());

    // Oldest first; the total counts every open review, not the page.
    auto page = must(store_->ListOpenIdentityReviews(bg(), {0, 2}));
    // Three open reviews with a page of two: the refused creations above must not have left rows
    // behind.
    EXPECT_EQ(page.Total, 3);
    ASSERT_EQ(page.Items.size(), 2u);
    EXPECT_EQ(page.Items[0].ID, first.ID);
    EXPECT_EQ(page.Items[1].ID, second.ID);
    EXPECT_EQ(page.Items[1].DeviceID, dev);

    Time t2 = advance();
    ASSERT_OK(store_->ResolveIdentityReview(bg(), second.ID, "alice"));
    // The clock moves between the two attempts, so a second resolution that overwrote the time
    // would show up against t2 below.
    advance();
    Error twice = store_->ResolveIdentityReview(bg(), second.ID, "bob");
    EXPECT_TRUE(Is(twice, ErrConflict));
    EXPECT_EQ(twice.message(), "store: conflict: review already resolved");
    EXPECT_EQ(store_->ResolveIdentityReview(bg(), 424242, "carol"), ErrNotFound);

    auto resolved = must(store_->GetIdentityReview(bg(), second.ID));
    EXPECT_EQ(resolved.ResolvedBy, "alice");
    EXPECT_EQ(resolved.ResolvedAt, t2);
    // Offset 1 skips the first review, and the second is resolved, so the third remains. A limit
    // of 0 does not mean an empty page.
    page = must(store_->ListOpenIdentityReviews(bg(), {1, 0}));
    EXPECT_EQ(page.Total, 2);
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0].ID, third.ID);
    EXPECT_EQ(store_->GetIdentityReview(bg(), 424242).error(), ErrNotFound);
}

TEST_P(RecordsTest, ConcurrentResolutionsOneWins) {
    auto r = must(store_->CreateIdentityReview(bg(), std::nullopt, "hardware_replaced", "[]", "{}"));
    constexpr int kRacers = 4;
    std::atomic<int> won{0}, conflicts{0};
    // Holds the racers back until all of them have been created, so that their calls are likely to
    // overlap.
    Latch go;
    std::vector<Thread> racers;
    for (int n = 0; n < kRacers; ++n) {
        // n is copied because the loop changes it while threads run. The rest is captured by
        // reference, which holds because every thread is joined before those locals go out of
        // scope.
        racers.emplace_back("resolve", [&, n] {
            go.Wait();
            Error e = store_->ResolveIdentityReview(bg(), r.ID, "racer" + std::to_string(n));
            // An Error converts to true when it holds a failure, so !e is the success case.
            if (!e)
                won++;
            else if (Is(e, ErrConflict))
                conflicts++;
            else
                ADD_FAILURE() << e.message();
        });
    }
    go.Set();
    for (auto& t : racers) t.Join();
    EXPECT_EQ(won.load(), 1);
    // With four racers, one wins and three get the conflict; any other error fails the test inside
    // the thread.
    EXPECT_EQ(conflicts.load(), kRacers - 1);
}

TEST_P(RecordsTest, DiscoveryRecordFillsTheCaller) {
    int64_t dev = device("d1");
    Discovery rec;
    // A stale ID in the caller's record must be ignored and replaced by the one the new row gets.
    rec.ID = 77;
    rec.DeviceID = dev;
    rec.StartedAt = Time::WithMono(1792656000000000000, 5);
    rec.FinishedAt = Time::WithMono(1792656002500000000, 6);
    rec.Partial = true;
    ASSERT_OK(store_->RecordDiscovery(bg(), rec));
    EXPECT_GT(rec.ID, 0);
    EXPECT_NE(rec.ID, 77);
    EXPECT_EQ(rec.TablesJSON, "{}");
    // The caller's times lose their monotonic reading, so the record equals what a later read
    // returns, as the comparisons below rely on.
    EXPECT_FALSE(rec.StartedAt.HasMono());

    // The copy carries the ID of the first row, yet recording it adds a second row instead of
    // changing the first.
    Discovery next = rec;
    next.Partial = false;
    next.TablesJSON = R"({"interfaces":{"status":"ok","rows":48}})";
    ASSERT_OK(store_->RecordDiscovery(bg(), next));
    EXPECT_GT(next.ID, rec.ID);

    auto rows = q().Query(bg(), "SELECT " + discoveriesTable().SelectList(d()) + " FROM discoveries dc ORDER BY dc.id");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    Discovery got;
    ASSERT_OK(scanDiscovery(rows->Data[0], &got));
    EXPECT_EQ(got.ID, rec.ID);
    EXPECT_EQ(got.DeviceID, dev);
    EXPECT_EQ(got.StartedAt, rec.StartedAt);
    EXPECT_EQ(got.FinishedAt, rec.FinishedAt);
    EXPECT_TRUE(got.Partial);
    EXPECT_EQ(got.TablesJSON, "{}");
    // Scans into the same object on purpose or not, Partial must go from true to false here, so
    // the scan has to overwrite the earlier value.
    ASSERT_OK(scanDiscovery(rows->Data[1], &got));
    EXPECT_FALSE(got.Partial);
    EXPECT_EQ(got.TablesJSON, next.TablesJSON);

    // A device that does not exist is refused by the database.
    Discovery orphan = rec;
    orphan.DeviceID = 424242;
    EXPECT_TRUE(store_->RecordDiscovery(bg(), orphan));
    // A failed insert leaves the caller's ID untouched.
    EXPECT_EQ(orphan.ID, rec.ID);
}

TEST_P(RecordsTest, AuditListsOldestFirstInPages) {
    for (int i = 0; i < 3; i++)
        ASSERT_OK(
            store_->AppendAudit(bg(), "discovery", "interface.new", fmt::format("obj{}", i), "null", R"({"a":1})"));
    auto all = must(store_->ListAudit(bg(), Page{}));
    EXPECT_EQ(all.Total, 3);
    ASSERT_EQ(all.Items.size(), 3u);
    EXPECT_EQ(all.Items[0].Object, "obj0");
    EXPECT_EQ(all.Items[2].Object, "obj2");
    EXPECT_EQ(all.Items[0].Before, "null");
    EXPECT_EQ(all.Items[0].After, R"({"a":1})");
    // Offset 1 and limit 1 give the middle entry, while the total still counts all three.
    auto page = must(store_->ListAudit(bg(), Page{1, 1}));
    EXPECT_EQ(page.Total, 3);
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0].Object, "obj1");
}

TEST_P(RecordsTest, LastDiscoveryIsTheLatestStart) {
    int64_t dev = device("d1");
    int64_t other = device("d2");
    EXPECT_TRUE(Is(store_->LastDiscovery(bg(), dev).error(), ErrNotFound));
    Discovery a;
    a.DeviceID = dev;
    a.StartedAt = advance();
    a.FinishedAt = a.StartedAt;
    a.TablesJSON = R"({"later":true})";
    // a is recorded first but starts a minute after b, and c starts an hour after a but belongs to
    // another device. Picking the highest ID would return b, and ignoring the device would return
    // c.
    Discovery b = a;
    b.StartedAt = a.StartedAt.Add(-kMinute);
    b.TablesJSON = R"({"earlier":true})";
    Discovery c = a;
    c.DeviceID = other;
    c.StartedAt = a.StartedAt.Add(kHour);
    ASSERT_OK(store_->RecordDiscovery(bg(), a));
    ASSERT_OK(store_->RecordDiscovery(bg(), b));
    ASSERT_OK(store_->RecordDiscovery(bg(), c));
    auto got = must(store_->LastDiscovery(bg(), dev));
    EXPECT_EQ(got.ID, a.ID);
    EXPECT_EQ(got.TablesJSON, a.TablesJSON);
    EXPECT_EQ(got.StartedAt, a.StartedAt);
}

// The TEST_P bodies above run only through an instantiation of the suite, so this line is what
// makes them execute.
ORVO_STORE_ALL_DIALECTS(RecordsTest);

}  // namespace
}  // namespace orvo::store
