// The device link's commands as plain values, and their bytes.
//
// A request is one frame (frame.h) whose command byte names the command; the
// device answers each request with one response frame carrying the same
// sequence number, the command with bit 7 set, and a payload that starts
// with a status byte. docs/protocol.md describes the whole protocol.
//
//   The commands, status codes, frame limits and the device's time-outs
//   are one table for both ends: devcore/protocol.h.
//
//   Time-outs and limits (host side unless noted)
//   kSyncAttempts          3      SYNC frames per synchronisation
//   kSyncQuietMs          40 ms   silence after a SYNC's answer was due that
//                                 ends one attempt (plus the line time of the
//                                 two frames at the current speed)
//   kReplyMarginMs       100 ms   added to the time the oldest request in
//                                 flight may take to be answered: line time
//                                 (10 bits a byte) of all requests in flight
//                                 and of its answer + the device's announced
//                                 worst-case flash time for it
//   kSpeedConfirmMs      500 ms   device: after SET_SPEED, time to receive a
//                                 good frame at the new speed before it goes
//                                 back to the old one
//   kFrameGapMs           25 ms   device: silence in the middle of a frame
//                                 that drops what arrived of it (the bytes of
//                                 a frame come back to back); shorter than
//                                 kSyncQuietMs, so a SYNC after a cut-off
//                                 frame is answered within its attempt
//   kSessionIdleMs      2000 ms   device: a session without a good frame for
//                                 this long ends; the device then takes the
//                                 speed of the next SYNC it hears (autobaud)
//   kMaxFrameAttempts     10      sends of one request before the operation
//                                 fails
//   kWindow                8      requests in flight at once (the device may
//                                 announce fewer)
//   kStallGiveUpMs      8000 ms   a resynchronisation within an operation goes
//                                 on this long (plus the line time of what may
//                                 still be queued ahead of its answer) before
//                                 the link counts as lost: a device that stalls
//                                 for a few seconds and answers again loses no
//                                 operation
//   digest time                   length / the device's announced worst-case
//                                 hashing speed (identity), added to a DIGEST's
//                                 answer time
//
// Thread-safety: pure functions on values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "devcore/protocol.h"
#include "link/frame.h"

namespace vtl::link {

inline constexpr uint16_t kProtocolVersion = devcore::kProtocolVersion;
// The oldest device protocol the host still speaks (without capabilities).
inline constexpr uint16_t kOldestProtocolVersion = devcore::kOldestProtocolVersion;
inline constexpr uint8_t kResponseBit = devcore::kResponseBit;
inline constexpr uint32_t kMaxData = devcore::kMaxData;

inline constexpr int kSyncAttempts = 3;
inline constexpr int kSyncQuietMs = 40;
inline constexpr int kReplyMarginMs = 100;
inline constexpr int kSpeedConfirmMs = static_cast<int>(devcore::kSpeedConfirmMs);
inline constexpr int kFrameGapMs = static_cast<int>(devcore::kFrameGapMs);
inline constexpr int kSessionIdleMs = static_cast<int>(devcore::kSessionIdleMs);
inline constexpr int kMaxFrameAttempts = 10;
inline constexpr int kWindow = 8;
inline constexpr int kStallGiveUpMs = 8000;
// Largest output of one WRITE_Z request.
inline constexpr uint32_t kMaxInflated = devcore::kMaxInflated;
inline constexpr size_t kDigestSize = devcore::kDigestSize;
inline constexpr uint32_t kMinBaud = devcore::kMinBaud;
inline constexpr uint32_t kMaxBaud = devcore::kMaxBaud;

// Command and status codes, capability bits, and the time-outs the device
// keeps, come from the device core's table so both ends share one set.
using Command = devcore::Command;
using Status = devcore::Status;
using Capability = devcore::Capability;
using devcore::kCapDigest;
using devcore::kCapWriteDeflate;

const char *commandName(Command command);
// Text for messages: "device reports flash operation failed", ...
const char *statusText(Status status);

// What the device tells about itself in its SYNC answer.
struct Identity {
    uint16_t version = kProtocolVersion;
    uint32_t flashSize = 0;
    uint32_t largeEraseUnit = 65536;
    uint32_t smallEraseUnit = 4096;
    uint32_t largeEraseMs = 0;   // worst case of one large-unit erase
    uint32_t smallEraseMs = 0;   // worst case of one small-unit erase
    uint32_t pageProgramUs = 0;  // worst case to program 256 bytes
    uint16_t maxData = kMaxData;
    uint8_t window = kWindow;
    // Version 2 on (a version 1 device has none of them):
    uint32_t capabilities = 0;
    uint32_t maxInflated = 0;       // largest output of one WRITE_Z
    uint8_t deflateWindowBits = 0;  // largest deflate window the device decodes
    uint32_t digestKiBPerSec = 0;   // worst-case hashing speed

