#include "httpserver/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httpserver/body_budget.h"

namespace orvo::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a refused request's remainder is read and dropped at most.
constexpr Duration kLinger = 5 * kSecond;
// What of a chunked body may wait in the buffer for the parser (a chunk's
// size line, the trailer fields) at most.
constexpr size_t kMaxPending = 64 << 10;
// What one read of a body takes at most.
constexpr size_t kReadStep = 64 << 10;

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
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
            if (hi < 0 || lo < 0)
                return Errorf("invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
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
// limit; those above the minimum end once idle for a while.
class pool {
public:
    // onPanic hears of an exception that left a task (tasks catch their own).
    pool(std::string name, int min, int max, Duration idle, std::function<void(std::string_view)> onPanic)
        : name_(std::move(name)), min_(std::max(min, 0)), max_(max < 1 ? 1 : max), idle_(idle),
          onPanic_(std::move(onPanic)) {
        MutexLock l(&mu_);
        for (int i = 0; i < min_ && i < max_; i++) spawnLocked();
    }

    void Submit(std::function<void()> fn) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        q_.push_back(std::move(fn));
        if (waiting_ < static_cast<int>(q_.size()) && static_cast<int>(threads_.size()) < max_) spawnLocked();
        cv_.Signal();
    }

    // Runs what is queued, then joins every thread.
    void Stop() EXCLUDES(mu_) {
        std::list<Thread> ths;
        Thread last;
        {
            MutexLock l(&mu_);
            stop_ = true;
            cv_.SignalAll();
            ths.swap(threads_);
            last = std::move(exited_);
        }
        // No thread retires once stop_ is set.
        for (auto& t : ths) t.Join();
        if (last.Joinable()) last.Join();
    }

private:
    void spawnLocked() REQUIRES(mu_) {
        // The thread waits for mu_ before it reads its own slot.
        auto it = threads_.emplace(threads_.end());
        // Handlers parse JSON and build documents: more stack than a poll loop.
        *it = Thread(
            name_, [this, it] { loop(it); }, size_t(1) << 20);
    }

    void loop(std::list<Thread>::iterator self) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (;;) {
            while (q_.empty() && !stop_) {
                waiting_++;
                bool timedOut = !cv_.WaitUntil(&mu_, MonoAfter(idle_));
                waiting_--;
                if (timedOut && q_.empty() && !stop_ && static_cast<int>(threads_.size()) > min_) {
                    Thread prev = retireLocked(self);
                    l.Unlock();
                    if (prev.Joinable()) prev.Join();
                    return;
                }
            }
            if (q_.empty()) return;
            auto fn = std::move(q_.front());
            q_.pop_front();
            l.Unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                onPanic_(e.what());
            } catch (...) {
                onPanic_("unknown exception");
            }
            fn = nullptr;
            l.Lock();
        }
    }

    // Leaves this thread to be joined by the next one that ends (or Stop),
    // and returns the one before it to join, which has ended or is about to.
    Thread retireLocked(std::list<Thread>::iterator self) REQUIRES(mu_) {
        Thread prev = std::move(exited_);
        exited_ = std::move(*self);
        threads_.erase(self);
        return prev;
    }

    const std::string name_;
    const int min_, max_;
    const Duration idle_;
    const std::function<void(std::string_view)> onPanic_;
    Mutex mu_;  // released while a task runs
    CondVar cv_;
    std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
    std::list<Thread> threads_ GUARDED_BY(mu_);
    Thread exited_ GUARDED_BY(mu_);
    int waiting_ GUARDED_BY(mu_) = 0;
    bool stop_ GUARDED_BY(mu_) = false;
};

// Whether a Host (or absolute-form authority) names this machine's loopback
// interface: "localhost", a name under ".localhost", or a loopback address;
// any port.
bool loopbackHost(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        size_t end = name.find(']');
        if (end == std::string_view::npos) return false;
        std::string_view rest = name.substr(end + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(1, end - 1);
    } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    std::string low;
    for (char c : name) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!low.empty() && low.back() == '.') low.pop_back();
    if (low == "localhost" || low.ends_with(".localhost")) return true;
    beast::error_code ec;
    auto a = asio::ip::make_address(low, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.is_loopback();
}

// Reads one request straight into a Request: beast's own header container
// keeps field sizes in 16 bits and throws on a longer one, so no request
// header is ever stored there.
class requestParser : public http::basic_parser<true> {
public:
    explicit requestParser(Request& req) : req_(req) {}

