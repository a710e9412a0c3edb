// The socket calls of a network port, on each system's own interface:
// socket_io_posix.cpp (BSD sockets), socket_io_win32.cpp (Winsock 2). Every
// failure comes back as an errno value (Winsock's codes mapped to them), so
// the port's logic and messages are the same on both.
//
// A socket is named by an int: a descriptor on Linux; on Windows the
// SOCKET handle's value, which fits (Windows keeps handle values within 32
// bits so that 32- and 64-bit processes can share them). kNoSocket is none.
//
// Sockets are non-blocking and not inherited by child processes. Thread-
// safety: plain system calls; one user per socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "port/socket_system.h"

namespace vtl::link::sockets {

inline constexpr int kNoSocket = -1;

// Gets the system's sockets ready (Winsock's start-up, once per process);
// 0 or an errno value. The other calls do it themselves.
int ready();

// A new non-blocking stream socket of `family` in `socket`; 0 or errno.
int openStream(int family, int &socket);
void close(int socket);

// Starts connecting: 0 when connected at once, EINPROGRESS while it goes
// on (wait for writing, then connectResult), or the errno of the failure.
int startConnect(int socket, const sockaddr *address, socklen_t length);
// The outcome of a connect that went on: 0 or its errno.
int connectResult(int socket);

// Sends or receives what the socket takes or has now: the count (0 from
// receive: the peer closed), or -1 with `error` set (EWOULDBLOCK when
// nothing can move yet; EINTR: try again).
long send(int socket, const uint8_t *data, size_t n, int &error);
long receive(int socket, uint8_t *data, size_t n, int &error);
// Whether `error` from send or receive means "not now" rather than a failure.
bool wouldBlock(int error);

// Waits until the socket can be read (or written, `forWriting`) or
// `deadline` passes: false when the time ran out. Errors and hang-ups count
// as ready; the next call reports them.
bool wait(int socket, bool forWriting, std::chrono::steady_clock::time_point deadline);

// Small sends go out at once (no Nagle coalescing).
void setNoDelay(int socket);
// Acknowledges what arrived at once rather than delayed, where the system
// can be asked to (Linux's TCP_QUICKACK; nothing elsewhere).
void quickAck(int socket);
// The round trip the system has measured on the connection, where it tells.
std::optional<std::chrono::microseconds> measuredRoundTrip(int socket);

// What a failed getaddrinfo means, in the resolver's words: "host not
// found", ... `status` is getaddrinfo's result, `systemError` errno after
// it, `service` the service asked for.
std::string lookupFailure(int status, int systemError, const std::string &service);

}  // namespace vtl::link::sockets
