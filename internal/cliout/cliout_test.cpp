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
    w.Printf("{}\n", "12345");    // fits
    w.Println("abcdefgh");         // breaks after four bytes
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

}  // namespace
}  // namespace orvo::cliout
