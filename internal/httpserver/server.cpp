#include "httpserver/server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/quote.h"
#include "base/sync.h"
#include "base/thread.h"

namespace orvo::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%') {
            int hi = i + 1 < s.size() ? hexVal(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return Errorf("invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

// Handler threads: started as work arrives while none is free, up to a
// limit; they stay for the life of the server.
class pool {
public:
    pool(int min, int max) : max_(max < 1 ? 1 : max) {
        std::lock_guard<std::mutex> l(mu_);
        for (int i = 0; i < min && i < max_; i++) spawnLocked();
    }

    void Submit(std::function<void()> fn) {
        std::lock_guard<std::mutex> l(mu_);
        q_.push_back(std::move(fn));
        if (idle_ < static_cast<int>(q_.size()) && static_cast<int>(threads_.size()) < max_) spawnLocked();
        cv_.notify_one();
    }

    // Runs what is queued, then joins every thread.
    void Stop() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        std::vector<Thread> ths;
        {
            std::lock_guard<std::mutex> l(mu_);
            ths.swap(threads_);
        }
        for (auto& t : ths) t.Join();
    }

private:
    void spawnLocked() {
        // Handlers parse JSON and build documents: more stack than a poll loop.
        threads_.emplace_back("http-handler", [this] { loop(); }, size_t(1) << 20);
    }

    void loop() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            while (q_.empty() && !stop_) {
                idle_++;
                cv_.wait(l);
                idle_--;
            }
            if (q_.empty()) return;
            auto fn = std::move(q_.front());
            q_.pop_front();
            l.unlock();
            fn();
            fn = nullptr;
            l.lock();
        }
    }

    const int max_;
    std::mutex mu_;  // guards q_, threads_, idle_ and stop_; released while a handler runs
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    std::vector<Thread> threads_;
    int idle_ = 0;
    bool stop_ = false;
};

class conn;

}  // namespace

std::string Headers::Get(std::string_view name) const {
    for (const auto& h : h_)
        if (equalFold(h.Name, name)) return h.Value;
    return "";
}

bool Headers::Has(std::string_view name) const {
    for (const auto& h : h_)
        if (equalFold(h.Name, name)) return true;
    return false;
}

void Headers::Set(std::string name, std::string value) {
    Del(name);
    h_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::Add(std::string name, std::string value) { h_.push_back(Header{std::move(name), std::move(value)}); }

void Headers::Del(std::string_view name) {
    std::erase_if(h_, [&](const Header& h) { return equalFold(h.Name, name); });
}

std::string Request::PathValue(std::string_view name) const {
    auto it = PathValues.find(name);
    return it == PathValues.end() ? std::string() : it->second;
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (part.empty()) continue;
        if (part.find(';') != std::string_view::npos) return New("invalid semicolon separator in query");
        size_t eq = part.find('=');
        auto k = QueryUnescape(part.substr(0, eq));
        if (!k) return k.error();
        std::string v;
        if (eq != std::string_view::npos) {
            auto vv = QueryUnescape(part.substr(eq + 1));
            if (!vv) return vv.error();
            v = std::move(*vv);
        }
        out.emplace_back(std::move(*k), std::move(v));
    }
    return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
    auto fail = [&](std::string_view why) { return Errorf("address {}: {}", addr, why); };
    std::string_view host, port;
    if (!addr.empty() && addr.front() == '[') {
        size_t end = addr.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        host = addr.substr(1, end - 1);
        std::string_view rest = addr.substr(end + 1);
        if (rest.empty()) return fail("missing port in address");
        if (rest.front() != ':') return fail("unexpected text after ']'");
        port = rest.substr(1);
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port in address");
        host = addr.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
        port = addr.substr(colon + 1);
    }
    return std::make_pair(std::string(host), std::string(port));
}

Options withDefaults(Options o) {
    if (o.IOThreads <= 0) o.IOThreads = std::clamp(int(std::thread::hardware_concurrency() / 2), 2, 8);
    return o;
}

struct Server::Impl {
    Impl(Handler h, Options o)
        : handler(std::move(h)), opts(withDefaults(std::move(o))), ioc(opts.IOThreads),
          acceptor(ioc), handlers(opts.MinHandlers, opts.MaxHandlers) {
        auto [c, cancel] = WithCancel(Context::Background());
        base = c;
        cancelBase = cancel;
    }

    void accept();
    void forget(conn* c);
    void answerError(const Request& req, int status, std::string_view detail, Response& resp) const {
        if (opts.OnError) {
            opts.OnError(req, status, detail, resp);
            return;
        }
        resp.Status = status;
        resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
        resp.Body = std::string(detail) + "\n";
    }

