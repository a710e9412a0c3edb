// Frame layer of the device link: turns (command, sequence, payload) into
// bytes on the line and finds good frames again in a byte stream that may
// hold garbage, lost bytes and corrupted bytes.
//
//   offset  size  field
//   0       2     start marker A5 5A
//   2       2     payload length, little-endian (at most kMaxPayload)
//   4       1     command (bit 7 set in responses)
//   5       1     sequence number
//   6       1     header check: CRC-8 (polynomial 0x07) of bytes 2..5
//   7       n     payload
//   7+n     4     CRC-32 (zlib) of bytes 0..6+n, little-endian
//
// The header check lets a receiver reject a corrupted length at once instead
// of waiting for bytes that never come; the CRC-32 guards the whole frame.
// The layer knows nothing of what commands mean (see host_protocol.h).
//
// Thread-safety: the functions are pure; a FrameDecoder belongs to one
// reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "devcore/device_protocol.h"

namespace vtl::link {

// The layout's constants are the device core's (devcore/device_protocol.h), among
// them the largest payload a frame may carry (kMaxPayload).
using devcore::kFrameOverhead;
using devcore::kHeaderSize;
using devcore::kMarker0;
using devcore::kMarker1;
using devcore::kMaxPayload;
using devcore::kTrailerSize;

struct Frame {
    uint8_t command = 0;
    uint8_t sequence = 0;
    std::vector<uint8_t> payload;
};

uint8_t headerCheck(const uint8_t *bytes4);

// Appends the frame's bytes to `out`. The payload must not exceed kMaxPayload.
void encodeFrame(uint8_t command, uint8_t sequence, std::span<const uint8_t> payload,
                 std::vector<uint8_t> &out);
// A frame built in place: startFrame() appends room for the header and
// returns where the frame begins; the caller appends the payload (at most
// kMaxPayload bytes); finishFrame() fills the header in and appends the
// CRC-32. The payload is then written once, not copied into a frame.
size_t startFrame(std::vector<uint8_t> &out);
void finishFrame(uint8_t command, uint8_t sequence, size_t begin, std::vector<uint8_t> &out);
std::vector<uint8_t> encodeFrame(uint8_t command, uint8_t sequence,
                                 std::span<const uint8_t> payload);

// Streaming decoder. Bytes go in with push(); good frames come out with
// next(). Anything that is not a good frame is skipped a byte at a time, so a
// frame that starts inside garbage or inside a damaged frame is still found.
// A frame is accepted only when its header check and its CRC-32 match.
class FrameDecoder {
  public:
    void push(const uint8_t *data, size_t length);
    void push(std::span<const uint8_t> bytes) { push(bytes.data(), bytes.size()); }

    // The next good frame in the bytes pushed so far, if there is one.
    std::optional<Frame> next();

    // How many more bytes next() needs at least before it can yield a frame
    // (never 0), once next() has returned nothing. A reader that pulls exactly
    // this many bytes never reads past the end of a frame.
    size_t bytesWanted() const;

    // Forgets every byte pushed so far.
    void reset();

    // True while the bytes so far begin a frame (good header) whose rest has
    // not arrived. A receiver that sees the line fall silent in this state
    // calls skipFrameStart(): the start was false (or the rest was lost), and
    // the hunt goes on from the next byte, finding frames that arrived since.
    bool midFrame() const;
    // The length the frame being received is known to have: its header's
    // until the header is in, then the whole frame's (at most kMaxFrame).
    size_t frameLength() const;
    void skipFrameStart();

    // Bytes skipped because they were not part of a good frame, and frames
    // that had a good start but failed a check, since construction.
    uint64_t skippedBytes() const { return skipped_; }
    uint64_t rejectedFrames() const { return rejected_; }

  private:
    void compact();

    std::vector<uint8_t> buffer_;
    size_t start_ = 0;  // first unconsumed byte of buffer_
    uint64_t skipped_ = 0;
    uint64_t rejected_ = 0;
};

}  // namespace vtl::link
