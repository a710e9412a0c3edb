// How a port waits for its descriptor (a terminal or a socket) to become
// ready. The wait happens in the kernel (ppoll), so its deadline is on the
// steady clock, whatever clock the link client above measures with.
// Thread-safety: plain system calls.
#pragma once

#include <chrono>

namespace vtl::link {

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
// An error condition or a hang-up counts as ready: the next read or write
// reports it. `error` is set to EIO for an error condition of the
// descriptor, or to errno when the wait itself failed.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, int &error);

}  // namespace vtl::link
