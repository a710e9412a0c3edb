// The emulator's device (its flash model and its link session, the device
// core on an emulated board) as one object that takes a host's request bytes
// and gives back the frames it answers with. Test rigs carry the bytes
// themselves: a loopback port in the test's own thread (loopback_port.h), a
// pseudo-terminal or a socket (misbehaving_device.h).
//
// Tests see the device only through this interface: none of the emulator's
// headers come with it.
//
// Ownership: owns the model, the session, its log and, unless given a flash
// file, a scratch folder holding one. Thread-safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/host_protocol.h"

namespace testsupport {

class EmulatedDevice {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Options {
        // Faults as the emulator's --fault texts (docs/emulator.md).
        std::vector<std::string> faults;
        // 1 plays a device without digests and compressed writes.
        uint16_t protocolVersion = vtl::link::kProtocolVersion;
        // The requests in flight it announces it takes (1..kWindow; 8 plays
        // a device from before larger windows).
        uint8_t window = vtl::link::kWindow;
        uint32_t flashSize = 4u << 20;
        std::string flashPath;  // empty: a scratch file of its own
        // Keeps the session's log lines for logged(); off for a long-running
        // device that nobody asks.
        bool keepLog = true;
    };
    // What the device sent since it was last asked.
    struct Answers {
        std::vector<vtl::link::Frame> frames;
        bool discardQueued = false;  // it dropped what it had not yet sent
        bool speedChange = false;    // its answer moves its line to another speed
    };

    // Throws std::invalid_argument for a fault text that does not parse and
    // std::runtime_error when the flash file cannot be set up.
    explicit EmulatedDevice(const Options &options);
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice &) = delete;
    EmulatedDevice &operator=(const EmulatedDevice &) = delete;

    // Bytes from the host that reached the device at `now`.
    void receive(const uint8_t *data, size_t length, TimePoint now);
    // Lets time-driven behaviour happen (a speed change nobody confirmed
    // falls back; a cut-off frame is dropped).
    void tick(TimePoint now);
    // Takes what the device sent.
    Answers takeAnswers();
    // Moves the device's line to the speed it answered a speed change with,
    // at `now`: once that answer has left at the old speed.
    void speedSwitched(TimePoint now);

    // The device's line speed.
    uint32_t speed() const;
    // Requests it recognised as repeats and answered from its record.
    uint64_t duplicates() const;
    const uint8_t *flash() const;
    uint32_t flashSize() const;
    // Writes `data` into the flash behind the host's back; false when the
    // model refuses (beyond flash, or bits that cannot be programmed).
    bool plant(uint32_t address, const std::vector<uint8_t> &data);
    // How many of the session's log lines contain `text`.
    int logged(const std::string &text) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testsupport
