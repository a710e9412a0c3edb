#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/error_text.h"
#include "port/descriptor_wait.h"
#include "port/socket_io.h"

namespace vtl::link::sockets {

int ready() {
    return 0;
}

int openStream(int family, int &socket) {
    socket = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return socket < 0 ? errno : 0;
}

void close(int socket) {
    if (socket >= 0) ::close(socket);
}

int startConnect(int socket, const sockaddr *address, socklen_t length) {
    return ::connect(socket, address, length) == 0 ? 0 : errno;
}

int connectResult(int socket) {
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    return e;
}

long send(int socket, const uint8_t *data, size_t n, int &error) {
    const ssize_t w = ::send(socket, data, n, MSG_NOSIGNAL);
    if (w < 0) error = errno;
    return w;
}

long receive(int socket, uint8_t *data, size_t n, int &error) {
    const ssize_t r = ::recv(socket, data, n, 0);
    if (r < 0) error = errno;
    return r;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool wait(int socket, bool forWriting, std::chrono::steady_clock::time_point deadline) {
    int ignored = 0;
    return waitReady(socket, forWriting ? POLLOUT : POLLIN, deadline, ignored);
}

void setNoDelay(int socket) {
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A server that holds back small sends until the last is acknowledged
// (Nagle's rule, ser2net does) would otherwise wait for our delayed
// acknowledgement: up to 40 ms on every answer, more than a SYNC waits. The
// kernel drops quick acknowledgement again on its own, so the port renews it
// after every read.
void quickAck(int socket) {
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

std::optional<std::chrono::microseconds> measuredRoundTrip(int socket) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return std::chrono::microseconds(info.tcpi_rtt);
}

std::string lookupFailure(int status, int systemError, const std::string &service) {
    switch (status) {
        case EAI_NONAME:
        case EAI_NODATA:
            return "host not found";
        case EAI_SERVICE:
            return "unknown service name \"" + service + "\" (not in /etc/services)";
        case EAI_AGAIN:
            return "the name server did not answer (temporary failure in name resolution)";
        case EAI_SYSTEM:
            return "cannot resolve the host: " + vtl::errorText(systemError);
        default:
            return std::string("cannot resolve the host: ") + gai_strerror(status);
    }
}

}  // namespace vtl::link::sockets
