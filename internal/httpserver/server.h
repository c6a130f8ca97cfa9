// The HTTP/1.1 server: Boost.Beast on a few I/O threads that read requests
// and hold idle keep-alive connections without a thread each, and elastic
// pools of handler threads, so that handlers may block (a store query of
// 30 s) without holding up the rest. Handlers that never wait, and those
// that wait on a service of their own, get threads of their own
// (RouteOptions), so that a stalled inventory holding every thread of the
// main pool cannot stop the documents, the UI, /metrics or the metric
// queries; a request that waits too long for a thread is answered 503.
//
// Nothing a client sends ends the process or takes memory without bound:
// oversized header fields and targets are refused before anything builds a
// header from them, request headers and bodies share one budget of bytes
// held and each has a deadline, framing that could be read two ways (RFC
// 9112) is refused, and an exception thrown by a handler or by the
// server's own code becomes a 500 answer or a closed connection, logged
// once.
//
//   httpserver::Server srv(router.Handler(), {.Logger = log});
//   if (auto err = srv.Listen("127.0.0.1:8080")) return err;
//   srv.Start();
//   ... srv.Shutdown(ctx);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"

namespace orvo::httpserver {

struct Header {
    std::string Name;
    std::string Value;
};

// Header fields; names compare without regard to letter case.
class Headers {
public:
    // The first value of name, or "".
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every field of this name.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<Header>& All() const { return h_; }

private:
    std::vector<Header> h_;
};

// What a request may hold. A longer target is refused with 414, a longer
// header field (name and value) or more fields with 431.
inline constexpr size_t kMaxTargetBytes = 32 << 10;
inline constexpr size_t kMaxFieldBytes = 32 << 10;
inline constexpr size_t kMaxFields = 1000;
// The request body bytes held across all connections by default, and
// what of each body is its own.
inline constexpr size_t kBodyBudget = size_t(32) << 20;
inline constexpr size_t kBodyShare = size_t(16) << 10;

struct Request {
    std::string Method;
    // Path and query as sent; an absolute-form target ("http://host/p?q")
    // is reduced to its path and query, its host taking the Host field's place.
    std::string Target;
    std::string Path;      // the path as sent (still escaped)
    std::string RawQuery;  // after '?', still escaped
    Headers Header;
    std::string Body;
    // "host:port"; an IPv6 host in brackets.
    std::string RemoteAddr;
    // When it had arrived whole, its header and its body read (MonoNow);
    // what it then waits for a handler counts from here. 0 for a request
    // made without the server.
    int64_t Arrival = 0;
    // Ends when the client goes away or the server stops.
    Context Ctx = Context::Background();
    // Wildcards of the matched route, unescaped.
    std::map<std::string, std::string, std::less<>> PathValues;

