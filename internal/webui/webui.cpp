/*
 * Answers requests from memory out of a tree of embedded files. Handler prepares each file once,
 * with its hash, content type and perhaps a gzip copy, in a map that requests then only read. For
 * a request, serve first gives API paths and methods other than GET and HEAD to next, then looks
 * up the cleaned path, and falls back to the index page or a 404. Files and fallback both end in
 * write, which settles caching, revalidation and compression.
 */
#include "webui/webui.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/path.h"
#include "webui/embedded.h"

namespace orvo::webui {
namespace {

// Matched as plain string prefixes: "/docs" also takes "/docsx", while the slash in "/api/" keeps
// "/apix" out.
constexpr std::string_view apiPrefixes[] = {"/api/", "/docs", "/openapi", "/metrics", "/schemas"};

struct asset {
    std::string body;
    std::string gz;
    std::string etag;
    std::string ctype;
};

// The paths lose the directory, so "dist/index.html" becomes "index.html". The data stays a view
// of the embedded bytes, without a copy. A directory with no files ends the process.
Tree mustSub(std::string_view dir) {
    Tree out;
    std::string prefix = std::string(dir) + "/";
    for (const auto& f : embeddedFiles()) {
        std::string_view p = f.path;
        if (!p.starts_with(prefix)) continue;
        out.push_back(File{std::string(p.substr(prefix.size())),
                           std::string_view(reinterpret_cast<const char*>(f.begin), size_t(f.end - f.begin))});
    }
    if (out.empty()) {
        std::fprintf(stderr, "webui: embedded %s missing: %s\n", std::string(dir).c_str(), "no files");
        std::abort();
    }
    return out;
}

// An unknown extension gives an empty string, on which newAsset turns to sniff.
std::string typeByExtension(std::string_view ext) {
    static const std::map<std::string, std::string, std::less<>> t = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".webp", "image/webp"},
    };
    std::string lower(ext);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    auto it = t.find(lower);
    return it == t.end() ? std::string() : it->second;
}

// The content-sniffing answer for the few kinds a UI build holds.
std::string sniff(std::string_view b) {
    size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
    // 14 is the length of "<!DOCTYPE HTML", the longer of the two openings; upper-casing lets
    // "<!doctype html>" match too.
    std::string head(b.substr(i, 14));
    for (auto& c : head)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (head.starts_with("<!DOCTYPE HTML") || head.starts_with("<HTML")) return "text/html; charset=utf-8";
    // One control byte other than tab, newline, carriage return, form feed or escape marks the
    // data as binary. An empty file has none and counts as plain text.
    for (unsigned char c : b.substr(0, 512))
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

bool compressible(std::string_view ctype) {
    return ctype.starts_with("text/") || ctype.find("javascript") != std::string_view::npos ||
           ctype.find("json") != std::string_view::npos || ctype.find("svg") != std::string_view::npos ||
           ctype.find("xml") != std::string_view::npos;
}

std::string gzip(std::string_view in) {
    z_stream z{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // A single call has to finish the stream, hence the output sized by deflateBound. Any other
    // result returns empty, which newAsset takes as no compressed copy.
    int rc = deflate(&z, Z_FINISH);
    size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return {};
    out.resize(n);
    return out;
}

asset newAsset(std::string_view name, std::string_view bytes) {
    asset a;
    a.body = std::string(bytes);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    // Eight bytes of the hash give 16 hex digits, 18 characters with the quotes. The hash covers
    // the uncompressed bytes, so both forms of a file share one tag.
    a.etag = "\"" + HexEncode(std::string_view(reinterpret_cast<const char*>(d), 8)) + "\"";
    // The directory is cut off first, so that a dot in a directory name is not taken for an
    // extension.
    std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    auto dot = base.rfind('.');
    a.ctype = dot == std::string_view::npos ? std::string() : typeByExtension(base.substr(dot));
    if (a.ctype.empty()) a.ctype = sniff(bytes);
    // A gzip copy is kept only when it is smaller; an empty gz tells write to send the plain body.
    if (bytes.size() >= 512 && compressible(a.ctype)) {
        std::string z = gzip(bytes);
        if (!z.empty() && z.size() < bytes.size()) a.gz = std::move(z);
    }
    return a;
}

// Compares whole list entries, case-sensitively: "br, gzip;q=0.5" splits into "br" and "
// gzip;q=0.5", and the second becomes "gzip" once its parameter and spaces are cut.
bool acceptsGzip(const httpserver::Request& r) {
    std::string v = r.Header.Get("Accept-Encoding");
    size_t start = 0;
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string_view piece = std::string_view(v).substr(start, comma - start);
        piece = piece.substr(0, piece.find(';'));
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece == "gzip") return true;
        start = comma + 1;
    }
    return false;
}

