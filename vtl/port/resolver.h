// Name resolution with a time-out of its own, for network serial ports.
//
// getaddrinfo has no time-out: a host whose DNS server does not answer
// blocks it for as long as the resolver's configuration says (retries of
// several seconds each). resolve() runs the lookup on a helper thread and
// waits for it until a deadline; a lookup that is still running then is left
// to finish on its own (its thread owns what it uses and frees it), and the
// caller gets an error at once. A numeric address is converted in place,
// without a thread.
//
// The service is a port number or a service name (/etc/services: "telnet").
// Thread-safety: reentrant; each call has its own state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "port/socket_system.h"

struct addrinfo;

namespace vtl::link {

// One address to connect to.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// The lookup that resolve() runs: getaddrinfo's signature, so a test can put
// a slow one in its place.
using LookupFunction = int (*)(const char *host, const char *service, const addrinfo *hints,
                               addrinfo **result);

// The stream socket addresses of `host` and `service`, in the resolver's
// order, or nothing with `error` set ("host not found", "no answer from the
// resolver within N ms", ...).
std::optional<std::vector<SocketAddress>> resolve(const std::string &host,
                                                  const std::string &service,
                                                  std::chrono::milliseconds timeout,
                                                  std::string &error,
                                                  LookupFunction lookup = nullptr);

}  // namespace vtl::link