    // The status and detail of a request refused while its header was read
    // (0 when none); the parser then reports an error.
    int refused = 0;
    std::string detail;
    // The authority of an absolute-form target ("" for the usual form).
    std::string authority;
    int hosts = 0;
    int version = 0;  // 11 for HTTP/1.1
    bool contentLength = false;
    bool transferEncoding = false;

private:
    void refuse(int status, std::string d, beast::error_code& ec) {
        refused = status;
        detail = std::move(d);
        ec = http::error::bad_target;
    }

    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code& ec) override {
        this->version = version;
        req_.Method = std::string(method);
        if (target.size() > kMaxTargetBytes) return refuse(414, "request target too long", ec);
        std::string_view t(target.data(), target.size());
        auto scheme = [&](std::string_view p) { return t.size() >= p.size() && equalFold(t.substr(0, p.size()), p); };
        if (scheme("http://") || scheme("https://")) {
            // Absolute form, as sent to proxies: routed by its path.
            t.remove_prefix(t.find("://") + 3);
            size_t end = t.find_first_of("/?");
            authority = std::string(t.substr(0, end));
            if (authority.empty()) return refuse(400, "malformed request target", ec);
            t = end == std::string_view::npos ? std::string_view() : t.substr(end);
            req_.Target = t.empty() || t.front() == '?' ? "/" + std::string(t) : std::string(t);
        } else if (!t.empty() && t.front() == '/') {
            req_.Target = std::string(t);
        } else {
            // "*" and the authority form belong to OPTIONS and CONNECT, which
            // nothing here serves.
            return refuse(400, "malformed request target", ec);
        }
        size_t q = req_.Target.find('?');
        req_.Path = req_.Target.substr(0, q);
        if (q != std::string::npos) req_.RawQuery = req_.Target.substr(q + 1);
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
        ec = http::error::bad_version;
    }

    void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override {
        // A trailer field is never merged into the header: what the header
        // said was checked and routed before the body came.
        if (headerDone_) return;
        if (name.size() + value.size() > kMaxFieldBytes) return refuse(431, "request header field too large", ec);
        if (req_.Header.All().size() >= kMaxFields) return refuse(431, "request header too large", ec);
        if (f == http::field::host) hosts++;
        if (f == http::field::content_length) contentLength = true;
        if (f == http::field::transfer_encoding) {
            transferEncoding = true;
            std::string_view v(value.data(), value.size());
            while (!v.empty()) {
                size_t comma = v.find(',');
                std::string_view c = trimOWS(v.substr(0, comma));
                v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
                if (!c.empty()) codings_.emplace_back(c);
            }
        }
        req_.Header.Add(std::string(name), std::string(value));
    }

    // Only a body framed one way is read: chunked as the final and only
    // coding, or a Content-Length. Anything else is refused before its body
    // could be taken for the next request (RFC 9112, 6.1 and 6.3).
    void on_header_impl(beast::error_code& ec) override {
        headerDone_ = true;
        if (!transferEncoding) return;
        if (version < 11) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request", ec);
        if (contentLength) return refuse(400, "request has both Transfer-Encoding and Content-Length", ec);
        size_t chunked = 0;
        for (const auto& c : codings_) chunked += equalFold(c, "chunked");
        if (codings_.empty() || !equalFold(codings_.back(), "chunked") || chunked > 1)
            return refuse(400, "malformed Transfer-Encoding: chunked must be the final coding, applied once", ec);
        if (codings_.size() > 1) return refuse(501, "transfer coding not implemented: only chunked is", ec);
    }

    void on_body_init_impl(const boost::optional<uint64_t>& length, beast::error_code&) override {
        // The body limit is checked before the body is read. Reserved whole,
        // a body costs address space, not memory, until its bytes come; grown
        // as it came, it would leave its freed copies with the allocator.
        if (length) req_.Body.reserve(static_cast<size_t>(*length));
    }

    size_t on_body_impl(beast::string_view b, beast::error_code&) override {
        req_.Body.append(b.data(), b.size());
        return b.size();
    }

    void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}

    size_t on_chunk_body_impl(uint64_t, beast::string_view b, beast::error_code&) override {
        req_.Body.append(b.data(), b.size());
        return b.size();
    }

    void on_finish_impl(beast::error_code&) override {}

    static std::string_view trimOWS(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    }

    Request& req_;
    bool headerDone_ = false;
    std::vector<std::string> codings_;  // of every Transfer-Encoding field, in order
};

// Whether a header holds a line that begins with a blank: an obsolete line
// folding, or whitespace before the first field. The parser would join a
// folded line into the field before it, where a proxy in front may have
// read two fields (RFC 9112, 5.2); h ends with its last field's CRLF.
bool foldedLine(std::string_view h) {
    for (size_t i = h.find("\r\n"); i != std::string_view::npos; i = h.find("\r\n", i + 2))
        if (i + 2 < h.size() && (h[i + 2] == ' ' || h[i + 2] == '\t')) return true;
    return false;
}

class conn;

// What a connection is doing, as far as making room for a new one goes:
// the lists of the first three are where the server looks, in this order,
// for a connection to close at its limit.
enum class stage {
    idle,    // waiting for its next request, or dropping a refused one's rest
    header,  // receiving a request's header (a new connection: from its start)
    body,    // receiving a request's body
    none,    // waiting for or running its handler, or writing its answer
};

// Why a body being received is ended before it is whole.
enum class cut {
    none,
    late,     // its deadline passed (408)
    evicted,  // a new connection needed its place (503)
};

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
    if (o.MaxConns <= 0) {
        rlimit r{};
        rlim_t files = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 1024;
        o.MaxConns = static_cast<int>(std::clamp<rlim_t>(files / 2, 16, 10000));
    }
    if (o.ReservedHandlers < 1) o.ReservedHandlers = 1;
    if (o.SeparateHandlers < 1) o.SeparateHandlers = 1;
    return o;
}

