/*
 * Drives a Linux terminal device as a raw serial line. Opening locks and configures a descriptor
 * and stores it in the object only once each step has worked, so a stored descriptor is ready for
 * use and -1 means closed. Because the descriptor never blocks, reads and writes poll for
 * readiness themselves, under one deadline per call. Reads also remember from one call to the next
 * whether the input queue was emptied.
 */
#include "port/tty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/error_text.h"
#include "port/descriptor_wait.h"
#include "port/line_speed.h"

namespace vtl::link {
namespace {

using std::chrono::steady_clock;

}  // namespace

std::string openFailure(int error, BusyText busy) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "missing";
        case EACCES:
        case EPERM:
            return "permission denied (the user may need to be in the dialout group)";
        case EBUSY:
        case EWOULDBLOCK:
            return busy == BusyText::kExplained ? "busy (another program or worker has it open)"
                                                : "busy";
        case ENOTTY:
            return "not a serial port";
        default:
            return vtl::errorText(error);
    }
}

TtyPort::~TtyPort() {
    close();
}

Status TtyPort::open(const std::string &path, uint32_t baud) {
    close();
    // O_NONBLOCK makes an idle line answer at once, which the transfer loops rely on; O_CLOEXEC
    // keeps a program started later from inheriting the descriptor and, with it, the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Status::failure(openFailure(errno));
    }
    // The error comes in by value because ::close may overwrite errno.
    auto fail = [&](int e) {
        ::close(fd);
        return Status::failure(openFailure(e));
    };
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) return fail(errno);
    // The lock comes before any setting is changed, so a refused opener leaves the holder's line
    // as it was.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    cfmakeraw(&modes);
    // CSIZE is a mask and has to be cleared before CS8 is set.
    modes.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    modes.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control on, data bytes 0x11 and 0x13 would be taken as control
    // characters.
    modes.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at 0 a read of an empty queue may return 0 instead of EAGAIN; readSome treats the
    // two alike.
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &modes) != 0) return fail(errno);
    if (const int e = setLineSpeed(fd, baud); e != 0) {
        ::close(fd);
        return Status::failure(lineSpeedFailure(path, baud, e));
    }
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    path_ = path;
    return {};
}

void TtyPort::close() {
    if (fd_ >= 0) {
        ::close(fd_);  // drops the flock
        fd_ = -1;
    }
}

namespace {

// Moves n bytes with `step` (a read or a write of the rest), waiting for
// `events` between partial transfers, until done, an error or the deadline.
template <typename Step>
IoResult transfer(int fd, size_t n, short events, std::chrono::microseconds timeout, Step step) {
    IoResult result;
    if (fd < 0) return {IoStatus::kError, 0, EBADF};
    const auto deadline = steady_clock::now() + timeout;
    while (result.count < n) {
        const ssize_t r = step(result.count);
        if (r > 0) {
            result.count += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // EAGAIN, or a step that moved nothing, goes on to the wait; a timeout there still reports
        // the bytes already moved.
        if (r < 0 && errno != EAGAIN) return {IoStatus::kError, result.count, errno};
        int error = 0;
        if (!waitReady(fd, events, deadline, error)) {
            result.status = IoStatus::kTimeout;
            return result;
        }
        if (error != 0) return {IoStatus::kError, result.count, error};
    }
    return result;
}

}  // namespace

IoResult TtyPort::readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) {
    return readSome(data, n, n, timeout);
}

IoResult TtyPort::readSome(uint8_t *data, size_t least, size_t most,
                           std::chrono::microseconds timeout) {
    if (fd_ < 0) return {IoStatus::kError, 0, EBADF};
    IoResult result;
    const auto deadline = steady_clock::now() + timeout;
    // With least 0 the call never waits: it takes what is queued, perhaps nothing. least must not
    // exceed most, or the count could not reach it.
    bool wait = least > 0 && drained_;
    for (;;) {
        if (wait) {
            int error = 0;
            if (!waitReady(fd_, POLLIN, deadline, error)) {
                result.status = IoStatus::kTimeout;
                return result;
            }
            if (error != 0) return {IoStatus::kError, result.count, error};
        }
        const ssize_t r = ::read(fd_, data + result.count, most - result.count);
        if (r > 0) {
            result.count += static_cast<size_t>(r);
            // Asked for 64 and given 10, the queue is empty and the next call polls first; given
            // all 64, more may be waiting.
            drained_ = result.count < most;
            if (result.count >= least) return result;
            wait = true;
            continue;
        }
        if (r < 0 && errno == EINTR) {
            wait = false;
            continue;
        }
        if (r < 0 && errno != EAGAIN) return {IoStatus::kError, result.count, errno};
        drained_ = true;
        if (result.count >= least) return result;
        wait = true;
    }
}

IoResult TtyPort::write(const uint8_t *data, size_t n, std::chrono::microseconds timeout) {
    return transfer(fd_, n, POLLOUT, timeout,
                    [&](size_t done) { return ::write(fd_, data + done, n - done); });
}

void TtyPort::flush() {
    if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
}

Status TtyPort::setSpeed(uint32_t baud) {
    if (fd_ < 0) {
        return Status::failure("port is closed");
    }
    if (const int e = setLineSpeed(fd_, baud); e != 0) {
        return Status::failure(lineSpeedFailure(path_, baud, e));
    }
    return {};
}

std::vector<std::string> portPaths(int port) {
    const std::string n = std::to_string(port);
    // An empty variable counts as unset; a filled one is the sole candidate, with no fallback to
    // the device names.
    if (const char *env = std::getenv(("VTL_PORT_" + n).c_str()); env != nullptr && *env != '\0') {
        return {env};
    }
    std::vector<std::string> paths;
    for (const char *name : kPortDeviceNames) paths.push_back(std::string("/dev/") + name + n);
    return paths;
}

std::unique_ptr<SerialPort> makeLocalPort() {
    return std::make_unique<TtyPort>();
}

}  // namespace vtl::link
