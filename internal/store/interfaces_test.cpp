/*
 * Checks how interfaces and component rows are written, retired, revived and listed, against a
 * real store. Most tests follow one pattern: write, move the clock with advance(), write again,
 * then compare times to see which survived. The clock has to move between writes, since a wrongly
 * overwritten time would otherwise equal the old one. Refusals are followed by reads which show
 * that the stored rows did not change.
 */
#include <gtest/gtest.h>

#include "store/inventory_fixture_test.h"

namespace orvo::store {
namespace {

// Interfaces are read back through the store's own methods. Component rows also have a direct
// query, because ListComponents leaves out the retired ones.
class InterfacesTest : public InventoryTest {
protected:
    Interface get(const std::string& id) { return must(store_->GetInterface(bg(), id)); }

    std::vector<std::string> ids(const std::vector<Interface>& l) {
        std::vector<std::string> out;
        for (const auto& i : l) out.push_back(i.ID);
        return out;
    }

    // Table name and index joined, as in "psu/A", so that one comparison covers both the content
    // and the order of a list.
    std::vector<std::string> idxs(const std::vector<Component>& l) {
        std::vector<std::string> out;
        for (const auto& c : l) out.push_back(c.TableName + "/" + c.Idx);
        return out;
    }

    // Device and table name stay unset, because ReplaceComponents fills them from its own
    // arguments.
    Component comp(const std::string& idx, const std::string& label) {
        Component c;
        c.Idx = idx;
        c.Label = label;
        return c;
    }