struct Server::Impl {
    Impl(Handler h, Options o)
        : handler(std::move(h)), opts(withDefaults(std::move(o))), bodies(opts.BodyBudget, opts.BodyShare),
          ioc(opts.IOThreads), acceptor(ioc), acceptWait(ioc),
          handlers("http-handler", opts.MinHandlers, opts.MaxHandlers, opts.HandlerIdle, panicLogger()),
          reserved("http-reserved", 1, opts.ReservedHandlers, opts.HandlerIdle, panicLogger()),
          separate("http-separate", 1, opts.SeparateHandlers, opts.HandlerIdle, panicLogger()) {
        auto [c, cancel] = WithCancel(Context::Background());
        base = c;
        cancelBase = cancel;
    }

    void accept();
    void acceptLater(beast::error_code ec);
    void forget(conn* c) EXCLUDES(mu);
    // Moves c to the end of the list of what it now does (gen: its
    // request's number), or off every list.
    void mark(conn* c, stage now, uint64_t gen) EXCLUDES(mu);
    void panic(std::string_view remote, std::string_view what) const {
        opts.Log.Info(fmt::format("http: panic serving {}: {}", remote, what));
    }
    std::function<void(std::string_view)> panicLogger() const {
        return [this](std::string_view what) { panic("handler thread", what); };
    }
    void answerError(const Request& req, int status, std::string_view detail, Response& resp) const {
        if (opts.OnError) {
            opts.OnError(req, status, detail, resp);
            return;
        }
        resp.Status = status;
        resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
        resp.Body = std::string(detail) + "\n";
    }
    // The server's own refusals: a 503 says when to come back.
    void refusal(const Request& req, int status, std::string_view detail, Response& resp) const {
        answerError(req, status, detail, resp);
        if (resp.Status == 503 && !resp.Header.Has("Retry-After"))
            resp.Header.Set("Retry-After", std::to_string(kRetryAfter / kSecond));
    }
    static constexpr Duration kRetryAfter = 5 * kSecond;

    Handler handler;
    Options opts;
    // Before ioc: connections left in ioc's queues unregister on its destruction.
    Mutex mu;  // also guards each connection's listed, listGen and listIt
    std::map<conn*, std::weak_ptr<conn>> conns GUARDED_BY(mu);
    // Connections idle, sending a header and sending a body, each the one
    // that has been at it longest first.
    std::array<std::list<conn*>, 3> lists GUARDED_BY(mu);
    Latch drained;
    std::atomic<bool> closing{false};
    bool stopped GUARDED_BY(mu) = false;
    bool loopbackOnly = false;  // written by Listen, before Start
    Context base = Context::Background();
    CancelFunc cancelBase;
    // Before ioc too: connections give their room back on its destruction.
    BodyBudget bodies;

    asio::io_context ioc;
    tcp::acceptor acceptor;
    // Only the accept chain touches these: one accept is pending at a time.
    // Its handlers and the shutdown's close run on acceptStrand.
    asio::steady_timer acceptWait;
    asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
    Duration acceptDelay{0};
    // Retried every few milliseconds while descriptors are short: logged
    // once, then counted.
    RepeatFilter acceptErrs{opts.Log};
    tcp::endpoint bound;
    std::vector<Thread> ioThreads;
    // Keeps the I/O threads running until the shutdown stops them: run()
    // returns once it has nothing to do, which a shutdown can reach after
    // closing the listener while a connection is still to be closed.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    pool handlers;
    pool reserved;
    pool separate;
};

namespace {

class conn : public std::enable_shared_from_this<conn> {
public:
    conn(Server::Impl* srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)), timer_(stream_.get_executor()) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        remote_ = ec ? std::string("unknown:0") : formatEndpoint(ep);
    }
    ~conn() { srv_->forget(this); }

    void Start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->guarded([&] { self->readNext(self->opts().ReadHeaderTimeout, stage::header); });
        });
    }

    tcp::socket& Socket() { return stream_.socket(); }

    // Closes the connection when it waits for a request that has not begun,
    // or drops what is left of a refused one.
    void CloseIfIdle() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if ((self->waiting_ && self->buf_.size() == 0) || self->draining_) self->close();
        });
    }

    // Makes room for a new connection: closes this one if it still does
    // what it was listed for, in request gen.
    void Evict(stage was, uint64_t gen) {
        if (was == stage::idle) return CloseIfIdle();
        asio::post(stream_.get_executor(), [self = shared_from_this(), was, gen] {
            self->guarded([&] {
                if (self->closed_ || self->stage_ != was || self->reqGen_ != gen) return;
                // A header not yet whole has no request to answer.
                if (was == stage::header) return self->close();
                self->endBody(cut::evicted);
            });
        });
    }

    void Close() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // Where this connection stands in the server's lists, and for which
    // request; guarded by the server's mu, which the analysis cannot name
    // from here.
    stage listed = stage::none;
    uint64_t listGen = 0;
    std::list<conn*>::iterator listIt;

