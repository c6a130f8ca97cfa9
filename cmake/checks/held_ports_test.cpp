// The test command runs the suite with the README's ports held by another
// process (hold_ports), so that a test that binds a fixed port fails: this
// check fails when they are not held after all, which would let such a
// test pass unseen.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "base/require_test.h"

namespace {

// The error of binding the port on a loopback or wildcard address; 0 when
// the bind succeeds.
int bindError(bool tcp, bool v6, bool loopback, int port) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int one = 1;
    // As the HTTP server binds: address reuse does not get past a listener.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        len = sizeof *a;
    }
    int err = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

TEST(HeldPorts, NoTestCanBindTheREADMEsPorts) {
    const char* held = std::getenv("ORVO_HELD_PORTS");
    if (!held || !*held) SKIP_MISSING("ORVO_HELD_PORTS is not set: scripts/test.sh holds the README's ports");
    std::istringstream in(held);
    std::string spec;
    int n = 0;
    while (in >> spec) {
        const bool tcp = spec.starts_with("tcp:");
        ASSERT_TRUE(tcp || spec.starts_with("udp:")) << spec;
        const int port = std::atoi(spec.c_str() + 4);
        ASSERT_GT(port, 0) << spec;
        if (port < 1024 && ::geteuid() != 0) continue;  // no test of this user can bind it either
        for (bool v6 : {false, true})
            for (bool loopback : {true, false})
                EXPECT_EQ(bindError(tcp, v6, loopback, port), EADDRINUSE)
                    << spec << " on " << (loopback ? (v6 ? "[::1]" : "127.0.0.1") : (v6 ? "[::]" : "0.0.0.0"));
        n++;
    }
    EXPECT_GT(n, 0) << "ORVO_HELD_PORTS names no port: " << held;
}

}  // namespace
