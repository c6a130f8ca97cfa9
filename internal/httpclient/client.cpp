/*
 * A blocking HTTP client on libcurl. Do turns a request into options on a curl handle taken from a
 * pool and drives it through the multi interface, so that the end of a context can interrupt the
 * wait. Meanwhile curl's callbacks fill one Transfer on the stack of Do: the status and headers,
 * the body up to its cap, and the reason a socket could not be made. Do then sorts the outcome
 * into a response, a response cut short, or an error. Redirects are not followed: a 302 comes back
 * to the caller as it is.
 */
#include "httpclient/client.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/oserror.h"
#include "base/urlescape.h"

namespace orvo::httpclient {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            std::fprintf(stderr, "orvo: curl_global_init failed\n");
            std::abort();
        }
    });
}

// The body as it arrives. A large answer comes without its length, and a
// string grown by doubling holds its old and new buffers at once: up to
// three times the body. Past a small head, what arrives goes to blocks
// mapped from the system, and each is given back as soon as it is copied
// into the one string of the whole body: the body costs little more than
// its size at any moment.
class bodyBuffer {
public:
    bodyBuffer() = default;
    bodyBuffer(const bodyBuffer&) = delete;
    bodyBuffer& operator=(const bodyBuffer&) = delete;
    ~bodyBuffer() {
        for (auto& b : blocks_) ::munmap(b.p, kBlock);
    }

    // The body's length, announced: it is read into one string of that size.
    void expect(size_t n) {
        if (size_ == 0 && blocks_.empty()) head_.reserve(n);
    }
    size_t size() const { return size_; }

    void append(const char* p, size_t n) {
        size_ += n;
        // The head takes a piece whole or not at all. With 60000 bytes held, a capacity of 65536
        // and 16000 more arriving, 76000 is too much and the piece goes to a block. From then on
        // head_ gets nothing more, since take joins the head first and then the blocks. After
        // expect, the larger capacity keeps an announced body in head_.
        if (blocks_.empty() && head_.size() + n <= std::max(kHead, head_.capacity())) {
            head_.append(p, n);
            return;
        }
        while (n > 0) {
            if (blocks_.empty() || blocks_.back().used == kBlock) {
                void* m = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (m == MAP_FAILED) throw std::bad_alloc();
                blocks_.push_back({static_cast<char*>(m), 0});
            }
            block& b = blocks_.back();
            // A piece may span blocks: with 1048000 of 1048576 bytes used, a piece of 2000 leaves
            // 576 here and 1424 in the next block.
            size_t k = std::min(n, kBlock - b.used);
            std::memcpy(b.p + b.used, p, k);
            b.used += k;
            p += k;
            n -= k;
        }
    }

    std::string take() {
        if (blocks_.empty()) return std::move(head_);
        std::string out;
        // Reserved in full before the first block is given back: the appends below then never
        // reallocate, so none can throw while blocks_ still lists unmapped blocks, which the
        // destructor would unmap again.
        out.reserve(size_);
        out.append(head_);
        head_ = std::string();
        for (auto& b : blocks_) {
            out.append(b.p, b.used);
            ::munmap(b.p, kBlock);
        }
        blocks_.clear();
        size_ = 0;
        return out;
    }

private:
    static constexpr size_t kHead = size_t(64) << 10;
    static constexpr size_t kBlock = size_t(1) << 20;
    struct block {
        char* p;
        size_t used;
    };
    std::string head_;
    std::vector<block> blocks_;
    size_t size_ = 0;
};

// What the callbacks and Do share for one request. curl holds a bare pointer to it, so it has to
// outlive the transfer.
struct Transfer {
    Response resp;
    bodyBuffer body;
    size_t cap = 0;
    bool headersDone = false;
    // Why the socket could not be opened: curl says only "couldn't
    // connect", which would blame the server for the host's own shortage.
    int socketErr = 0;
};

curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) static_cast<Transfer*>(ud)->socketErr = errno;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t onBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    // The min keeps the subtraction from wrapping. With a cap of 1000 and 900 held, a piece of 300
    // has room for 100: those are kept, and the 0 returned makes curl end with CURLE_WRITE_ERROR,
    // which Do accepts because Truncated is set. A body of exactly the cap is not truncated.
    size_t room = t->cap - std::min(t->cap, t->body.size());
    try {
        if (len > room) {
            t->body.append(p, room);
            t->resp.Truncated = true;
            return 0;  // stops the transfer: the rest is not wanted
        }
        t->body.append(p, len);
    } catch (const std::bad_alloc&) {
        // An exception must not pass through curl's C code. The short count ends the transfer here
        // too, but with Truncated unset, so Do reports a failure.
        return 0;
    }
    return len;
}