private:
    const Options& opts() const { return srv_->opts; }

    // Runs a step of the connection; an exception closes the connection
    // instead of leaving the I/O thread.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            srv_->panic(remote_, e.what());
            close();
        } catch (...) {
            srv_->panic(remote_, "unknown exception");
            close();
        }
    }

    // The one timer of the step that waits (the next request, room for a
    // body, the body, a handler thread): fn runs when it fires before it is
    // armed again or disarmed.
    void arm(Duration d, void (conn::*fn)()) {
        uint64_t gen = ++timerGen_;
        timer_.expires_after(std::max(d, Duration(0)));
        timer_.async_wait([self = shared_from_this(), gen, fn](beast::error_code ec) {
            if (ec || gen != self->timerGen_ || self->closed_) return;
            self->guarded([&] { ((*self).*fn)(); });
        });
    }
    void disarm() {
        ++timerGen_;
        timer_.cancel();
    }
    static Duration until(int64_t mono) { return Duration(mono - MonoNow()); }

    // Waits for the next request: for the first one up to the header's
    // limit, between requests up to the idle one. A new connection is one
    // sending its first request from the start, a keep-alive one is idle
    // until a byte of the next comes.
    void readNext(Duration limit, stage as) {
        if (srv_->closing.load()) return close();
        if (buf_.size() > 0) return readHeader();
        // A keep-alive connection costs no thread while it waits here, and
        // no buffer: it holds only its socket until a byte arrives.
        buf_.shrink_to_fit();
        waiting_ = true;
        if (as == stage::header)
            beginRequest();
        else
            setStage(as);
        arm(limit, &conn::close);
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->guarded([&] {
                self->waiting_ = false;
                self->disarm();
                if (ec || self->closed_) return self->close();
                self->readHeader();
            });
        });
    }

    void setStage(stage s) {
        stage_ = s;
        srv_->mark(this, s, reqGen_);
    }
    void beginRequest() {
        reqGen_++;
        setStage(stage::header);
    }

    void readHeader() {
        buf_.max_size(std::numeric_limits<size_t>::max());
        req_ = Request{};
        req_.RemoteAddr = remote_;
        // A new connection's request began when it was opened.
        if (stage_ != stage::header) beginRequest();
        parser_.emplace(req_);
        parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts().MaxHeaderBytes, UINT32_MAX)));
        // The limit depends on the route: set once the header is in.
        parser_->body_limit(boost::none);
        headerDeadline_ = MonoNow() + opts().ReadHeaderTimeout.count();
        arm(until(headerDeadline_), &conn::close);
        scanned_ = 0;
        // Come from the wait for its first byte, or with bytes of it in hand.
        if (buf_.size() == 0) return onHeaderReadable();
        headerStep();
    }

    // The header is handed to the parser once it is in whole, after its
    // bytes are checked for what the parser would take silently. Until
    // then it is read as a body is: what waits in the socket, with room
    // for it beyond the request's share, so that headers held open cannot
    // take memory without bound either.
    void headerStep() {
        auto data = buf_.data();
        std::string_view in(static_cast<const char*>(data.data()), data.size());
        size_t end = in.find("\r\n\r\n", scanned_);
        if (end == std::string_view::npos) {
            if (in.size() >= opts().MaxHeaderBytes) return refuse(431, "request header too large");
            scanned_ = in.size() < 3 ? 0 : in.size() - 3;
            waitSock_ = true;
            stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                self->guarded([&] {
                    self->waitSock_ = false;
                    // The deadline, a reset or the client's end.
                    if (ec || self->closed_) return self->close();
                    self->onHeaderReadable();
                });
            });
            return;
        }
        disarm();
        if (foldedLine(in.substr(0, end + 2))) return refuse(400, "header line begins with a blank (obsolete folding)");
        beast::error_code ec;
        size_t used = parser_->put(asio::buffer(data.data(), end + 4), ec);
        buf_.consume(used);
        if (!ec && !parser_->is_header_done()) ec = http::error::bad_value;
        headerAt_ = MonoNow();
        onHeader(ec);
    }

    void onHeaderReadable() {
        size_t ready = 0;
        if (!readable(ready)) return;
        if (ready == 0) return headerStep();
        // Up to the request's share, the header is read without room (and
        // so is what of the body came with it); a longer one asks for room
        // for each read beyond it.
        const size_t share = opts().BodyShare;
        want_ = std::min(ready, kReadStep);
        if (buf_.size() < share) want_ = std::min(want_, share - buf_.size());
        if (buf_.size() + want_ <= share) return readHeaderNow();
        if (!room_) room_ = srv_->bodies.Open();
        if (withRoom(buf_.size() + want_, headerDeadline_, [](conn& c) {
                c.arm(until(c.headerDeadline_), &conn::close);
                c.readHeaderNow();
            }))
            readHeaderNow();
    }

    void readHeaderNow() {
        if (!receive()) return;
        if (room_) room_->Hold(buf_.size());
        headerStep();
    }

    void onHeader(beast::error_code ec) {
        stream_.expires_never();
        // The header's bytes are spent: its fields are in the request.
        room_.reset();
        if (buf_.size() == 0) buf_.shrink_to_fit();
        if (parser_->refused) return refuse(parser_->refused, parser_->detail);
        if (ec == http::error::header_limit) return refuse(431, "request header too large");
        if (ec == http::error::body_limit) return refuse(413, "request body too large");
        // The library refuses a second framing of a body as it reads it.
        bool te = parser_->transferEncoding, cl = parser_->contentLength;
        if ((ec == http::error::bad_transfer_encoding && cl) || (ec == http::error::bad_content_length && te))
            return refuse(400, "request has both Transfer-Encoding and Content-Length");
        if (ec == http::error::bad_transfer_encoding)
            return refuse(400, "malformed Transfer-Encoding: chunked must be the final coding, applied once");
        if (ec == http::error::bad_content_length) return refuse(400, "malformed Content-Length");
        if (ec == http::error::multiple_content_length) return refuse(400, "differing Content-Length values");
        if (ec) return refuse(400, "malformed request");
        if (parser_->hosts > 1) return refuse(400, "more than one Host field");
        if (parser_->hosts == 0 && parser_->version >= 11) return refuse(400, "missing Host field");
        if (!parser_->authority.empty()) req_.Header.Set("Host", parser_->authority);
        if (srv_->loopbackOnly && req_.Header.Has("Host") && !loopbackHost(req_.Header.Get("Host")))
            return refuse(421, "misdirected request: this server answers only for a loopback host");

        RouteOptions ro;
        if (opts().Route) ro = opts().Route(req_.Method, req_.Path);
        route_ = ro;
        size_t limit = ro.BodyLimit ? ro.BodyLimit : opts().DefaultBodyLimit;
        parser_->body_limit(limit);
        auto len = parser_->content_length();
        if (len && *len > limit) return refuse(413, "request body exceeds " + std::to_string(limit) + " bytes");
        if (parser_->is_done()) return dispatch();

        room_ = srv_->bodies.Open();
        cut_ = cut::none;
        setStage(stage::body);
        arm(until(bodyDeadline()), &conn::bodyLate);
        if (!equalFold(req_.Header.Get("Expect"), "100-continue")) return bodyStep();
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(opts().WriteTimeout);
        asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->guarded([&] {
                self->stream_.expires_never();
                if (self->cut_ != cut::none) return self->cutBody();
                if (ec) return self->close();
                self->bodyStep();
            });
        });
    }

    int64_t bodyDeadline() const { return headerAt_ + opts().BodyTimeout.count(); }
    size_t held() const { return req_.Body.size() + buf_.size(); }

    // Hands the parser what the buffer holds of the body, then waits for
    // more of it in the socket. Nothing waits in a buffer of the
    // connection's own meanwhile: a stalled body holds what it sent.
    void bodyStep() {
        while (buf_.size() > 0 && !parser_->is_done()) {
            beast::error_code ec;
            size_t used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            if (ec == http::error::need_more) break;
            if (ec == http::error::body_limit) return refuse(413, "request body too large");
            if (ec) return refuse(400, "malformed chunked body");
            if (used == 0) break;
        }
        // Held until the request is done with, the bytes that came with
        // the header too.
        room_->Hold(held());
        if (parser_->is_done()) return dispatch();
        // What the parser cannot take yet (a chunk's size line, trailer
        // fields) piles up in the buffer: bounded.
        if (buf_.size() >= kMaxPending) return refuse(400, "malformed chunked body: chunk line or trailer too long");
        if (buf_.size() == 0) buf_.shrink_to_fit();
        waitSock_ = true;
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->guarded([&] {
                self->waitSock_ = false;
                if (self->cut_ != cut::none) return self->cutBody();
                if (ec || self->closed_) return self->close();
                self->onReadable();
            });
        });
    }

    // The bytes waiting in the socket, at least 1 when only the client's
    // end is there to read; 0 when none came after all. False when the
    // connection is closed for a failure.
    bool readable(size_t& ready) {
        beast::error_code ec;
        ready = stream_.socket().available(ec);
        if (ec) {
            close();
            return false;
        }
        if (ready > 0) return true;
        // The client's end, a failure, or nothing after all.
        char b;
        ssize_t n = ::recv(stream_.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) {
            close();
            return false;
        }
        ready = 1;
        return true;
    }

    // Reads want_ bytes, or what of them came, into the buffer; false when
    // the connection is closed for the client's end or a failure.
    bool receive() {
        auto mb = buf_.prepare(want_);
        ssize_t n = ::recv(stream_.socket().native_handle(), mb.data(), want_, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close();
            return false;
        }
        if (n > 0) buf_.commit(static_cast<size_t>(n));
        return true;
    }

    // Takes room for total bytes of the request: true when it may read at
    // once; else it waits, unread, up to BodyWait and never past deadline
    // (then roomLate answers), and then(*this) runs once room comes. The
    // grant holds the connection: nothing else may while it waits (a wait
    // that ends as the grant comes holds it no more).
    bool withRoom(size_t total, int64_t deadline, void (*then)(conn&)) {
        const uint64_t claim = ++claimGen_;
        bool now = room_->Reserve(total, [self = shared_from_this(), claim, then] {
            asio::post(self->stream_.get_executor(), [self, claim, then] {
                self->guarded([&] {
                    if (claim != self->claimGen_ || self->closed_ || !self->room_ || !self->waitRoom_) return;
                    self->waitRoom_ = false;
                    then(*self);
                });
            });
        });
        if (now) return true;
        waitRoom_ = true;
        arm(std::min(opts().BodyWait, until(deadline)), &conn::roomLate);
        return false;
    }

    // Bytes wait in the socket: room for them first, then the read.
    void onReadable() {
        size_t ready = 0;
        if (!readable(ready)) return;
        if (ready == 0) return bodyStep();
        want_ = std::min(ready, kReadStep);
        if (buf_.size() > 0) want_ = std::min(want_, kMaxPending - buf_.size());
        if (auto rest = parser_->content_length_remaining(); rest && *rest > 0)
            want_ = static_cast<size_t>(std::min<uint64_t>(want_, *rest));
        if (withRoom(held() + want_, bodyDeadline(), [](conn& c) {
                if (c.cut_ != cut::none) return c.cutBody();
                c.arm(until(c.bodyDeadline()), &conn::bodyLate);
                c.readNow();
            }))
            readNow();
    }

    void readNow() {
        if (receive()) bodyStep();
    }

    // No room came in time, or the request's deadline passed while it
    // waited: the server's lack, not the client's.
    void roomLate() {
        // Given just now: the read is on its way.
        if (!room_->Withdraw()) return;
        waitRoom_ = false;
        if (stage_ == stage::header) return refuse(503, "too many request headers in flight; try again shortly");
        refuse(503, "too many request bodies in flight; try again shortly");
    }

    // Ends the body being received for why: what it waits on ends, and
    // its end answers.
    void endBody(cut why) {
        cut_ = why;
        if (waitRoom_) {
            // Given just now: the grant on its way answers.
            if (!room_->Withdraw()) return;
            waitRoom_ = false;
            return cutBody();
        }
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
    }
    void bodyLate() { endBody(cut::late); }
    void cutBody() {
        if (cut_ == cut::late) return refuse(408, lateDetail());
        refuse(503, "too many connections");
    }
    std::string lateDetail() const { return "request body not received within " + FormatDuration(opts().BodyTimeout); }

    void dispatch() {
        disarm();
        setStage(stage::none);
        req_.Arrival = MonoNow();
        keepAlive_ = parser_->keep_alive();
        parser_.reset();
        // Not derived from a server-wide context: that would put every
        // request behind one lock. A stop cancels each through close().
        auto [ctx, cancel] = WithCancel(Context::Background());
        req_.Ctx = ctx;
        cancelReq_ = cancel;
        busy_ = true;
        if (route_.Inline) {
            serve();
            return onHandled();
        }
        watch();
        // Taken by the handler thread or by the deadline, whichever is first.
        auto taken = std::make_shared<std::atomic<bool>>(false);
        taken_ = taken;
        int64_t deadline = 0;
        queueLimit_ = route_.QueueLimit;
        if (queueLimit_ == Duration(0) && route_.Separate) queueLimit_ = opts().SeparateQueueLimit;
        if (queueLimit_ > Duration(0)) {
            deadline = req_.Arrival + queueLimit_.count();
            arm(until(deadline), &conn::queueLate);
        }
        pool& p = route_.Reserved ? srv_->reserved : route_.Separate ? srv_->separate : srv_->handlers;
        p.Submit([self = shared_from_this(), taken, deadline] {
            if (taken->exchange(true)) return;
            if (deadline && MonoNow() >= deadline) {
                asio::post(self->stream_.get_executor(), [self] { self->guarded([&] { self->unserved(); }); });
                return;
            }
            self->serve();
            asio::post(self->stream_.get_executor(), [self] { self->guarded([&] { self->onHandled(); }); });
        });
    }

    void queueLate() {
        if (!taken_->exchange(true)) unserved();
    }

    // No handler thread came in time: answered at once, never served.
    void unserved() {
        resp_ = Response{};
        srv_->refusal(req_, 503, "server busy: no handler free within " + FormatDuration(queueLimit_), resp_);
        onHandled();
    }

    // Runs the handler; what it throws becomes a 500.
    void serve() {
        resp_ = Response{};
        try {
            srv_->handler(req_, resp_);
            return;
        } catch (const std::exception& e) {
            srv_->panic(remote_, e.what());
        } catch (...) {
            srv_->panic(remote_, "unknown exception");
        }
        resp_ = Response{};
        srv_->answerError(req_, 500, "internal error", resp_);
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
        disarm();
        busy_ = false;
        taken_.reset();
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
        if (cancelReq_) cancelReq_();
        cancelReq_ = nullptr;
        // The request is done with: a keep-alive connection holds nothing
        // of it while it waits for the next.
        std::string method = std::move(req_.Method);
        req_ = Request{};
        req_.Method = std::move(method);
        room_.reset();
        write(std::move(resp_), keepAlive_ && !srv_->closing.load());
    }

    void refuse(int status, std::string detail) {
        disarm();
        setStage(stage::none);
        stream_.expires_never();
        parser_.reset();
        req_.RemoteAddr = remote_;
        Response resp;
        srv_->refusal(req_, status, detail, resp);
        req_.Body = std::string();
        room_.reset();
        // What the client still sends of the request is read and dropped
        // after the answer: closed on unread bytes, the socket would reset
        // the connection, and the client lose the answer in its send.
        linger_ = true;
        write(std::move(resp), false);
    }

    // Half-closes, then reads and drops what comes until the client closes
    // too or kLinger has passed. The first to go when a new connection
    // needs room: it has nothing more to answer.
    void lingerClose() {
        draining_ = true;
        setStage(stage::idle);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLinger);
        drain(std::make_shared<std::array<char, 16384>>());
    }

    void drain(std::shared_ptr<std::array<char, 16384>> b) {
        stream_.async_read_some(asio::buffer(*b), [self = shared_from_this(), b](beast::error_code ec, size_t) {
            self->guarded([&] {
                if (ec || self->closed_) return self->close();
                self->drain(b);
            });
        });
    }

    // The message of r; a header beast cannot hold makes it a plain 500.
    std::shared_ptr<http::response<http::string_body>> message(Response& r, bool head) {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        try {
            res->result(static_cast<unsigned>(r.Status));
            for (auto& h : r.Header.All()) res->insert(h.Name, h.Value);
        } catch (const std::exception& e) {
            srv_->panic(remote_, e.what());
            res = std::make_shared<http::response<http::string_body>>();
            res->version(11);
            res->result(http::status::internal_server_error);
            res->set(http::field::content_type, "text/plain; charset=utf-8");
            r.Status = 500;
            r.Body = "internal error\n";
        }
        bool noBody = r.Status == 204 || r.Status == 304 || (r.Status >= 100 && r.Status < 200);
        if (!noBody) res->content_length(r.Body.size());
        if (!head && !noBody) res->body() = std::move(r.Body);
        return res;
    }

    void write(Response r, bool keepAlive) {
        bool head = req_.Method == "HEAD";
        auto res = message(r, head);
        res->keep_alive(keepAlive);
        keepAlive_ = keepAlive;
        stream_.expires_after(opts().WriteTimeout);
        auto done = [self = shared_from_this(), res](beast::error_code ec, size_t) {
            self->guarded([&] { self->onWritten(ec); });
        };
        if (head) {
            // The length of the body GET would send, without the body.
            auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
            http::async_write_header(stream_, *sr, [done, sr](beast::error_code ec, size_t n) { done(ec, n); });
            return;
        }
        http::async_write(stream_, *res, done);
    }

    void onWritten(beast::error_code ec) {
        if (!ec && linger_) return lingerClose();
        if (ec || !keepAlive_) return close();
        readNext(opts().IdleTimeout, stage::idle);
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        setStage(stage::none);
        if (cancelReq_) cancelReq_();
        // A handler still running holds the body: its room goes with it.
        if (!busy_) {
            req_.Body = std::string();
            room_.reset();
        }
        beast::error_code ignored;
        disarm();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    Server::Impl* srv_;
    beast::tcp_stream stream_;
    asio::steady_timer timer_;
    uint64_t timerGen_ = 0;
    beast::flat_buffer buf_;
    size_t scanned_ = 0;  // of buf_, searched for the header's end
    // Of a header read beyond its share, then of the body being read or
    // served; before req_, which is destroyed first, so that the body is
    // freed before its room goes.
    std::unique_ptr<BodyBudget::Room> room_;
    Request req_;
    std::optional<requestParser> parser_;  // reads into req_
    RouteOptions route_;
    Duration queueLimit_{0};      // of the request waiting for a handler
    int64_t headerAt_ = 0;        // when the request's header was whole
    int64_t headerDeadline_ = 0;  // by when it must be
    uint64_t reqGen_ = 0;         // the number of the request being read
    stage stage_ = stage::none;
    uint64_t claimGen_ = 0;
    size_t want_ = 0;                           // what the next read of the request takes
    std::shared_ptr<std::atomic<bool>> taken_;  // of the request waiting for a handler
    std::string remote_;
    Response resp_;
    CancelFunc cancelReq_;
    bool keepAlive_ = false;
    bool busy_ = false;
    bool waiting_ = false;
    bool closed_ = false;
    bool waitSock_ = false;  // for more of the request
    bool waitRoom_ = false;  // for room for it
    cut cut_ = cut::none;    // why the body being received is to end
    bool linger_ = false;    // a refusal: the request may not have been read to its end
    bool draining_ = false;
};

