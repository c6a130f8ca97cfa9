/*
 * Checks the matcher through a table of small inventories, each compared with one line of text
 * that shows actions, ids, groups and retirements together. Builders make stored and discovered
 * interfaces from the few fields that matching reads, and a counting id source makes fresh
 * identities predictable. Two further tests cover what that line can't show: the contents of the
 * stored row handed back, and the order of fresh ids over a longer list.
 */
#include "discovery/matcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvo::discovery {
namespace {

// The retirement time is an arbitrary fixed value; the matcher looks only at whether one is set.
store::Interface stored(std::string id, int64_t ifindex, std::string name, std::string descr, std::string mac,
                        bool retired = false) {
    store::Interface i;
    i.ID = std::move(id);
    i.IfIndex = ifindex;
    i.IfName = std::move(name);
    i.IfDescr = std::move(descr);
    i.IfPhysAddr = std::move(mac);
    if (retired) i.RetiredAt = Time::FromUnix(1000);
    return i;
}

// Sets the four fields the matcher compares. An empty string stands for a value the device did not
// report and must not count as name or description evidence.
Iface found(int64_t ifindex, std::string name, std::string descr, std::string mac) {
    Iface f;
    f.IfIndex = ifindex;
    f.Name = std::move(name);
    f.Descr = std::move(descr);
    f.PhysAddr = std::move(mac);
    return f;
}

// The decision in a compact text: per outcome "action:id" (fresh ids read
// "N1", "N2"... in the order they were made), then groups and retirements.
std::string summary(const MatchResult& r) {
    std::string s;
    for (const auto& o : r.Outcomes) {
        s += fmt::format("{}:{}", o.Action, o.ID);
        // The group suffix appears for split outcomes only, as others keep the index -1.
        if (o.Group >= 0) s += fmt::format("@g{}", o.Group);
        s += " ";
    }
    // Candidates are printed by id in the order the matcher left them, so a wanted text also fixes
    // the sorting of reasons, interfaces and rows.
    for (size_t g = 0; g < r.Groups.size(); g++) {
        s += fmt::format("| g{} [", g);
        for (const auto& x : r.Groups[g].Reasons) s += x + ",";
        s += "] found=";
        for (int f : r.Groups[g].Found) s += fmt::format("{},", f);
        s += " cand=";
        for (const auto& c : r.Groups[g].Candidates) s += c.ID + ",";
        s += " ";
    }
    s += "| retire=";
    for (const auto& e : r.Retire) s += e.ID + ",";
    return s;
}

// The counter starts again with each call, so the wanted texts of the cases don't depend on one
// another.
MatchResult run(const std::vector<store::Interface>& existing, const std::vector<Iface>& f,
                const std::set<std::string>& held = {}) {
    int n = 0;
    return Match(existing, f, held, [&] { return fmt::format("N{}", ++n); });
}

const std::string macA = "00:00:00:00:00:0a", macB = "00:00:00:00:00:0b", macC = "00:00:00:00:00:0c";

// One inventory and its expected summary; held lists ids that an open review keeps out of
// matching.
struct Case {
    std::string name;
    std::vector<store::Interface> existing;
    std::vector<Iface> found;
    std::set<std::string> held;
    std::string want;
};

// The cases go from plain matches to mixed evidence. In the name conflict case the pool is A at 0
// and B at 1, and the interface has the name of A with the description and address of B. Its name
// gives {0}, the other evidence {1}, so the union {0,1} is flagged and a split results. Both rows
// are claimed as candidates, which is why the retire list stays empty.
TEST(Match, Table) {
    // The sorted union case, traced: A and B are equal, C differs. Interface 0 fits A and B,
    // giving candidates {0,1}; interface 1 has their name but the description and address of C,
    // giving {0,1,2} and a conflict. The claims are 2, 2 and 1, so neither pairs and both note
    // shared_candidate. The shared rows join them into one group, whose reasons are merged without
    // repeats and sorted.
    std::vector<Case> cases = {
        {"nothing stored: all new",
         {},
         {found(1, "ge-0", "G0", macA), found(2, "ge-1", "G1", macB)},
         {},
         "new:N1 new:N2 | retire="},
        {"nothing found: active retired, retired pool kept",
         {stored("A", 1, "ge-0", "G0", macA), stored("B", 2, "ge-1", "G1", macB, true)},
         {},
         {},
         "| retire=A,"},
        {"renumbered port keeps its identity",
         {stored("A", 1, "ge-0", "G0", macA), stored("B", 2, "ge-1", "G1", macB)},
         {found(7, "ge-0", "G0", macA), found(9, "ge-1", "G1", macB)},
         {},
         "matched:A matched:B | retire="},
        {"two ports swapped by ifIndex",
         {stored("A", 1, "ge-0", "G0", macA), stored("B", 2, "ge-1", "G1", macB)},
         {found(1, "ge-1", "G1", macB), found(2, "ge-0", "G0", macA)},
         {},
         "matched:B matched:A | retire="},
        {"two identical stored: multiple candidates, both kept",
         {stored("A", 1, "ge-0", "G0", macA), stored("B", 2, "ge-0", "G0", macA)},
         {found(3, "ge-0", "G0", macA)},
         {},
         "split:N1@g0 | g0 [multiple_candidates,] found=0, cand=A,B, | retire="},
        {"name of A, description and address of B: name conflict",
         {stored("A", 1, "ge-0", "G0", macA), stored("B", 2, "ge-1", "G1", macB)},
         {found(1, "ge-0", "G1", macB)},
         {},
         "split:N1@g0 | g0 [name_conflict,] found=0, cand=A,B, | retire="},
        {"two discovered share one candidate",
         {stored("A", 1, "ge-0", "G0", macA)},
         {found(1, "ge-0", "X", ""), found(2, "ge-0", "Y", "")},
         {},
         "split:N1@g0 split:N2@g0 | g0 [shared_candidate,] found=0,1, cand=A, | retire="},
        {"same ifIndex and address, new name: renamed",
         {stored("A", 5, "ge-0", "G0", macA)},
         {found(5, "xe-0", "X0", macA)},
         {},
         "split:N1@g0 | g0 [renamed,] found=0, cand=A, | retire="},
        {"same address, other ifIndex, new name: new, old retired",
         {stored("A", 5, "ge-0", "G0", macA)},
         {found(6, "xe-0", "X0", macA)},
         {},
         "new:N1 | retire=A,"},
        {"retired interface comes back",
         {stored("A", 1, "ge-0", "G0", macA), stored("R", 2, "ge-1", "G1", macB, true)},
         {found(1, "ge-0", "G0", macA), found(2, "ge-1", "G1", macB)},
         {},
         "matched:A unretired:R | retire="},
        {"active candidate wins over a retired one",
         {stored("A", 3, "ge-0", "G0", macA), stored("R", 1, "ge-0", "G0", macA, true)},
         {found(1, "ge-0", "G0", macA)},
         {},
         "matched:A | retire="},
        {"held interface is outside both pools",
         {stored("A", 1, "ge-0", "G0", macA), stored("H", 2, "ge-1", "G1", macB)},
         {found(1, "ge-0", "G0", macA), found(2, "ge-1", "G1", macB)},
         {"H"},
         "matched:A new:N1 | retire="},
        {"equal descriptions, both addresses empty: descr evidence",
         {stored("A", 1, "", "eth0", "")},
         {found(4, "", "eth0", "")},
         {},
         "matched:A | retire="},
        {"empty discovered description gives no evidence",
         {stored("A", 1, "", "", "")},
         {found(1, "", "", "")},
         {},
         "new:N1 | retire=A,"},
        {"comparison is exact: case and blanks matter",
         {stored("A", 1, "Ge-0", "G0 ", macA)},
         {found(2, "ge-0", "G0", macA)},
         {},
         "new:N1 | retire=A,"},
        {"address alone makes no candidate",
         {stored("A", 1, "ge-0", "G0", macA)},
         {found(2, "p1", "P1", macA)},
         {},
         "new:N1 | retire=A,"},
        {"group reasons are the sorted union",
         {stored("A", 1, "ge-0", "G0", macA), stored("B", 2, "ge-0", "G0", macA), stored("C", 3, "ge-2", "G2", macC)},
         {found(1, "ge-0", "G0", macA), found(2, "ge-0", "G2", macC)},
         {},
         "split:N1@g0 split:N2@g0 | g0 [multiple_candidates,name_conflict,shared_candidate,] found=0,1, cand=A,B,C, "
         "| retire="},
        {"a retired-pool group is not claimed, active unclaimed retire",
         {stored("A", 9, "x", "X", macC), stored("R1", 1, "ge-0", "G0", macA, true),
          stored("R2", 2, "ge-0", "G0", macA, true)},
         {found(1, "ge-0", "G0", macA)},
         {},
         "split:N1@g0 | g0 [multiple_candidates,] found=0, cand=R1,R2, | retire=A,"},
    };
    for (const auto& c : cases) {
        auto r = run(c.existing, c.found, c.held);
        // A wrong summary is reported with the case name and the loop goes on; a wrong number of
        // outcomes ends the whole test, later cases included.
        EXPECT_EQ(summary(r), c.want) << c.name;
        ASSERT_EQ(r.Outcomes.size(), c.found.size()) << c.name;
        // Neither property shows in the summary: outcome k must belong to interface k, and a
        // stored row must be present exactly when the identity was kept.
        for (size_t k = 0; k < r.Outcomes.size(); k++) {
            EXPECT_EQ(r.Outcomes[k].Found, int(k)) << c.name;
            bool kept = r.Outcomes[k].Action == kMatched || r.Outcomes[k].Action == kUnretired;
            EXPECT_EQ(r.Outcomes[k].Existing.has_value(), kept) << c.name;
        }
    }
}

// The stored ifIndex is 1 and the discovered one 3. Getting 1 back shows that Existing holds the
// old values, so a caller can compare them with the new ones.
TEST(Match, ExistingIsACopyOfTheStoredRow) {
    auto a = stored("A", 1, "ge-0", "G0", macA);
    // Matching never reads this field; it shows that the whole row is carried along, not just the
    // compared fields.
    a.CounterDiscontinuity = 7;
    auto r = run({a}, {found(3, "ge-0", "G0", macA)});
    ASSERT_TRUE(r.Outcomes[0].Existing);
    EXPECT_EQ(r.Outcomes[0].Existing->IfIndex, 1);
    EXPECT_EQ(r.Outcomes[0].Existing->CounterDiscontinuity, 7);
}

// With nothing stored, all five interfaces are new. Interface 0 must get N1 and interface 4 N5, so
// ids have to be drawn in found order and once per interface.
TEST(Match, FreshIdsFollowFoundOrder) {
    std::vector<Iface> f;
    // Distinct names without description or address, the least a discovered port can bring here.
    for (int i = 0; i < 5; i++) f.push_back(found(i + 1, fmt::format("p{}", i), "", ""));
    auto r = run({}, f);
    for (int i = 0; i < 5; i++) EXPECT_EQ(r.Outcomes[size_t(i)].ID, fmt::format("N{}", i + 1));
}

}  // namespace
}  // namespace orvo::discovery
