// The two checks of the link frames, freestanding: CRC-8 (polynomial 0x07,
// initial 0) of a frame header and CRC-32 as zlib computes it (reflected
// polynomial 0xEDB88320, initial and final value 0xFFFFFFFF).
// Pure functions; safe from any context.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace devcore {

uint8_t crc8(const uint8_t *data, size_t length);
// Continues a CRC-32: pass the previous result as `crc` (0 to start).
uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc = 0);

}  // namespace devcore
