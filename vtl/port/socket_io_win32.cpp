// Winsock 2. Started once per process (WSAStartup on first use, never
// stopped: the process's end cleans up). Sockets are made non-blocking with
// FIONBIO and not inheritable; waits go through WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>

#include "common/error_text.h"
#include "common/windows_error.h"
#include "port/socket_io.h"

namespace vtl::link::sockets {
namespace {

// Call this straight after the failing call, since a later Winsock call can replace the thread's
// last error.
int lastError() {
    return errnoFromWindowsError(static_cast<unsigned long>(WSAGetLastError()));
}

// Widens through unsigned int so that a handle with its top bit set is not sign-extended in a
// 64-bit process: the int holding 0x80000010 becomes 0x80000010, not 0xFFFFFFFF80000010. For the
// same reason kNoSocket does not turn into INVALID_SOCKET there, so test for it before converting.
SOCKET handle(int socket) {
    return static_cast<SOCKET>(static_cast<unsigned int>(socket));
}

}  // namespace

int ready() {
    // The static's initializer runs once even when several threads arrive together. A failed
    // start-up is remembered too: later calls return the same errno value without trying again.
    static const int started = [] {
        WSADATA data{};
        const int e = WSAStartup(MAKEWORD(2, 2), &data);
        // WSAStartup returns its error code directly, so lastError() is not used here.
        return e == 0 ? 0 : errnoFromWindowsError(static_cast<unsigned long>(e));
    }();
    return started;
}

int openStream(int family, int &socket) {
    // Set first, so that each failing return leaves the caller with no socket to close.
    socket = kNoSocket;
    if (const int e = ready(); e != 0) return e;
    const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return lastError();
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        // Read before closesocket, which may replace the last error.
        const int e = lastError();
        closesocket(s);
        return e;
    }
    socket = static_cast<int>(s);
    return 0;
}

void close(int socket) {
    if (socket != kNoSocket) closesocket(handle(socket));
}

int startConnect(int socket, const sockaddr *address, socklen_t length) {
    if (::connect(handle(socket), address, length) == 0) return 0;
    const int e = lastError();
    // Winsock says "would block" where BSD sockets say "in progress".
    return e == EWOULDBLOCK ? EINPROGRESS : e;
}

int connectResult(int socket) {
    int e = 0;
    int len = sizeof e;
    if (getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&e), &len) != 0)
        return lastError();
    // SO_ERROR holds a Winsock code here, so it needs the same mapping as a failed call.
    return e == 0 ? 0 : errnoFromWindowsError(static_cast<unsigned long>(e));
}

long send(int socket, const uint8_t *data, size_t n, int &error) {
    // Winsock takes the length as an int, so one call moves 1 GiB at most. A larger request comes
    // back as a short count, and the caller sends the rest.
    const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
    const int w = ::send(handle(socket), reinterpret_cast<const char *>(data), chunk, 0);
    if (w == SOCKET_ERROR) {
        error = lastError();
        return -1;
    }
    return w;
}

long receive(int socket, uint8_t *data, size_t n, int &error) {
    const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
    const int r = ::recv(handle(socket), reinterpret_cast<char *>(data), chunk, 0);
    if (r == SOCKET_ERROR) {
        error = lastError();
        return -1;
    }
    return r;
}

bool wouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN;
}

// Polls again after each time-out until the clock itself says the deadline has passed. A deadline
// already reached returns false without looking at the socket.
bool wait(int socket, bool forWriting, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // Rounded up to whole milliseconds: with 300 us left, (300 + 999) / 1000 gives 1, where
        // rounding down would give 0 and spin until the deadline. The cap keeps a distant deadline
        // within int; the loop then waits again.
        const int ms = static_cast<int>(std::min<long long>((us + 999) / 1000, 1 << 30));
        WSAPOLLFD p{};
        p.fd = handle(socket);
        p.events = forWriting ? POLLWRNORM : POLLRDNORM;
        const int r = WSAPoll(&p, 1, ms);
        if (r > 0) return true;
        if (r == SOCKET_ERROR) return true;  // the next call tells what is wrong
    }
}

void setNoDelay(int socket) {
    const BOOL one = TRUE;
    setsockopt(handle(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
               sizeof one);
}

// Windows has no per-read quick acknowledgement; its delayed ACK is 40 ms
// at most, as Linux's, and with TCP_NODELAY on both ends rarely matters.
void quickAck(int) {}

std::optional<std::chrono::microseconds> measuredRoundTrip(int) {
    return std::nullopt;
}

// On Windows getaddrinfo's result is itself a Winsock error code, so the default case can map it
// like any other, and the separate system error is not needed.
std::string lookupFailure(int status, int, const std::string &service) {
    switch (status) {
        case EAI_NONAME:
        case EAI_NODATA:
            return "host not found";
        case EAI_SERVICE:
            return "unknown service name \"" + service + "\" (not in the services file)";
        case EAI_AGAIN:
            return "the name server did not answer (temporary failure in name resolution)";
        default:
            return "cannot resolve the host: " +
                   vtl::errorText(errnoFromWindowsError(static_cast<unsigned long>(status)));
    }
}

}  // namespace vtl::link::sockets
