// Memory-mapped register access for the drivers. Every access is a single
// volatile 32-bit load or store.
#pragma once

#include <stdint.h>

namespace fw {

inline uint32_t readReg(uintptr_t address) {
    return *reinterpret_cast<volatile uint32_t *>(address);
}
inline void writeReg(uintptr_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t *>(address) = value;
}

// CLINT machine timer of the sifive_u board: 1 MHz (the device tree's
// timebase-frequency).
inline constexpr uintptr_t kMtime = 0x0200BFF8;
inline uint64_t microseconds() {
    return *reinterpret_cast<volatile uint64_t *>(kMtime);
}

}  // namespace fw
