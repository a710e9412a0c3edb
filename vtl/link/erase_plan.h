// How the library's erases meet a device's own erase units.
//
// The C interface's two erases have fixed meanings: VTL_EraseFlashByHandle
// erases every 64 KiB unit its range touches, VTL_EraseFlashBy4KByHandle
// every 4 KiB unit. That span, and not a byte more, is what a device must
// erase, whatever units it has: a device with 128 or 256 KiB sectors erased
// in its large unit would wipe data the caller wrote and checked beside the
// range. planErase() covers the span exactly with the device's units (the
// unit the call is named for where it fits, the device's small unit at the
// edges), or says that no mix of them can; eraseSpan() runs the plan on a
// link.
//
// Thread-safety: planErase is a pure function; eraseSpan uses the link as
// any other operation does (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/status.h"

namespace vtl::link {

class LinkClient;

// One ERASE of whole units: [address, address+length) in `unit` bytes.
struct ErasePiece {
    uint32_t address;
    uint32_t length;
    uint32_t unit;
    bool operator==(const ErasePiece &) const = default;
};

// Units of `nominal` bytes (a power of two) that [address, address+length)
// touches, covered exactly by the device's units (`large` >= `small`,
// powers of two): with `useLarge` the large unit where whole ones fit inside
// the span, the small unit for the rest; without, the small unit only.
// Nothing when the span's edges are not multiples of the small unit (no
// unit of the device fits), or when the span leaves 32-bit addresses.
// Length 0: no pieces.
std::optional<std::vector<ErasePiece>> planErase(uint32_t address, uint32_t length,
                                                 uint32_t nominal, uint32_t large, uint32_t small,
                                                 bool useLarge);

// Erases the units of `nominal` bytes that [address, address+length) touches
// on the link's device, in the device's own units, never a byte beyond
// them: for 64 KiB (or larger) units the device's large unit where it fits,
// for smaller ones its small unit, as the caller of a 4 KiB erase expects. Fails without erasing
// anything when no unit of the device fits, with a message that names them.
Status eraseSpan(LinkClient &link, uint32_t address, uint32_t length, uint32_t nominal);

}  // namespace vtl::link
