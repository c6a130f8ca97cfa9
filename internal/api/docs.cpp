/*
 * Serves the documentation page and its assets from byte ranges linked into the program. The
 * extern symbols mark the two ends of each embedded file, bytes turns such a pair into a view
 * without copying, and docsTree keeps the views in one map that both routes read. registerDocs
 * checks the bundle, the stylesheet and the index before it adds a route, so an empty one aborts
 * the process at registration instead of giving a blank page later.
 */
#include <cstdio>
#include <cstdlib>

#include "api/internal.h"

extern "C" {
extern const unsigned char docsui_index_begin[], docsui_index_end[];
extern const unsigned char docsui_init_begin[], docsui_init_end[];
extern const unsigned char docsui_bundle_begin[], docsui_bundle_end[];
extern const unsigned char docsui_css_begin[], docsui_css_end[];
extern const unsigned char docsui_license_begin[], docsui_license_end[];
extern const unsigned char docsui_notice_begin[], docsui_notice_end[];
}

namespace orvo::api {

namespace {

std::string_view bytes(const unsigned char* b, const unsigned char* e) {
    return {reinterpret_cast<const char*>(b), static_cast<size_t>(e - b)};
}

// The documentation page's files, as the build embedded them.
const std::map<std::string, std::string_view, std::less<>>& docsTree() {
    // std::less<> lets the asset route look up a string_view without building a std::string. As a
    // function static the map outlives registerDocs, which the reference captured by that route
    // depends on.
    static const std::map<std::string, std::string_view, std::less<>> t{
        {"index.html", bytes(docsui_index_begin, docsui_index_end)},
        {"init.js", bytes(docsui_init_begin, docsui_init_end)},
        {"swagger-ui-bundle.js", bytes(docsui_bundle_begin, docsui_bundle_end)},
        {"swagger-ui.css", bytes(docsui_css_begin, docsui_css_end)},
        {"LICENSE", bytes(docsui_license_begin, docsui_license_end)},
        {"NOTICE", bytes(docsui_notice_begin, docsui_notice_end)},
    };
    return t;
}

// Goes by the suffix alone; a name with none of the three, such as LICENSE, is sent as plain text.
std::string contentType(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    return "text/plain; charset=utf-8";
}

[[noreturn]] void broken(const char* what, const char* cause) {
    std::fprintf(stderr, "api: embedded docs %s: %s\n", what, cause);
    std::abort();
}

}  // namespace

void registerDocs(httpserver::Router& r) {
    // The page is served from memory, beside handlers that wait on the inventory.
    constexpr httpserver::RouteOptions kFromMemory{.Reserved = true};
    const auto& tree = docsTree();
    if (tree.at("swagger-ui-bundle.js").empty() || tree.at("swagger-ui.css").empty())
        broken("missing", "swagger-ui files are empty");
    std::string_view index = tree.at("index.html");
    if (index.empty()) broken("page missing", "index.html is empty");
    r.Handle(
        "GET /docs",
        [index](httpserver::Request&, httpserver::Response& w) {
            w.Header.Set("Content-Type", "text/html; charset=utf-8");
            w.Body = std::string(index);
        },
        kFromMemory);
    r.Handle(
        "GET /docs/assets/",
        [&tree](httpserver::Request& q, httpserver::Response& w) {
            // substr throws when the path is shorter than the prefix, so this relies on the router
            // passing only paths under /docs/assets/.
            std::string_view name = std::string_view(q.Path).substr(std::string_view("/docs/assets/").size());
            auto it = tree.find(name);
            if (it == tree.end()) {
                w.Status = 404;
                w.Header.Set("Content-Type", "text/plain; charset=utf-8");
                w.Header.Set("X-Content-Type-Options", "nosniff");
                w.Body = "404 page not found\n";
                return;
            }
            w.Header.Set("Content-Type", contentType(name));
            w.Body = std::string(it->second);
        },
        kFromMemory);
}

}  // namespace orvo::api
