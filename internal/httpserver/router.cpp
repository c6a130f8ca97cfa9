/*
 * Turns registered patterns into lists of segments and answers a request by comparing its path
 * with one route after another. Handle parses a pattern and appends it to routes_. Find turns away
 * or redirects unusable paths first, then unescapes the segments and keeps the best match; Serve
 * runs the handler found or writes the plain answer, and Route takes only the options from the
 * same lookup. Nothing here locks routes_, so registration has to be over before several threads
 * serve requests.
 */
#include "httpserver/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace orvo::httpserver {

namespace {

// The views need not end in a null byte, so each is printed with its length.
[[noreturn]] void badPattern(std::string_view p, std::string_view why) {
    std::fprintf(stderr, "httpserver: pattern %.*s: %.*s\n", int(p.size()), p.data(), int(why.size()), why.data());
    std::abort();
}

// Cuts at each slash after the leading one and keeps empty pieces: "/a/b/" gives "a", "b" and "",
// and "/" gives one empty piece. Handle and match rely on that last empty piece to see a final
// slash. Without a leading slash there are no pieces. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> split(std::string_view p) {
    std::vector<std::string_view> out;
    if (p.empty() || p.front() != '/') return out;
    p.remove_prefix(1);
    for (;;) {
        size_t s = p.find('/');
        out.push_back(p.substr(0, s));
        if (s == std::string_view::npos) break;
        p.remove_prefix(s + 1);
    }
    return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
    std::vector<std::string_view> out;
    bool trailing = p.size() > 1 && p.back() == '/';
    for (auto s : split(p.empty() ? std::string_view("/") : p)) {
        if (s.empty() || s == ".") continue;
        // At the root there is nothing left to remove, so "/a/../.." ends as "/" and cannot climb
        // higher.
        if (s == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(s);
    }
    std::string r;
    for (auto s : out) r += "/" + std::string(s);
    if (r.empty()) return "/";
    if (trailing || (!p.empty() && (p.ends_with("/.") || p.ends_with("/..")))) r += "/";
    return r;
}

void Router::Handle(std::string_view pattern, Handler h, RouteOptions o) {
    auto r = std::make_unique<route>();
    r->pattern = std::string(pattern);
    std::string_view path = pattern;
    if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
        r->method = std::string(pattern.substr(0, sp));
        path = pattern.substr(sp + 1);
        while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    }
    if (path.empty() || path.front() != '/') badPattern(pattern, "the path must begin with /");
    auto parts = split(path);
    // The path starts with a slash by now, so there is at least one piece and back() is valid.
    // "/docs/assets/" leaves two segments and the subtree mark; "/" leaves none and so matches
    // every path that Find compares.
    if (parts.back().empty()) {
        r->subtree = true;
        parts.pop_back();
    }
    std::set<std::string, std::less<>> names;
    for (size_t i = 0; i < parts.size(); i++) {
        auto s = parts[i];
        if (s.empty()) badPattern(pattern, "empty segment");
        seg g;
        if (s.front() == '{') {
            if (s.back() != '}' || s.size() < 3) badPattern(pattern, "bad wildcard");
            std::string_view name = s.substr(1, s.size() - 2);
            if (name.ends_with("...")) {
                // The empty piece of a final slash is popped already, so "/a/{r...}/" passes the
                // position test and only the subtree mark catches it.
                if (i + 1 != parts.size() || r->subtree) badPattern(pattern, "{name...} must end the pattern");
                name.remove_suffix(3);
                g.rest = true;
            }
            if (name.empty() || !names.insert(std::string(name)).second)
                badPattern(pattern, "bad or repeated wildcard");
            g.wild = true;
            g.text = std::string(name);
        } else {
            if (s.find_first_of("{}") != std::string_view::npos) badPattern(pattern, "braces inside a segment");
            g.text = std::string(s);
        }
        r->segs.push_back(std::move(g));
    }
    r->h = std::move(h);
    r->options = o;
    // Wildcard names are left out of the comparison: "/a/{x}" and "/a/{y}" match the same paths,
    // so neither could be preferred.
    for (const auto& o : routes_) {
        if (o->method != r->method || o->subtree != r->subtree || o->segs.size() != r->segs.size()) continue;
        bool same = true;
        for (size_t i = 0; i < o->segs.size() && same; i++)
            same = o->segs[i].wild == r->segs[i].wild && o->segs[i].rest == r->segs[i].rest &&
                   (o->segs[i].wild || o->segs[i].text == r->segs[i].text);
        if (same) badPattern(pattern, "registered twice (also " + o->pattern + ")");
    }
    routes_.push_back(std::move(r));
}

