/*
 * Makes one error per errno, wraps it once more and checks that the text, the sentinel and the
 * payload all survive the wrapping. The expected texts are those of the GNU C library in its
 * default locale, with the first letter lowered.
 */
#include "base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvo {
namespace {

TEST(OSError, TextAndSentinelsFollowTheErrno) {
    struct Case {
        int errnum;
        const char* text;
        // Null where the errno belongs to no sentinel; such an error must match none of the four.
        const Error* sentinel;
    } cases[] = {
        {ENOENT, "open /x/y: no such file or directory", &ErrNotExist},
        {EEXIST, "open /x/y: file exists", &ErrExist},
        {EACCES, "open /x/y: permission denied", &ErrPermission},
        {EPERM, "open /x/y: operation not permitted", &ErrPermission},
        {EISDIR, "open /x/y: is a directory", nullptr},
        // The host's own shortages, against a peer's failures.
        {EMFILE, "open /x/y: too many open files", &ErrHostShortage},
        {ENFILE, "open /x/y: too many open files in system", &ErrHostShortage},
        {ENOBUFS, "open /x/y: no buffer space available", &ErrHostShortage},
        {ENOMEM, "open /x/y: cannot allocate memory", &ErrHostShortage},
        {ECONNREFUSED, "open /x/y: connection refused", nullptr},
        {EHOSTUNREACH, "open /x/y: no route to host", nullptr},
        {ETIMEDOUT, "open /x/y: connection timed out", nullptr},
        {EAGAIN, "open /x/y: resource temporarily unavailable", nullptr},
    };
    for (const auto& c : cases) {
        Error e = Wrap(PathError("open", "/x/y", c.errnum), "secret key");
        EXPECT_EQ(e.message(), std::string("secret key: ") + c.text);
        // Two overloads are checked here, one on the bare number and one on the wrapped error, and
        // they must agree.
        EXPECT_EQ(IsHostShortage(c.errnum), c.sentinel == &ErrHostShortage) << c.text;
        EXPECT_EQ(IsHostShortage(e), c.sentinel == &ErrHostShortage) << c.text;
        // Tries all four sentinels, so an error that matches a second one by mistake fails as
        // well.
        for (const Error* s : {&ErrNotExist, &ErrExist, &ErrPermission, &ErrHostShortage})
            EXPECT_EQ(Is(e, *s), s == c.sentinel) << c.text << " / " << s->message();
        // The payload is reached through the outer wrap, which adds only the "secret key: "
        // prefix.
        auto* d = As<SysErrorData>(e);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->errnum, c.errnum);
        EXPECT_EQ(d->path, "/x/y");
    }
    // Without a path the colon follows the operation directly.
    EXPECT_EQ(SysError("bind", EACCES).message(), "bind: permission denied");
    EXPECT_TRUE(Is(SysError("bind", EACCES), ErrPermission));
}

}  // namespace
}  // namespace orvo
