/*
 * Checks the UI handler by calling it directly, without a listener. The fixture builds it over a
 * small tree whose files each hit a different compression or content type case, with a stub in
 * place of the API that answers status 299. The get helper turns that status into a flag, so a
 * test can tell which side answered. The last test uses the embedded files themselves.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

namespace orvo::webui {
namespace {

// 400 lines of 23 bytes, 9200 in all, repetitive enough for gzip to shrink them well.
const std::string kBundle = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "console.log('orvo " + std::to_string(i % 7) + "');\n";
    return s;
}();
const std::string kShell = "<!doctype html><html><body><div id=\"root\"></div></body></html>";
// Below the 512 bytes from which newAsset tries gzip, though its SVG type would qualify.
const std::string kIcon(256, 'x');
// 600 bytes that gzip cannot shrink.
const std::string kNoise = [] {
    std::string s;
    // The fixed start value yields the same bytes on each run.
    uint32_t x = 7;
    for (int i = 0; i < 600; ++i) {
        x = x * 1664525 + 1013904223;
        s += char('a' + (x >> 24) % 26);
        s += char(x >> 16);
    }
    // Each turn adds two characters, so 1200 are cut down to 600.
    return s.substr(0, 600);
}();

struct served {
    int status;
    httpserver::Headers h;
    std::string body;
    // True when the stub answered, which get reads from status 299.
    bool api = false;
};

class WebUI : public ::testing::Test {
protected:
    // Must stay declared before h, whose initializer reads it.
    Tree tree{{"index.html", kShell},
              {"favicon.svg", kIcon},
              {".gitkeep", ""},
              {"assets/index-abc123.js", kBundle},
              {"assets/index-def456.css", kNoise}};
    httpserver::Handler h = [this] {
        auto r = Handler(tree, [](httpserver::Request&, httpserver::Response& resp) {
            // A status the UI code itself never sets.
            resp.Status = 299;
            resp.Body = "api";
        });
        EXPECT_TRUE(r) << r.error().message();
        return *r;
    }();

    served get(std::string path, std::string method = "GET",
               std::vector<std::pair<std::string, std::string>> hdr = {}) {
        httpserver::Request req;
        req.Method = method;
        req.Path = path;
        req.Target = path;
        for (auto& [k, v] : hdr) req.Header.Add(k, v);
        httpserver::Response resp;
        h(req, resp);
        return {resp.Status, resp.Header, resp.Body, resp.Status == 299};
    }
};

TEST_F(WebUI, ShellFallbackAndAssets) {
    // All of these fall back to the index page: "/assets/missing" has no dot in its last part, and
    // "/favicon.png" has one but lies outside "/assets/".
    for (const char* p : {"/", "/index.html", "/devices/core-sw1", "/graph/x", "/assets/missing", "/favicon.png",
                          "/a/../favicon.png"}) {
        served s = get(p);
        EXPECT_EQ(s.status, 200) << p;
        EXPECT_EQ(s.body, kShell) << p;
        EXPECT_EQ(s.h.Get("Cache-Control"), "no-cache") << p;
        EXPECT_EQ(s.h.Get("Content-Type"), "text/html; charset=utf-8") << p;
    }
    served old = get("/assets/index-old.js");
    EXPECT_EQ(old.status, 404);
    EXPECT_EQ(old.body, "404 page not found");
    served icon = get("/a/../favicon.svg");
    EXPECT_EQ(icon.body, kIcon);
    EXPECT_EQ(icon.h.Get("Content-Type"), "image/svg+xml");
    served js = get("/assets/index-abc123.js");
    EXPECT_EQ(js.h.Get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(js.h.Get("Content-Type"), "text/javascript; charset=utf-8");
    // Its extension is not in the table and it has no bytes to sniff, which leaves plain text.
    served keep = get("/.gitkeep");
    EXPECT_EQ(keep.status, 200);
    EXPECT_EQ(keep.body, "");
    EXPECT_EQ(keep.h.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(WebUI, APIPathsAndWritesGoToTheAPI) {
    // "/docsx" belongs here because "/docs" is matched as a bare prefix.
    for (const char* p : {"/api", "/api/v1/devices", "/docs", "/docsx", "/docs/assets/x.js", "/openapi.yaml",
                          "/openapi-3.0.json", "/metrics", "/schemas/Device"})
        for (const char* m : {"GET", "POST", "DELETE"}) EXPECT_TRUE(get(p, m).api) << m << " " << p;
    for (const char* m : {"POST", "PUT", "DELETE"}) {
        EXPECT_TRUE(get("/", m).api) << m;
        EXPECT_TRUE(get("/favicon.svg", m).api) << m;
    }
    // Neither starts with "/api/" nor equals "/api", so it gets the index page.
    EXPECT_FALSE(get("/apix").api);
}

TEST_F(WebUI, ConditionalAndCompressedAnswers) {
    served first = get("/assets/index-abc123.js");
    std::string tag = first.h.Get("ETag");
    // 16 hex digits and two quotes; the substr below relies on this length.
    ASSERT_EQ(tag.size(), 18u);
    served again = get("/assets/index-abc123.js", "GET", {{"If-None-Match", tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // The header is compared as one string, so a tag without quotes, a weak tag or a list gets the
    // full answer.
    for (std::string other : {tag.substr(1, 16), "W/" + tag, tag + ", \"x\""})
        EXPECT_EQ(get("/assets/index-abc123.js", "GET", {{"If-None-Match", other}}).status, 200) << other;

    // The quality value is dropped before the name is compared.
    served gz = get("/assets/index-abc123.js", "GET", {{"Accept-Encoding", "br, gzip;q=0.5"}});
    EXPECT_EQ(gz.h.Get("Content-Encoding"), "gzip");
    EXPECT_LT(gz.body.size(), kBundle.size());
    EXPECT_EQ(gz.h.Get("Content-Length"), std::to_string(gz.body.size()));
    // None of these equals "gzip" exactly, so the plain body comes back.
    for (const char* enc : {"identity", "GZIP", "x-gzip", "*"}) {
        served plain = get("/assets/index-abc123.js", "GET", {{"Accept-Encoding", enc}});
        EXPECT_EQ(plain.h.Get("Content-Encoding"), "") << enc;
        EXPECT_EQ(plain.body, kBundle) << enc;
    }
    served head = get("/assets/index-abc123.js", "HEAD", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length of the gzip form that GET would send.
    EXPECT_EQ(head.h.Get("Content-Length"), std::to_string(gz.body.size()));
    // The icon is too short to be compressed, and the stylesheet is long enough but would not get
    // smaller. Vary is sent all the same.
    for (const char* p : {"/favicon.svg", "/assets/index-def456.css"}) {
        served s = get(p, "GET", {{"Accept-Encoding", "gzip"}});
        EXPECT_EQ(s.h.Get("Content-Encoding"), "") << p;
        EXPECT_EQ(s.h.Get("Vary"), "Accept-Encoding") << p;
    }
}

TEST(WebUIBuild, NeedsAShellAndServesThePlaceholderWithoutABuild) {
    // A null next is enough here, as Handler returns its error before any request could reach it.
    auto bad = Handler(Tree{{"favicon.svg", "x"}}, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "webui: no index.html in the embedded build");
    // Holds with or without a built UI, since either tree has to contain an index page.
    Tree dist = Dist();
    bool shell = false;
    for (const auto& f : dist) shell |= f.Path == "index.html";
    EXPECT_TRUE(shell);
}

}  // namespace
}  // namespace orvo::webui
