// Fuzz target of the link's frame decoder: arbitrary bytes, pushed in pieces
// of arbitrary sizes, never crash it, and every frame it yields is a good
// frame (it encodes back to bytes that decode to the same frame). The first
// input byte picks the mode: raw bytes, or frames built from the input with
// a few bytes damaged, so the checks past the CRC are reached too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/frame.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Bytes to push: the input itself, or frames made from its pieces.
std::vector<uint8_t> lineBytes(const uint8_t *data, size_t size, bool framed) {
    if (!framed) return {data, data + size};
    std::vector<uint8_t> line;
    size_t i = 0;
    while (i + 3 <= size) {
        const uint8_t command = data[i], sequence = data[i + 1];
        const size_t length = std::min<size_t>(data[i + 2] * 8u, size - i - 3);
        std::vector<uint8_t> frame = vtl::link::encodeFrame(
            command, sequence, std::span<const uint8_t>(data + i + 3, length));
        // Damage one byte of every other frame, at a place the input picks.
        if (command & 1) frame[sequence % frame.size()] ^= uint8_t(command | 1);
        line.insert(line.end(), frame.begin(), frame.end());
        i += 3 + length;
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool framed = data[0] & 1;
    const std::vector<uint8_t> line = lineBytes(data + 1, size - 1, framed);
    vtl::link::FrameDecoder decoder;
    size_t at = 0;
    size_t piece = (data[0] >> 1) + 1;
    while (at < line.size()) {
        const size_t n = std::min(piece, line.size() - at);
        decoder.push(line.data() + at, n);
        at += n;
        piece = piece * 5 % 97 + 1;
        while (auto frame = decoder.next()) {
            require(frame->payload.size() <= vtl::link::kMaxPayload);
            vtl::link::FrameDecoder again;
            again.push(vtl::link::encodeFrame(frame->command, frame->sequence, frame->payload));
            auto back = again.next();
            require(back && back->command == frame->command && back->sequence == frame->sequence &&
                    back->payload == frame->payload);
        }
        require(decoder.bytesWanted() > 0);
        if (decoder.midFrame() && (piece & 7) == 0) decoder.skipFrameStart();
    }
    return 0;
}
