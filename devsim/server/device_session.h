// The device end of the link without the line: bytes that reached the
// device go in, model calls happen, and the bytes the device answers with
// come out. The pty serving loop (link_server.h) moves bytes between this and
// the line; tests drive it directly.
//
// What it keeps: the device's UART speed (with the confirmation window after
// a speed change), the current session (the host's session number from SYNC,
// so that a new host is a new connection), and a record of the last answer to
// each sequence number of the commands that change something (ERASE, WRITE,
// SET_SPEED, REBOOT): a request that comes again with the same sequence
// number and the same contents is answered from the record and not executed
// twice. A host repeats a request only within one operation, soon after the
// first send, so a record counts only while it is recent (fewer than 128
// requests ago) and only until a request of another kind changes something:
// the same bytes written again after an erase are a new write, not a repeat.
//
// Protocol version 2 adds DIGEST and WRITE_Z (announced as capabilities in
// the SYNC identity); a session made for version 1 announces version 1 and
// refuses them as unknown commands, as an older device would. Their handlers
// are apart from the rest (handleDigest, handleWriteDeflate) and use only
// the freestanding algorithms in devcore/.
//
// Ownership: refers to the model, which must outlive it. Thread-safety: none;
// one thread drives it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devcore/inflate.h"
#include "device_model.h"
#include "link/frame.h"
#include "link/protocol.h"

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

class DeviceSession {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string &)>;

    DeviceSession(DeviceModel &model, Log log, uint32_t initialBaud = 115200,
                  uint16_t protocolVersion = vtl::link::kProtocolVersion);

    // Bytes that reached the device at `now`.
    void receive(const uint8_t *data, size_t length, Clock::time_point now);
    // Time-driven behaviour: a speed change that no good frame confirmed in
    // time goes back to the old speed; a frame start followed by silence is
    // dropped.
    void tick(Clock::time_point now);
    // When tick() next has something to do, if ever.
    std::optional<Clock::time_point> nextDeadline() const;

    SessionOutput takeOutput();
    void speedSwitched(Clock::time_point now);

    uint32_t speed() const { return speed_; }
    // No session, or none heard from for a while: the device takes the speed
    // of whatever host talks next (autobaud).
    bool listening(Clock::time_point now) const;
    void followHostSpeed(uint32_t baud) { speed_ = baud; }

    int connections() const { return connections_; }
    uint64_t duplicates() const { return duplicates_; }

  private:
    struct Record {
        bool valid = false;
        uint8_t command = 0;
        uint32_t check = 0;     // CRC-32 of the request's payload
        uint64_t received = 0;  // requests_ when it was executed
        std::vector<uint8_t> answer;
    };

    void handle(const vtl::link::Frame &frame, Clock::time_point now);
    void dropStalledFrame(Clock::time_point now);
    void handleDigest(const vtl::link::DigestRequest &r, uint8_t sequence);
    void handleWriteDeflate(const vtl::link::WriteDeflateRequest &r, uint8_t sequence);
    void answer(uint8_t command, uint8_t sequence, vtl::link::Status status,
                std::span<const uint8_t> body = {});
    void log(const std::string &line) const;

    DeviceModel &model_;
    Log log_;
    vtl::link::Identity identity_;
    vtl::link::FrameDecoder decoder_;
    SessionOutput output_;
    std::array<Record, 256> records_;
    uint64_t requests_ = 0;  // good requests received
    std::vector<uint8_t> readBuffer_;
    devcore::Inflater inflater_;
    uint32_t speed_;
    uint32_t previousSpeed_ = 0;
    std::optional<Clock::time_point> confirmBy_;  // speed change awaiting a good frame
    uint32_t pendingSpeed_ = 0;
    uint32_t session_ = 0;  // 0: none
    Clock::time_point lastGood_{};
    Clock::time_point lastByte_{};
    int connections_ = 0;
    uint64_t duplicates_ = 0;
};

}  // namespace devsim
