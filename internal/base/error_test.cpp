/*
 * Checks that errors are matched by payload identity through every kind of wrapping, that joined
 * and formatted texts come out exactly, and that typed payloads are found inside a tree. The last
 * two tests cover how Result carries an Error, including one that holds no error. The two
 * sentinels are shared by the tests and only ever copied or wrapped.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace orvo {
namespace {

const Error ErrSentinel = New("store: not found");
const Error ErrOther = New("store: conflict");

struct StatusError : ErrorData {
    int status = 0;
};

TEST(Error, SentinelsAreRecognisedThroughWrappingNotByText) {
    // Same text as ErrSentinel but a payload of its own, so a comparison by text would wrongly
    // match it.
    Error same_text = New("store: not found");
    Error wrapped = Errorf("get device {}: {}", 7, ErrSentinel);
    Error twice = Wrap(wrapped, "open");
    struct Case {
        const char* name;
        Error err;
        Error target;
        bool want;
    } cases[] = {
        {"itself", ErrSentinel, ErrSentinel, true},
        {"same text, other identity", same_text, ErrSentinel, false},
        {"wrapped once", wrapped, ErrSentinel, true},
        {"wrapped twice", twice, ErrSentinel, true},
        {"other sentinel", twice, ErrOther, false},
        {"none is none", Error(), Error(), true},
        {"none is not a sentinel", Error(), ErrSentinel, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
    EXPECT_EQ(twice.message(), "open: get device 7: store: not found");
}

TEST(Error, DoubleWrappingKeepsBothCauses) {
    Error db = New("UNIQUE constraint failed: devices.slug");
    Error e = Errorf("{}: {}", ErrOther, db);
    EXPECT_EQ(e.message(), "store: conflict: UNIQUE constraint failed: devices.slug");
    EXPECT_TRUE(Is(e, ErrOther));
    EXPECT_TRUE(Is(e, db));
    EXPECT_FALSE(Is(e, ErrSentinel));
}

TEST(Error, ErrorfPrintsNonErrorsWithoutWrapping) {
    // The argument is a string, not an Error, so collectCauses skips it and plain ends up with no
    // causes.
    Error plain = Errorf("stop {}: {}", "http", ErrSentinel.message());
    EXPECT_FALSE(Is(plain, ErrSentinel));
    EXPECT_EQ(plain.message(), "stop http: store: not found");
}

TEST(Error, JoinWritesOneFailurePerLineAndSkipsNone) {
    EXPECT_FALSE(Join({Error(), Error()}));
    Error j = Join({New("a"), Error(), Wrap(ErrSentinel, "b")});
    EXPECT_EQ(j.message(), "a\nb: store: not found");
    EXPECT_TRUE(Is(j, ErrSentinel));
    // With one error kept no newline is written, so the joined text equals the error's own.
    Error one = New("only");
    EXPECT_EQ(Join({Error(), one}).message(), "only");
}

TEST(Error, AsFindsTypedPayloadAnywhereInTheTree) {
    StatusError se;
    se.text = "snmp: GenErr (index 2)";
    se.status = 5;
    Error typed = MakeError(se);
    // The typed payload sits two levels down in the second branch. As has to give up on "first",
    // go into the "walk" wrapper and find it among that wrapper's causes.
    Error wrapped = Join({New("first"), Wrap(typed, "walk")});
    // got points into the payload, which wrapped keeps alive through its causes; it must not be
    // used after wrapped is gone.
    const StatusError* got = As<StatusError>(wrapped);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, 5);
    EXPECT_EQ(As<StatusError>(New("plain")), nullptr);
    EXPECT_EQ(As<StatusError>(Error()), nullptr);
}

TEST(Error, WrapOfNoErrorIsNoError) {
    EXPECT_FALSE(Wrap(Error(), "context"));
    EXPECT_EQ(Error().message(), "");
}

TEST(Result, HoldsValueOrError) {
    Result<int> ok = 3;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
    EXPECT_FALSE(ok.error());
    Result<std::string> bad = ErrSentinel;
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrSentinel));
    EXPECT_EQ(bad.value_or("d"), "d");
}

TEST(Result, MadeFromNoErrorFailsAndSaysSo) {
    // Such a Result has neither a value nor a reason for failing. It must still count as failed
    // and carry an error with a text, or a caller passing error() on would report success.
    const Result<int> fromNone = Error();
    const Result<std::string> fromWrapOfNone = Wrap(Error(), "context");
    for (const Error& e : {fromNone.error(), fromWrapOfNone.error()}) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e.message(), "result made from no error");
    }
    EXPECT_FALSE(fromNone);
    EXPECT_EQ(fromNone.value_or(7), 7);
}

}  // namespace
}  // namespace orvo