// With values null it only tests. A failed match may already have written some wildcards, so Find
// passes a map only for a route known to match.
bool Router::match(const route& r, const std::vector<std::string>& path,
                   std::map<std::string, std::string, std::less<>>* values) {
    size_t n = r.segs.size();
    bool rest = n > 0 && r.segs.back().rest;
    if (r.subtree) {
        // "/docs/assets/" has three segments, the last one empty, against the pattern's two, and
        // matches; "/docs/assets" has two and does not.
        if (path.size() <= n) return false;
    } else if (rest) {
        if (path.size() < n) return false;
    } else if (path.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        const seg& g = r.segs[i];
        if (g.rest) {
            if (values) {
                std::string joined;
                // For "/files/{path...}", "/files/a/b/c" gives "a/b/c" and "/files/" gives an
                // empty value.
                for (size_t j = i; j < path.size(); j++) joined += (j > i ? "/" : "") + path[j];
                (*values)[g.text] = joined;
            }
            return true;
        }
        if (g.wild) {
            // A wildcard names one whole segment, never an empty one.
            if (path[i].empty()) return false;
            if (values) (*values)[g.text] = path[i];
        } else if (g.text != path[i]) {
            return false;
        }
    }
    return true;
}

// The first segment from the left that differs in rank decides: literal 3, wildcard 2, rest 1,
// past the end 0. "/api/v1/devices/facets" beats "/api/v1/devices/{slug}" at the fourth segment, 3
// to 2. Literal texts are not compared, so the answer means something only for two routes that
// match the same path.
bool Router::moreSpecific(const route& a, const route& b) {
    size_t n = std::max(a.segs.size(), b.segs.size());
    auto rank = [](const route& r, size_t i) {
        if (i >= r.segs.size()) return 0;
        if (r.segs[i].rest) return 1;
        return r.segs[i].wild ? 2 : 3;
    };
    for (size_t i = 0; i < n; i++) {
        int x = rank(a, i), y = rank(b, i);
        if (x != y) return x > y;
    }
    if (a.subtree != b.subtree) return !a.subtree;
    return !a.method.empty() && b.method.empty();
}

Router::Match Router::Find(const Request& req) const {
    Match m;
    std::string_view raw = req.Path;
    if (raw.empty() || raw.front() != '/') {
        m.status = raw == "*" ? 400 : 404;
        return m;
    }
    // Nor may a redirect carry a target the server would refuse: a header
    // holds at most 64 KiB.
    if (raw.size() + req.RawQuery.size() > kMaxTargetBytes) {
        m.status = 414;
        return m;
    }
    std::string clean = CleanPath(raw);
    if (clean != raw) {
        m.status = 301;
        m.location = clean + (req.RawQuery.empty() ? "" : "?" + req.RawQuery);
        return m;
    }
    std::vector<std::string> path;
    // Splitting comes before unescaping, so an escaped slash stays inside its segment: "a%2Fb%20c"
    // fills one wildcard with "a/b c".
    for (auto s : split(raw)) {
        auto u = PathUnescape(s);
        if (!u) {
            m.status = 400;
            return m;
        }
        path.push_back(std::move(*u));
    }
    const route* best = nullptr;
    // The set sorts the methods and drops repeats, so Allow does not depend on the order of
    // registration.
    std::set<std::string> allowed;
    for (const auto& r : routes_) {
        if (!match(*r, path, nullptr)) continue;
        bool methodOK = r->method.empty() || r->method == req.Method || (req.Method == "HEAD" && r->method == "GET");
        if (!methodOK) {
            allowed.insert(r->method);
            if (r->method == "GET") allowed.insert("HEAD");
            continue;
        }
        // On a tie the route registered first stays.
        if (!best || moreSpecific(*r, *best)) best = r.get();
    }
    if (best) {
        match(*best, path, &m.values);
        // Each route is allocated on its own, so this pointer stays valid when routes_ grows.
        m.handler = &best->h;
        m.options = best->options;
        return m;
    }
    // Reached only when no matching route took the method; one that did would win over the 405.
    if (!allowed.empty()) {
        m.status = 405;
        for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
        return m;
    }
    m.status = 404;
    return m;
}

void Router::Serve(Request& req, Response& resp) const {
    Match m = Find(req);
    if (m.handler) {
        req.PathValues = std::move(m.values);
        (*m.handler)(req, resp);
        return;
    }
    resp.Status = m.status;
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Header.Set("X-Content-Type-Options", "nosniff");
    switch (m.status) {
    case 301:
        resp.Header.Set("Location", m.location);
        resp.Body.clear();
        break;
    case 405:
        resp.Header.Set("Allow", m.allow);
        resp.Body = "Method Not Allowed\n";
        break;
    case 400: resp.Body = "400 bad request\n"; break;
    case 414: resp.Body = "414 request URI too long\n"; break;
    default: resp.Body = "404 page not found\n";
    }
}

RouteOptions Router::Route(std::string_view method, std::string_view path) const {
    Request q;
    q.Method = std::string(method);
    q.Path = std::string(path);
    Match m = Find(q);
    // The router's own answers (404, 405, 301) come from memory.
    if (!m.handler) m.options.Reserved = true;
    return m.options;
}

Handler Router::AsHandler() const {
    // Holds the router itself, not a copy of its routes, so routes added later are served too.
    return [this](Request& req, Response& resp) { Serve(req, resp); };
}

}  // namespace orvo::httpserver
