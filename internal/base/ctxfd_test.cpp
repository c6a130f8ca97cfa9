// A descriptor woken by the end of a context.
#include "base/ctxfd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace orvo {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ContextFD, ReadableOnceTheWatchedContextEnds) {
    ContextFD w;
    EXPECT_EQ(w.fd(), -1);
    ASSERT_FALSE(w.Open());
    ASSERT_GE(w.fd(), 0);

    auto [ctx, cancel] = WithCancel(Context::Background());
    auto reg = w.Watch(ctx);
    EXPECT_FALSE(readable(w.fd()));
    cancel();
    EXPECT_TRUE(readable(w.fd()));
    // Reading it is the holder's business: it stays readable until cleared.
    EXPECT_TRUE(readable(w.fd()));
    w.Clear();
    EXPECT_FALSE(readable(w.fd()));

    // A context that has already ended wakes it at once.
    auto reg2 = w.Watch(ctx);
    EXPECT_TRUE(readable(w.fd()));
}

TEST(ContextFD, OnlyTheLatestWatchWakesIt) {
    ContextFD w;
    ASSERT_FALSE(w.Open());
    auto [first, cancelFirst] = WithCancel(Context::Background());
    auto [second, cancelSecond] = WithCancel(Context::Background());
    auto [third, cancelThird] = WithCancel(Context::Background());

    auto r1 = w.Watch(first);
    cancelFirst();
    ASSERT_TRUE(readable(w.fd()));
    // Watching again clears the earlier wake-up, and the earlier watch,
    // though still registered, is silent from now on.
    auto r2 = w.Watch(second);
    EXPECT_FALSE(readable(w.fd()));
    auto r3 = w.Watch(third);
    cancelSecond();
    EXPECT_FALSE(readable(w.fd()));

    // A registration given up no longer wakes it.
    r3.Stop();
    cancelThird();
    EXPECT_FALSE(readable(w.fd()));
}

TEST(ContextFD, AWatchOutlivingTheDescriptorWritesNowhere) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Context::Registration reg;
    int old;
    {
        ContextFD w;
        ASSERT_FALSE(w.Open());
        old = w.fd();
        reg = w.Watch(ctx);
    }
    // The number is free again; whatever takes it must not hear the context.
    ASSERT_EQ(::dup2(p[1], old), old);
    cancel();
    EXPECT_FALSE(readable(p[0]));
    for (int fd : {p[0], p[1], old}) ::close(fd);
}

}  // namespace
}  // namespace orvo
