// HTTP client over libcurl: requests bound to a Context (a transfer stops
// at once when its context ends), an optional whole-request time-out, a cap
// on the body read, no proxy, no signals.
//
//   httpclient::Client hc({.Timeout = 2s});
//   auto r = hc.Get(ctx, url + "/health");
//   if (!r) return r.error();
//   if (r->Status == 200) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace orvo::httpclient {

using Values = std::vector<std::pair<std::string, std::string>>;

struct Header {
    std::string Name;
    std::string Value;
};

struct Request {
    std::string Method = "GET";
    std::string URL;
    Values Query;                 // appended to URL in the order given
    std::vector<Header> Headers;  // e.g. {"Content-Type", "text/plain"}
    std::string_view Body;        // not copied: must stay valid during Do
    // Most body bytes kept; 0 means the client's MaxBody.
    size_t MaxBody = 0;
};

struct Response {
    int Status = 0;
    std::string StatusText;  // "400 Bad Request"
    std::vector<Header> Headers;
    std::string Body;        // at most the cap
    bool Truncated = false;  // more followed the cap and was not read
    // The body failed after the headers had arrived; Body holds what came.
    Error BodyErr;

    // The first header of this name (letter case ignored), or "".
    std::string Get(std::string_view name) const;
};

struct Options {
    // The whole request, connection to last body byte; zero: only the
    // context bounds it.
    Duration Timeout{0};
    // Default cap on the body kept.
    size_t MaxBody = size_t(64) << 20;
    // Idle transfer handles (with their open connections) kept for reuse.
    int MaxIdle = 8;
};

class Client {
public:
    explicit Client(Options o = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends r and reads the answer. Any status is a response; errors are
    // failures to connect, send or receive the headers: `GET "url": cause`,
    // the cause being the context's error when it ended,
    // ErrDeadlineExceeded when the client's time-out ran out, or a socket
    // this host could not open ("socket: too many open files", which
    // wraps ErrHostShortage: the server is not at fault).
    Result<Response> Do(const Context& ctx, const Request& r);

    Result<Response> Get(const Context& ctx, std::string url, Values query = {});
    Result<Response> Post(const Context& ctx, std::string url, std::string_view contentType, std::string_view body);

    const Options& options() const { return opts_; }

    struct Conn;

private:
    std::shared_ptr<Conn> take();
    void give(std::shared_ptr<Conn> c);

    Options opts_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// Query escaping of URL forms: unreserved bytes kept, space as "+", every
// other byte as %XX.
std::string QueryEscape(std::string_view s);
// "k=v&k2=v2" in the order given.
std::string EncodeValues(const Values& v);
// "k=v&k2=v2" sorted by key (values of one key keep their order), as HTML
// forms are encoded.
std::string EncodeForm(Values v);

// "Bad Request" for 400; "" for an unknown code.
std::string_view StatusReason(int code);

}  // namespace orvo::httpclient
