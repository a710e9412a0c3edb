// Raw-deflate encoder (RFC 1951) for a device with little RAM: compresses
// a READ answer's data, already whole in memory, before it goes on the line.
//
// LZ77 over the input itself (no window beyond it) with a small hash table
// of the last position of each 3-byte prefix, plus a check of the previous
// byte so runs (erased flash) always match; one final block with the fixed
// Huffman codes, so there are no code tables to build or send.
//
// The output goes to a sink in small runs, so the caller needs no output
// buffer: a device encodes twice, once only counting (to learn whether the
// data shrinks, and the answer's length) and once writing to the line. Both
// runs over the same input give the same bytes.
//
// Freestanding: no heap, no exceptions, no operating system. The hash table
// (kHashSize 16-bit words) is lent by the owner, who may share it with a
// buffer it needs only at other times. Thread-safety: one object per user.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace devcore {

class Deflater {
  public:
    static constexpr size_t kHashSize = 256;
    static constexpr size_t kMaxInput = 32768;  // back-references stay within deflate's reach

    // Receives each run of output.
    using Sink = void (*)(void *context, const uint8_t *data, size_t length);

    // `table` (kHashSize words) must outlive the object; run() overwrites it.
    explicit Deflater(uint16_t *table) : table_(table) {}

    // Encodes [in, in+length) (length <= kMaxInput) as one complete stream.
    // Returns its size in bytes, or 0 when the input is too long or the
    // stream would reach `limit` bytes (encoding stops there, and the sink
    // has been given only a prefix). `sink` may be null: the run only
    // counts.
    size_t run(const uint8_t *in, size_t length, size_t limit, Sink sink, void *context);

  private:
    void putBits(uint32_t value, int count);
    void putCode(uint32_t code, int count);  // a Huffman code: most significant bit first
    void literal(uint8_t byte);
    void match(uint32_t length, uint32_t distance);
    void flushChunk();

    uint16_t *table_;
    Sink sink_ = nullptr;
    void *context_ = nullptr;
    size_t limit_ = 0;
    size_t produced_ = 0;  // bytes of output so far
    bool over_ = false;    // the output reached the limit
    uint32_t bitBuffer_ = 0;
    int bitCount_ = 0;
    uint8_t chunk_[32];
    size_t chunkLength_ = 0;
};

}  // namespace devcore
