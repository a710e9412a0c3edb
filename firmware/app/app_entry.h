// What the boot loader and an application it starts agree on: where
// applications run, and how one is entered and goes back.
//
// The loader copies the app section's data to its load address (the
// section's sram_offs, inside [kRamStart, kRamEnd)) and calls its first byte
// as an Entry, on the loader's stack with interrupts off: `image` is the
// image it was started from (0 or 1), `unitId` the unit's id as the link
// reports it (lower-case hex, "none" without one; it stays valid, the
// application must not write below kRamStart), `back` restarts the loader
// and keeps it there (for a host that wants the link). A trap in the
// application also lands in the loader.
#pragma once

#include <stdint.h>

namespace fw::app {

inline constexpr uint64_t kRamStart = 0x80400000;
inline constexpr uint64_t kRamEnd = 0x80C00000;

using Return = void (*)();
using Entry = void (*)(uint32_t image, const char *unitId, Return back);

}  // namespace fw::app