    std::string PathValue(std::string_view name) const;
};

struct Response {
    int Status = 200;
    Headers Header;
    std::string Body;
};

using Handler = std::function<void(Request&, Response&)>;

// What the server needs to know of a route before its handler runs.
struct RouteOptions {
    // The most request body bytes the route takes; 0: the server's default.
    size_t BodyLimit = 0;
    // The handler never blocks (answers from memory): it runs on the I/O
    // thread that read the request, without the hand-off to a handler thread.
    bool Inline = false;
    // The handler waits on nothing outside the process (no inventory, no
    // metric store) but may take a while (building a document): it runs on
    // the reserved handler threads, which the other handlers cannot take.
    bool Reserved = false;
    // The handler waits on a service that the main pool's handlers do not
    // wait on (the metric stores): it runs on the separate handler threads,
    // so that neither kind waits behind the other's stall.
    bool Separate = false;
    // How long the request may wait for a handler thread, counted from its
    // arrival; past it the request is answered 503 with Retry-After at once,
    // and its handler never runs. 0: no limit (on the separate threads,
    // Options::SeparateQueueLimit). Not for Inline routes.
    Duration QueueLimit{0};
};

// The answer to a request the server refuses before any handler (a body
// over its limit, a malformed request, no room or no handler in time):
// status and a short lower-case detail. The default writes the detail as
// plain text. The server adds Retry-After to a 503 that has none.
using ErrorResponder = std::function<void(const Request&, int status, std::string_view detail, Response&)>;

struct Options {
    Duration ReadHeaderTimeout = 10 * kSecond;
    // Writing one response.
    Duration WriteTimeout = 120 * kSecond;
    // A request body not received within this of the end of its header
    // is answered 408 and its connection closed.
    Duration BodyTimeout = 30 * kSecond;
    // The bytes of request bodies held at once across all connections,
    // those being received and those waiting for or in their handler, and
    // of headers being received. Room is held for the bytes that have
    // arrived, never for what a body only declares: each read takes room
    // for what waits in the socket just before it is made. The first
    // BodyShare bytes of every body, and of every header, take no room, so
    // that a small body never waits. A body (or header) that finds no room
    // for its next read waits, unread, the oldest first, up to BodyWait (and
    // never past its own deadline), and is then answered 503 and its
    // connection closed; the oldest of all never waits, so that bodies
    // cannot hold each other up (what is held stays under the budget plus
    // one request, and the shares).
    size_t BodyBudget = kBodyBudget;
    size_t BodyShare = kBodyShare;
    Duration BodyWait = 5 * kSecond;
    // A keep-alive connection waiting for its next request.
    Duration IdleTimeout = 120 * kSecond;
    size_t MaxHeaderBytes = size_t(1) << 20;
    // The options of the route of a request (absent: the defaults).
    std::function<RouteOptions(std::string_view method, std::string_view path)> Route;
    size_t DefaultBodyLimit = size_t(1) << 20;
    // 0: one per two cores, from 2 to 8.
    int IOThreads = 0;
    // Handler threads: kept idle, and at most (requests beyond it queue).
    // Each may hold a request's decoded input and its answer at once, so the
    // ceiling bounds memory; threads above MinHandlers end when idle this long.
    int MinHandlers = 4;
    int MaxHandlers = 128;
    Duration HandlerIdle = 30 * kSecond;
    // The threads of Reserved routes, at most (one is kept).
    int ReservedHandlers = 8;
    // The threads of Separate routes, at most (one is kept).
    int SeparateHandlers = 32;
    // How long a request of a Separate route that sets no QueueLimit may
    // wait for one of those threads. A metric query then waits for its
    // admission (5 s by default) too: refused within 10 s in all, as an
    // inventory request is.
    Duration SeparateQueueLimit = 5 * kSecond;
    // Open connections, at most. At the limit a new connection closes the
    // one idle longest (a keep-alive one waiting for its next request, or
    // one dropping what is left of a refused request); when none is idle,
    // the one that has been sending its request's header longest (a new
    // connection counts from when it was opened); when none does either,
    // the one that has been sending its body longest (answered 503). It is
    // refused at once (503) when every connection waits for or runs its
    // handler or writes its answer. 0: half the process's open-file limit,
    // at most 10,000, so that the rest of the process always has descriptors.
    int MaxConns = 0;
    ErrorResponder OnError;
    Logger Log;
};

class Server {
public:
    Server(Handler h, Options o = {});
    ~Server();  // stops at once when Shutdown was not called
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds "host:port" ("[::1]:0", "127.0.0.1:8443", ":8080" for every
    // address). Errors: the address text, the bind failure, or what kept
    // the server from being made (descriptors short: the host's shortage);
    // such a server does nothing else. Bound to a loopback address, the
    // server answers only requests whose Host is a loopback name or address
    // (421 otherwise), so that no web page can reach it through a name of
    // its own that it rebinds to the loopback address.
    Error Listen(std::string_view addr);
    // The bound address, "127.0.0.1:41234" or "[::1]:41234".
    std::string Addr() const;
    uint16_t Port() const;
    // Starts the I/O threads; requests are served from here on.
    void Start();
    // Stops accepting, closes idle connections and waits for the requests
    // in flight until ctx ends; then closes the rest, cancelling their
    // contexts, and joins every thread. Returns ctx's error when it ended
    // first. Safe to call more than once.
    Error Shutdown(const Context& ctx);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;  // null when it could not be made
    Error initErr_;               // why
};

// Splits "host:port" (IPv6 hosts in brackets). Error "missing port in
// address" and the like, prefixed by the address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// Percent-decoding of one path segment ('+' kept) or of a query component
// ('+' is a blank). Fails on a '%' not followed by two hex digits.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// The pairs of a query string in order; error on the first bad escape.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw);

}  // namespace orvo::httpserver
