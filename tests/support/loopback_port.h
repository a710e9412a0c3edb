// A serial port whose far end is an emulated device in the same thread
// (emulated_device.h): each request frame the host writes reaches the device
// at once, and its answers queue up for the host to read. No pty, no thread,
// no real waiting: time passes on the link's clock (a virtual one in tests)
// only when the host waits for bytes that do not come. A host at another
// speed than the device sends and receives garbage.
//
// Hooks let a test lose, repeat, change or watch chosen frames either way
// and stall the device, so each of the host's retry paths is shown on
// purpose.
//
// Ownership: refers to the device and the clock, which outlive it.
// Thread-safety: one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "emulated_device.h"
#include "link/clock.h"
#include "link/frame.h"
#include "port/serial_port.h"

namespace testsupport {

class LoopbackPort final : public vtl::link::SerialPort {
  public:
    using Frame = vtl::link::Frame;
    using Clock = vtl::link::Clock;
    using Filter = std::function<bool(const Frame &)>;  // true: the frame is lost

    LoopbackPort(EmulatedDevice &device, Clock &clock, uint32_t speed = 115200)
        : speed(speed), device_(device), clock_(clock) {}

    Filter loseRequest;
    Filter loseAnswer;
    Filter repeatAnswer;  // true: the answer arrives twice
    Filter seeRequest;    // sees every request that reaches the device
    // May change an answer's payload before it is framed (with a good CRC).
    std::function<void(Frame &)> alterAnswer;
    // Until then the device is stalled: requests wait, unanswered, and go
    // in (in order) once it runs again.
    Clock::TimePoint stallUntil{};
    bool followSpeedChanges = true;
    uint32_t refuseAbove = 0;  // non-zero: the port's driver takes no faster rate
    uint32_t speed;            // the host's side of the line
    int maxAhead = 0;          // most answers waiting unread: requests in flight
    int maxWritesAhead = 0;    // of them WRITE answers (no fences, no digests)
    // The round trip the port reports, as a network port measures its own
    // (the line itself still answers at once).
    std::chrono::microseconds latency{0};

    vtl::Status open(const std::string &, uint32_t baud) override;
    void close() override {}
    vtl::link::IoResult readExact(uint8_t *data, size_t n,
                                  std::chrono::microseconds timeout) override;
    vtl::link::IoResult write(const uint8_t *data, size_t n, std::chrono::microseconds) override;
    void flush() override;
    vtl::Status setSpeed(uint32_t baud) override;
    std::chrono::microseconds extraLatency() const override { return latency; }

  private:
    void deliver(std::vector<uint8_t> bytes, Clock::TimePoint now);
    void deliverFrame(std::vector<uint8_t> bytes, Clock::TimePoint now);
    void release();
    void take(uint8_t *data, size_t n);
    void garbleIfMismatched(std::vector<uint8_t> &bytes) const;

    EmulatedDevice &device_;
    Clock &clock_;
    std::deque<uint8_t> rx_;
    std::vector<std::vector<uint8_t>> held_;
    std::deque<size_t> ends_;       // where each queued answer ends, in bytes read so far
    std::deque<uint8_t> commands_;  // and its command
    size_t consumed_ = 0;
};

}  // namespace testsupport
