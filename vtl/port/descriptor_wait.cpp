/*
 * Turns an absolute deadline into a bounded ppoll on one descriptor, going round again with only
 * the time still left when a signal interrupts the wait.
 */
#include "port/descriptor_wait.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace vtl::link {

bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, int &error) {
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // A deadline already reached gives false without polling, even if the descriptor is ready.
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, events, 0};
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0) {
            // `error` is written only on failure, so the caller has to clear it beforehand.
            if (p.revents & (POLLERR | POLLNVAL)) error = EIO;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            error = errno;
            return true;
        }
    }
}

}  // namespace vtl::link