// Sent to a connection beyond the limit when none can make room for it.
constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Connection: close\r\nContent-Length: 21\r\n\r\ntoo many connections\n";

}  // namespace

void Server::Impl::accept() {
    // Raw pointers: the pending operations live in ioc, which the server owns.
    auto onAccept = [self = this](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) return self->acceptLater(ec);
        self->acceptDelay = Duration(0);
        self->acceptErrs.Sweep();
        if (!self->closing.load()) {
            beast::error_code ignored;
            auto c = std::make_shared<conn>(self, std::move(sock));
            std::shared_ptr<conn> victim;
            stage was = stage::none;
            uint64_t gen = 0;
            bool room = true;
            {
                MutexLock l(&self->mu);
                if (static_cast<int>(self->conns.size()) >= self->opts.MaxConns) {
                    // The idlest, else the slowest still sending: it has held
                    // its place longest for the least.
                    auto it = std::find_if(self->lists.begin(), self->lists.end(), [](auto& l) { return !l.empty(); });
                    if (it == self->lists.end()) {
                        room = false;
                    } else {
                        conn* o = it->front();
                        it->pop_front();
                        was = o->listed;
                        gen = o->listGen;
                        o->listed = stage::none;
                        victim = self->conns[o].lock();
                    }
                }
                if (room) self->conns[c.get()] = c;
            }
            if (victim) victim->Evict(was, gen);
            if (room) {
                c->Start();
            } else {
                // Nothing to close: refused at once rather than queued.
                // The socket is new, so the short answer fits its buffer.
                auto& s = c->Socket();
                (void)::send(s.native_handle(), kTooMany.data(), kTooMany.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                s.shutdown(tcp::socket::shutdown_both, ignored);
                s.close(ignored);
            }
        }
        self->accept();
    };
    acceptor.async_accept(asio::make_strand(ioc), asio::bind_executor(acceptStrand, std::move(onAccept)));
}

