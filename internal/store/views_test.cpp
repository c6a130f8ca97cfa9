/*
 * Checks the store's cross-device reads: interface search, interface counts, device facets and
 * group lists. Each test fills the inventory through the fixture, changes device state with plain
 * SQL where needed, and compares the exact result. The data mixes rows that must appear with
 * retired, purged, excluded or foreign ones that are either left out or deliberately kept, so a
 * lost filter shows up as an extra value or a wrong count. Much of it is inserted out of the
 * expected order, so that a missing sort fails too.
 */
#include <gtest/gtest.h>

#include "store/inventory_fixture_test.h"

namespace orvo::store {
namespace {

class ViewsTest : public InventoryTest {
protected:
    // Writes the column directly, so the interfaces and memberships of the device stay as they
    // were and a test sees the effect of the device's state alone.
    void retire(int64_t dev) { exec("UPDATE devices SET retired_at = ? WHERE id = ?", {clk_->Now(), dev}); }
    void purge(int64_t dev) { exec("UPDATE devices SET purged_at = ? WHERE id = ?", {clk_->Now(), dev}); }

    // "slug/ifname" of each hit, in order.
    std::vector<std::string> hits(const std::string& text, Page p = {}, int64_t* total = nullptr) {
        auto got = must(store_->SearchInterfaceHits(bg(), text, p));
        if (total) *total = got.Total;
        std::vector<std::string> out;
        for (const auto& h : got.Items) out.push_back(h.DeviceSlug + "/" + h.IfName);
        return out;
    }

    // Without "to" the membership has a NULL effective_to and is current. With it, the membership
    // has ended, even when the end equals the start as in DeviceGroups.
    void member(int64_t group, const std::string& iface, std::optional<Time> to = std::nullopt) {
        exec(
            "INSERT INTO group_members (group_id, interface_id, direction, effective_from, effective_to) VALUES "
            "(?, ?, 'both', ?, ?)",
            {group, iface, clk_->Now(), to});
    }

    int64_t group(const std::string& name) { return must(insertGroup(q(), name)); }
};

using Strings = std::vector<std::string>;

TEST_P(ViewsTest, SearchInterfaceHits) {
    // b is created before a, and its interface with the higher second number is passed first. The
    // expected order, a-core before b-edge and lo0 (1) before Ge-0/0/1 (2), therefore cannot come
    // from insertion.
    int64_t b = device("b-edge");
    int64_t a = device("a-core");
    int64_t retired = device("c-retired");
    int64_t purged = device("d-purged");
    Interface excluded = iface(uid(4), 4, "mgmt0", "C:\\share");
    // An excluded interface is still found by the search, although InterfaceCounts leaves it out.
    excluded.Excluded = true;
    ASSERT_OK(store_->UpsertInterfaces(bg(), b, {iface(uid(1), 2, "Ge-0/0/1"), iface(uid(2), 1, "lo0", "loop_back")}));
    ASSERT_OK(store_->UpsertInterfaces(bg(), a,
                                       {iface(uid(3), 3, "xe-1/0/0", "core ge-0/0/1 uplink"), excluded,
                                        iface(uid(5), 5, "ge-9/9/9")}));
    ASSERT_OK(store_->UpsertInterfaces(bg(), retired, {iface(uid(6), 1, "ge-0/0/1")}));
    ASSERT_OK(store_->UpsertInterfaces(bg(), purged, {iface(uid(7), 1, "ge-0/0/1")}));
    // Retired before the search, so ge-9/9/9 is missing from the hits for the empty text even
    // though its device is live.
    ASSERT_OK(store_->RetireInterface(bg(), uid(5)));
    retire(retired);
    purge(purged);

    struct Case {
        std::string text;
        Strings want;
    } cases[] = {
        {"", {"a-core/xe-1/0/0", "a-core/mgmt0", "b-edge/lo0", "b-edge/Ge-0/0/1"}},
        // ifname or ifalias, whatever the case.
        {"GE-0/0", {"a-core/xe-1/0/0", "b-edge/Ge-0/0/1"}},
        // The wildcards of LIKE match only themselves.
        {"_", {"b-edge/lo0"}},
        {"%", {}},
        {"0!", {}},
        // Neither the description nor the device is searched.
        {"descr", {}},
        {"core", {"a-core/xe-1/0/0"}},
        // A backslash is an ordinary character too.
        {"\\SH", {"a-core/mgmt0"}},
        {"\\", {"a-core/mgmt0"}},
    };
    // The empty text matches all four live interfaces. "GE-0/0" finds Ge-0/0/1 by its name and
    // xe-1/0/0 by its alias. "core" finds xe-1/0/0 by its alias but not mgmt0, whose device slug
    // alone contains the word.
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a total left unset cannot pass for the zero of an
        // empty result.
        int64_t total = -1;
        EXPECT_EQ(hits(c.text, {}, &total), c.want) << c.text;
        EXPECT_EQ(total, static_cast<int64_t>(c.want.size())) << c.text;
    }

    // The total counts every match beyond the page.
    int64_t total = 0;
    // Offset 1 and limit 2 over the four hits xe-1/0/0, mgmt0, lo0, Ge-0/0/1 leave the middle two.
    EXPECT_EQ(hits("", {1, 2}, &total), (Strings{"a-core/mgmt0", "b-edge/lo0"}));
    EXPECT_EQ(total, 4);
    // An offset past the end gives an empty page, but the total stays 4.
    EXPECT_EQ(hits("", {10, 2}, &total), Strings{});
    EXPECT_EQ(total, 4);

