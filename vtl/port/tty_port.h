// The serial port on a terminal device (a USB adapter, an on-board UART or a
// pseudo-terminal): Linux's local port (port_open.h).
//
// Port number N names, in this order: the path in the environment variable
// VTL_PORT_<N> when it is set (any path, or a network port's URL:
// rfc2217://HOST:PORT or tcp://HOST:PORT, see net_port.h), otherwise the
// first of /dev/ttyUSB<N>, /dev/ttyACM<N>, /dev/ttyS<N> that can be opened.
//
// A TtyPort holds its device exclusively through a non-blocking
// flock(LOCK_EX) on its descriptor: a second opener, root included, fails
// with "busy" while a holder exists, and the lock goes with the holder, even
// one that was killed. The terminal's own exclusive mode (TIOCEXCL) is not
// used: it belongs to the terminal rather than to the descriptor, so a
// killed holder would leave it set for as long as anyone else (the other
// end of a pseudo-terminal, say) keeps the terminal open, and the next
// non-root opener would be refused with nobody holding the port. Ownership: the port owns the
// descriptor and closes it on close() or destruction. Thread-safety: one user at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "port/port_open.h"
#include "port/serial_port.h"

namespace vtl::link {

class TtyPort final : public SerialPort {
  public:
    TtyPort() = default;
    ~TtyPort() override;
    TtyPort(const TtyPort &) = delete;
    TtyPort &operator=(const TtyPort &) = delete;

    Status open(const std::string &path, uint32_t baud) override;
    void close() override;
    IoResult readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) override;
    IoResult readSome(uint8_t *data, size_t least, size_t most,
                      std::chrono::microseconds timeout) override;
    IoResult write(const uint8_t *data, size_t n, std::chrono::microseconds timeout) override;
    void flush() override;
    Status setSpeed(uint32_t baud) override;

  private:
    int fd_ = -1;
    std::string path_;  // for messages
    // The last read came short: the kernel's queue was empty then, so the
    // next read waits first instead of asking only to hear "nothing yet".
    bool drained_ = false;
};

// The device names that the search tries for port number N, in order:
// /dev/<name>N.
inline constexpr const char *kPortDeviceNames[] = {"ttyUSB", "ttyACM", "ttyS"};

}  // namespace vtl::link
