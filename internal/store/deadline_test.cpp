#include <gtest/gtest.h>

#include "base/tempdir_test.h"
#include "base/thread.h"
#include "clock/clock.h"
#include "store/store.h"

namespace orvo::store {
namespace {

using namespace std::chrono_literals;

Context bg() { return Context::Background(); }

Error audit(Store& s, const Context& ctx, const std::string& object) {
    return s.AppendAudit(ctx, "test", "device.add", object, std::nullopt, std::nullopt);
}

// The inventory's one writer connection held by another caller, as a
// long transaction or a stalled database holds it.
class CallDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        clk_ = clock::FakeClock::New();
        auto s = Open(bg(), "sqlite", dir_ / "inventory.db", nullptr, clk_);
        ASSERT_TRUE(s.ok()) << s.error().message();
        raw_ = *s;
        ASSERT_FALSE(raw_->Migrate(bg()));
        bounded_ = WithCallDeadline(raw_, 10s, clk_);
    }
    void TearDown() override {
        release_.Set();
        if (holder_.Joinable()) holder_.Join();
        if (raw_) (void)raw_->Close();
    }
    void holdWriter() {
        holder_ = Thread("holder", [this] {
            (void)raw_->WithTx(bg(), [&](Store& tx) {
                Error e = audit(tx, bg(), "holder");
                held_.Set();
                release_.Wait();
                return e;
            });
        });
        held_.Wait();
    }
    int64_t audits() {
        auto page = raw_->ListAudit(bg(), {0, 100});
        EXPECT_TRUE(page.ok());
        return page.ok() ? page->Total : -1;
    }

    testing::TempDir dir_{"orvo-store-deadline-"};
    std::shared_ptr<clock::FakeClock> clk_;
    std::shared_ptr<Store> raw_, bounded_;
    // A member, not a local: Set may still be notifying when Wait returns.
    Latch held_, release_;
    Thread holder_;
};

TEST_F(CallDeadlineTest, AWaitingCallEndsUnavailableAtItsDeadline) {
    holdWriter();
    const size_t timers = clk_->Waiters();
    Latch done;
    Error got;
    Thread caller("caller", [&] {
        got = audit(*bounded_, bg(), "late");
        done.Set();
    });
    ASSERT_TRUE(clk_->BlockUntil(timers + 1));
    clk_->Advance(9s);
    EXPECT_FALSE(done.IsSet()) << got.message();
    clk_->Advance(1s);
    caller.Join();
    EXPECT_TRUE(Is(got, ErrUnavailable)) << got.message();
    EXPECT_EQ(UnavailableCause(got), "no answer within 10s");
    EXPECT_EQ(got.message().rfind("store: no answer within 10s", 0), 0u) << got.message();
    release_.Set();
    holder_.Join();
    EXPECT_EQ(audits(), 1) << "the call that gave up wrote nothing";
    // Nothing is left over: the next call goes through.
    EXPECT_FALSE(audit(*bounded_, bg(), "next"));
}

// A caller that goes away is no failure of the inventory.
TEST_F(CallDeadlineTest, ACallerThatGoesAwayIsNotUnavailability) {
    holdWriter();
    const size_t timers = clk_->Waiters();
    auto [ctx, cancel] = WithCancel(bg());
    Error got;
    Thread caller("caller", [&, c = ctx] { got = audit(*bounded_, c, "gone"); });
    ASSERT_TRUE(clk_->BlockUntil(timers + 1));
    cancel();
    caller.Join();
    EXPECT_TRUE(Is(got, ErrCanceled)) << got.message();
    EXPECT_FALSE(Is(got, ErrUnavailable)) << got.message();
    EXPECT_EQ(UnavailableCause(got), "");
}

// The calls made inside a transaction share its deadline: time spent in
// one leaves less for the next, and the whole is rolled back.
TEST_F(CallDeadlineTest, ATransactionsCallsShareItsDeadline) {
    Error inner;
    Error e = bounded_->WithTx(bg(), [&](Store& tx) {
        if (Error a = audit(tx, bg(), "first")) return a;
        clk_->Advance(10s);  // the first call took all the time there was
        inner = audit(tx, bg(), "second");
        return inner;
    });
    EXPECT_TRUE(Is(inner, ErrUnavailable)) << inner.message();
    EXPECT_TRUE(Is(e, ErrUnavailable)) << e.message();
    EXPECT_EQ(audits(), 0);
    EXPECT_FALSE(bounded_->WithTx(bg(), [&](Store& tx) { return audit(tx, bg(), "in time"); }));
    EXPECT_EQ(audits(), 1);
}

}  // namespace
}  // namespace orvo::store
