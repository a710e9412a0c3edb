// The hardware boundary of the device link: the things the protocol needs
// from a serial line. A real tty, a pseudo-terminal or a test fake fits
// behind it; nothing else about the line crosses it.
//
// Time: a port waits in real time (the process's steady clock), whatever
// clock the link client measures its own time-outs on; a test fake that
// stands behind this boundary moves a virtual clock itself.
//
// Ownership: a SerialPort owns its descriptor (or whatever stands for it)
// from open() to close() or destruction. Thread-safety: one user at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/error_text.h"
#include "common/status.h"

namespace vtl::link {

enum class IoStatus { kOk, kTimeout, kError };

struct IoResult {
    IoStatus status = IoStatus::kOk;
    size_t count = 0;  // bytes moved, also when the time ran out
    int error = 0;     // errno value when status is kError
};

class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // Opens `path` raw (8N1, no flow control) at `baud`, for this program
    // alone. A failure's message is a short cause ("missing", "permission
    // denied ...", "busy ...").
    virtual Status open(const std::string &path, uint32_t baud) = 0;
    virtual void close() = 0;

    // Reads exactly `n` bytes unless `timeout` passes first.
    virtual IoResult readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) = 0;
    // Reads at least `least` bytes unless `timeout` passes first, and with
    // them whatever else has arrived, up to `most`: one call takes what a
    // wait let pile up. `least` 0 takes what is there without waiting. A
    // port that cannot tell what has arrived reads exactly `least`.
    virtual IoResult readSome(uint8_t *data, size_t least, size_t most,
                              std::chrono::microseconds timeout) {
        (void)most;
        return readExact(data, least, timeout);
    }
    // Writes all `n` bytes unless `timeout` passes first.
    virtual IoResult write(const uint8_t *data, size_t n, std::chrono::microseconds timeout) = 0;
    // Discards whatever is queued both ways, received and not yet sent.
    virtual void flush() = 0;
    // Changes the line speed (standard or not). Fails when the driver
    // refuses it; the old speed then stays.
    virtual Status setSpeed(uint32_t baud) = 0;
    // The same change in two halves, for a port whose speed is a request to
    // a server: requestSpeed() asks and returns at once, so that the
    // caller's first frame at the new speed follows the request without a
    // round trip between; confirmSpeed() then takes the server's answer
    // (by then usually arrived). A local port makes the change in the first
    // half.
    virtual Status requestSpeed(uint32_t baud) { return setSpeed(baud); }
    virtual Status confirmSpeed() { return {}; }

    // Time a byte spends on its way beyond the line itself: a port reached
    // over a network adds its round trip, which the link adds to every
    // time-out. Zero for a local line.
    virtual std::chrono::microseconds extraLatency() const { return {}; }
    // The text for an errno value that a read or write returned; a port
    // with its own kinds of failure (a closed connection) says them better
    // than strerror.
    virtual std::string errorText(int error) const { return vtl::errorText(error); }
};

}  // namespace vtl::link