void Server::Impl::acceptLater(beast::error_code ec) {
    // Out of descriptors (or kernel memory) the pending connection stays
    // queued: back off instead of spinning on it, as other servers do.
    if (ec.category() != asio::error::get_system_category() || !IsHostShortage(ec.value())) return accept();
    acceptDelay = acceptDelay == Duration(0) ? 5 * kMillisecond : std::min(2 * acceptDelay, Duration(kSecond));
    const std::string why = ec.message();
    acceptErrs.Info(fmt::format("http: Accept error: {}; retrying in {}", why, FormatDuration(acceptDelay)), {},
                    "accept\x1f" + why);
    acceptWait.expires_after(acceptDelay);
    acceptWait.async_wait(asio::bind_executor(acceptStrand, [self = this](beast::error_code ec) {
        if (ec || !self->acceptor.is_open()) return;
        self->accept();
    }));
}

void Server::Impl::mark(conn* c, stage now, uint64_t gen) {
    MutexLock l(&mu);
    if (c->listed != stage::none) lists[size_t(c->listed)].erase(c->listIt);
    c->listed = now;
    c->listGen = gen;
    if (now != stage::none) c->listIt = lists[size_t(now)].insert(lists[size_t(now)].end(), c);
}

void Server::Impl::forget(conn* c) {
    MutexLock l(&mu);
    if (c->listed != stage::none) lists[size_t(c->listed)].erase(c->listIt);
    c->listed = stage::none;
    conns.erase(c);
    if (conns.empty() && closing.load()) drained.Set();
}

