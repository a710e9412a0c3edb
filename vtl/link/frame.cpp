/*
 * Builds link frames and finds them again in a byte stream that may hold noise or damage. A frame
 * is written in place at the end of a caller's vector: room for the header is reserved, the
 * payload appended, then header and checksum filled in once the length is known. On the receiving
 * side, pushed bytes collect in one buffer and next() takes frames from start_ onward, while the
 * size queries look at that same position and so make sense only after next() has returned
 * nothing.
 */
#include "link/frame.h"

#include <algorithm>
#include <cstring>

#include "devcore/crc.h"

namespace vtl::link {
namespace {

uint32_t readLe32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Covers the length, command and sequence bytes, so a damaged length is caught before the decoder
// waits for a payload that will not come.
uint8_t headerCheck(const uint8_t *bytes4) {
    return devcore::crc8(bytes4, 4);
}

void encodeFrame(uint8_t command, uint8_t sequence, std::span<const uint8_t> payload,
                 std::vector<uint8_t> &out) {
    const size_t begin = startFrame(out);
    out.insert(out.end(), payload.begin(), payload.end());
    finishFrame(command, sequence, begin, out);
}

size_t startFrame(std::vector<uint8_t> &out) {
    const size_t begin = out.size();
    out.resize(begin + kHeaderSize);
    return begin;
}

// Everything appended to `out` since `begin` counts as payload, header room aside, so nothing else
// may be added in between.
void finishFrame(uint8_t command, uint8_t sequence, size_t begin, std::vector<uint8_t> &out) {
    const size_t payload = out.size() - begin - kHeaderSize;
    const auto length = static_cast<uint16_t>(payload);
    out.resize(out.size() + kTrailerSize);
    // Taken only after the resize, which may move the storage.
    uint8_t *p = out.data() + begin;
    p[0] = kMarker0;
    p[1] = kMarker1;
    // Low byte first: a length of 300 (0x012C) is stored as 0x2C, 0x01.
    p[2] = static_cast<uint8_t>(length);
    p[3] = static_cast<uint8_t>(length >> 8);
    p[4] = command;
    p[5] = sequence;
    p[6] = headerCheck(p + 2);
    const uint32_t crc = devcore::crc32(p, kHeaderSize + payload);
    uint8_t *t = p + kHeaderSize + payload;
    for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(crc >> (8 * i));
}

std::vector<uint8_t> encodeFrame(uint8_t command, uint8_t sequence,
                                 std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(kFrameOverhead + payload.size());
    encodeFrame(command, sequence, payload, out);
    return out;
}

void FrameDecoder::push(const uint8_t *data, size_t length) {
    if (length == 0) return;
    compact();
    buffer_.insert(buffer_.end(), data, data + length);
}

void FrameDecoder::reset() {
    buffer_.clear();
    start_ = 0;
}

void FrameDecoder::compact() {
    // Drop consumed bytes once they are the larger part of the buffer, so
    // that a long stream costs amortised constant time per byte.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

std::optional<Frame> FrameDecoder::next() {
    for (;;) {
        const uint8_t *base = buffer_.data();
        size_t avail = buffer_.size() - start_;
        // Hunt for the start marker.
        size_t skip = 0;
        while (skip < avail) {
            const uint8_t *p = base + start_ + skip;
            // A first marker byte at the very end is kept, as its partner may come with the next
            // push.
            if (p[0] == kMarker0 && (skip + 1 == avail || p[1] == kMarker1)) break;
            ++skip;
        }
        start_ += skip;
        skipped_ += skip;
        avail -= skip;
        if (avail < kHeaderSize) return std::nullopt;

        const uint8_t *p = base + start_;
        const size_t length = size_t{p[2]} | size_t{p[3]} << 8;
        if (headerCheck(p + 2) != p[6] || length > kMaxPayload) {
            ++rejected_;
            // Only one byte is given up, so that a real frame starting inside the false one is
            // still found.
            ++start_;
            ++skipped_;
            continue;
        }
        const size_t total = kFrameOverhead + length;
        // Nothing is consumed: the next call checks the same header again with more bytes behind
        // it.
        if (avail < total) return std::nullopt;
        if (devcore::crc32(p, kHeaderSize + length) != readLe32(p + kHeaderSize + length)) {
            ++rejected_;
            ++start_;
            ++skipped_;
            continue;
        }
        Frame frame;
        frame.command = p[4];
        frame.sequence = p[5];
        frame.payload.assign(p + kHeaderSize, p + kHeaderSize + length);
        start_ += total;
        // Only after the payload is copied, since this may move the bytes `p` points to.
        compact();
        return frame;
    }
}

bool FrameDecoder::midFrame() const {
    const size_t avail = buffer_.size() - start_;
    return avail > 0 && buffer_[start_] == kMarker0;
}

void FrameDecoder::skipFrameStart() {
    if (start_ < buffer_.size()) {
        ++start_;
        ++skipped_;
        ++rejected_;
    }
}

// The header is not checked here, so the cap keeps a damaged length from asking for more than the
// largest frame.
size_t FrameDecoder::frameLength() const {
    const size_t avail = buffer_.size() - start_;
    if (avail < kHeaderSize) return kHeaderSize;
    const uint8_t *p = buffer_.data() + start_;
    const size_t length = size_t{p[2]} | size_t{p[3]} << 8;
    return std::min(kFrameOverhead + length, devcore::kMaxFrame);
}

// Never 0: with a length of 100 and 20 bytes held, it is kFrameOverhead + 80.
size_t FrameDecoder::bytesWanted() const {
    const uint8_t *p = buffer_.data() + start_;
    const size_t avail = buffer_.size() - start_;
    // next() has already skipped to a marker (or consumed everything).
    if (avail < kHeaderSize) return kHeaderSize - avail;
    const size_t length = size_t{p[2]} | size_t{p[3]} << 8;
    if (headerCheck(p + 2) != p[6] || length > kMaxPayload) return 1;  // next() will skip it
    const size_t total = kFrameOverhead + length;
    return total > avail ? total - avail : 1;
}

}  // namespace vtl::link
