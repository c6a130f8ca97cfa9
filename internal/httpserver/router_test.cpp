/*
 * Checks the router from outside, through lookups, written answers and refused patterns. One table
 * of requests runs against a shared set of overlapping routes, so that each row shows which route
 * wins or which status comes back. The other tests read the response that Serve fills in, let bad
 * patterns abort in a death test, and compare cleaned paths directly.
 */
#include "httpserver/router.h"

#include <gtest/gtest.h>

namespace orvo::httpserver {
namespace {

TEST(Router, PicksTheMostSpecificRoute) {
    Router r;
    std::string hit;
    // Each handler only records its name in hit, so calling the handler that was found tells which
    // route it belongs to. The name is copied because the handler outlives this call.
    auto route = [&](std::string name) { return [&hit, name](Request&, Response&) { hit = name; }; };
    r.Handle("GET /api/v1/devices", route("list"));
    r.Handle("POST /api/v1/devices", route("add"));
    r.Handle("GET /api/v1/devices/facets", route("facets"));
    r.Handle("GET /api/v1/devices/{slug}", route("get"));
    r.Handle("PUT /api/v1/devices/{slug}", route("put"));
    r.Handle("POST /api/v1/devices/{slug}/discover", route("discover"));
    r.Handle("GET /docs", route("docs"));
    r.Handle("GET /docs/assets/", route("assets"));
    r.Handle("/metrics", route("metrics"));
    r.Handle("GET /files/{path...}", route("files"));

    struct tc {
        std::string method, path;
        std::string want;  // route name, or the status
        std::string value = {};
        std::string allow = {};
    };
    // Some rows turn on one segment. "/api/v1/devices/" ends in an empty segment, which {slug}
    // does not take, so it is a 404 and not the list. "DELETE /api/v1/devices/x" matches the GET
    // and PUT routes by path alone, which gives "GET, HEAD, PUT".
    for (const auto& c : std::vector<tc>{
             {"GET", "/api/v1/devices", "list"},
             {"POST", "/api/v1/devices", "add"},
             {"GET", "/api/v1/devices/facets", "facets"},
             {"GET", "/api/v1/devices/core-1", "get", "core-1"},
             {"HEAD", "/api/v1/devices/core-1", "get", "core-1"},
             {"GET", "/api/v1/devices/a%2Fb%20c", "get", "a/b c"},
             {"PUT", "/api/v1/devices/x", "put", "x"},
             {"DELETE", "/api/v1/devices/x", "405", "", "GET, HEAD, PUT"},
             {"PATCH", "/api/v1/devices", "405", "", "GET, HEAD, POST"},
             {"POST", "/api/v1/devices/x/discover", "discover", "x"},
             {"GET", "/api/v1/devices/x/discover", "405", "", "POST"},
             {"GET", "/api/v1/devices/", "404"},
             {"GET", "/api/v1/devices/x/y", "404"},
             {"GET", "/docs", "docs"},
             {"GET", "/docs/", "404"},
             {"GET", "/docs/assets/init.js", "assets"},
             {"GET", "/docs/assets/", "assets"},
             {"GET", "/docs/assets", "404"},
             {"DELETE", "/metrics", "metrics"},
             {"GET", "/files/a/b/c", "files", "a/b/c"},
             {"GET", "/api/v2/x", "404"},
             {"GET", "/api/v1/../v1/devices", "301"},
             {"GET", "//api/v1/devices", "301"},
             {"GET", "/api/v1/devices/%zz", "400"},
             {"GET", "*", "400"},
         }) {
        Request q;
        q.Method = c.method;
        q.Path = c.path;
        auto m = r.Find(q);
        std::string label = c.method + " " + c.path;
        // A leading digit marks a status, so route names in the table must not start with one.
        if (std::isdigit(static_cast<unsigned char>(c.want[0]))) {
            EXPECT_EQ(m.handler, nullptr) << label;
            EXPECT_EQ(std::to_string(m.status), c.want) << label;
            EXPECT_EQ(m.allow, c.allow) << label;
            continue;
        }
        ASSERT_NE(m.handler, nullptr) << label;
        Response w;
        (*m.handler)(q, w);
        EXPECT_EQ(hit, c.want) << label;
        if (!c.value.empty()) {
            // Rows with a value hit routes with exactly one wildcard, so the first entry is the
            // one meant.
            EXPECT_EQ(m.values.size(), 1u) << label;
            EXPECT_EQ(m.values.begin()->second, c.value) << label;
        }
    }
}

TEST(Router, PlainAnswersWithoutARoute) {
    Router r;
    r.Handle("GET /a", [](Request&, Response&) {});
    Request q;
    q.Method = "POST";
    q.Path = "/a";
    Response w;
    r.Serve(q, w);
    EXPECT_EQ(w.Status, 405);
    EXPECT_EQ(w.Header.Get("allow"), "GET, HEAD");
    // The ".." removes "b" and the final slash is kept, which leaves "/a/"; the query must survive
    // the redirect.
    q.Path = "/a/./b/../";
    q.RawQuery = "x=1";
    w = Response{};
    r.Serve(q, w);
    EXPECT_EQ(w.Status, 301);
    EXPECT_EQ(w.Header.Get("Location"), "/a/?x=1");
    // A path whose clean form would not fit a header is refused, not redirected.
    q.Path = "/a/" + std::string(70000, 'a') + "/./";
    // The path is 70006 bytes long and also needs cleaning, so this fails if the size is checked
    // after the redirect is built.
    q.RawQuery = "";
    // A fresh response keeps the Location of the redirect before from showing up in the check
    // below.
    w = Response{};
    r.Serve(q, w);
    EXPECT_EQ(w.Status, 414);
    EXPECT_EQ(w.Header.Get("Location"), "");

    // What the router answers itself comes from memory; so may what it does
    // not know (the caller's fallback).
    EXPECT_FALSE(r.Route("GET", "/a").Reserved);
    // The path is known but the method is not, so no handler is found and the 405 counts as the
    // router's own answer.
    EXPECT_TRUE(r.Route("POST", "/a").Reserved);
    EXPECT_TRUE(r.Route("GET", "/elsewhere").Reserved);
}

TEST(Router, RefusesBadPatterns) {
    // In order these break the leading slash, the closing brace, the unique name, the rest
    // wildcard's last place, the ban on empty segments and the ban on braces inside a segment.
    for (std::string p : {"nopath", "GET /a/{", "GET /a/{x}/{x}", "GET /a/{r...}/b", "GET /a//b", "GET /x{y}"}) {
        // The statement runs in a child process, so the abort does not end the test run; the text
        // is matched against what the child wrote to stderr.
        EXPECT_DEATH(
            {
                Router r;
                r.Handle(p, [](Request&, Response&) {});
            },
            "httpserver: pattern")
            << p;
    }
    // The names differ but the shape is the same, which has to count as a repeat.
    EXPECT_DEATH(
        {
            Router r;
            r.Handle("GET /a/{x}", [](Request&, Response&) {});
            r.Handle("GET /a/{y}", [](Request&, Response&) {});
        },
        "registered twice");
}

TEST(Router, CleanPath) {
    // The last row has no final slash, yet gains one because it ends in "/.".
    for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"/", "/"},
                                                                            {"", "/"},
                                                                            {"/a/b", "/a/b"},
                                                                            {"/a/b/", "/a/b/"},
                                                                            {"//a", "/a"},
                                                                            {"/a/../..", "/"},
                                                                            {"/a/./b/.", "/a/b/"}}) {
        EXPECT_EQ(CleanPath(in), want) << in;
    }
}

}  // namespace
}  // namespace orvo::httpserver
