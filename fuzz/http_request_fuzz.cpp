// Sends arbitrary bytes to a running HTTP server over loopback, as one
// client connection that then half-closes; the server must answer or close
// the connection, never throw, crash or hang. A run of "\xff\xfe" N C in the
// input stands for (N+1)*512 bytes C, so that short inputs reach the sizes
// that matter (header fields and targets of 64 KiB).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "httpserver/router.h"
#include "httpserver/server.h"

using namespace orvo;
using namespace orvo::httpserver;

namespace {

Server& server() {
    static Server* srv = [] {
        static Router r;
        r.Handle("GET /", [](Request&, Response& w) { w.Body = "index"; });
        r.Handle("GET /api/v1/devices/{slug}", [](Request& q, Response& w) { w.Body = q.PathValue("slug"); });
        r.Handle("POST /api/v1/devices", [](Request& q, Response& w) {
            w.Status = 201;
            w.Body = std::to_string(q.Body.size());
        });
        r.Handle("GET /docs/assets/", [](Request& q, Response& w) { w.Body = q.Path; }, {.Reserved = true});
        r.Handle("/metrics", [](Request&, Response& w) { w.Body = "# metrics\n"; }, {.Inline = true});
        r.Handle("GET /q", [](Request&, Response& w) { w.Body = "q"; }, {.Separate = true});
        r.Handle("GET /limited", [](Request&, Response& w) { w.Body = "l"; }, {.QueueLimit = 2 * kSecond});
        // Request fields echoed as response fields: a header built from input.
        r.Handle("GET /echo/{rest...}", [](Request& q, Response& w) {
            for (const auto& h : q.Header.All()) w.Header.Add("X-Echo-" + h.Name, h.Value);
            w.Header.Set("Location", q.Target);
        });
        Options o;
        o.MaxHeaderBytes = 256 << 10;
        o.DefaultBodyLimit = 64 << 10;
        // Small enough for a few bodies in flight at once to wait for room.
        o.BodyBudget = 128 << 10;
        o.Route = [](std::string_view m, std::string_view p) { return r.Route(m, p); };
        o.Log = Logger();
        auto* s = new Server(r.AsHandler(), o);
        if (s->Listen("127.0.0.1:0")) std::abort();
        s->Start();
        return s;
    }();
    return *srv;
}

std::string expand(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (i + 3 < n && p[i] == 0xff && p[i + 1] == 0xfe) {
            out.append((size_t(p[i + 2]) + 1) * 512, static_cast<char>(p[i + 3]));
            i += 3;
            continue;
        }
        out.push_back(static_cast<char>(p[i]));
    }
    return out;
}

// True once the connection has ended, whichever side ended it.
bool closedByPeer(int fd) {
    tcp_info ti{};
    socklen_t n = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0) return true;
    return ti.tcpi_state == TCP_CLOSE || ti.tcpi_state == TCP_CLOSE_WAIT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = expand(data, size);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server().Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) std::abort();
    size_t sent = 0;
    bool halfClosed = false;
    char buf[65536];
    for (;;) {
        if (sent == in.size() && !halfClosed) {
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        pollfd pf{fd, short(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
        // Every path through the server ends within 8 s: a hang is a finding.
        // A connection the server reset can sit in CLOSE with nothing for
        // poll to report once send() has taken its error, so the socket's
        // own state is asked too.
        int waited = 0, ready;
        while ((ready = ::poll(&pf, 1, 100)) <= 0 && !closedByPeer(fd)) {
            if ((waited += 100) >= 8000) {
                std::fprintf(stderr, "http fuzz: the server neither answered nor closed\n");
                std::abort();
            }
        }
        if (ready <= 0) break;
        if (pf.revents & POLLOUT) {
            ssize_t w = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += size_t(w);
            else if (errno != EAGAIN)
                sent = in.size();  // the server closed: nothing more to send
        }
        if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) break;
        }
    }
    ::close(fd);
    return 0;
}
