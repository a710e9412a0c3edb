// The device link's commands as plain values, and their bytes.
//
// A request is one frame (frame.h) whose command byte names the command; the
// device answers each request with one response frame carrying the same
// sequence number, the command with bit 7 set, and a payload that starts
// with a status byte. docs/protocol.md describes the whole protocol.
//
// The commands, status codes, frame limits and the time-outs the device
// keeps are one table for both ends (devcore/device_protocol.h, which says what
// each means). The host's own time-outs and limits below mean:
//   kSyncAttempts, kSyncQuietMs: SYNC frames per synchronisation, and the
//     silence after a SYNC's answer was due that ends one attempt (plus the
//     line time of the two frames at the current speed);
//   kConnectPatienceMs: a connection keeps sending SYNCs for at least this
//     long (a device answers any of them): an emulated or busy device, or
//     an adapter with a long latency timer, may answer a SYNC later than
//     one attempt waits, while a port with no device still fails in a
//     fraction of a second;
//   kReplyMarginMs: added to what the oldest request in flight may take,
//     the line time (10 bits a byte) of all requests in flight and of its
//     answer plus the device's worst-case time for the command;
//   kMaxFrameAttempts: sends of one request before the operation fails;
//   kSyncDrainMarginMs: added to the longest wait for a SYNC's answer,
//     which may come behind a window of answers still in flight;
//   kSpeedFallbackMarginMs: added to kSpeedConfirmMs while the host, back at
//     the old speed after a failed change, waits for the device to follow;
//   kStallGiveUpMs: how long a resynchronisation within an operation goes
//     on (plus the line time of what may be queued ahead of its answer)
//     before the link counts as lost: a device that stalls for a few
//     seconds and answers again loses no operation, a mute one fails in
//     seconds;
//   kLostRetryMs: once the link counts as lost, how long each later
//     resynchronisation (a clear, the start of the next operation) tries
//     before it fails: a device back from a reset answers within it, a dead
//     one costs each later call a fraction of a second, so the caller's
//     attempts on a dead device end within seconds;
//   kFrameMarginMs: a frame must be whole within the line time of its
//     length (from its header) at kMaxSlowness times the nominal speed plus
//     this margin, counted from its first byte: a device that drips its
//     bytes does not hold a wait open by sending one byte now and then;
//   the device's time for a command comes from the identity's worst cases
//     (page program, erase, hashing speed) through the column of the
//     command table (devcore::kCommandCosts), each clamped to what real
//     flash needs: kMaxEraseMsPer64K (a large-unit erase, per 64 KiB of its
//     unit), kMaxSmallEraseMs, kMaxPageProgramUs (one page) and
//     kMinDigestKiBPerSec (hashing speed). The caps are the largest maxima
//     of common SPI NOR data sheets (typical times are a tenth of them):
//     64 KiB block erase 2 s (Winbond W25Q, Macronix MX25L) to 3 s (Micron
//     N25Q), 4 KiB sector erase 400 ms (W25Q) to 800 ms (N25Q), page
//     program 3 ms (W25Q) to 5 ms (N25Q). A device that announces minutes
//     is waited on for those caps, no longer;
//   kOperationMargin, kOperationSlackMs: an operation (all its requests,
//     answers, retries and resynchronisations) ends within this many times
//     its expected time (nominal line time, clamped device time, a round
//     trip per window) plus the slack, whatever arrives;
//   kMaxUnasked: bytes that answer nothing (not frames, or frames no
//     request in flight waits for) since the last answer; past four windows
//     of the largest frames the device floods the line and the operation
//     fails.
// kFrameGapMs is shorter than kSyncQuietMs, so a SYNC after a cut-off frame
// is answered within its attempt.
//
// Thread-safety: pure functions on values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "devcore/device_protocol.h"
#include "link/frame.h"

