/*
 * Bytes pass from the descriptor into pending_, are cut at each newline into lines_, and are
 * searched from checked_ on. Reading happens only inside waitFor(), so lines() and allLines() grow
 * only while somebody waits.
 */
#include "link_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

LinkListener::LinkListener(const std::string &path) {
    // Non-blocking, so that the read after a poll that timed out returns at once instead of
    // outlasting the deadline.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios modes{};
    if (tcgetattr(fd_, &modes) == 0) {
        cfmakeraw(&modes);
        tcsetattr(fd_, TCSANOW, &modes);
    }
}

LinkListener::~LinkListener() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LinkListener::waitFor(const std::string &text, milliseconds timeout) {
    const auto end = steady_clock::now() + timeout;
    for (;;) {
        // Lines already read are searched before the time is checked. checked_ also steps past the
        // line returned, so a second wait for the same text needs a later line.
        for (; checked_ < lines_.size(); ++checked_)
            if (lines_[checked_].find(text) != std::string::npos) return lines_[checked_++];
        const auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
                throw std::runtime_error(std::string("link read: ") + std::strerror(errno));
            continue;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        size_t at;
        // A read may end inside a line: "ab\r\ncd" yields "ab" and leaves "cd" pending for the
        // next read.
        while ((at = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(line);
        }
    }
}

std::string LinkListener::allLines() const {
    std::string all;
    for (const auto &line : lines_) all += line + "\n";
    return all;
}

}  // namespace testsupport