    // Every component row of a device, retired ones included.
    std::map<std::string, Component> allComponents(int64_t dev) {
        auto rows = q().Query(bg(),
                              "SELECT " + componentsTable().SelectList(d()) +
                                  " FROM device_components dc WHERE dc.device_id = ?",
                              {dev});
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the next line leaves with an empty map.
        EXPECT_TRUE(rows.ok()) << rows.error().message();
        std::map<std::string, Component> out;
        if (!rows.ok()) return out;
        for (const auto& r : *rows) {
            Component c;
            EXPECT_OK(scanComponent(r, &c));
            out[c.TableName + "/" + c.Idx] = c;
        }
        return out;
    }
};

// Two rounds over the same ids: the first inserts, the second must overwrite everything except the
// first sighting.
TEST_P(InterfacesTest, UpsertInsertsThenOverwritesKeepingFirstSeen) {
    int64_t dev = device("core-1");
    Time t0 = clk_->Now().UTC();
    auto a = iface(uid(1), 1, "ge-0/0/1");
    auto b = iface(uid(2), 2, "ge-0/0/2");
    a.DeviceID = 999;  // the call's device wins
    // Must be ignored as well: a new row starts at the store's clock, t0.
    a.FirstSeen = Time::FromUnix(1);
    ASSERT_OK(store_->UpsertInterfaces(bg(), dev, {a, b}));
    for (const auto& id : {uid(1), uid(2)}) {
        auto got = get(id);
        EXPECT_EQ(got.DeviceID, dev);
        EXPECT_EQ(got.FirstSeen, t0);
        EXPECT_EQ(got.LastDiscovered, t0);
        EXPECT_FALSE(got.RetiredAt);
    }

    // Prepares the second round: interface 2 has a retirement to lose and interface 1 a counter
    // value to be overwritten.
    ASSERT_OK(store_->RetireInterface(bg(), uid(2)));
    ASSERT_OK(sql().SetCounterDiscontinuity(bg(), uid(1), 77));
    Time t1 = advance();

    // Every column but the first sighting takes the given values; a
    // retired interface given without a retirement is live again.
    Interface changed = iface(uid(1), 11, "xe-1/0/1", "uplink");
    changed.IfDescr = "new descr";
    changed.IfPhysAddr = "aa:bb:cc:dd:ee:ff";
    // The largest unsigned 32-bit number, which a signed 32-bit column could not hold.
    changed.IfSpeed = 4294967295;
    changed.IfHighSpeed = 10000;
    changed.IfType = 161;
    changed.AdminStatus = 2;
    changed.OperStatus = 7;
    changed.HasHCCounters = false;
    changed.Excluded = true;
    changed.Unreliable = true;
    // Zero has to replace the 77 stored above, so an upsert that skipped zero values would show.
    changed.CounterDiscontinuity = 0;
    Interface revived = iface(uid(2), 2, "ge-0/0/2");
    Interface retiredNow = iface(uid(3), 3, "ge-0/0/3");
    // One second before t1, with a monotonic reading of 99 that must not come back from the
    // database.
    retiredNow.RetiredAt = Time::WithMono(t1.UnixNano() - 1000000000, 99);  // carries a retirement
    ASSERT_OK(store_->UpsertInterfaces(bg(), dev, {changed, revived, retiredNow}));

    auto got = get(uid(1));
    // Starts from the given interface and changes only the three fields the call decides itself.
    // Comparing the whole struct also catches two columns swapped in the update.
    Interface want = changed;
    want.DeviceID = dev;
    want.FirstSeen = t0;
    want.LastDiscovered = t1;
    EXPECT_EQ(got, want);

    auto rev = get(uid(2));
    EXPECT_FALSE(rev.RetiredAt);
    EXPECT_EQ(rev.FirstSeen, t0);
    auto ret = get(uid(3));
    ASSERT_TRUE(ret.RetiredAt);
    // The given time is kept, not replaced by the time of the call.
    EXPECT_EQ(*ret.RetiredAt, Time::FromUnixNano(t1.UnixNano() - 1000000000));
    EXPECT_FALSE(ret.RetiredAt->HasMono());
    EXPECT_EQ(ret.FirstSeen, t1);

    // Inside a caller's transaction the upsert goes with it.
    Error mine = New("changed my mind");
    // The upsert succeeds and the callback then returns its own error, so the row must vanish with
    // the outer transaction and that error must come back unchanged.
    Error e = store_->WithTx(bg(), [&](Store& tx) {
        if (auto err = tx.UpsertInterfaces(bg(), dev, {iface(uid(4), 4, "gone")})) return err;
        return mine;
    });
    EXPECT_EQ(e, mine);
    EXPECT_EQ(store_->GetInterface(bg(), uid(4)).error(), ErrNotFound);
}

// Each case mixes entries that would be accepted with one that is refused, so a partial write
// would be visible.
TEST_P(InterfacesTest, UpsertRefusalsChangeNothing) {
    int64_t seven = device("dev-7");
    int64_t eight = device("dev-8");
    ASSERT_OK(store_->UpsertInterfaces(bg(), seven, {iface(uid(1), 1, "a"), iface(uid(2), 2, "b")}));
    ASSERT_OK(store_->UpsertInterfaces(bg(), eight, {iface(uid(10), 1, "x")}));

    // An empty list is no work at all, whatever the device.
    EXPECT_OK(store_->UpsertInterfaces(bg(), 424242, {}));

    // list is upserted for device seven; the error must match sentinel through Is and msg word for
    // word.
    struct Case {
        std::string name;
        std::vector<Interface> list;
        Error sentinel;
        std::string msg;
    } cases[] = {
        {"not a ulid",
         {iface(uid(2), 2, "changed"), iface("eth0", 3, "c")},
         ErrInvalidArgument,
         "store: invalid argument: interface id \"eth0\" is not a ULID"},
        {"letter I",
         {iface("01j0000000000000000000000i", 3, "c")},
         ErrInvalidArgument,
         "store: invalid argument: interface id \"01j0000000000000000000000i\" is not a ULID"},
        {"first character above 7",
         {iface("8" + uid(1).substr(1), 3, "c")},
         ErrInvalidArgument,
         "store: invalid argument: interface id \"8" + uid(1).substr(1) + "\" is not a ULID"},
        {"duplicate",
         {iface(uid(2), 2, "changed"), iface(uid(3), 3, "c"), iface(uid(2), 2, "again")},
         ErrInvalidArgument,
         "store: invalid argument: duplicate interface id " + uid(2)},
        // Interface 2 was updated before the clash: it is rolled back too.
        {"another device's",
         {iface(uid(2), 2, "changed"), iface(uid(3), 3, "c"), iface(uid(10), 1, "moved")},
         ErrConflict,
         "store: conflict: interface " + uid(10) + " belongs to another device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        advance();
        Error e = store_->UpsertInterfaces(bg(), seven, c.list);
        ASSERT_TRUE(e);
        EXPECT_TRUE(Is(e, c.sentinel));
        EXPECT_EQ(e.message(), c.msg);
        // Interface 2 would carry the name "changed" after a partial write, interface 10 would
        // have moved to device seven, and interface 3 would exist.
        EXPECT_EQ(get(uid(2)).IfName, "b");
        EXPECT_EQ(get(uid(10)).DeviceID, eight);
        EXPECT_EQ(store_->GetInterface(bg(), uid(3)).error(), ErrNotFound);
    }
    // Upper case is a ULID as well.
    EXPECT_OK(store_->UpsertInterfaces(bg(), seven, {iface("01J" + uid(5).substr(3), 5, "e")}));
}

// 1200 rows are more than one batch of 100, so full batches and a shorter remainder both occur
// across the calls.
TEST_P(InterfacesTest, ManyInterfacesGoInChunks) {
    int64_t dev = device("big");
    int64_t other = device("other");
    Time t0 = clk_->Now().UTC();
    std::vector<Interface> list;
    // Ids run from uid(0) to uid(1199) and the ifindex from 1 to 1200.
    for (int n = 0; n < 1200; ++n) list.push_back(iface(uid(n), n + 1, "if" + std::to_string(n)));
    ASSERT_OK(store_->UpsertInterfaces(bg(), dev, list));
    auto stored = must(store_->ListInterfaces(bg(), dev, true));
    ASSERT_EQ(stored.size(), 1200u);
    for (const auto& i : stored) {
        // ASSERT and not EXPECT, so that a fault common to all rows is reported once and not 1200
        // times.
        ASSERT_EQ(i.FirstSeen, t0);
        ASSERT_EQ(i.LastDiscovered, t0);
    }

    // Known ids past the first lookup chunk are found, not inserted twice.
    Time t1 = advance();
    // The late interface is appended after this loop and so keeps an empty alias, which the check
    // below relies on.
    for (auto& i : list) i.IfAlias = "seen again";
    list.push_back(iface(uid(5000), 5000, "late"));
    ASSERT_OK(store_->UpsertInterfaces(bg(), dev, list));
    stored = must(store_->ListInterfaces(bg(), dev, true));
    ASSERT_EQ(stored.size(), 1201u);
    for (const auto& i : stored) {
        ASSERT_EQ(i.FirstSeen, i.ID == uid(5000) ? t1 : t0) << i.ID;
        ASSERT_EQ(i.LastDiscovered, t1);
        ASSERT_EQ(i.IfAlias, i.ID == uid(5000) ? "" : "seen again");
    }

    // A foreign id in the third chunk is caught as well.
    list[1100].ID = uid(9000);
    // The id must be stored under the other device first; otherwise the next call would insert it
    // as new.
    ASSERT_OK(store_->UpsertInterfaces(bg(), other, {iface(uid(9000), 1, "theirs")}));
    Error e = store_->UpsertInterfaces(bg(), dev, list);
    EXPECT_TRUE(Is(e, ErrConflict)) << e.message();
}

TEST_P(InterfacesTest, RetireAndCounterDiscontinuity) {
    int64_t dev = device("r1");
    ASSERT_OK(store_->UpsertInterfaces(bg(), dev, {iface(uid(1), 1, "a")}));
    Time t1 = advance();
    ASSERT_OK(store_->RetireInterface(bg(), uid(1)));
    ASSERT_EQ(get(uid(1)).RetiredAt, t1);

    // Moves the clock so that a second retirement overwriting the first would show as a time other
    // than t1.
    advance();
    Error again = store_->RetireInterface(bg(), uid(1));
    EXPECT_TRUE(Is(again, ErrConflict));
    EXPECT_EQ(again.message(), "store: conflict: interface already retired");
    EXPECT_EQ(get(uid(1)).RetiredAt, t1);
    EXPECT_EQ(store_->RetireInterface(bg(), uid(2)), ErrNotFound);

    auto* cd = store_.get();
    // Too large for 32 bits, so a narrower column or conversion would change it.
    ASSERT_OK(cd->SetCounterDiscontinuity(bg(), uid(1), 123456789012));
    EXPECT_EQ(get(uid(1)).CounterDiscontinuity, 123456789012);
    // The value already stored still names an existing row.
    EXPECT_OK(cd->SetCounterDiscontinuity(bg(), uid(1), 123456789012));
    EXPECT_EQ(cd->SetCounterDiscontinuity(bg(), uid(2), 1), ErrNotFound);
}

TEST_P(InterfacesTest, ListAndGet) {
    int64_t dev = device("l1");
    int64_t other = device("l2");
    // Same ifindex twice (a renumbering in progress): the id decides.
    ASSERT_OK(store_->UpsertInterfaces(bg(), dev,
                                       {iface(uid(3), 2, "c"), iface(uid(1), 10, "a"), iface(uid(2), 2, "b"),
                                        iface(uid(4), 1, "d")}));
    // Shares ifindex 1 with an interface of the first device and must appear in neither list
    // below.
    ASSERT_OK(store_->UpsertInterfaces(bg(), other, {iface(uid(9), 1, "x")}));
    ASSERT_OK(store_->RetireInterface(bg(), uid(4)));

    // uid(2) comes ahead of uid(3) although it was given later, and ifindex 10 comes last, so the
    // order is by number and not by text.
    EXPECT_EQ(ids(must(store_->ListInterfaces(bg(), dev, false))), (std::vector<std::string>{uid(2), uid(3), uid(1)}));
    EXPECT_EQ(ids(must(store_->ListInterfaces(bg(), dev, true))),
              (std::vector<std::string>{uid(4), uid(2), uid(3), uid(1)}));
    EXPECT_TRUE(must(store_->ListInterfaces(bg(), 424242, true)).empty());

    auto retired = get(uid(4));
    EXPECT_TRUE(retired.RetiredAt);
    EXPECT_EQ(retired.IfName, "d");
    EXPECT_EQ(store_->GetInterface(bg(), uid(8)).error(), ErrNotFound);
}

// Follows one component through being found, lost, lost again and found again, checking its times
// at each step.
TEST_P(InterfacesTest, ReplaceComponentsRetiresAndRevives) {
    int64_t dev = device("c1");
    int64_t other = device("c2");
    Time t0 = clk_->Now().UTC();
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "psu", {comp("A", "PSU A"), comp("B", "PSU B"), comp("C", "PSU C")}));
    // The fan row shares only the device and the next one only the table name and index. They
    // catch an update whose condition lacks either part.
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "fan", {comp("1", "Fan 1")}));
    ASSERT_OK(store_->ReplaceComponents(bg(), other, "psu", {comp("C", "theirs")}));

    Time t1 = advance();
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "psu", {comp("A", "PSU A2"), comp("B", "PSU B2")}));
    auto all = allComponents(dev);
    EXPECT_EQ(all["psu/A"].Label, "PSU A2");
    EXPECT_EQ(all["psu/A"].FirstSeen, t0);
    EXPECT_FALSE(all["psu/A"].RetiredAt);
    EXPECT_EQ(all["psu/B"].FirstSeen, t0);
    EXPECT_EQ(all["psu/C"].RetiredAt, t1);
    EXPECT_EQ(all["psu/C"].Label, "PSU C");
    // Neighbouring rows must still be live: replacing one table of one device retires nothing
    // elsewhere.
    EXPECT_FALSE(all["fan/1"].RetiredAt);
    EXPECT_FALSE(allComponents(other)["psu/C"].RetiredAt);

    // Missing again: the first retirement time stays.
    advance();
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "psu", {comp("A", "PSU A2"), comp("B", "PSU B2")}));
    EXPECT_EQ(allComponents(dev)["psu/C"].RetiredAt, t1);

    // Found again: live, with the label given and its first sighting.
    advance();
    ASSERT_OK(
        store_->ReplaceComponents(bg(), dev, "psu", {comp("A", "PSU A2"), comp("B", "PSU B2"), comp("C", "back")}));
    all = allComponents(dev);
    EXPECT_FALSE(all["psu/C"].RetiredAt);
    EXPECT_EQ(all["psu/C"].Label, "back");
    EXPECT_EQ(all["psu/C"].FirstSeen, t0);

    // An empty list retires the table's live rows and nothing else.
    Time t4 = advance();
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "psu", {}));
    all = allComponents(dev);
    for (const auto* k : {"psu/A", "psu/B", "psu/C"}) EXPECT_EQ(all[k].RetiredAt, t4) << k;
    EXPECT_FALSE(all["fan/1"].RetiredAt);
    // Three psu rows and one fan row: retiring has deleted nothing.
    EXPECT_EQ(all.size(), 4u);

    // The same new index twice breaks the key; the whole replace is undone.
    advance();
    // A is stored and comes first, so it is updated and made live before the second D fails. Its
    // old label and retirement time below prove that the update was rolled back.
    Error e = store_->ReplaceComponents(bg(), dev, "psu", {comp("A", "again"), comp("D", "d"), comp("D", "d2")});
    EXPECT_TRUE(Is(e, ErrConflict)) << e.message();
    all = allComponents(dev);
    EXPECT_EQ(all.count("psu/D"), 0u);
    EXPECT_EQ(all["psu/A"].RetiredAt, t4);
    EXPECT_EQ(all["psu/A"].Label, "PSU A2");
}

// The indexes are given out of order, so the sorting must come from the query.
TEST_P(InterfacesTest, ListComponentsLiveRowsInTextOrder) {
    int64_t dev = device("o1");
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "temp", {comp("2", "b"), comp("10", "a"), comp("1", "c")}));
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "fan", {comp("9", "f"), comp("gone", "g")}));
    // Leaving "gone" out retires it, so the list below must not contain it.
    ASSERT_OK(store_->ReplaceComponents(bg(), dev, "fan", {comp("9", "f")}));
    auto got = must(store_->ListComponents(bg(), dev));
    EXPECT_EQ(idxs(got), (std::vector<std::string>{"fan/9", "temp/1", "temp/10", "temp/2"}));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].DeviceID, dev);
    EXPECT_EQ(got[0].Label, "f");
    EXPECT_TRUE(must(store_->ListComponents(bg(), 424242)).empty());
}

// A TEST_P body runs only for the parameters its suite is instantiated with.
ORVO_STORE_ALL_DIALECTS(InterfacesTest);

}  // namespace
}  // namespace orvo::store
