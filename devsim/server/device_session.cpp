/*
 * Plays the board under a protocol core: receive() and tick() first store the caller's time in
 * now_, then let the core run, and the core calls back into the UART, flash and clock methods
 * here. What the core sends gathers in output_ until takeOutput() hands it over, and a speed
 * change announced there takes effect when the caller reports back through speedSwitched(). Flash
 * calls go to the model, and a power cut found after an erase or a write sets off_, which mutes
 * the board until tick() builds a new core. tick() also sends the boot lines when they are due.
 */
#include "server/device_session.h"

#include <algorithm>
#include <cstring>

#include "devcore/device_boot_check.h"
#include "server/app_banner.h"

namespace devsim {

using std::chrono::steady_clock;

using std::chrono::duration_cast;
using std::chrono::milliseconds;

DeviceSession::DeviceSession(DeviceModel &model, Log log, uint32_t initialBaud,
                             uint16_t protocolVersion, uint64_t mutedSyncs, uint8_t window)
    : model_(model),
      log_(std::move(log)),
      epoch_(steady_clock::now()),
      now_(epoch_),
      lineSpeed_(initialBaud),
      mutedSyncs_(mutedSyncs),
      config_{.window = window, .initialBaud = initialBaud, .protocolVersion = protocolVersion} {
    device_.emplace(static_cast<devcore::Board &>(*this), config_);
}

void DeviceSession::receive(const uint8_t *data, size_t length, steady_clock::time_point now) {
    setNow(now);
    if (off_) return;  // nobody listens
    device_->receive(data, length);
}

void DeviceSession::tick(steady_clock::time_point now) {
    setNow(now);
    if (off_) {
        if (now < powerBackAt_) return;
        // This goes before the new core is built because its constructor calls this board, whose
        // UART output and flash calls do nothing while off_ is set.
        off_ = false;
        lineSpeed_ = config_.initialBaud;
        pendingSpeed_ = 0;
        output_ = SessionOutput{};
        output_.discardQueued = true;
        device_.reset();
        device_.emplace(static_cast<devcore::Board &>(*this), config_);
        // What the unit boots now, as its loader decides at power-up (the
        // link hears it once the listen window has passed).
        std::string decision;
        for (const std::string &line : bootLines()) decision += "; " + line;
        log(("power on" + decision).c_str());
        bootAt_ = now + kListenMs;
    }
    device_->tick();
    // The loader waits for its window and for a host that holds a session.
    if (bootAt_ && now >= *bootAt_ && device_->listening()) {
        bootAt_.reset();
        announceBoot();
    }
}

std::optional<steady_clock::time_point> DeviceSession::nextDeadline() const {
    if (off_) return powerBackAt_;
    std::optional<steady_clock::time_point> next;
    uint32_t at = 0;
    if (device_->nextDeadline(at)) {
        const auto nowMs =
            static_cast<uint32_t>(duration_cast<milliseconds>(now_ - epoch_).count());
        // The core's deadline is a 32-bit millisecond count that wraps, so the signed difference
        // is what counts: at 5 with nowMs 4294967290 gives 11 ms ahead, and a deadline just passed
        // gives a small negative wait.
        next = now_ + milliseconds(static_cast<int32_t>(at - nowMs));
    }
    // A host's session delays the loader's line: look again now and then.
    if (bootAt_) {
        // Once bootAt_ has passed while a session holds the line back, the bare time would make
        // the caller wake without pause; the floor of 50 ms makes it a slow poll.
        const auto due = std::max(*bootAt_, now_ + milliseconds(50));
        next = next ? std::min(*next, due) : due;
    }
    return next;
}

bool DeviceSession::checkPower() {
    const std::optional<std::string> cut = model_.takePowerCut();
    if (!cut) return !off_;
    // The core is still running further up the call stack, so it is not destroyed here: off_ cuts
    // off its remaining output and flash calls, and tick() replaces it once powerBackAt_ is
    // reached.
    off_ = true;
    powerBackAt_ = now_ + kPowerOffMs;
    bootAt_.reset();
    output_ = SessionOutput{};
    output_.discardQueued = true;
    log(cut->c_str());
    return false;
}

// A flash picture the loader reads: the model's bytes.
class ModelFlash final : public devcore::FlashSource {
  public:
    explicit ModelFlash(const DeviceModel &model) : model_(model) {}
    bool read(uint32_t address, uint8_t *out, uint32_t length) override {
        // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass.
        if (uint64_t{address} + length > model_.flashSize()) return false;
        std::memcpy(out, model_.flash() + address, length);
        return true;
    }

