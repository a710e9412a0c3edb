/*
 * Passes bytes and time into the protocol core and answers the core's calls for flash, clock and
 * UART. Each entry point that takes a time stores it before entering the core, because millis()
 * reads that stored value and not the real clock. Answers gather in output_ until takeOutput()
 * hands them over. A speed change behind queued bytes takes three steps: uartSetSpeed() records
 * it, takeOutput() reports it, and speedSwitched() applies it.
 */
#include "server/device_session.h"

#include <algorithm>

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
      device_(*this, devcore::DeviceConfig{.window = window,
                                           .initialBaud = initialBaud,
                                           .protocolVersion = protocolVersion}) {}

void DeviceSession::receive(const uint8_t *data, size_t length, steady_clock::time_point now) {
    setNow(now);
    device_.receive(data, length);
}

void DeviceSession::tick(steady_clock::time_point now) {
    setNow(now);
    device_.tick();
}

std::optional<steady_clock::time_point> DeviceSession::nextDeadline() const {
    uint32_t at = 0;
    if (!device_.nextDeadline(at)) return std::nullopt;
    const auto nowMs = static_cast<uint32_t>(duration_cast<milliseconds>(now_ - epoch_).count());
    // The signed difference survives the 32-bit millisecond wrap: at 5 with nowMs 4294967290 gives
    // 11 ms ahead. A deadline already past, at 100 with nowMs 130, gives a point 30 ms back.
    return now_ + milliseconds(static_cast<int32_t>(at - nowMs));
}

SessionOutput DeviceSession::takeOutput() {
    SessionOutput out = std::move(output_);
    // A fresh object also clears discardQueued and speedAfter, so each is reported once.
    output_ = SessionOutput{};
    return out;
}

void DeviceSession::speedSwitched(steady_clock::time_point now) {
    setNow(now);
    // Zero means no change is waiting, for instance because an immediate one cancelled it.
    if (pendingSpeed_ == 0) return;
    lineSpeed_ = pendingSpeed_;
    pendingSpeed_ = 0;
}

bool DeviceSession::listening(steady_clock::time_point now) {
    setNow(now);
    return device_.listening();
}

void DeviceSession::followHostSpeed(uint32_t baud) {
    lineSpeed_ = baud;
    device_.followHostSpeed(baud);
}

void DeviceSession::uartWrite(const uint8_t *data, size_t length) {
    output_.bytes.insert(output_.bytes.end(), data, data + length);
}

// The change waits for the bytes written before it (the answer to
// SET_SPEED); with nothing waiting (a fall-back) it is immediate.
void DeviceSession::uartSetSpeed(uint32_t baud) {
    if (output_.bytes.empty()) {
        lineSpeed_ = baud;
        pendingSpeed_ = 0;
        output_.speedAfter = 0;
        return;
    }
    // lineSpeed_ keeps the old speed while the answer crosses the line. A second change before
    // takeOutput() replaces this one.
    pendingSpeed_ = baud;
    output_.speedAfter = baud;
}

void DeviceSession::uartDiscardOutput() {
    output_.bytes.clear();
    // Reaches bytes already taken by the server; those written after this call belong with the
    // flag and are kept.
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
    // command_ holds the last request given to deliver(), which decides how the model treats this
    // read.
    if (command_ == static_cast<uint8_t>(devcore::Command::kDigest)) {
        return model_.readForDigest(address, out, length) == FlashStatus::kOk;
    }
    if (command_ == static_cast<uint8_t>(devcore::Command::kErase)) {
        return model_.readBeforeErase(address, out, length, eraseUnit_) == FlashStatus::kOk;
    }
    return model_.read(address, out, length) == FlashStatus::kOk;
}

bool DeviceSession::flashErase(uint32_t address, uint32_t unit) {
    return model_.erase(address, unit, unit) == FlashStatus::kOk;
}

bool DeviceSession::flashProgram(uint32_t address, const uint8_t *data, uint32_t length) {
    return model_.write(address, data, length) == FlashStatus::kOk;
}

uint32_t DeviceSession::millis() {
    return static_cast<uint32_t>(duration_cast<milliseconds>(now_ - epoch_).count());
}

void DeviceSession::reboot() {
    // The reboot runs while the argument is built, so it happens even with no log callback set.
    log(("reboot: " + model_.reboot()).c_str());
}

void DeviceSession::log(const char *line) {
    if (log_) log_(line);
}

bool DeviceSession::deliver(uint8_t command, const uint8_t *payload, size_t length) {
    command_ = command;
    eraseUnit_ = 0;
    // The unit is little-endian at offsets 8 to 11: bytes 00 10 00 00 give 4096. A shorter payload
    // leaves it 0.
    if (command == static_cast<uint8_t>(devcore::Command::kErase) && length >= 12) {
        eraseUnit_ = uint32_t{payload[8]} | uint32_t{payload[9]} << 8 |
                     uint32_t{payload[10]} << 16 | uint32_t{payload[11]} << 24;
    }
    // Only SYNCs use up the count: with 2 muted, the third is the first to pass.
    if (command != static_cast<uint8_t>(devcore::Command::kSync) || mutedSyncs_ == 0) return true;
    --mutedSyncs_;
    return false;
}

}  // namespace devsim
