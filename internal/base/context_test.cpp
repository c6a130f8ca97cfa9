// Contexts, waiting primitives and threads.
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/sync.h"
#include "base/thread.h"

namespace orvo {
namespace {

TEST(Context, BackgroundNeverEnds) {
    Context bg = Context::Background();
    EXPECT_FALSE(bg.Err());
    EXPECT_FALSE(bg.Done().IsSet());
    EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(parent);

    // Cancelling the middle of the tree shows both directions: the end goes down to the
    // grandchild, but not up to the parent or across to the sibling.
    cancelChild();
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
    EXPECT_TRUE(grandchild.Done().IsSet());
    EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
    EXPECT_FALSE(parent.Err());
    EXPECT_FALSE(sibling.Err());

    cancelParent();
    EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
    // These two contexts have already ended, so their cancel functions find an error stored and
    // return.
    cancelSibling();
    cancelGrandchild();
    EXPECT_EQ(ErrCanceled.message(), "context canceled");
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
    auto [parent, cancel] = WithCancel(Context::Background());
    cancel();
    auto [child, cancelChild] = WithTimeout(parent, std::chrono::hours(1));
    // The parent's ErrCanceled lands while the child is being made, before its one-hour timer is
    // scheduled, so the child never reports a deadline error.
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
    cancelChild();
}

TEST(Context, DeadlinePassesAndIsInherited) {
    auto [past, c1] = WithTimeout(Context::Background(), -1s);
    // A deadline already behind the clock cancels inside WithTimeout, so there is nothing to wait
    // for.
    EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
    EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");

    auto [soon, c2] = WithTimeout(Context::Background(), 20ms);
    auto [later, c3] = WithTimeout(soon, std::chrono::hours(1));
    EXPECT_EQ(*later.Deadline(), *soon.Deadline());  // the earlier deadline wins
    // This context has no timer of its own: it wakes when the 20ms timer of its parent fires, and
    // it takes over the parent's error.
    later.Done().Wait();
    EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));
    c1();
    c2();
    c3();
}

TEST(Context, FarDeadlinesStayFar) {
    // Beyond the end of the monotonic range: never, not already over.
    auto [far, cancelFar] = WithTimeout(Context::Background(), Duration::max());
    EXPECT_FALSE(far.Err());
    // Adding the largest duration to the current time stops at INT64_MAX; wrapping round would
    // give a deadline in the past.
    EXPECT_EQ(*far.Deadline(), INT64_MAX);
    EXPECT_GT(MonoAfter(Duration::max()), MonoNow());
    cancelFar();

    // Each wait below blocks on a far deadline until a short timeout ends it.
    auto soon = [] { return WithTimeout(Context::Background(), 5ms); };
    {
        auto [s, cancel] = soon();
        auto [child, cancelChild] = WithTimeout(s, Duration::max());
        // The child inherits the 5ms deadline, so its latch ends the sleep although the sleep's
        // own limit is INT64_MAX.
        EXPECT_TRUE(Is(child.SleepFor(Duration::max()), ErrDeadlineExceeded));
        cancelChild();
        cancel();
    }
    {
        auto [s, cancel] = soon();
        Chan<int> never(1);
        int v;
        // The channel at index 0 stays empty, so only the context's latch at index 1 can end the
        // wait.
        EXPECT_EQ(Select({never.RecvCase(&v), s.Done()}, INT64_MAX), 1);
        cancel();
    }
    {
        auto [s, cancel] = soon();
        Latch l;
        auto reg = s.OnDone([&l] { l.Set(); });
        // True means the latch was set; here the callback on the context sets it, not the passing
        // of the limit.
        EXPECT_TRUE(l.WaitUntil(INT64_MAX));
        cancel();
    }
}

TEST(Context, CauseNamesTheError) {
    Error why = New("stopping");
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    cancel(why);
    EXPECT_TRUE(Is(ctx.Err(), why));
    cancel(New("second"));  // the first end sticks
    EXPECT_TRUE(Is(ctx.Err(), why));
}

TEST(Context, OnDoneRunsOnceAndStopsWithItsRegistration) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> ran{0}, stopped{0};
    auto r1 = ctx.OnDone([&] { ran++; });
    {
        // The registration is destroyed at the closing brace, which removes its callback before
        // the cancel below.
        auto r2 = ctx.OnDone([&] { stopped++; });
    }  // dropped before the end
    cancel();
    cancel();
    // The count can be read without waiting because cancel runs the callbacks on the calling
    // thread; the second cancel adds nothing.
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(stopped, 0);
    auto late = ctx.OnDone([&] { ran++; });  // already ended: runs at once
    EXPECT_EQ(ran, 2);
}

