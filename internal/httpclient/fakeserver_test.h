// A tiny HTTP/1.1 server on loopback for tests: one thread per connection,
// keep-alive, Content-Length bodies, a handler per request, and a record
// of every request seen.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

namespace orvo::httpclient::testing {

// One request as parsed by serve. Path and Query are the two sides of the first "?" in Target and
// stay escaped, so tests can check the exact bytes sent.
struct FakeRequest {
    std::string Method;
    std::string Target;  // path and query
    std::string Path;
    std::string Query;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // Names match in any letter case and the first match wins. A missing header and an empty one
    // both give "".
    std::string Header(std::string name) const {
        auto low = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        for (const auto& [k, v] : Headers)
            if (low(k) == low(name)) return v;
        return "";
    }
};

// Content-Length is added by serve from Body, so handlers leave it out of Headers. Raw replaces
// the whole answer, status line included, and also ends the connection.
struct FakeResponse {
    int Status = 200;
    std::string Reason = "OK";
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // Written as they are instead of a response made of the fields above.
    std::optional<std::string> Raw;
    // Close the connection after this response.
    bool Close = false;
};

// An accepting thread hands each connection to a thread of its own, which runs serve until the
// peer leaves, an answer closes the connection or Stop shuts it. The handler is called from these
// threads without a lock, possibly several at once, so any state it shares needs its own
// protection.
class FakeServer {
public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    // Listens on 127.0.0.1 at port (0: any free port).
    explicit FakeServer(Handler h, uint16_t port = 0) : st_(std::make_shared<State>()) {
        // Set before a thread exists and not changed afterwards, which is why it can be read
        // without mu.
        st_->handler = std::move(h);
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0) {
            ::close(lfd_);
            // Marks the failure for ok(); no thread was started, and Stop returns at once.
            lfd_ = -1;
            return;
        }
        // With port 0 the system picks the port, so the real one has to be read back.
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since acceptLoop uses lfd_ and st_ straight away.
        accepter_ = Thread("fake-http", [this] { acceptLoop(); });
    }
    ~FakeServer() { Stop(); }

    bool ok() const { return lfd_ >= 0; }
    uint16_t Port() const { return port_; }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<FakeRequest> Requests() const {
        MutexLock l(&st_->mu);
        return st_->seen;
    }
    // Connections accepted so far.
    size_t Accepted() const {
        MutexLock l(&st_->mu);
        return st_->accepted;
    }
    size_t Count() const {
        MutexLock l(&st_->mu);
        return st_->seen.size();
    }

    // The shutdown wakes the accepter from accept4, and the descriptor is closed only after the
    // join, so the loop cannot meet a reused number. A second call does nothing. The port and the
    // recorded requests stay readable.
    void Stop() {
        if (lfd_ < 0) return;
        ::shutdown(lfd_, SHUT_RDWR);
        accepter_.Join();
        ::close(lfd_);
        lfd_ = -1;
        std::vector<Thread> conns;
        {
            MutexLock l(&st_->mu);
            st_->stopping = true;
            // Only shut down here, which wakes threads blocked in read; each serve closes its own
            // descriptor.
            for (int fd : st_->fds) ::shutdown(fd, SHUT_RDWR);
            conns = std::move(st_->conns);
        }
        // Joined without the lock, because serve takes mu on its way out and would otherwise
        // deadlock with this.
        for (auto& t : conns) t.Join();
    }

private:
    struct State {
        Mutex mu;
        Handler handler;
        std::vector<FakeRequest> seen GUARDED_BY(mu);
        std::vector<int> fds GUARDED_BY(mu);
        std::vector<Thread> conns GUARDED_BY(mu);
        bool stopping GUARDED_BY(mu) = false;
        size_t accepted GUARDED_BY(mu) = 0;
    };

    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            MutexLock l(&st_->mu);
            if (st_->stopping) {
                ::close(fd);
                return;
            }
            // Listed before the thread starts, so Stop can reach the connection and serve finds
            // the entry to erase. Finished threads stay in conns until Stop joins them.
            st_->fds.push_back(fd);
            st_->accepted++;
            auto st = st_;
            st_->conns.emplace_back("fake-http-c", [st, fd] { serve(st, fd); });
        }
    }

    static bool readMore(int fd, std::string& buf) {
        char tmp[65536];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        // End of stream and errors are treated alike: the connection is over.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    static bool writeAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error, where SIGPIPE would kill the test process.
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    static void serve(std::shared_ptr<State> st, int fd) {
        // Lives as long as the connection: bytes read beyond one request are the start of the
        // next.
        std::string buf;
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!readMore(fd, buf)) goto done;
            {
                FakeRequest r;
                std::string head = buf.substr(0, end);
                buf.erase(0, end + 4);
                size_t eol = head.find("\r\n");
                std::string first = head.substr(0, eol);
                // The target lies between the first and the last space. In "GET /a?x=1 HTTP/1.1"
                // these are at 3 and 10, which gives the six characters "/a?x=1".
                size_t s1 = first.find(' '), s2 = first.rfind(' ');
                r.Method = first.substr(0, s1);
                r.Target = first.substr(s1 + 1, s2 - s1 - 1);
                size_t q = r.Target.find('?');
                r.Path = r.Target.substr(0, q);
                if (q != std::string::npos) r.Query = r.Target.substr(q + 1);
                size_t pos = eol == std::string::npos ? head.size() : eol + 2;
                while (pos < head.size()) {
                    size_t e = head.find("\r\n", pos);
                    // The last header line has no line end of its own, as head was cut just before
                    // it.
                    if (e == std::string::npos) e = head.size();
                    std::string line = head.substr(pos, e - pos);
                    size_t c = line.find(':');
                    if (c != std::string::npos) {
                        std::string v = line.substr(c + 1);
                        v.erase(0, v.find_first_not_of(' '));
                        r.Headers.emplace_back(line.substr(0, c), v);
                    }
                    pos = e + 2;
                }
                size_t want = 0;
                if (auto cl = r.Header("Content-Length"); !cl.empty()) want = std::stoul(cl);
                // Part or all of the body may have come in with the headers. A request cut off
                // here is neither recorded nor answered.
                while (buf.size() < want)
                    if (!readMore(fd, buf)) goto done;
                r.Body = buf.substr(0, want);
                buf.erase(0, want);
                {
                    // Recorded before the handler runs, so a test woken by the handler already
                    // sees the request. The lock is dropped first because a handler may block for
                    // long.
                    MutexLock l(&st->mu);
                    st->seen.push_back(r);
                }
                FakeResponse resp = st->handler(r);
                std::string out;
                if (resp.Raw) {
                    out = *resp.Raw;
                } else {
                    out = "HTTP/1.1 " + std::to_string(resp.Status) + " " + resp.Reason + "\r\n";
                    out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\n";
                    for (const auto& [k, v] : resp.Headers) out += k + ": " + v + "\r\n";
                    if (resp.Close) out += "Connection: close\r\n";
                    out += "\r\n";
                    // An answer to HEAD keeps the length of the body it leaves out.
                    if (r.Method != "HEAD") out += resp.Body;
                }
                if (!writeAll(fd, out) || resp.Close || resp.Raw) goto done;
            }
        }
    done:
        ::shutdown(fd, SHUT_RDWR);
        // Removal and close happen under one lock, so Stop cannot shut down a number that has
        // since been given to another descriptor.
        MutexLock l(&st->mu);
        st->fds.erase(std::remove(st->fds.begin(), st->fds.end(), fd), st->fds.end());
        ::close(fd);
    }

    std::shared_ptr<State> st_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    Thread accepter_;
};

}  // namespace orvo::httpclient::testing
