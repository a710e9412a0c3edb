// The device's boot check, freestanding: decides from the flash contents
// alone what the device would boot after a restart, and says so in one line.
// Image 0's first section at flash 0 holds the boot code and names the boot
// selection record; the record picks image 0 (at flash 0) or image 1 (its
// second section onward at otaAddress + otaSize; its boot section is image
// 0's). Every section of the chosen image is checked: magic, header CRC,
// flags, data inside the flash, data CRC, and a chain that neither loops nor
// leaves gaps. The format itself (walk, record, layout rules) is
// image_format.h's; docs/image-format.md describes the layout.
//
// The verdict: "boot: image N OK (K sections)", where K counts image 1's
// shared boot section too, or "boot: FAILED ..." with the first fault found
// and its flash address. The host's checkBoot (vtl/image/host_boot_check.h) is
// this same check on a flash picture in memory.
//
// Reads go through FlashSource in pieces of at most 256 bytes; the check
// needs about 300 bytes of stack and no other memory. Pure apart from the
// reads; one caller at a time per source.
#pragma once

#include <stdint.h>

#include "text.h"

namespace devcore {

class FlashSource {
  public:
    // Copies [address, address+length) into `out`; false on a read error.
    virtual bool read(uint32_t address, uint8_t *out, uint32_t length) = 0;

  protected:
    ~FlashSource() = default;
};

// Writes the verdict into `verdict` (which it clears first).
void checkBoot(FlashSource &flash, uint32_t flashSize, Line &verdict);

}  // namespace devcore