// A waiter destroys its latch as soon as it sees it set, while the Set it
// saw may still be waking the latch's other waiters: many rounds, for the
// sanitizer to catch a Set that touches the latch late.
TEST(Sync, ALatchMayGoAsSoonAsItsWaiterSeesItSet) {
    for (int i = 0; i < 2000; i++) {
        auto l = std::make_unique<Latch>();
        std::atomic<int> told{0};
        l->OnSet([&told] { told++; });
        // The setter gets a bare pointer because this thread keeps ownership and destroys the
        // latch while Set may still be returning.
        Latch* raw = l.get();
        Thread setter("setter", [raw] { raw->Set(); });
        l->Wait();
        l.reset();
        setter.Join();
        // The count is checked only after the join, since Wait may return before the callback has
        // run.
        ASSERT_EQ(told.load(), 1) << "round " << i;
    }
}

TEST(Sync, SelectPicksTheReadyCaseAndChanDelivers) {
    Chan<int> ch(2);
    Latch l;
    EXPECT_TRUE(ch.TrySend(1));
    EXPECT_TRUE(ch.TrySend(2));
    EXPECT_FALSE(ch.TrySend(3));  // full
    int v = 0;
    bool ok = false;
    // The latch is not set yet, so the receive at index 1 is the only ready case.
    EXPECT_EQ(Select({l, ch.RecvCase(&v, &ok)}), 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, 1);
    l.Set();
    EXPECT_EQ(Select({l, ch.RecvCase(&v, &ok)}), 0);  // lowest ready index wins
    // A case that is ready is taken even when the deadline is already due, so the 2 left in the
    // channel still arrives.
    EXPECT_EQ(Select({ch.RecvCase(&v, &ok)}, MonoNow()), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(Select({ch.RecvCase(&v, &ok)}, MonoNow() + 1000000), -1);  // empty: deadline
    ch.Close();
    // A closed, empty channel counts as ready; ok turning false tells this from a delivered value.
    EXPECT_EQ(Select({ch.RecvCase(&v, &ok)}), 0);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(ch.Send(4));
}

TEST(Sync, ManyProducersOneConsumerLoseNothing) {
    // Room for only 4 of the 2000 values makes the producers block and wake again and again.
    Chan<int> ch(4);
    constexpr int kPer = 500;
    std::vector<Thread> producers;
    for (int p = 0; p < 4; p++)
        producers.emplace_back("producer", [&ch, p] {
            // Each producer sends its own range: producer 2 with i = 7 sends 1007, and together
            // they cover 0 to 1999 without overlap.
            for (int i = 0; i < kPer; i++) ch.Send(p * kPer + i);
        });
    std::vector<bool> seen(4 * kPer);
    for (int n = 0; n < 4 * kPer; n++) {
        int v;
        ASSERT_TRUE(ch.Recv(v));
        seen[static_cast<size_t>(v)] = true;
    }
    for (auto& t : producers) t.Join();
    // Exactly 2000 receives that mark all 2000 places mean that no value was lost or delivered
    // twice.
    for (bool s : seen) EXPECT_TRUE(s);
}

TEST(Sync, CancellationWakesAWaitingSelect) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Chan<int> never(1);
    // Starts at a value that is neither an index nor the -1 of a passed deadline, so a waiter that
    // never stored its result would show.
    std::atomic<int> which{-2};
    Thread waiter("waiter", [&, c = ctx] {
        int v;
        which = Select({c.Done(), never.RecvCase(&v)});
    });
    // The cancel may come before or during the waiter's Select; the latch stays set, so both
    // orders give 0.
    cancel();
    waiter.Join();
    EXPECT_EQ(which, 0);
}

TEST(Thread, RunsWithTheStackItAskedFor) {
    size_t got = 0;
    Thread t(
        "stack",
        [&] {
            pthread_attr_t a;
            // Asks the running thread for its real attributes, so this measures the stack it got,
            // not the size requested.
            pthread_getattr_np(pthread_self(), &a);
            pthread_attr_getstacksize(&a, &got);
            pthread_attr_destroy(&a);
        },
        256 * 1024);
    t.Join();
    // At least, not exactly, because the system may give more than was asked for.
    EXPECT_GE(got, 256u * 1024);
    EXPECT_FALSE(t.Joinable());
}

// A thread the system cannot give is an error to handle, not the end.
TEST(Thread, StartReportsAThreadThatCannotBeHad) {
    bool ran = false;
    auto t = Thread::Start(
        "a-very-long-thread-name", [&] { ran = true; }, size_t(1) << 60);
    // A stack of 2^60 bytes cannot be mapped, which makes the start fail without using up the
    // host's threads.
    ASSERT_FALSE(t.ok());
    // The name is cut to 15 characters, the most Linux keeps for a thread. Only the start of the
    // message is compared, as the system's reason follows it.
    EXPECT_EQ(t.error().message().rfind("cannot start thread a-very-long-thr: pthread_create: ", 0), 0u)
        << t.error().message();
    EXPECT_FALSE(ran);
    // A failed start must not spoil later ones, and here the same flag does get set.
    auto ok = Thread::Start("fine", [&] { ran = true; });
    ASSERT_TRUE(ok.ok());
    ok->Join();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvo
