#include "crc.h"

namespace devcore {

// On a host the CRC-32 comes from a library that is fast there
// (crc32_libdeflate.cpp, crc32_zlib.cpp); the board has this one.
#if !__STDC_HOSTED__
namespace {

// The reflected polynomial 0xEDB88320 a nibble at a time: 16 entries (64
// bytes), two lookups a byte. Fast enough for a UART and small enough for
// any microcontroller.
constexpr uint32_t kNibbleTable[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

}  // namespace

uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0x0F];
    }
    return ~crc;
}
#endif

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

}  // namespace devcore
