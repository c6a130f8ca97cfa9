// The request router: patterns of an optional method and a path.
//
//   r.Handle("GET /api/v1/devices/{slug}", h);   // one segment, unescaped
//   r.Handle("GET /docs/assets/", files);         // the subtree below
//   r.Handle("/metrics", h);                      // any method
//
// The most specific pattern wins: a literal segment over a wildcard, an
// exact path over a subtree, a longer subtree over a shorter one, a method
// over none. GET routes also serve HEAD. A path that matches only routes of
// other methods is answered 405 with Allow.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/server.h"

namespace orvo::httpserver {

class Router {
public:
    // A malformed pattern or one registered twice is a fault of the
    // program: the process aborts with the pattern named.
    void Handle(std::string_view pattern, Handler h, RouteOptions o = {});

    struct Match {
        const Handler* handler = nullptr;  // null: no route serves it
        int status = 0;                    // when none: 404, 405, 400, 414 or 301
        std::string allow;                 // for 405: "GET, HEAD, PUT"
        std::string location;              // for 301: the cleaned path
        std::map<std::string, std::string, std::less<>> values;
        RouteOptions options;
    };
    // The route for req, with its wildcards; valid while the router lives.
    Match Find(const Request& req) const;

    // Serves req through its route; otherwise writes the router's own
    // plain answer ("404 page not found", 405 with Allow, 301).
    void Serve(Request& req, Response& resp) const;
    // Serve as a Handler; the router must outlive it.
    Handler AsHandler() const;
    // The options of the route that serves method and path (for
    // Options::Route); when none does, Reserved: the router answers at once,
    // and so does whatever serves the paths it does not know (the UI's
    // files), which must not wait behind handlers that wait.
    RouteOptions Route(std::string_view method, std::string_view path) const;

private:
    struct seg {
        std::string text;  // literal, or the wildcard's name
        bool wild = false;
        bool rest = false;  // {name...}: the remaining segments
    };
    struct route {
        std::string pattern;
        std::string method;  // "" for any
        std::vector<seg> segs;
        bool subtree = false;
        Handler h;
        RouteOptions options;
    };
    static bool match(const route& r, const std::vector<std::string>& path,
                      std::map<std::string, std::string, std::less<>>* values);
    static bool moreSpecific(const route& a, const route& b);

    std::vector<std::unique_ptr<route>> routes_;
};

// The path with "." and ".." segments resolved and repeated slashes
// folded, keeping a final slash ("/a/./b/../c/" gives "/a/c/").
std::string CleanPath(std::string_view p);

}  // namespace orvo::httpserver
