// zlib's raw deflate streams (no header, no check value): the reference that
// the device's own encoder and decoder are checked against. A library of its
// own, linked only by tests that already need zlib. Stateless; thread-safe.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// The raw deflate stream of `in` at compression `level` with a window of
// 2^windowBits bytes and zlib's `strategy`. Throws std::runtime_error when
// zlib refuses the settings.
std::vector<uint8_t> deflateRaw(const std::vector<uint8_t> &in, int level, int windowBits,
                                int strategy = Z_DEFAULT_STRATEGY);

// Inflates the raw deflate stream [stream, stream + length) into `out`, at
// most `capacity` bytes. False unless the stream is whole, fits, and ends
// exactly at the end of the input.
bool inflateRaw(const uint8_t *stream, size_t length, size_t capacity, std::vector<uint8_t> &out);

// Test data for compression, the same for the same seed: random bytes,
// which do not shrink; and bytes shaped like firmware (instructions from a
// small set with repeats), which shrink to about half.
std::vector<uint8_t> incompressibleBytes(size_t n, uint32_t seed);
std::vector<uint8_t> compressibleBytes(size_t n, uint32_t seed);

}  // namespace testsupport