// "Get", "Post": how a failed request is named in its error.
std::string methodWord(const std::string& m) {
    std::string out = m;
    for (size_t i = 1; i < out.size(); i++)
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

std::string_view trimCRLF(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line = trimCRLF(std::string_view(p, len));
    if (line.starts_with("HTTP/")) {
        // A new response (after 100 Continue, say) starts over.
        t->resp.Headers.clear();
        t->headersDone = false;
        t->resp.StatusText.clear();
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            t->resp.Status = std::atoi(std::string(rest.substr(0, 3)).c_str());
            // In "HTTP/1.1 404 Not Found" the reason starts at index 4 of rest. A bare "HTTP/1.1
            // 200" has none, so the known one is looked up and the text becomes "200 OK"; a code
            // that StatusReason does not list leaves the number alone.
            std::string_view reason = rest.size() > 4 ? rest.substr(4) : StatusReason(t->resp.Status);
            t->resp.StatusText = std::string(rest.substr(0, 3));
            if (!reason.empty()) t->resp.StatusText += " " + std::string(reason);
        }
        return len;
    }
    if (line.empty()) {
        t->headersDone = true;
        // What the cap keeps of an announced body, in one piece.
        if (auto n = t->resp.Get("Content-Length"); !n.empty()) {
            char* end = nullptr;
            unsigned long long v = std::strtoull(n.c_str(), &end, 10);
            // Only a hint for the buffer: a value with trailing text is ignored, an interim 1xx
            // answer has no body to prepare for, and the cap bounds what is reserved.
            if (end && *end == '\0' && t->resp.Status >= 200) t->body.expect(std::min<size_t>(v, t->cap));
        }
        return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        t->resp.Headers.push_back(Header{std::string(line.substr(0, colon)), std::string(v)});
    }
    return len;
}

}  // namespace

