// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial and
// final value 0xFFFFFFFF). Used by the link frames and the image format.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtl {

// Continues a CRC: pass the previous result as `crc` (0 to start).
uint32_t crc32(const void *data, size_t length, uint32_t crc = 0);

}  // namespace vtl
