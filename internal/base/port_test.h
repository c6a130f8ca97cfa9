// A loopback TCP port for a test's own servers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error.h"
#include "base/result.h"

namespace orvo::testing {

// A TCP port free on 127.0.0.1 at the moment of asking, for a server that
// must be told its port rather than take any.
inline Result<int> FreeTCPPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return orvo::New("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const int port = ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
                             ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0
                         ? ntohs(a.sin_port)
                         : -1;
    ::close(fd);
    if (port < 0) return orvo::New("no free port");
    return port;
}

}  // namespace orvo::testing