Server::Server(Handler h, Options o) {
    // The I/O context takes descriptors of its own (its epoll and eventfd):
    // at the process's limit asio throws, which Listen reports.
    try {
        impl_ = std::make_shared<Impl>(std::move(h), std::move(o));
    } catch (const boost::system::system_error& e) {
        initErr_ = e.code().category() == boost::system::system_category() ? SysError("http server", e.code().value())
                                                                           : orvo::New(e.what());
    } catch (const std::exception& e) {
        initErr_ = orvo::New(std::string("http server: ") + e.what());
    }
}

Server::~Server() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    (void)Shutdown(ctx);  // a destructor has no one to tell
}

Error Server::Listen(std::string_view addr) {
    if (!impl_) return Errorf("listen {}: {}", addr, initErr_);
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
    auto ba = impl_->bound.address();
    if (ba.is_v6() && ba.to_v6().is_v4_mapped()) ba = asio::ip::make_address_v4(asio::ip::v4_mapped, ba.to_v6());
    impl_->loopbackOnly = ba.is_loopback();
    return {};
}

std::string Server::Addr() const { return impl_ ? formatEndpoint(impl_->bound) : std::string(); }
uint16_t Server::Port() const { return impl_ ? impl_->bound.port() : 0; }

void Server::Start() {
    if (!impl_) return;
    impl_->keepRunning.emplace(impl_->ioc.get_executor());
    impl_->accept();
    int n = impl_->opts.IOThreads;
    for (int i = 0; i < n; i++)
        impl_->ioThreads.emplace_back("http-io", [im = impl_.get()] {
            // The connections guard their own steps; this is the last net.
            for (;;) {
                try {
                    im->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    im->panic("I/O thread", e.what());
                } catch (...) {
                    im->panic("I/O thread", "unknown exception");
                }
            }
        });
}

Error Server::Shutdown(const Context& ctx) {
    if (!impl_) return {};
    auto& im = *impl_;
    {
        MutexLock l(&im.mu);
        if (im.stopped) return {};
        im.stopped = true;
        im.closing.store(true);
        if (im.conns.empty()) im.drained.Set();
    }
    asio::post(im.acceptStrand, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptWait.cancel();
    });
    auto each = [&](auto fn) {
        std::vector<std::shared_ptr<conn>> live;
        {
            MutexLock l(&im.mu);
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
    im.reserved.Stop();
    im.separate.Stop();
    if (!im.ioThreads.empty()) {
        // Let the closes queued above run before the I/O threads stop, so no
        // client is left waiting on an open connection.
        each([](conn& c) { c.Close(); });
        im.drained.WaitUntil(MonoAfter(5 * kSecond));
    }
    im.keepRunning.reset();
    im.ioc.stop();
    for (auto& t : im.ioThreads) t.Join();
    im.ioThreads.clear();
    return err;
}

}  // namespace orvo::httpserver
