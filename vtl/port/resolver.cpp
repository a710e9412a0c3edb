/*
 * Turns a host and service into socket addresses while bounding how long the caller waits for a
 * name. resolve() puts the request in a shared Lookup, and runLookup() fills it, in place for a
 * numeric address and otherwise on a detached thread. The finished flag, guarded by the mutex,
 * hands the result over: the caller reads it only after seeing the flag set or after running the
 * lookup itself.
 */
#include "port/resolver.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error_text.h"
#include "port/socket_io.h"

namespace vtl::link {
namespace {

// What one lookup shares between its thread and the caller; whichever of
// the two lets go last frees it.
struct Lookup {
    std::string host;
    std::string service;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = 0;       // getaddrinfo's
    int systemError = 0;  // errno, for EAI_SYSTEM
    std::vector<SocketAddress> addresses;
};

void runLookup(Lookup &lookup, LookupFunction function, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    errno = 0;
    const int status = function(lookup.host.c_str(), lookup.service.c_str(), &hints, &found);
    // Taken before the copying and freeaddrinfo() below can change it, and passed on in the Lookup
    // because errno is per thread.
    const int systemError = errno;
    std::vector<SocketAddress> addresses;
    if (status == 0) {
        for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SocketAddress a;
            std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
            a.length = ai->ai_addrlen;
            a.family = ai->ai_family;
            addresses.push_back(a);
        }
        freeaddrinfo(found);
    }
    // Locked only to publish: held during the lookup, the mutex would keep the caller's wait_for()
    // from returning at its time-out.
    std::lock_guard lock(lookup.mutex);
    lookup.status = status;
    lookup.systemError = systemError;
    lookup.addresses = std::move(addresses);
    lookup.finished = true;
    lookup.done.notify_all();
}

bool isNumericAddress(const std::string &host) {
    // Sixteen bytes, room for the result of either family; only the return value is used.
    in6_addr buffer;
    return inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

std::string lookupError(const Lookup &lookup) {
    return sockets::lookupFailure(lookup.status, lookup.systemError, lookup.service);
}

}  // namespace

std::optional<std::vector<SocketAddress>> resolve(const std::string &host,
                                                  const std::string &service,
                                                  std::chrono::milliseconds timeout,
                                                  std::string &error, LookupFunction lookup) {
    if (lookup == nullptr) lookup = ::getaddrinfo;
    if (const int e = sockets::ready(); e != 0) {
        error = "cannot resolve the host: " + vtl::errorText(e);
        return std::nullopt;
    }
    auto state = std::make_shared<Lookup>();
    state->host = host;
    state->service = service;
    if (isNumericAddress(host)) {
        // No name server is asked: nothing to wait for.
        runLookup(*state, lookup, AI_NUMERICHOST);
    } else {
        try {
            // The copied shared_ptr keeps the Lookup alive after a caller that timed out has
            // returned.
            std::thread([state, lookup] { runLookup(*state, lookup, 0); }).detach();
        } catch (const std::system_error &e) {
            error =
                std::string("cannot resolve the host: no thread for the lookup (") + e.what() + ")";
            return std::nullopt;
        }
        std::unique_lock lock(state->mutex);
        // The predicate covers a lookup that finished before the wait began, and spurious
        // wake-ups.
        if (!state->done.wait_for(lock, timeout, [&] { return state->finished; })) {
            error = "no answer from the name resolver within " + std::to_string(timeout.count()) +
                    " ms (check the host name and /etc/resolv.conf)";
            return std::nullopt;
        }
    }
    // The waiting branch's lock ended with its block, so this does not lock the mutex twice.
    std::lock_guard lock(state->mutex);
    if (state->status != 0) {
        error = lookupError(*state);
        return std::nullopt;
    }
    // A successful lookup can still leave none, when each address was skipped as too long.
    if (state->addresses.empty()) {
        error = "host not found";
        return std::nullopt;
    }
    return std::move(state->addresses);
}

}  // namespace vtl::link