// The two handles travel as a pair: under the multi interface curl keeps open connections in the
// multi handle, so reusing the pair is what saves a new connection.
struct Client::Conn {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Conn() {
        easy = curl_easy_init();
        multi = curl_multi_init();
    }
    ~Conn() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

struct Client::Pool {
    Mutex mu;
    std::vector<std::shared_ptr<Conn>> idle GUARDED_BY(mu);
};

Client::Client(Options o) : opts_(o), pool_(std::make_unique<Pool>()) {
    globalInit();
    if (opts_.MaxIdle < 0) opts_.MaxIdle = 0;
}

Client::~Client() = default;

std::shared_ptr<Client::Conn> Client::take() {
    {
        MutexLock l(&pool_->mu);
        if (!pool_->idle.empty()) {
            auto c = std::move(pool_->idle.back());
            pool_->idle.pop_back();
            return c;
        }
    }
    auto c = std::make_shared<Conn>();
    if (!c->easy || !c->multi) return nullptr;
    return c;
}

void Client::give(std::shared_ptr<Conn> c) {
    MutexLock l(&pool_->mu);
    // Beyond MaxIdle the pair is not kept: it is freed with its last reference, and its
    // connections close.
    if (static_cast<int>(pool_->idle.size()) < opts_.MaxIdle) pool_->idle.push_back(std::move(c));
}

Result<Response> Client::Do(const Context& ctx, const Request& r) {
    std::string url = r.URL;
    if (!r.Query.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += EncodeValues(r.Query);
    }
    std::string method = r.Method.empty() ? "GET" : r.Method;
    auto fail = [&](Error cause) { return Errorf("{} \"{}\": {}", methodWord(method), url, cause); };
    if (auto e = ctx.Err()) return fail(e);

    auto conn = take();
    if (!conn) return fail(New("cannot make a transfer handle"));
    CURL* e = conn->easy;
    // Clears the options of the previous request, such as its method and the pointers to its
    // Transfer, while open connections are kept.
    curl_easy_reset(e);

    Transfer t;
    t.cap = r.MaxBody ? r.MaxBody : opts_.MaxBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* hdrs = nullptr;
    // No "Expect: 100-continue": it costs a round trip on large bodies.
    hdrs = curl_slist_append(hdrs, "Expect:");
    for (const auto& h : r.Headers) hdrs = curl_slist_append(hdrs, (h.Name + ": " + h.Value).c_str());

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "orvo");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    if (opts_.Timeout.count() > 0) {
        // curl takes 0 as no time-out, so a positive one under a millisecond, say 500
        // microseconds, is raised to 1 instead of being cut to 0.
        long ms = static_cast<long>(
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Timeout).count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    }
    if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // CUSTOMREQUEST changes only the method's name; POSTFIELDS is what makes curl send a body.
        // A PUT with a body thus goes as a POST under another name, and a DELETE without one sends
        // none.
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST" || !r.Body.empty()) {
            // The size is given because a body may hold NUL bytes. curl does not copy the data, so
            // it must stay valid until the transfer ends, and a null pointer would make curl ask a
            // read callback for the body.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.Body.data() ? r.Body.data() : "");
        }
    }

    CURLM* m = conn->multi;
    curl_multi_add_handle(m, e);
    // The wake-up reaches the poll below when the context ends.
    auto reg = ctx.OnDone([conn] { curl_multi_wakeup(conn->multi); });

    CURLcode result = CURLE_OK;
    bool finished = false;
    Error multiErr;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
            multiErr = New(curl_multi_strerror(mc));
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        // The result is looked at before the context, so a transfer that completed just as the
        // context ended still counts as completed.
        if (finished || running == 0) break;
        if (ctx.Err()) break;
        // A wake-up sent between the test above and this call is not lost: the poll then returns
        // at once. The limit of 1000 ms has the context looked at again even without one.
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            multiErr = New(curl_multi_strerror(mc));
            break;
        }
    }
    // Order matters: the wake-up is withdrawn first, the handle leaves the multi handle before it
    // can be pooled, and the header list, which curl uses without copying, is freed only then.
    reg.Stop();
    curl_multi_remove_handle(m, e);
    curl_slist_free_all(hdrs);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

    Error cause;
    if (multiErr) {
        cause = multiErr;
    } else if (!finished) {
        cause = ctx.Err() ? ctx.Err() : New("transfer ended without a result");
    } else if (result == CURLE_WRITE_ERROR && t.resp.Truncated) {
        // We stopped it ourselves at the cap.
    } else if (t.socketErr != 0) {
        cause = SysError("socket", t.socketErr);
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        cause = Errorf("{} (client time-out {})", ErrDeadlineExceeded, FormatDuration(opts_.Timeout));
    } else if (result != CURLE_OK) {
        cause = New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
    }
    if (cause) {
        bool reusable = !multiErr;
        if (reusable) give(std::move(conn));
        // Once the headers are in, a failure keeps the answer: if the connection breaks after
        // 40000 bytes of a 200, the caller gets a Response with those bytes and BodyErr set.
        // Callers have to look at BodyErr, not just at whether Do succeeded.
        if (t.headersDone && t.resp.Status != 0) {
            t.resp.BodyErr = fail(cause);
            t.resp.Body = t.body.take();
            return std::move(t.resp);
        }
        return fail(cause);
    }
    give(std::move(conn));
    t.resp.Body = t.body.take();
    return std::move(t.resp);
}

Result<Response> Client::Get(const Context& ctx, std::string url, Values query) {
    Request r;
    r.URL = std::move(url);
    r.Query = std::move(query);
    return Do(ctx, r);
}

Result<Response> Client::Post(const Context& ctx, std::string url, std::string_view contentType,
                              std::string_view body) {
    Request r;
    r.Method = "POST";
    r.URL = std::move(url);
    r.Headers.push_back(Header{"Content-Type", std::string(contentType)});
    r.Body = body;
    return Do(ctx, r);
}

// Lengths are compared first, since strncasecmp looks no further than name.size(): "Content" would
// match "Content-Length". Of repeated headers the first is returned, and a missing one looks the
// same as an empty one.
std::string Response::Get(std::string_view name) const {
    for (const auto& h : Headers)
        if (h.Name.size() == name.size() && strncasecmp(h.Name.data(), name.data(), name.size()) == 0) return h.Value;
    return "";
}

std::string QueryEscape(std::string_view s) { return PercentEncode(s, {}, true); }

std::string EncodeValues(const Values& v) {
    std::string out;
    for (const auto& [k, val] : v) {
        // A pair adds at least its '=', so a non-empty out means that one has been written.
        if (!out.empty()) out += '&';
        out += QueryEscape(k);
        out += '=';
        out += QueryEscape(val);
    }
    return out;
}

std::string EncodeForm(Values v) {
    // Stable, so equal keys keep their order: b=1, a=2, b=0 becomes a=2&b=1&b=0.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return EncodeValues(v);
}

// The view is of a string literal and so stays valid. An unlisted code gives an empty view, which
// onHeader takes as no reason.
std::string_view StatusReason(int code) {
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    }
    return "";
}

}  // namespace orvo::httpclient