namespace vtl::link {

// The oldest device protocol the host still speaks (without capabilities)
// is kOldestProtocolVersion; the identity grows with each version.
using devcore::kMaxData;
using devcore::kOldestProtocolVersion;
using devcore::kProtocolVersion;
using devcore::kResponseBit;

inline constexpr int kSyncAttempts = 3;
inline constexpr int kSyncQuietMs = 40;
inline constexpr int kConnectPatienceMs = 300;
inline constexpr int kReplyMarginMs = 100;
inline constexpr int kSpeedConfirmMs = static_cast<int>(devcore::kSpeedConfirmMs);
inline constexpr int kFrameGapMs = static_cast<int>(devcore::kFrameGapMs);
inline constexpr int kSessionIdleMs = static_cast<int>(devcore::kSessionIdleMs);
inline constexpr int kMaxFrameAttempts = 10;
inline constexpr int kWindow = devcore::kMaxWindow;
inline constexpr int kStallGiveUpMs = 3000;
inline constexpr uint32_t kMaxEraseMsPer64K = 3000;
inline constexpr uint32_t kMaxSmallEraseMs = 800;
inline constexpr uint32_t kMaxPageProgramUs = 5000;
inline constexpr int kFrameMarginMs = 200;
inline constexpr int kLostRetryMs = 300;
inline constexpr uint32_t kMinDigestKiBPerSec = 64;
inline constexpr int kOperationMargin = 4;
inline constexpr int kOperationSlackMs = 6000;
inline constexpr size_t kMaxUnasked = 4 * size_t{devcore::kMaxWindow} * devcore::kMaxFrame;
inline constexpr int kSyncDrainMarginMs = 500;
inline constexpr int kSpeedFallbackMarginMs = 300;
inline constexpr int kBootCheckMs = static_cast<int>(devcore::kBootCheckMs);
using devcore::kDigestSize;
using devcore::kMaxBaud;
using devcore::kMaxInflated;  // largest output of one WRITE_Z request
using devcore::kMinBaud;
using devcore::kPageSize;
using devcore::kRecentRequests;

// Command and status codes, capability bits, and the time-outs the device
// keeps, come from the device core's table so both ends share one set.
using Command = devcore::Command;
// The status byte that starts every answer (not a vtl::Status: a device's
// word on one request, which the client turns into its own result).
using DeviceStatus = devcore::Status;
using Capability = devcore::Capability;
using devcore::kCapDigest;
using devcore::kCapReadDeflate;
using devcore::kCapWriteDeflate;
using ReadEncoding = devcore::ReadEncoding;

const char *commandName(Command command);
// Text for messages: "device reports flash operation failed", ...
const char *statusText(DeviceStatus status);

// What the device tells about itself in its SYNC answer.
struct Identity {
    uint16_t version = kProtocolVersion;
    uint32_t flashSize = 0;
    uint32_t largeEraseUnit = devcore::kLargeEraseUnit;
    uint32_t smallEraseUnit = devcore::kSmallEraseUnit;
    uint32_t largeEraseMs = 0;   // worst case of one large-unit erase
    uint32_t smallEraseMs = 0;   // worst case of one small-unit erase
    uint32_t pageProgramUs = 0;  // worst case to program one kPageSize page
    uint16_t maxData = kMaxData;
    uint8_t window = kWindow;
    // Version 2 on (a version 1 device has none of them):
    uint32_t capabilities = 0;
    uint32_t maxInflated = 0;       // largest output of one WRITE_Z
    uint8_t deflateWindowBits = 0;  // largest deflate window the device decodes
    uint32_t digestKiBPerSec = 0;   // worst-case hashing speed
    // Version 3 on (older devices: none): the device's unique id, and the
    // flash chip's JEDEC id when the device could read it.
    uint8_t uniqueIdLength = 0;  // 0..devcore::kMaxUniqueId
    std::array<uint8_t, devcore::kMaxUniqueId> uniqueId{};
    bool jedecKnown = false;
    std::array<uint8_t, devcore::kJedecIdSize> jedecId{};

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
// Answered with an encoding byte (ReadEncoding) and the data, plain or as
// raw deflate of `length` bytes.
struct ReadDeflateRequest {
    uint32_t address = 0;
    uint32_t length = 0;
};
struct RebootRequest {};
struct ByeRequest {};

using Request =
    std::variant<SyncRequest, SetSpeedRequest, EraseRequest, WriteRequest, ReadRequest,
                 RebootRequest, ByeRequest, DigestRequest, WriteDeflateRequest, ReadDeflateRequest>;

Command commandOf(const Request &request);

// Appends the request's whole frame to `out`.
void encodeRequest(const Request &request, uint8_t sequence, std::vector<uint8_t> &out);
std::vector<uint8_t> encodeRequest(const Request &request, uint8_t sequence);

struct Response {
    Command command = Command::kSync;
    uint8_t sequence = 0;
    DeviceStatus status = DeviceStatus::kOk;
    std::span<const uint8_t> body;  // views the frame's payload after the status
};

// Nothing when the frame is no response (bit 7 clear, unknown command, no status).
std::optional<Response> decodeResponse(const Frame &frame);

struct SyncBody {
    uint32_t token = 0;
    Identity identity;
};
std::optional<SyncBody> decodeSyncBody(std::span<const uint8_t> body);

// Frame sizes on the line, for time-out and window arithmetic, from the
// command table: a request carrying `data` bytes of data, and an answer to
// one asking for `data` bytes (at its longest: READ_Z's plain form).
using devcore::kIdentitySize;
constexpr size_t requestSize(Command command, size_t data = 0) {
    return kFrameOverhead + devcore::costOf(command).requestFixed + data;
}
constexpr size_t answerSize(Command command, size_t data = 0) {
    const devcore::CommandCost &cost = devcore::costOf(command);
    return kFrameOverhead + 1 + cost.answerFixed + (cost.answerCarriesData ? data : 0);
}

}  // namespace vtl::link
