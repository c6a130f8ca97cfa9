/*
 * Tests how the store picks a subset of devices by conditions, by listed slugs and by exceptions.
 * The fixture creates devices and remembers their slugs and IDs by name; the test then retires one
 * and purges another in SQL and runs a table of subsets against the rest. Results are compared as
 * ordered lists, so expected names stand in name order. Devices must be added before the cases are
 * built, as these read the remembered slugs.
 */
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "store/inventory_fixture_test.h"

namespace orvo::store {
namespace {

// Both maps are keyed by device name, which a test chooses; slug and ID are read back after
// creation.
class SubsetTest : public InventoryTest {
protected:
    // A device of this name, enabled or not, in a poll state, last seen at
    // seen (never when absent).
    void add(const std::string& name, bool enabled, const std::string& state, std::optional<Time> seen) {
        Device d;
        d.Name = name;
        d.Kind = "network";
        d.Enabled = enabled;
        // Compares whole strings: "d degraded" sorts before "e" and gets ams, while "e backoff" is
        // longer than "e", sorts after it and gets fra.
        d.Site = name < "e" ? "ams" : "fra";
        ASSERT_OK(store_->CreateDevice(bg(), d));
        ASSERT_OK(store_->SetPollState(bg(), d.ID, state, {}));
        if (seen) ASSERT_OK(store_->TouchDevice(bg(), d.ID, *seen));
        slug_[name] = d.Slug;
        id_[name] = d.ID;
    }
    // The names of the page, and the total through *total.
    std::vector<std::string> names(const DeviceSubset& s, Page p = {0, 1000}, int64_t* total = nullptr,
                                   DeviceFilter f = {}) {
        auto got = must(store_->ListDevicesIn(bg(), f, s, p));
        if (total) *total = got.Total;
        std::vector<std::string> out;
        for (const auto& d : got.Items) out.push_back(d.Name);
        return out;
    }
    std::vector<std::string> slugs(std::initializer_list<const char*> names) {
        std::vector<std::string> out;
        // The name must have been added before, since operator[] gives an empty slug for an
        // unknown one.
        for (const char* n : names) out.push_back(slug_[n]);
        return out;
    }
    std::map<std::string, std::string> slug_;
    std::map<std::string, int64_t> id_;
};

using Strings = std::vector<std::string>;
using Cond = DeviceSubset::Conditions;

TEST_P(SubsetTest, ConditionsSlugsAndExceptions) {
    const Time now = clk_->Now().UTC(), cutoff = now.Add(-3 * kMinute);
    add("a fresh", true, "ok", now.Add(-kMinute));
    add("b stale", true, "ok", now.Add(-10 * kMinute));
    add("c never", true, "ok", std::nullopt);
    add("d degraded", true, "degraded", now.Add(-kMinute));
    add("e backoff", true, "backoff", std::nullopt);
    add("f maintenance", true, "maintenance", now.Add(-10 * kMinute));
    add("g disabled", false, "ok", now.Add(-kMinute));
    add("h retired", true, "ok", std::nullopt);
    add("i purged", true, "ok", std::nullopt);
    // Seen exactly at the cutoff: not before it, and since it.
    add("j at the cutoff", true, "ok", cutoff);
    // Both rows are enabled, "ok" and have no last-seen time, so "never seen" would list them if
    // retired_at and purged_at were not checked. Their slugs stay in slug_ for the cases below.
    exec("UPDATE devices SET retired_at = ? WHERE id = ?", {now, id_["h retired"]});
    exec("UPDATE devices SET purged_at = ? WHERE id = ?", {now, id_["i purged"]});
    const Strings live = {"a fresh",   "b stale",       "c never",    "d degraded",
                          "e backoff", "f maintenance", "g disabled", "j at the cutoff"};

    // Texts that mean something to JSON, to an array literal or to SQL
    // find nothing and break nothing.
    Strings hostile = {"a\"b", "x'y", "{}", ",", "\\", "[1]", "NULL", "%", "\xff"};
    // One real slug among them shows that the odd texts don't spoil the rest of the list.
    hostile.push_back(slug_["a fresh"]);
    // More slugs than any dialect takes as parameters of their own.
    Strings many;
    for (int i = 0; i < 40000; i++) many.push_back(fmt::format("nobody-{}", i));
    // The real slug goes last, behind 40,000 that match nothing, so a list cut short would fail
    // both cases that use it.
    many.push_back(slug_["b stale"]);

    // A subset holds conditions, slugs and exceptions, in that order. Conditions left out pick
    // nothing, while Cond{} sets no limit and picks every live device. Exceptions take away from
    // what the conditions pick, not from the slugs: "a fresh" is in both lists of one case and
    // stays. NeverSeen beside SeenBefore widens the match, adding "c never" and "e backoff" to "b
    // stale".
    struct {
        const char* name;
        DeviceSubset s;
        Strings want;
    } cases[] = {
        {"nothing", {}, {}},
        {"every device", {Cond{}, {}, {}}, live},
        {"disabled", {Cond{.Enabled = false}, {}, {}}, {"g disabled"}},
        {"stale", {Cond{.Enabled = true, .NotPollStates = {"maintenance"}, .SeenBefore = cutoff}, {}, {}}, {"b stale"}},
        {"stale or never seen",
         {Cond{.Enabled = true, .NotPollStates = {"maintenance"}, .SeenBefore = cutoff, .NeverSeen = true}, {}, {}},
         {"b stale", "c never", "e backoff"}},
        {"never seen", {Cond{.NeverSeen = true}, {}, {}}, {"c never", "e backoff"}},
        {"seen since",
         {Cond{.Enabled = true, .PollStates = {"ok"}, .SeenSince = cutoff}, {}, {}},
         {"a fresh", "j at the cutoff"}},
        {"backing off or degraded, fresh",
         {Cond{.Enabled = true, .PollStates = {"degraded", "backoff"}, .SeenSince = cutoff}, {}, {}},
         {"d degraded"}},
        {"slugs alone", {{}, slugs({"g disabled", "c never"}), {}}, {"c never", "g disabled"}},
        {"slugs or a condition",
         {Cond{.PollStates = {"degraded"}}, slugs({"g disabled"}), {}},
         {"d degraded", "g disabled"}},
        {"a condition except slugs",
         {Cond{.Enabled = true}, {}, slugs({"a fresh", "d degraded"})},
         {"b stale", "c never", "e backoff", "f maintenance", "j at the cutoff"}},
        {"slugs over the exceptions",
         {Cond{.Enabled = true}, slugs({"a fresh"}), slugs({"a fresh", "b stale"})},
         {"a fresh", "c never", "d degraded", "e backoff", "f maintenance", "j at the cutoff"}},
        {"retired and purged never", {{}, slugs({"h retired", "i purged"}), {}}, {}},
        {"hostile slugs", {{}, hostile, {}}, {"a fresh"}},
        {"hostile exceptions", {Cond{.Enabled = false}, {}, hostile}, {"g disabled"}},
        {"40,001 slugs", {{}, many, {}}, {"b stale"}},
        {"40,001 exceptions",
         {Cond{.PollStates = {"ok"}}, {}, many},
         {"a fresh", "c never", "g disabled", "j at the cutoff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at -1 so that a total left unset can't pass for the 0 of an empty result.
        int64_t total = -1;
        EXPECT_EQ(names(c.s, {0, 1000}, &total), c.want);
        EXPECT_EQ(total, int64_t(c.want.size()));
    }

    // The list's own filter, paging and order apply as in ListDevices.
    int64_t total = 0;
    // Offset 2 skips "a fresh" and "b stale", limit 3 takes the next three, and the total still
    // counts all 8.
    EXPECT_EQ(names({Cond{}, {}, {}}, {2, 3}, &total), (Strings{"c never", "d degraded", "e backoff"}));
    EXPECT_EQ(total, 8);
    EXPECT_EQ(names({Cond{.Enabled = true}, {}, {}}, {0, 1000}, &total, {.Site = "ams"}),
              (Strings{"a fresh", "b stale", "c never", "d degraded"}));
    // The same slug found nothing in the cases above; IncludeRetired lets it through.
    EXPECT_EQ(names({{}, slugs({"h retired"}), {}}, {0, 1000}, &total, {.IncludeRetired = true}),
              (Strings{"h retired"}));
    // The count of all, whether the page is full, ends the list, lies past
    // it or nothing matches.
    for (auto [p, items, want] : {std::tuple{Page{0, 3}, 3, 8},
                                  {Page{3, 3}, 3, 8},
                                  {Page{6, 3}, 2, 8},
                                  {Page{8, 3}, 0, 8},
                                  {Page{90, 3}, 0, 8},
                                  {Page{0, 1000}, 8, 8}}) {
        // Offset 6 with limit 3 leaves 8 - 6 = 2 items, offsets 8 and 90 leave none.
        auto got = must(store_->ListDevices(bg(), {}, p));
        EXPECT_EQ(int64_t(got.Items.size()), items) << p.Offset << "+" << p.Limit;
        EXPECT_EQ(got.Total, want) << p.Offset << "+" << p.Limit;
    }
    EXPECT_EQ(must(store_->ListDevices(bg(), {.Site = "nowhere"}, {0, 10})).Total, 0);
    EXPECT_EQ(must(store_->ListDevices(bg(), {.Site = "nowhere"}, {20, 10})).Total, 0);
    auto page = must(store_->ListDevices(bg(), {}, {0, 1000}));
    // Compares whole items, not just names, so a field filled differently by the two calls shows
    // up.
    auto in = must(store_->ListDevicesIn(bg(), {}, {Cond{}, {}, {}}, {0, 1000}));
    EXPECT_EQ(in.Items, page.Items);
}

ORVO_STORE_ALL_DIALECTS(SubsetTest);

}  // namespace
}  // namespace orvo::store
