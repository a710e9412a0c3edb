#include "e2e_support.h"

#include <random>

namespace e2e {

std::vector<uint8_t> firmwareBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size, 0xFF);
    size_t code = size - size / 8;  // the last eighth is 0xFF padding
    static const uint8_t opcodes[] = {0x2D, 0xE9, 0xF0, 0x41, 0x00, 0x20,
                                      0x70, 0x47, 0x08, 0xB5, 0xBD, 0xE8};
    for (size_t i = 0; i < code; ++i) {
        bytes[i] = (i % 4 == 3) ? static_cast<uint8_t>(rng() & 0xFF)
                                : opcodes[(i + rng() % 3) % sizeof opcodes];
    }
    return bytes;
}

}  // namespace e2e
