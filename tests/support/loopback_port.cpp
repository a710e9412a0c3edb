/*
 * A write is cut into frames, and each runs through the hooks and the device before write()
 * returns; the answers are queued in rx_, from which readExact() takes them. During a stall,
 * writes collect in held_ until a later read or write releases them. ends_ and commands_ run in
 * step, one entry per queued answer, and give the high-water marks of answers in flight.
 */
#include "loopback_port.h"

#include <algorithm>
#include <cerrno>

#include "port/line_speed.h"

namespace testsupport {

using vtl::link::FrameDecoder;
using vtl::link::IoResult;
using vtl::link::IoStatus;

vtl::Status LoopbackPort::open(const std::string &, uint32_t baud) {
    speed = baud;
    return {};
}

// On a timeout the clock has moved to the full deadline, and the bytes that did come are handed
// over and removed, their count in the result.
IoResult LoopbackPort::readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) {
    device_.tick(clock_.now());
    release();
    if (rx_.size() < n) {
        // Nothing more can come, except what a stall held back: the device
        // only answers requests.
        const auto until = clock_.now() + timeout;
        // With 50 ms to wait and a stall ending in 30 ms, the clock moves 30 ms, the held requests
        // are answered, and a satisfied read returns without spending the other 20.
        if (!held_.empty() && stallUntil < until) {
            clock_.sleepUntil(stallUntil);
            release();
            if (rx_.size() >= n) {
                take(data, n);
                return {IoStatus::kOk, n, 0};
            }
        }
        clock_.sleepUntil(until);
        device_.tick(clock_.now());
        const size_t got = rx_.size();
        take(data, got);
        return {IoStatus::kTimeout, got, 0};
    }
    take(data, n);
    return {IoStatus::kOk, n, 0};
}

IoResult LoopbackPort::write(const uint8_t *data, size_t n, std::chrono::microseconds) {
    const auto now = clock_.now();
    device_.tick(now);
    std::vector<uint8_t> bytes(data, data + n);
    if (now < stallUntil) {
        held_.push_back(std::move(bytes));
        return {IoStatus::kOk, n, 0};
    }
    // Requests held during a stall go in before this one, which keeps the order of writing.
    release();
    deliver(std::move(bytes), now);
    return {IoStatus::kOk, n, 0};
}

// The host may write several frames in one call: each reaches the device
// (and the hooks) on its own, in order.
void LoopbackPort::deliver(std::vector<uint8_t> bytes, Clock::TimePoint now) {
    size_t at = 0;
    while (at < bytes.size()) {
        FrameDecoder d;
        d.push(bytes.data() + at, bytes.size() - at);
        const auto frame = d.next();
        // Bytes that do not start with a whole frame go to the device as
        // they are, the rest with them.
        const size_t size = frame && d.skippedBytes() == 0
                                ? vtl::link::kFrameOverhead + frame->payload.size()
                                : bytes.size() - at;
        deliverFrame(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(at + size)),
                     now);
        at += size;
    }
}

// The hooks get the request as the host wrote it, before any garbling. seeRequest runs first, so
// it is also called for a request that loseRequest then drops.
void LoopbackPort::deliverFrame(std::vector<uint8_t> bytes, Clock::TimePoint now) {
    FrameDecoder d;
    d.push(bytes);
    const auto request = d.next();
    if (request && seeRequest) seeRequest(*request);
    if (request && loseRequest && loseRequest(*request)) return;
    garbleIfMismatched(bytes);
    device_.receive(bytes.data(), bytes.size(), now);
    EmulatedDevice::Answers answers = device_.takeAnswers();
    for (Frame &a : answers.frames) {
        if (loseAnswer && loseAnswer(a)) continue;
        if (alterAnswer) alterAnswer(a);
        auto encoded = vtl::link::encodeFrame(a.command, a.sequence, a.payload);
        garbleIfMismatched(encoded);
        const int copies = repeatAnswer && repeatAnswer(a) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            rx_.insert(rx_.end(), encoded.begin(), encoded.end());
            // Positions count from the port's first byte: with 100 bytes consumed and 20 queued,
            // this answer ends at 120.
            ends_.push_back(consumed_ + rx_.size());
            commands_.push_back(a.command & ~vtl::link::kResponseBit);
        }
    }
    // Switched only after the answers are encoded: garbleIfMismatched() compares with the device's
    // current speed, so an earlier switch would garble the very answer that agrees to the change.
    if (answers.speedChange) device_.speedSwitched(now);
    maxAhead = std::max(maxAhead, static_cast<int>(ends_.size()));
    maxWritesAhead =
        std::max(maxWritesAhead,
                 static_cast<int>(std::count(commands_.begin(), commands_.end(),
                                             static_cast<uint8_t>(vtl::link::Command::kWrite))));
}

void LoopbackPort::release() {
    if (held_.empty() || clock_.now() < stallUntil) return;
    auto held = std::move(held_);
    held_.clear();
    for (auto &bytes : held) deliver(std::move(bytes), clock_.now());
}

// Drops unread answers only; requests held by a stall stay and may still be answered later.
void LoopbackPort::flush() {
    consumed_ += rx_.size();
    rx_.clear();
    ends_.clear();
    commands_.clear();
}

// A refused rate leaves the speed as it was. With followSpeedChanges off the call succeeds but the
// host's side stays put, so the two ends can disagree.
vtl::Status LoopbackPort::setSpeed(uint32_t baud) {
    if (refuseAbove != 0 && baud > refuseAbove) {
        return vtl::Status::failure(vtl::link::lineSpeedFailure("/dev/ttyUSB7", baud, EINVAL));
    }
    if (followSpeedChanges) speed = baud;
    return {};
}

// `n` must not exceed rx_.size(). An answer read in part stays counted: one ending at 120 is
// dropped when consumed_ reaches 120, not at 119.
void LoopbackPort::take(uint8_t *data, size_t n) {
    std::copy(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n), data);
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    consumed_ += n;
    while (!ends_.empty() && ends_.front() <= consumed_) {
        ends_.pop_front();
        commands_.pop_front();
    }
}

void LoopbackPort::garbleIfMismatched(std::vector<uint8_t> &bytes) const {
    if (speed == device_.speed()) return;
    for (auto &b : bytes) b ^= 0x55;
}

}  // namespace testsupport
