/*
 * Computes the CRC a byte at a time from a 256-entry table built at compile time, so nothing has
 * to be initialised at run time.
 */
#include "common/crc32.h"

#include <array>

namespace vtl {
namespace {

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr auto kTable = makeTable();

}  // namespace

uint32_t crc32(const void *data, size_t length, uint32_t crc) {
    const auto *p = static_cast<const uint8_t *>(data);
    // Undoes the final inversion of the previous result; a zero length therefore returns `crc`
    // unchanged.
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace vtl
