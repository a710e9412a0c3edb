#include "crc.h"

namespace devcore {
namespace {

// The reflected CRC-32 polynomial (zlib's).
constexpr uint32_t kPolynomial = 0xEDB88320;

#if __STDC_HOSTED__
// On a host (the library, the emulator) this CRC covers every frame of every
// link, a hundred links at once on a station: eight 256-entry tables (8 KiB)
// take eight bytes a step, about ten times the nibble table's pace.
struct SliceTables {
    uint32_t t[8][256];
};

constexpr SliceTables makeSliceTables() {
    SliceTables s{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        s.t[0][i] = c;
    }
    for (int n = 1; n < 8; ++n)
        for (uint32_t i = 0; i < 256; ++i)
            s.t[n][i] = (s.t[n - 1][i] >> 8) ^ s.t[0][s.t[n - 1][i] & 0xFF];
    return s;
}

constexpr SliceTables kSlices = makeSliceTables();

uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t update(uint32_t crc, const uint8_t *data, size_t length) {
    const auto &t = kSlices.t;
    for (; length >= 8; data += 8, length -= 8) {
        const uint32_t a = crc ^ le32(data);
        const uint32_t b = le32(data + 4);
        crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
              t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    }
    for (; length > 0; ++data, --length) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xFF];
    return crc;
}
#else
// 16 entries instead of 256: 64 bytes of table, two lookups a byte. Fast
// enough for a UART and small enough for any microcontroller.
constexpr uint32_t kNibbleTable[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

uint32_t update(uint32_t crc, const uint8_t *data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
    }
    return crc;
}
#endif

}  // namespace

uint8_t crc8(const uint8_t *data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80) ? static_cast<uint8_t>(crc << 1 ^ 0x07)
                               : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc) {
    return ~update(~crc, data, length);
}

}  // namespace devcore
