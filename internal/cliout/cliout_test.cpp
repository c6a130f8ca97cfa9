#include "cliout/cliout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <streambuf>

#include "base/oserror.h"

namespace orvo::cliout {
namespace {

// Takes `room` bytes, then fails every write as a closed pipe would.
class FullBuf : public std::streambuf {
public:
    explicit FullBuf(size_t room) : room_(room) {}
    std::string got;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize take = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
        got.append(s, static_cast<size_t>(take));
        room_ -= static_cast<size_t>(take);
        if (take < n) errno = EPIPE;
        return take;
    }
    int_type overflow(int_type c) override {
        if (room_ == 0 || c == traits_type::eof()) {
            errno = EPIPE;
            return traits_type::eof();
        }
        got.push_back(static_cast<char>(c));
        room_--;
        return c;
    }

private:
    size_t room_;
};

TEST(Writer, FormatsLikeThePrintFamily) {
    std::ostringstream out;
    Writer w = New(out);
    w.Printf("discovered {}: profile {}\n", "core-1", "generic");
    w.Println("  interfaces:", 3, "matched", orvo::New("boom"));
    w.Println();
    EXPECT_EQ(w.Write("raw"), 3u);
    EXPECT_FALSE(w.Err());
    EXPECT_EQ(out.str(), "discovered core-1: profile generic\n  interfaces: 3 matched boom\n\nraw");
}

TEST(Writer, KeepsTheFirstErrorAndWritesNothingAfterIt) {
    FullBuf buf(10);
    std::ostream os(&buf);
    Writer w = New(os);
    w.Printf("{}\n", "12345");       // fits
    w.Println("abcdefgh");           // breaks after four bytes
    EXPECT_EQ(w.Write("more"), 4u);  // full length even when dropped
    w.Printf("never\n");
    Error err = w.Err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "write: broken pipe");
    EXPECT_EQ(buf.got, "12345\nabcd");
    EXPECT_EQ(w.Err(), err);
}

TEST(Writer, StreamAlreadyFailedIsReportedOnFirstWrite) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    Writer w = New(out);
    w.Printf("x");
    Error err = w.Err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "short write");
}

// On a terminal the line is rewritten in place as the count grows and
// cleared at the end; elsewhere nothing at all is written, and the text is
// not even made.
TEST(Progress, OneLineOnATerminalNothingElsewhere) {
    std::ostringstream tty;
    {
        Progress p(tty, true, Duration(0));
        for (int n : {1, 2, 30}) p.Update([&] { return fmt::format("walked {} varbinds", n); });
        p.Done();
        p.Done();  // nothing left to clear
    }
    EXPECT_EQ(tty.str(), "\rwalked 1 varbinds\x1b[K\rwalked 2 varbinds\x1b[K\rwalked 30 varbinds\x1b[K\r\x1b[K");

    std::ostringstream throttled;
    {
        Progress p(throttled, true, std::chrono::hours(1));
        for (int n = 1; n <= 3; n++) p.Update([&] { return fmt::format("{}", n); });
    }  // cleared when it goes
    EXPECT_EQ(throttled.str(), "\r1\x1b[K\r\x1b[K");

    std::ostringstream pipe;
    int made = 0;
    {
        Progress p(pipe, false, Duration(0));
        p.Update([&] { return fmt::format("{}", ++made); });
        p.Done();
    }
    EXPECT_EQ(pipe.str(), "");
    EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace orvo::cliout
