// Holds ports while the tests run, as a running orvo would, so that a test
// that binds one of them fails instead of passing only on a quiet machine.
//
//   hold_ports tcp:8443 udp:10162 udp:162
//
// Binds each port on 0.0.0.0 and on [::] (IPv6 only), listening on the TCP
// ones, prints "ready" and holds them until its standard input closes. A
// port another process holds already stays held, by it; a port below 1024
// that this user may not bind cannot be bound by the tests either. Any
// other failure to bind ends it with status 1; bad arguments with 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Spec {
    bool tcp = false;
    int port = 0;
};

bool parse(std::string_view s, Spec& out) {
    if (s.starts_with("tcp:"))
        out.tcp = true;
    else if (!s.starts_with("udp:"))
        return false;
    s.remove_prefix(4);
    if (s.empty() || s.size() > 5) return false;
    int p = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    out.port = p;
    return true;
}

// Binds one port on one family's wildcard address; false on a failure that
// leaves the port free for the tests. The descriptor stays open on purpose.
bool hold(const Spec& s, bool v6) {
    const char* proto = s.tcp ? "tcp" : "udp";
    const char* where = v6 ? "[::]" : "0.0.0.0";
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, (s.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (v6 && errno == EAFNOSUPPORT) return true;  // no IPv6 here: no test binds it either
        std::fprintf(stderr, "hold_ports: socket: %s\n", std::strerror(errno));
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(s.port));
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(s.port));
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (s.tcp && ::listen(fd, 1) != 0)) {
        const int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) {
            std::fprintf(stderr, "hold_ports: %s port %d of %s is held by another process already\n", proto, s.port,
                         where);
            return true;
        }
        if (err == EACCES && s.port < 1024) return true;
        if (v6 && err == EADDRNOTAVAIL) return true;
        std::fprintf(stderr, "hold_ports: bind %s %s:%d: %s\n", proto, where, s.port, std::strerror(err));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hold_ports tcp:PORT|udp:PORT...\n");
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        Spec s;
        if (!parse(argv[i], s)) {
            std::fprintf(stderr, "hold_ports: %s is not tcp:PORT or udp:PORT\n", argv[i]);
            return 2;
        }
        if (!hold(s, false) || !hold(s, true)) return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[256];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) return 0;
    }
}
