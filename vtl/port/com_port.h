// The serial port on Windows: a COM port (an on-board UART, a USB adapter's
// virtual COM port; under Wine, whatever dosdevices/comN links to), opened
// as \\.\COMN for overlapped I/O. Windows' local port (port_open.h).
//
// Port number N names, in this order: the path in VTL_PORT_<N> when it is
// set (COM5, \\.\COM5, or a network port's URL, net_port.h), otherwise
// \\.\COMN. Windows opens a COM port for one handle at a time: a second
// opener, in this program or another, is refused ("access denied"), which
// is told as "busy" like a held port on Linux. The port also holds a claim
// of its own while open (a named mutex, "vtl-port-COMN"), which keeps the
// library's programs apart where the system does not (Wine opens a COM
// port as often as asked). Both go with the handles, also when their
// program was killed.
//
// Every wait is bounded: reads and writes are overlapped and waited for up
// to their time-out, and one that is still running then is cancelled
// (CancelIoEx) and counted as far as it got. A read waits for the first
// byte and then takes what has arrived (the driver's "return at once when
// data is there" time-outs), so a mute device ends a read at its time-out.
//
// Ownership: the port owns its handle and event from open() to close() or
// destruction. Thread-safety: one user at a time.
#pragma once

#include <memory>
#include <string>

#include "port/port_open.h"
#include "port/serial_port.h"

namespace vtl::link {

// The name that CreateFile opens for `path`: COM5 or com5 becomes \\.\COM5
// (the only form that reaches COM10 and above); anything else is kept.
std::string comDevicePath(const std::string &path);

// Why the COM port `path` cannot be taken now, in openFailure's words
// ("missing", "busy", "not a serial port", ...), or empty when it could:
// opened for this program alone and known to the driver as a serial port.
// The port is closed again at once. For the port listers.
std::string comPortProblem(const std::string &path, BusyText busy = BusyText::kExplained);

class ComPort final : public SerialPort {
  public:
    ComPort();
    ~ComPort() override;
    ComPort(const ComPort &) = delete;
    ComPort &operator=(const ComPort &) = delete;

    Status open(const std::string &path, uint32_t baud) override;
    void close() override;
    IoResult readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) override;
    IoResult readSome(uint8_t *data, size_t least, size_t most,
                      std::chrono::microseconds timeout) override;
    IoResult write(const uint8_t *data, size_t n, std::chrono::microseconds timeout) override;
    void flush() override;
    Status setSpeed(uint32_t baud) override;

  private:
    struct Handles;  // the Win32 handles (com_port_win32.cpp)
    bool setReadWait(unsigned long milliseconds);
    std::unique_ptr<Handles> handles_;
    std::string path_;               // for messages
    unsigned long readWait_ = ~0ul;  // the read time-out the driver has now
};

}  // namespace vtl::link
