/*
 * Checks the discover command from the inside out: the request and its decoding against a fake
 * HTTP server, the printed report from literal JSON, and then whole command lines with their exit
 * status and both output streams. Text that the command words itself is mostly compared in full,
 * so a change of wording or spacing there must be made here too. Messages that end in a transport
 * error are matched by their beginning only. The last test covers the openapi command.
 */
#include "discover.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "httpclient/fakeserver_test.h"
#include "run_helper_test.h"

namespace orvo::cmd {
namespace {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;

TEST(Discover, RequestsAndAnswers) {
    // The capital in "Profile" checks that case does not matter in keys, and "extra" that an
    // unknown key is skipped whatever its value.
    std::string answer = R"({"Profile":"cisco-ios","profile_missing":"","partial":false,"tables":[
        {"name":"entities","status":"ok","rows":3,"detail":""}],"interfaces_matched":4,"interfaces_new":1,
        "interfaces_retired":0,"interfaces_split":0,"interfaces_unretired":2,"identity_reviews_opened":0,
        "hardware_replaced":false,"warnings":[],"extra":{"ignored":true}})";
    FakeServer srv([&](const FakeRequest& r) {
        FakeResponse w;
        // The slug stands between two slashes in the path, so the slug alone selects the answer
        // and one server covers success and failures.
        if (r.Path.find("/missing/") != std::string::npos) {
            w.Status = 404;
            w.Body = R"({"title":"Not Found","status":404,"detail":"not found"})";
        } else if (r.Path.find("/titleonly/") != std::string::npos) {
            w.Status = 409;
            w.Body = R"({"title":"Conflict","status":409})";
        } else if (r.Path.find("/garbage/") != std::string::npos) {
            w.Status = 502;
            w.Body = "<html>";
        } else {
            // The status is left at its default, which the client must see as 200 for the report
            // to be decoded.
            w.Body = answer;
        }
        return w;
    });
    auto ctx = Context::Background();
    // The three slashes must be trimmed from the base, and the space and slash in the slug must be
    // escaped, to give the path expected below.
    auto rep = requestDiscover(ctx, srv.URL() + "///", "core 1/a", 5 * kSecond);
    ASSERT_TRUE(rep) << rep.error().message();
    auto reqs = srv.Requests();
    // One call sends exactly one request; a repeat would start a second discovery.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Path, "/api/v1/devices/core%201%2Fa/discover");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Body, "");
    EXPECT_EQ(rep->Profile, "cisco-ios");
    EXPECT_EQ(rep->Matched, 4);
    EXPECT_EQ(rep->Unretired, 2);
    std::ostringstream out;
    // An Error tests true when it holds a failure, so false means that all was written. The slug
    // printed is the argument given here, not the one requested above.
    EXPECT_FALSE(rep->print(out, "core-1"));
    // The table with status ok, the empty profile_missing, the zero reviews and the false flags
    // must add no lines.
    EXPECT_EQ(out.str(),
              "discovered core-1: profile cisco-ios\n"
              "  interfaces: 4 matched, 1 new, 0 retired, 2 unretired, 0 split\n");

    struct tc {
        std::string slug, want;
    };
    // In turn: the detail wins over the title, the title stands in for a missing detail, and a
    // body that is not JSON leaves only the status and a trailing space.
    for (const auto& c : std::vector<tc>{{"missing", "missing: 404 not found"},
                                         {"titleonly", "titleonly: 409 Conflict"},
                                         {"garbage", "garbage: 502 "}}) {
        auto r = requestDiscover(ctx, srv.URL(), c.slug, 5 * kSecond);
        ASSERT_FALSE(r) << c.slug;
        EXPECT_EQ(r.error().message(), c.want);
    }

    // Nothing listening, or no time at all.
    auto r = requestDiscover(ctx, "http://127.0.0.1:1", "x", 5 * kSecond);
    ASSERT_FALSE(r);
    // Finding the text at position 0 makes this a prefix check; what follows is the wording of the
    // transport.
    EXPECT_EQ(r.error().message().rfind("cannot reach orvo at http://127.0.0.1:1 (is it running? use --api): ", 0), 0u)
        << r.error().message();
    // The server is up, so only the zero timeout can fail this call. The deadline error must still
    // be found beneath the "cannot reach" message.
    auto z = requestDiscover(ctx, srv.URL(), "x", Duration(0));
    ASSERT_FALSE(z);
    EXPECT_TRUE(Is(z.error(), ErrDeadlineExceeded)) << z.error().message();
}

