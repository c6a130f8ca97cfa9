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
    auto a = f.b.Open();
    auto b = f.b.Open();
    // A body's share takes nothing; a read takes room before it is made
    // and what it did not bring goes back.
    EXPECT_TRUE(a->Reserve(10, f.grant("a")));
    EXPECT_EQ(f.b.Used(), 0u);
    EXPECT_TRUE(a->Reserve(70, f.grant("a")));
    EXPECT_EQ(f.b.Used(), 60u);
    a->Hold(40);
    EXPECT_EQ(f.b.Used(), 30u);
    // Asking for no more than it holds takes nothing.
    EXPECT_TRUE(a->Reserve(40, f.grant("a")));
    EXPECT_EQ(f.b.Used(), 30u);
    // The rest of the budget is b's, and no more.
    EXPECT_TRUE(b->Reserve(80, f.grant("b")));
    EXPECT_EQ(f.b.Used(), 100u);
    // What already came is held even where no room was asked for.
    b->Hold(85);
    EXPECT_EQ(f.b.Used(), 105u);
    a.reset();
    EXPECT_EQ(f.b.Used(), 75u);
    b.reset();
    EXPECT_EQ(f.b.Used(), 0u);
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