void write(httpserver::Request& req, httpserver::Response& resp, std::string_view path, const asset& a) {
    // These headers are set before the tag is compared, so a 304 carries them as well.
    resp.Header.Set("Content-Type", a.ctype);
    resp.Header.Set("ETag", a.etag);
    // Sent even for files without a gzip copy, so caches see the same rule for each file.
    resp.Header.Add("Vary", "Accept-Encoding");
    resp.Header.Set("Cache-Control", path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    if (req.Header.Get("If-None-Match") == a.etag) {
        resp.Status = 304;
        resp.Body.clear();
        return;
    }
    const std::string* body = &a.body;
    if (!a.gz.empty() && acceptsGzip(req)) {
        resp.Header.Set("Content-Encoding", "gzip");
        body = &a.gz;
    }
    // The length is that of the chosen form, also for HEAD, whose body is left empty.
    resp.Header.Set("Content-Length", std::to_string(body->size()));
    resp.Status = 200;
    resp.Body = req.Method == "HEAD" ? std::string() : *body;
}

struct server {
    // Keys start with a slash, as cleaned request paths do.
    std::map<std::string, asset, std::less<>> assets;
    httpserver::Handler next;

    void serve(httpserver::Request& req, httpserver::Response& resp) const {
        auto decoded = httpserver::PathUnescape(req.Path);
        // A path that cannot be unescaped is used as it came. The request itself stays unchanged
        // for next.
        std::string path = decoded ? *decoded : req.Path;
        // API paths are tested before the method, so a GET for one never gets the index page.
        for (auto p : apiPrefixes) {
            // Lets "/api" match without its final slash.
            std::string_view bare = p.ends_with('/') ? p.substr(0, p.size() - 1) : p;
            if (path.starts_with(p) || path == bare) return next(req, resp);
        }
        if (req.Method != "GET" && req.Method != "HEAD") return next(req, resp);
        std::string clean = CleanPath("/" + path);
        if (clean.empty()) clean = "/";
        auto it = assets.find(clean);
        if (it == assets.end() || clean == "/") {
            std::string_view base = std::string_view(clean).substr(clean.rfind('/') + 1);
            // A missing file such as "/assets/index-old.js" gets a 404, since a page asking for a
            // script could not use HTML. Without a dot in the last part, the path is treated as a
            // page of the UI.
            if (clean.starts_with("/assets/") && base.find('.') != std::string_view::npos) {
                resp.Status = 404;
                resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
                resp.Header.Set("X-Content-Type-Options", "nosniff");
                resp.Body = "404 page not found";
                return;
            }
            // Passing "/index.html" instead of the requested path keeps the page "no-cache" even
            // under "/assets/". The lookup cannot throw, because Handler refuses a tree without
            // that file.
            return write(req, resp, "/index.html", assets.at("/index.html"));
        }
        write(req, resp, clean, it->second);
    }
};

}  // namespace

Tree Dist() {
    // Only the index page decides: other files under dist without it still lead to the
    // placeholder.
    for (const auto& f : embeddedFiles())
        if (std::string_view(f.path) == "dist/index.html") return mustSub("dist");
    return mustSub("placeholder");
}

Result<httpserver::Handler> Handler(const Tree& tree, httpserver::Handler next) {
    auto s = std::make_shared<server>();
    s->next = std::move(next);
    // newAsset copies the bytes, so the tree need not outlive the handler. If a path occurs twice,
    // the later file wins.
    for (const auto& f : tree) s->assets.insert_or_assign("/" + f.Path, newAsset(f.Path, f.Data));
    if (!s->assets.count("/index.html")) return New(fmt::format("webui: no {} in the embedded build", "index.html"));
    // Copies of the lambda share one server, which lives as long as the last of them.
    return httpserver::Handler([s](httpserver::Request& req, httpserver::Response& resp) { s->serve(req, resp); });
}

}  // namespace orvo::webui
