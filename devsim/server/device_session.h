// The emulator's device end without the line: the device core
// (devcore/device.h) on the emulated board. Bytes that reached the device go
// in, the core runs the protocol on the model's flash, and the bytes the
// device answers with come out. The pty serving loop (link_server.h) moves
// bytes between this and the line; tests drive it directly.
//
// This is the board side only: the UART is a byte queue taken by the server,
// the flash is the model (its NOR rules and injected faults), the clock is
// the time the server passes in, a reboot runs the model's boot check and
// logs its verdict, and muted SYNCs are dropped before the core sees them.
//
// It also plays the unit's boot loader (docs/boot.md): kListenMs after a
// reboot or a power-up, once no host holds a session, it writes on the link
// the line the loader would write (devcore::chooseBoot) and, for an image it
// would start whose app section carries the banner mark, the application's
// banner ("app NAME VERSION image N unit UNITID"). The emulated device goes
// on serving the link, as the loader does after an application hands over.
// A power cut (the model's power@ faults) silences the device at once: the
// rest of what it received is dropped, nothing more is sent or written, and
// kPowerOffMs later it powers up as new (a fresh device core at the initial
// speed; its log says "power on; " and the loader's decision at once).
// A corrupt-read fault flips bits on READ's way out only: the core's digest
// of a range reads the flash past it, as a device's hash of its own flash is
// a separate read. So does the core's check of a unit before it erases it,
// which meets the unit's erase faults instead (DeviceModel::readBeforeErase).
//
// Ownership: refers to the model, which must outlive it. Thread-safety: none;
// one thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devcore/device.h"
#include "device_model.h"

namespace devsim {

// What the device sends, in order, and what the line must do around it.
struct SessionOutput {
    std::vector<uint8_t> bytes;
    // A new session began: bytes still queued on the line from before are
    // stale and are dropped (they precede `bytes`).
    bool discardQueued = false;
    // Non-zero: once `bytes` have left, the device's UART moves to this
    // speed; the line then calls speedSwitched().
    uint32_t speedAfter = 0;
};

class DeviceSession : private devcore::Board {
  public:
    using Log = std::function<void(const std::string &)>;

    // `protocolVersion` 1 plays a device without digests and compressed
    // writes. The first `mutedSyncs` SYNCs go unanswered (a line fault).
    // `window`: the requests in flight the device announces it takes
    // (1..devcore::kMaxWindow; 8 plays a device from before larger windows).
    DeviceSession(DeviceModel &model, Log log, uint32_t initialBaud = 115200,
                  uint16_t protocolVersion = devcore::kProtocolVersion, uint64_t mutedSyncs = 0,
                  uint8_t window = devcore::kMaxWindow);

    // Bytes that reached the device at `now`.
    void receive(const uint8_t *data, size_t length, std::chrono::steady_clock::time_point now);
    // Time-driven behaviour: a speed change that no good frame confirmed in
    // time goes back to the old speed; a frame start followed by silence is
    // dropped.
    void tick(std::chrono::steady_clock::time_point now);
    // When tick() next has something to do, if ever.
    std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;

    SessionOutput takeOutput();
    // The bytes before a speed change have left: the line now runs at it.
    void speedSwitched(std::chrono::steady_clock::time_point now);

    // The line's speed (the device's UART).
    uint32_t speed() const { return lineSpeed_; }
    // No session, or none heard from for a while: the device takes the speed
    // of whatever host talks next (autobaud).
    bool listening(std::chrono::steady_clock::time_point now);
    void followHostSpeed(uint32_t baud);

    int connections() const { return static_cast<int>(device_->connections()); }
    uint64_t duplicates() const { return device_->duplicates(); }

    // How long a loader listens for a host before it starts an image, and
    // how long a cut device stays without power.
    static constexpr std::chrono::milliseconds kListenMs{500};
    static constexpr std::chrono::milliseconds kPowerOffMs{1000};

  private:
    // devcore::Board
    size_t uartRead(uint8_t *, size_t) override { return 0; }
    void uartWrite(const uint8_t *data, size_t length) override;
    bool uartSupports(uint32_t) override { return true; }
    void uartSetSpeed(uint32_t baud) override;
    void uartDiscardOutput() override;
    devcore::FlashInfo flashInfo() override;
    size_t uniqueId(uint8_t *out, size_t capacity) override;
    bool flashRead(uint32_t address, uint8_t *out, uint32_t length) override;
    bool flashErase(uint32_t address, uint32_t unit) override;
    bool flashProgram(uint32_t address, const uint8_t *data, uint32_t length) override;
    bool flashBusy() override { return false; }
    uint32_t millis() override;
    void reboot() override;
    void log(const char *line) override;
    bool deliver(uint8_t command, const uint8_t *payload, size_t length) override;

    void setNow(std::chrono::steady_clock::time_point now) { now_ = now; }
    // After a flash operation: a power cut the model reports switches the
    // device off.
    bool checkPower();
    // The loader's line and, for an image it starts with a banner mark, the
    // banner; written on the link (and logged) by announceBoot().
    std::vector<std::string> bootLines() const;
    void announceBoot();

    DeviceModel &model_;
    Log log_;
    std::chrono::steady_clock::time_point epoch_;
    std::chrono::steady_clock::time_point now_;
    SessionOutput output_;
    uint32_t lineSpeed_;
    uint32_t pendingSpeed_ = 0;
    uint64_t mutedSyncs_;     // SYNCs still to be dropped unanswered
    uint8_t command_ = 0;     // the request the core is handling
    uint32_t eraseUnit_ = 0;  // its unit, when it is an ERASE
    devcore::DeviceConfig config_;
    bool off_ = false;  // the power is cut
    std::chrono::steady_clock::time_point powerBackAt_{};
    std::optional<std::chrono::steady_clock::time_point> bootAt_;  // the loader's line is due
    std::optional<devcore::Device> device_;  // last: its constructor asks the board above
};

}  // namespace devsim