TEST(Discover, PrintsEveryPart) {
    // The interface counts are left out and must print as 0. Table a is ok and stays unlisted;
    // table c has no detail, hence the space after "skipped" in the expected text.
    auto rep = decodeReport(R"({"profile":"generic","profile_missing":"old-one","partial":true,
        "tables":[{"name":"a","status":"ok"},{"name":"b","status":"error","detail":"timeout"},{"name":"c","status":"skipped"}],
        "identity_reviews_opened":2,"hardware_replaced":true,"warnings":["w1","w2"]})");
    ASSERT_TRUE(rep) << rep.error().message();
    std::ostringstream out;
    EXPECT_FALSE(rep->print(out, "s"));
    EXPECT_EQ(out.str(),
              "discovered s: profile generic\n"
              "  profile \"old-one\" no longer exists; generic is in use\n"
              "  interfaces: 0 matched, 0 new, 0 retired, 0 unretired, 0 split\n"
              "  2 identity review(s) opened: nothing was merged automatically\n"
              "  hardware replaced: chassis serial changed, history continues (review opened)\n"
              "  table b: error timeout\n"
              "  table c: skipped \n"
              "  PARTIAL: a table overran its limit; its previous result was kept\n"
              "  warning: w1\n"
              "  warning: w2\n");
    // Bad syntax, a list in place of the object, a string for a count, a table that is no object,
    // and a number for a boolean.
    for (std::string bad : {"nope", "[]", R"({"interfaces_new":"3"})", R"({"tables":[1]})", R"({"partial":1})"})
        EXPECT_FALSE(decodeReport(bad)) << bad;
}

TEST(Discover, CommandLine) {
    using exectest::orvo;
    // No slug and two slugs are refused alike, before any request is made.
    for (auto args : std::vector<std::vector<std::string>>{{"discover"}, {"discover", "a", "b"}}) {
        auto r = orvo(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "orvo discover: usage: orvo discover <slug> [--api URL]\n");
    }
    // Help that was asked for succeeds, yet its text goes to standard error.
    auto h = orvo({"discover", "--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.err.find("usage: orvo discover <slug> [--api URL] [--data-dir DIR]\n\nAsks the running orvo"),
              std::string::npos)
        << h.err;
    EXPECT_NE(h.err.find("(default \"http://[::1]:8443\")"), std::string::npos) << h.err;
    // The default of 60 seconds is shown as 1m0s.
    EXPECT_NE(h.err.find("(default 1m0s)"), std::string::npos) << h.err;
    // The options follow the slug here, so this also checks that flags are accepted after it.
    auto n = orvo({"discover", "x", "--api", "http://127.0.0.1:1", "--timeout", "2s"});
    EXPECT_EQ(n.status, 1);
    EXPECT_NE(n.err.find("cannot reach orvo at http://127.0.0.1:1"), std::string::npos) << n.err;
}

// While the server discovers, a terminal sees the seconds go by on one line
// that is cleared before the report; a pipe gets the report alone.
TEST(Discover, WaitsVisiblyOnATerminalOnly) {
    // The counts absent from this answer must appear as zeros in the report.
    FakeServer srv(
        [](const FakeRequest&) { return FakeResponse{.Body = R"({"profile":"generic","interfaces_matched":3})"}; });
    const std::vector<std::string> args = {"discover", "core-sw1-ab12", "--api", srv.URL()};
    const std::string report =
        "discovered core-sw1-ab12: profile generic\n"
        "  interfaces: 3 matched, 0 new, 0 retired, 0 unretired, 0 split\n";
    auto tty = exectest::orvoOnTerminal(args);
    EXPECT_EQ(tty.status, 0) << tty.err;
    EXPECT_EQ(tty.out, report);
    // The first drawing comes before any wait, so it shows 0s however fast the server answers. The
    // escape sequence erases the rest of the line.
    EXPECT_TRUE(tty.err.starts_with("\rdiscovering core-sw1-ab12 at " + srv.URL() + ": 0s\x1b[K")) << tty.err;
    // The last thing written to the terminal must be the clearing of the line, with no redraw
    // after it.
    EXPECT_TRUE(tty.err.ends_with("\r\x1b[K")) << tty.err;
    auto piped = exectest::orvo(args);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, report);
    EXPECT_EQ(piped.err, "");
}

TEST(OpenAPI, PrintsTheDocument) {
    using exectest::orvo;
    auto r = orvo({"openapi"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // This parse throws on malformed JSON, which fails the test.
    auto d = nlohmann::json::parse(r.out);
    EXPECT_EQ(d["openapi"], "3.1.0");
    EXPECT_EQ(d["info"]["title"], "orvo");
    for (const char* help : {"-h", "--help", "help"}) {
        auto h = orvo({"openapi", help});
        EXPECT_EQ(h.status, 0) << help;
        // With the output redirected to a file, asking for help must not put the help text into
        // it.
        EXPECT_EQ(h.out, "") << help;
        EXPECT_TRUE(h.err.starts_with("usage: orvo openapi > openapi.json\n")) << h.err;
    }
    auto extra = orvo({"openapi", "--bogus"});
    EXPECT_EQ(extra.status, 1);
    EXPECT_EQ(extra.err, "orvo openapi: openapi takes no arguments, got \"--bogus\"\n");
}

}  // namespace
}  // namespace orvo::cmd
