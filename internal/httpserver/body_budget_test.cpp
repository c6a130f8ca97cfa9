#include "httpserver/body_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::httpserver {
namespace {

// A budget of 100 bytes beyond shares of 10, and what its rooms were granted.
struct fixture {
    BodyBudget b{100, 10};
    std::vector<std::string> granted;
    std::function<void()> grant(std::string name) {
        return [this, name] { granted.push_back(name); };
    }
};

TEST(BodyBudget, HoldsWhatArrivedBeyondEachBodysShare) {
    fixture f;
    std::vector<std::unique_ptr<BodyBudget::Room>> rooms;
    rooms.push_back(f.b.Open());
    rooms.push_back(f.b.Open());
    enum op { reserve, hold, close };
    struct step {
        std::string why;
        size_t room;
        op what;
        size_t n;
        size_t used;  // after the step
    };
    const std::vector<step> steps = {
        {"a body's share takes nothing", 0, reserve, 10, 0},
        {"a read takes room before it is made", 0, reserve, 70, 60},
        {"what the read did not bring goes back", 0, hold, 40, 30},
        {"asking for no more than it holds takes nothing", 0, reserve, 40, 30},
        {"the rest of the budget", 1, reserve, 80, 100},
        {"what came is held though no room was asked for", 1, hold, 85, 105},
        {"a closed room gives all back", 0, close, 0, 75},
        {"the last one too", 1, close, 0, 0},
    };
    for (const auto& s : steps) {
        if (s.what == reserve) {
            EXPECT_TRUE(rooms[s.room]->Reserve(s.n, f.grant("late"))) << s.why;
        } else if (s.what == hold) {
            rooms[s.room]->Hold(s.n);
        } else {
            rooms[s.room].reset();
        }
        EXPECT_EQ(f.b.Used(), s.used) << s.why;
    }
    EXPECT_TRUE(f.granted.empty());
}

// Bodies that find no room wait oldest first, and a newer one that would
// fit does not pass an older one that does not: a large body is never
// passed over for ever by small ones.
TEST(BodyBudget, WaitingBodiesGoOldestFirst) {
    fixture f;
    auto holder = f.b.Open();
    auto big = f.b.Open();
    auto small = f.b.Open();
    auto later = f.b.Open();
    ASSERT_TRUE(holder->Reserve(90, f.grant("holder")));  // 80 of the 100
    EXPECT_FALSE(big->Reserve(60, f.grant("big")));       // 50 more: no room
    EXPECT_FALSE(small->Reserve(20, f.grant("small")));   // 10 would fit, behind big
    // Its share needs no room, even behind others.
    EXPECT_TRUE(later->Reserve(10, f.grant("later")));
    holder->Hold(70);  // 60: still no room for big
    EXPECT_TRUE(f.granted.empty());
    holder->Hold(40);  // 30: big's 50 fits, and small's 10 behind it
    EXPECT_EQ(f.granted, (std::vector<std::string>{"big", "small"}));
    EXPECT_EQ(f.b.Used(), 90u);

    // A body that stops waiting lets the one behind it go.
    fixture g;
    auto h = g.b.Open();
    auto first = g.b.Open();
    auto second = g.b.Open();
    ASSERT_TRUE(h->Reserve(100, g.grant("h")));            // 90
    EXPECT_FALSE(first->Reserve(60, g.grant("first")));    // 50
    EXPECT_FALSE(second->Reserve(15, g.grant("second")));  // 5
    h->Hold(100);                                          // no room given back
    EXPECT_TRUE(g.granted.empty());
    EXPECT_TRUE(first->Withdraw());
    EXPECT_EQ(g.granted, (std::vector<std::string>{"second"}));
    // A granted room has nothing to withdraw.
    EXPECT_FALSE(second->Withdraw());
}

// The oldest body of all never waits, so that bodies holding the whole
// budget between them, each waiting for more, cannot stall for good; a
// body larger than the budget gets in that way too.
TEST(BodyBudget, TheOldestBodyNeverWaits) {
    fixture f;
    auto a = f.b.Open();
    auto b = f.b.Open();
    auto c = f.b.Open();
    ASSERT_TRUE(a->Reserve(60, f.grant("a")));
    ASSERT_TRUE(b->Reserve(60, f.grant("b")));
    EXPECT_FALSE(c->Reserve(60, f.grant("c")));
    EXPECT_TRUE(a->Reserve(500, f.grant("a")));  // over the budget, alone
    EXPECT_FALSE(b->Reserve(70, f.grant("b")));
    EXPECT_EQ(f.b.Used(), 540u);
    // The oldest gone, b is the oldest: it goes though nothing fits, then
    // c behind it once room is back.
    a.reset();
    EXPECT_EQ(f.granted, (std::vector<std::string>{"b"}));
    b.reset();
    EXPECT_EQ(f.granted, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(f.b.Used(), 50u);
    // A closed room leaves the queue: nothing is granted to it later.
    auto d = f.b.Open();
    auto e = f.b.Open();
    ASSERT_TRUE(c->Reserve(110, f.grant("c")));
    EXPECT_FALSE(e->Reserve(30, f.grant("e")));
    e.reset();
    c.reset();
    EXPECT_EQ(f.granted, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(f.b.Used(), 0u);
}

}  // namespace
}  // namespace orvo::httpserver
