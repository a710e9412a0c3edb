/*
 * Forks a child that runs the body and writes its text into a pipe, while the parent reads the
 * pipe until it ends or the time is up. If the pipe is still open when reading stops, the child is
 * killed. Either way the parent reaps it with wait4(), which also yields the peak memory. A run
 * counts as finished only if the pipe ended and the exit status is 0.
 */
#include "bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

}  // namespace

BoundedRun runBounded(const std::function<std::string()> &body, size_t memoryLimit,
                      std::chrono::milliseconds timeLimit) {
    BoundedRun result;
    int fds[2];
    // A failed pipe or fork gives the default result, with `finished` false.
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!kSanitized) {
            const rlimit limit{memoryLimit, memoryLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::string text;
        try {
            text = body();
        } catch (const std::exception &e) {
            // An exception still leads to exit status 0, so the caller sees `finished` true and
            // must look at the text.
            text = std::string("exception: ") + e.what();
        }
        writeAll(fds[1], text);
        // _exit() skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return result;
    }
    const auto deadline = start + timeLimit;
    char buffer[4096];
    bool open = true;
    while (open) {
        // Worked out anew in each round, so partial reads and interrupted calls do not stretch the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
        } else {
            result.text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    if (open) kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    result.finished = !open && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.peakKiB = usage.ru_maxrss;
    return result;
}

}  // namespace testsupport