    // A hit is the whole interface with its device's slug and name.
    auto page = must(store_->SearchInterfaceHits(bg(), "lo0", {}));
    ASSERT_EQ(page.Items.size(), 1u);
    const auto& h = page.Items[0];
    EXPECT_EQ(h.ID, uid(2));
    EXPECT_EQ(h.DeviceID, b);
    EXPECT_EQ(h.IfAlias, "loop_back");
    EXPECT_EQ(h.IfSpeed, 1000000000);
    EXPECT_EQ(h.FirstSeen, clk_->Now().UTC());
    EXPECT_EQ(h.DeviceSlug, "b-edge");
    EXPECT_EQ(h.DeviceName, "Device b-edge");
}

TEST_P(ViewsTest, InterfaceCounts) {
    int64_t busy = device("busy");
    int64_t quiet = device("quiet");
    int64_t gone = device("gone");
    // Builds an interface whose uid, number and name all come from n, so n must differ between the
    // interfaces of this test.
    auto st = [&](int n, int64_t admin, int64_t oper, bool excluded = false) {
        Interface i = iface(uid(n), n, "if" + std::to_string(n));
        i.AdminStatus = admin;
        i.OperStatus = oper;
        i.Excluded = excluded;
        return i;
    };
    // Interface 5 is excluded, which leaves a total of 4. Of those, 2 and 4 are enabled but not
    // up; 1 is up and 3 is disabled, so two are down.
    ASSERT_OK(
        store_->UpsertInterfaces(bg(), busy, {st(1, 1, 1), st(2, 1, 2), st(3, 2, 2), st(4, 1, 7), st(5, 1, 2, true)}));
    // One interface is excluded and the other retired below, so nothing of this device counts and
    // it gets no entry.
    ASSERT_OK(store_->UpsertInterfaces(bg(), quiet, {st(6, 1, 2, true), st(7, 1, 2)}));
    ASSERT_OK(store_->RetireInterface(bg(), uid(7)));
    // Device state is not considered.
    ASSERT_OK(store_->UpsertInterfaces(bg(), gone, {st(8, 2, 2)}));
    retire(gone);

    auto counts = must(store_->InterfaceCounts(bg(), {busy, quiet, gone}));
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[busy].Total, 4);
    EXPECT_EQ(counts[busy].Down, 2);
    // Looked up with count(), because operator[] would insert the missing key. The size is checked
    // first for the same reason.
    EXPECT_EQ(counts.count(quiet), 0u);
    EXPECT_EQ(counts[gone].Total, 1);
    EXPECT_EQ(counts[gone].Down, 0);

    // Only the devices asked for.
    auto some = must(store_->InterfaceCounts(bg(), {gone, quiet}));
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[gone].Total, 1);
    EXPECT_TRUE(must(store_->InterfaceCounts(bg(), {})).empty());
}

TEST_P(ViewsTest, DeviceFacets) {
    // The retired and the purged device carry values no other device has, such as "attic" and
    // "basement", so either filter failing adds a visible entry.
    struct Dev {
        std::string slug, site, role, kind;
        bool retired, purged;
    } devs[] = {
        {"a", "lab", "core", "network", false, false},
        {"b", "lab", "edge", "vm", false, false},
        {"c", "", "", "network", false, false},
        {"d", "dc-2", "core", "container", false, false},
        {"e", "attic", "spare", "check_only", true, false},
        {"f", "basement", "old", "weird", false, true},
        {"g", "dc-1", "", "", false, false},
    };
    for (const auto& dv : devs) {
        int64_t id = device(dv.slug);
        exec("UPDATE devices SET site = ?, role = ?, kind = ? WHERE id = ?", {dv.site, dv.role, dv.kind, id});
        if (dv.retired) retire(id);
        if (dv.purged) purge(id);
    }
    auto f = must(store_->DeviceFacets(bg()));
    // "lab" is held by two devices and listed once; the empty site of c is dropped.
    EXPECT_EQ(f.Sites, (Strings{"dc-1", "dc-2", "lab"}));
    EXPECT_EQ(f.Roles, (Strings{"core", "edge"}));
    // The empty kind of g is kept and sorts first.
    EXPECT_EQ(f.Kinds, (Strings{"", "container", "network", "vm"}));
}

TEST_P(ViewsTest, DeviceGroups) {
    int64_t dev = device("g1");
    int64_t other = device("g2");
    ASSERT_OK(
        store_->UpsertInterfaces(bg(), dev, {iface(uid(1), 1, "a"), iface(uid(2), 2, "b"), iface(uid(3), 3, "c")}));
    ASSERT_OK(store_->UpsertInterfaces(bg(), other, {iface(uid(9), 1, "x")}));
    ASSERT_OK(store_->RetireInterface(bg(), uid(3)));
    int64_t uplinks = group("uplinks");
    int64_t ended = group("ended");
    int64_t customers = group("customers");
    // Two groups may share a name, so the id has to decide their order. Their members are added in
    // the opposite order below.
    int64_t customers2 = group("customers");
    int64_t theirs = group("theirs");
    member(uplinks, uid(1));
    member(uplinks, uid(2));  // held twice, listed once
    member(ended, uid(1), clk_->Now());
    member(customers2, uid(3));  // a retired interface counts
    member(customers, uid(2));
    // Belongs to an interface of the other device, so it must not be listed.
    member(theirs, uid(9));

    auto got = must(store_->DeviceGroups(bg(), dev));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ID, customers);
    EXPECT_EQ(got[1].ID, customers2);
    EXPECT_EQ(got[2].ID, uplinks);
    EXPECT_EQ(got[2].Name, "uplinks");
    EXPECT_EQ(got[2].Kind, "site");
    EXPECT_TRUE(must(store_->DeviceGroups(bg(), 424242)).empty());
}

// TEST_P only defines the tests; they run once the suite is instantiated here.
ORVO_STORE_ALL_DIALECTS(ViewsTest);

}  // namespace
}  // namespace orvo::store