    bool has(Capability c) const { return (capabilities & c) != 0; }
    bool operator==(const Identity &) const = default;
};

struct SyncRequest {
    uint32_t token = 0;    // echoed, so the answer to this very SYNC is known
    uint32_t session = 0;  // the host's link; a new value starts a new session
    uint16_t version = kProtocolVersion;
};
struct SetSpeedRequest {
    uint32_t baud = 0;
};
struct EraseRequest {
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t unit = 0;
};
// `data` views bytes owned by the caller (or, once decoded, by the frame).
struct WriteRequest {
    uint32_t address = 0;
    std::span<const uint8_t> data;
};
struct ReadRequest {
    uint32_t address = 0;
    uint32_t length = 0;
};
struct DigestRequest {
    uint32_t address = 0;
    uint32_t length = 0;
};
// `data` is raw deflate whose output is `length` bytes for `address` on.
struct WriteDeflateRequest {
    uint32_t address = 0;
    uint32_t length = 0;
    std::span<const uint8_t> data;
};
struct RebootRequest {};
struct ByeRequest {};

using Request = std::variant<SyncRequest, SetSpeedRequest, EraseRequest, WriteRequest, ReadRequest,
                             RebootRequest, ByeRequest, DigestRequest, WriteDeflateRequest>;

Command commandOf(const Request &request);

// Appends the request's whole frame to `out`.
void encodeRequest(const Request &request, uint8_t sequence, std::vector<uint8_t> &out);
std::vector<uint8_t> encodeRequest(const Request &request, uint8_t sequence);

// Reads a request frame. Returns kOk and fills `out` (whose spans view
// frame.payload), or the status the device answers with: kUnknownCommand or
// kBadRequest.
Status decodeRequest(const Frame &frame, Request &out);

struct Response {
    Command command = Command::kSync;
    uint8_t sequence = 0;
    Status status = Status::kOk;
    std::span<const uint8_t> body;  // views the frame's payload after the status
};

void encodeResponse(Command command, uint8_t sequence, Status status, std::span<const uint8_t> body,
                    std::vector<uint8_t> &out);
// Nothing when the frame is no response (bit 7 clear, unknown command, no status).
std::optional<Response> decodeResponse(const Frame &frame);

std::vector<uint8_t> encodeSyncBody(uint32_t token, const Identity &identity);
struct SyncBody {
    uint32_t token = 0;
    Identity identity;
};
std::optional<SyncBody> decodeSyncBody(std::span<const uint8_t> body);

// Frame sizes on the line, for time-out and window arithmetic.
inline constexpr size_t kSyncRequestSize = kFrameOverhead + 10;
inline constexpr size_t kIdentitySize = devcore::kIdentitySize;
inline constexpr size_t kSyncResponseSize = kFrameOverhead + 1 + 4 + kIdentitySize;
inline constexpr size_t kDigestRequestSize = kFrameOverhead + 8;
inline constexpr size_t kDigestResponseSize = kFrameOverhead + 1 + kDigestSize;
inline constexpr size_t writeDeflateRequestSize(size_t n) {
    return kFrameOverhead + 8 + n;
}
inline constexpr size_t kStatusResponseSize = kFrameOverhead + 1;
inline constexpr size_t writeRequestSize(size_t n) {
    return kFrameOverhead + 4 + n;
}
inline constexpr size_t kReadRequestSize = kFrameOverhead + 8;
inline constexpr size_t readResponseSize(size_t n) {
    return kFrameOverhead + 1 + n;
}
inline constexpr size_t kEraseRequestSize = kFrameOverhead + 12;

}  // namespace vtl::link