    Handler handler;
    Options opts;
    // Before ioc: connections left in ioc's queues unregister on its destruction.
    std::mutex mu;  // guards conns and stopped
    std::map<conn*, std::weak_ptr<conn>> conns;
    Latch drained;
    std::atomic<bool> closing{false};
    bool stopped = false;
    Context base = Context::Background();
    CancelFunc cancelBase;

    asio::io_context ioc;
    tcp::acceptor acceptor;
    tcp::endpoint bound;
    std::vector<Thread> ioThreads;
    pool handlers;
};

namespace {

class conn : public std::enable_shared_from_this<conn> {
public:
    conn(Server::Impl* srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        remote_ = ec ? std::string("unknown:0") : formatEndpoint(ep);
    }
    ~conn() { srv_->forget(this); }

    void Start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
    }

    // Closes the connection when it waits for a request that has not begun.
    void CloseIfIdle() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->waiting_ && self->buf_.size() == 0) self->close();
        });
    }

    void Close() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

private:
    const Options& opts() const { return srv_->opts; }

    void readNext() {
        if (srv_->closing.load()) return close();
        if (buf_.size() > 0) return readHeader();
        // A keep-alive connection costs no thread while it waits here.
        waiting_ = true;
        stream_.expires_after(opts().IdleTimeout);
        stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->waiting_ = false;
            if (ec) return self->close();
            self->buf_.commit(n);
            self->readHeader();
        });
    }

    void readHeader() {
        waiting_ = buf_.size() == 0;
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts().MaxHeaderBytes, UINT32_MAX)));
        // The limit depends on the route: set once the header is in.
        parser_->body_limit(boost::none);
        stream_.expires_after(opts().ReadHeaderTimeout);
        http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->waiting_ = false;
            self->onHeader(ec);
        });
    }

    void onHeader(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431, "request header too large");
        if (ec == http::error::body_limit) return refuse(413, "request body too large");
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::eof || ec == asio::error::connection_reset)
            return close();
        if (ec) return refuse(400, "malformed request");
        auto& h = parser_->get();
        req_ = Request{};
        req_.Method = std::string(h.method_string());
        req_.Target = std::string(h.target());
        req_.RemoteAddr = remote_;
        size_t q = req_.Target.find('?');
        req_.Path = req_.Target.substr(0, q);
        if (q != std::string::npos) req_.RawQuery = req_.Target.substr(q + 1);
        for (const auto& f : h) req_.Header.Add(std::string(f.name_string()), std::string(f.value()));

        RouteOptions ro;
        if (opts().Route) ro = opts().Route(req_.Method, req_.Path);
        inline_ = ro.Inline;
        size_t limit = ro.BodyLimit ? ro.BodyLimit : opts().DefaultBodyLimit;
        parser_->body_limit(limit);
        if (auto len = parser_->content_length(); len && *len > limit)
            return refuse(413, "request body exceeds " + std::to_string(limit) + " bytes");

        if (parser_->is_done()) return dispatch();
        if (equalFold(h[http::field::expect], "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(opts().WriteTimeout);
            asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        stream_.expires_after(opts().WriteTimeout);
        http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::body_limit) return self->refuse(413, "request body too large");
            if (ec) return self->close();
            self->dispatch();
        });
    }

    void dispatch() {
        req_.Body = std::move(parser_->get().body());
        keepAlive_ = parser_->get().keep_alive();
        // Not derived from a server-wide context: that would put every
        // request behind one lock. A stop cancels each through close().
        auto [ctx, cancel] = WithCancel(Context::Background());
        req_.Ctx = ctx;
        cancelReq_ = cancel;
        busy_ = true;
        stream_.expires_never();
        if (inline_) {
            resp_ = Response{};
            srv_->handler(req_, resp_);
            return onHandled();
        }
        watch();
        srv_->handlers.Submit([self = shared_from_this()] {
            self->resp_ = Response{};
            self->srv_->handler(self->req_, self->resp_);
            asio::post(self->stream_.get_executor(), [self] { self->onHandled(); });
        });
    }

    // Notices a client that goes away while its handler runs, and ends
    // the request's context.
    void watch() {
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->busy_) return;
            char b;
            ssize_t n = ::recv(self->stream_.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) self->cancelReq_();
            // Otherwise the next request has begun: it waits in the socket.
        });
    }

    void onHandled() {
        busy_ = false;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
        if (cancelReq_) cancelReq_();
        cancelReq_ = nullptr;
        write(std::move(resp_), keepAlive_ && !srv_->closing.load());
    }

    void refuse(int status, std::string_view detail) {
        Response resp;
        if (req_.Method.empty() && parser_) {
            req_.Method = std::string(parser_->get().method_string());
            req_.Target = std::string(parser_->get().target());
            req_.Path = req_.Target.substr(0, req_.Target.find('?'));
        }
        req_.RemoteAddr = remote_;
        srv_->answerError(req_, status, detail, resp);
        write(std::move(resp), false);
    }

    void write(Response r, bool keepAlive) {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        res->result(static_cast<unsigned>(r.Status));
        for (auto& h : r.Header.All()) res->insert(h.Name, h.Value);
        bool head = req_.Method == "HEAD";
        bool noBody = r.Status == 204 || r.Status == 304 || (r.Status >= 100 && r.Status < 200);
        if (!noBody) res->content_length(r.Body.size());
        if (!head && !noBody) res->body() = std::move(r.Body);
        res->keep_alive(keepAlive);
        keepAlive_ = keepAlive;
        stream_.expires_after(opts().WriteTimeout);
        if (head) {
            // The length of the body GET would send, without the body.
            auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
            http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
                self->onWritten(ec);
            });
            return;
        }
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) { self->onWritten(ec); });
    }

    void onWritten(beast::error_code ec) {
        if (ec || !keepAlive_) return close();
        readNext();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        if (cancelReq_) cancelReq_();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    Server::Impl* srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string remote_;
    Request req_;
    Response resp_;
    CancelFunc cancelReq_;
    bool keepAlive_ = false;
    bool inline_ = false;
    bool busy_ = false;
    bool waiting_ = false;
    bool closed_ = false;
};

}  // namespace