  private:
    const DeviceModel &model_;
};

std::vector<std::string> DeviceSession::bootLines() const {
    ModelFlash flash(model_);
    devcore::BootChoice choice;
    devcore::Line line;
    devcore::chooseBoot(flash, model_.flashSize(), devcore::AppWindow{}, choice, line);
    std::vector<std::string> lines{line.text()};
    if (choice.started >= 0) {
        std::string banner = appBanner(model_.flash() + choice.app.dataAddress, choice.app.dataSize,
                                       choice.started, model_.identity().uniqueId);
        if (!banner.empty()) lines.push_back(std::move(banner));
    }
    return lines;
}

void DeviceSession::announceBoot() {
    std::string text;
    for (const std::string &line : bootLines()) {
        log(line.c_str());
        text += line + "\r\n";
    }
    uartWrite(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

SessionOutput DeviceSession::takeOutput() {
    SessionOutput out = std::move(output_);
    // Moving takes the bytes but leaves the flag and the speed as they were, so without this reset
    // they would be reported again.
    output_ = SessionOutput{};
    return out;
}

void DeviceSession::speedSwitched(steady_clock::time_point now) {
    setNow(now);
    if (pendingSpeed_ == 0) return;
    lineSpeed_ = pendingSpeed_;
    pendingSpeed_ = 0;
}

bool DeviceSession::listening(steady_clock::time_point now) {
    setNow(now);
    return device_->listening();
}

void DeviceSession::followHostSpeed(uint32_t baud) {
    lineSpeed_ = baud;
    device_->followHostSpeed(baud);
}

void DeviceSession::uartWrite(const uint8_t *data, size_t length) {
    if (off_) return;
    output_.bytes.insert(output_.bytes.end(), data, data + length);
}

// The change waits for the bytes written before it (the answer to
// SET_SPEED); with nothing waiting (a fall-back) it is immediate.
void DeviceSession::uartSetSpeed(uint32_t baud) {
    if (output_.bytes.empty()) {
        // Zeroing pendingSpeed_ also cancels a change already handed to the server, whose later
        // speedSwitched() then does nothing.
        lineSpeed_ = baud;
        pendingSpeed_ = 0;
        output_.speedAfter = 0;
        return;
    }
    pendingSpeed_ = baud;
    output_.speedAfter = baud;
}

void DeviceSession::uartDiscardOutput() {
    if (off_) return;
    output_.bytes.clear();
    output_.discardQueued = true;
}

devcore::FlashInfo DeviceSession::flashInfo() {
    const DeviceIdentity &id = model_.identity();
    devcore::FlashInfo info{id.flashSize, id.largeEraseMs, id.smallEraseMs, id.pageProgramUs,
                            id.digestKiBPerSec};
    info.largeEraseUnit = id.largeEraseUnit;
    info.smallEraseUnit = id.smallEraseUnit;
    if (id.jedecId) {
        info.jedecKnown = true;
        std::copy(id.jedecId->begin(), id.jedecId->end(), info.jedecId);
    }
    return info;
}

size_t DeviceSession::uniqueId(uint8_t *out, size_t capacity) {
    const std::vector<uint8_t> &id = model_.identity().uniqueId;
    const size_t n = std::min(capacity, id.size());
    std::copy_n(id.begin(), n, out);
    return n;
}

bool DeviceSession::flashRead(uint32_t address, uint8_t *out, uint32_t length) {
    if (off_) return false;
    // A read arrives without its purpose, so the request noted by deliver() picks which of the
    // model's reads serves it.
    if (command_ == static_cast<uint8_t>(devcore::Command::kDigest)) {
        return model_.readForDigest(address, out, length) == FlashStatus::kOk;
    }
    if (command_ == static_cast<uint8_t>(devcore::Command::kErase)) {
        return model_.readBeforeErase(address, out, length, eraseUnit_) == FlashStatus::kOk;
    }
    return model_.read(address, out, length) == FlashStatus::kOk;
}

bool DeviceSession::flashErase(uint32_t address, uint32_t unit) {
    if (off_) return false;
    const bool done = model_.erase(address, unit, unit) == FlashStatus::kOk;
    // checkPower() stands first so that it runs even when the erase failed; after a cut the core
    // gets false even for an erase that succeeded.
    return checkPower() && done;
}

bool DeviceSession::flashProgram(uint32_t address, const uint8_t *data, uint32_t length) {
    if (off_) return false;
    const bool done = model_.write(address, data, length) == FlashStatus::kOk;
    return checkPower() && done;
}

uint32_t DeviceSession::millis() {
    return static_cast<uint32_t>(duration_cast<milliseconds>(now_ - epoch_).count());
}

void DeviceSession::reboot() {
    log(("reboot: " + model_.reboot()).c_str());
    bootAt_ = now_ + kListenMs;
}

void DeviceSession::log(const char *line) {
    if (log_) log_(line);
}

bool DeviceSession::deliver(uint8_t command, const uint8_t *payload, size_t length) {
    command_ = command;
    eraseUnit_ = 0;
    if (command == static_cast<uint8_t>(devcore::Command::kErase) && length >= 12) {
        // The unit is the little-endian word at bytes 8 to 11: 00 10 00 00 gives 4096. A shorter
        // payload leaves it 0.
        eraseUnit_ = uint32_t{payload[8]} | uint32_t{payload[9]} << 8 |
                     uint32_t{payload[10]} << 16 | uint32_t{payload[11]} << 24;
    }
    if (command != static_cast<uint8_t>(devcore::Command::kSync) || mutedSyncs_ == 0) return true;
    // False drops the request: with mutedSyncs_ at 2, two SYNCs are lost and the third gets
    // through.
    --mutedSyncs_;
    return false;
}

}  // namespace devsim
