/*
 * Encodes greedily in one pass: at each position run() compares two earlier places, the previous
 * byte and the last one with the same 3-byte hash, and emits the longer match or a literal. Codes
 * and extra bits all pass through putBits(), which packs them from the low bit up into a 32-byte
 * chunk for the sink. Once the limit is hit, over_ discards further output and ends the loop.
 */
#include "deflate.h"

#include "deflate_codes.h"

namespace devcore {
namespace {

using namespace deflate_codes;

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;

uint32_t hash3(const uint8_t *p) {
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    return (v * 2654435761u) >> 24;  // 8 bits: kHashSize entries
}
static_assert(Deflater::kHashSize == 256, "hash3 yields 8 bits");

// The two ranges may overlap: deflate copies byte by byte, so distance 1 repeats one byte for the
// whole match.
uint32_t matchLength(const uint8_t *a, const uint8_t *b, uint32_t most) {
    uint32_t n = 0;
    while (n < most && a[n] == b[n]) ++n;
    return n;
}

}  // namespace

void Deflater::flushChunk() {
    if (sink_ != nullptr && chunkLength_ > 0) sink_(context_, chunk_, chunkLength_);
    // Cleared without a sink too, or a counting run would overflow chunk_.
    chunkLength_ = 0;
}

void Deflater::putBits(uint32_t value, int count) {
    // At most 7 bits wait here and no call adds more than 13, so 32 bits suffice.
    bitBuffer_ |= value << bitCount_;
    bitCount_ += count;
    while (bitCount_ >= 8) {
        // With a limit of 100, 99 bytes pass and the 100th sets over_.
        if (produced_ + 1 >= limit_) over_ = true;
        if (!over_) {
            chunk_[chunkLength_++] = static_cast<uint8_t>(bitBuffer_);
            if (chunkLength_ == sizeof chunk_) flushChunk();
            ++produced_;
        }
        bitBuffer_ >>= 8;
        bitCount_ -= 8;
    }
}

void Deflater::putCode(uint32_t code, int count) {
    uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= ((code >> i) & 1u) << (count - 1 - i);
    putBits(reversed, count);
}

// The fixed literal/length code.
void Deflater::literal(uint8_t byte) {
    if (byte < 144) {
        putCode(0x30u + byte, 8);
    } else {
        putCode(0x190u + (byte - 144u), 9);
    }
}

void Deflater::match(uint32_t length, uint32_t distance) {
    // Length 20 stops at base 19 (code 12): symbol 269, then 1 in two extra bits.
    int code = 28;
    while (kLengthBase[code] > length) --code;
    const uint32_t symbol = 257u + static_cast<uint32_t>(code);
    if (symbol < 280) {
        putCode(symbol - 256u, 7);
    } else {
        putCode(0xC0u + (symbol - 280u), 8);
    }
    putBits(length - kLengthBase[code], kLengthExtra[code]);
    int d = 29;
    while (kDistanceBase[d] > distance) --d;
    putCode(static_cast<uint32_t>(d), 5);
    putBits(distance - kDistanceBase[d], kDistanceExtra[d]);
}

size_t Deflater::run(const uint8_t *in, size_t length, size_t limit, Sink sink, void *context) {
    if (length > kMaxInput) return 0;
    sink_ = sink;
    context_ = context;
    limit_ = limit;
    produced_ = 0;
    over_ = false;
    bitBuffer_ = 0;
    bitCount_ = 0;
    chunkLength_ = 0;
    // Slots hold position + 1, so 0 means empty; stale entries could make the counting and writing
    // runs differ.
    for (size_t i = 0; i < kHashSize; ++i) table_[i] = 0;

    putBits(1, 1);  // final block
    putBits(1, 2);  // fixed codes
    const uint32_t n = static_cast<uint32_t>(length);
    uint32_t at = 0;
    while (at < n && !over_) {
        const uint32_t most = n - at < kMaxMatch ? n - at : kMaxMatch;
        uint32_t best = 0;
        uint32_t distance = 0;
        if (most >= kMinMatch) {
            // The previous byte: a run of any length, whatever the table holds.
            if (at > 0) {
                best = matchLength(in + at - 1, in + at, most);
                distance = 1;
            }
            uint16_t &slot = table_[hash3(in + at)];
            if (slot != 0 && at - (slot - 1u) > 1) {
                const uint32_t from = slot - 1u;
                const uint32_t len = matchLength(in + from, in + at, most);
                // A tie keeps distance 1, which needs no extra bits.
                if (len > best) {
                    best = len;
                    distance = at - from;
                }
            }
            slot = static_cast<uint16_t>(at + 1);
        }
        if (best < kMinMatch) {
            literal(in[at]);
            ++at;
            continue;
        }
        match(best, distance);
        // The positions inside the match join the table for later matches.
        for (uint32_t k = at + 1; k < at + best && k + kMinMatch <= n; ++k)
            table_[hash3(in + k)] = static_cast<uint16_t>(k + 1);
        at += best;
    }
    putCode(0, 7);  // end of block
    // Zeros complete the last byte; this may still reach the limit, so over_ is tested afterwards.
    if (bitCount_ > 0) putBits(0, 8 - bitCount_);
    if (over_) return 0;
    flushChunk();
    return produced_;
}

}  // namespace devcore