void Server::Impl::accept() {
    // Raw pointers: the pending operations live in ioc, which the server owns.
    acceptor.async_accept(asio::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (!ec && !self->closing.load()) {
            auto c = std::make_shared<conn>(self, std::move(sock));
            {
                std::lock_guard<std::mutex> l(self->mu);
                self->conns[c.get()] = c;
            }
            c->Start();
        }
        self->accept();
    });
}

void Server::Impl::forget(conn* c) {
    std::lock_guard<std::mutex> l(mu);
    conns.erase(c);
    if (conns.empty() && closing.load()) drained.Set();
}

Server::Server(Handler h, Options o) : impl_(std::make_shared<Impl>(std::move(h), std::move(o))) {}

Server::~Server() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Shutdown(ctx);
}

Error Server::Listen(std::string_view addr) {
    auto hp = SplitHostPort(addr);
    if (!hp) return hp.error();
    auto& [host, port] = *hp;
    beast::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), 0);
    } else {
        tcp::resolver res(impl_->ioc);
        auto r = res.resolve(host, port, tcp::resolver::numeric_service, ec);
        if (ec || r.empty()) return Errorf("listen {}: {}", addr, ec ? ec.message() : "no address");
        ep = r.begin()->endpoint();
    }
    int p = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || p > 65535) return Errorf("listen {}: invalid port", addr);
        p = p * 10 + (c - '0');
    }
    if (port.empty() || p > 65535) return Errorf("listen {}: invalid port", addr);
    ep.port(static_cast<uint16_t>(p));
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) return Errorf("listen {}: {}", addr, ec.message());
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        a.close(ignored);
        return Errorf("listen {}: {}", addr, ec.message());
    }
    impl_->bound = a.local_endpoint(ec);
    return {};
}

std::string Server::Addr() const { return formatEndpoint(impl_->bound); }
uint16_t Server::Port() const { return impl_->bound.port(); }

void Server::Start() {
    impl_->accept();
    int n = impl_->opts.IOThreads;
    for (int i = 0; i < n; i++) impl_->ioThreads.emplace_back("http-io", [im = impl_.get()] { im->ioc.run(); });
}

Error Server::Shutdown(const Context& ctx) {
    auto& im = *impl_;
    {
        std::lock_guard<std::mutex> l(im.mu);
        if (im.stopped) return {};
        im.stopped = true;
        im.closing.store(true);
        if (im.conns.empty()) im.drained.Set();
    }
    asio::post(im.ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    auto each = [&](auto fn) {
        std::vector<std::shared_ptr<conn>> live;
        {
            std::lock_guard<std::mutex> l(im.mu);
            for (auto& [p, w] : im.conns)
                if (auto c = w.lock()) live.push_back(std::move(c));
        }
        for (auto& c : live) fn(*c);
    };
    each([](conn& c) { c.CloseIfIdle(); });
    Error err;
    if (!im.ioThreads.empty()) {
        if (Select({ctx.Done(), im.drained}) == 0) {
            err = ctx.Err();
            im.cancelBase();
            each([](conn& c) { c.Close(); });
        }
    }
    im.cancelBase();
    // Handlers still running see their contexts ended; wait for them.
    im.handlers.Stop();
    if (!im.ioThreads.empty()) {
        // Let the closes queued above run before the I/O threads stop, so no
        // client is left waiting on an open connection.
        each([](conn& c) { c.Close(); });
        im.drained.WaitUntil(MonoAfter(5 * kSecond));
    }
    im.ioc.stop();
    for (auto& t : im.ioThreads) t.Join();
    im.ioThreads.clear();
    return err;
}

}  // namespace orvo::httpserver
