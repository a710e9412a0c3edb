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
// checkBoot's verdict: "boot: image N OK (K sections)", where K counts image
// 1's shared boot section too, or "boot: FAILED ..." with the first fault
// found and its flash address. The host's checkBoot (vtl/image/host_boot_check.h)
// is this same check on a flash picture in memory.
//
// chooseBoot is the boot loader's decision by the same rules, with the A/B
// fall-back: the selected image when it checks and holds an application to
// start, else the other image, else none (the loader stays, reachable for a
// new flash). The firmware's loader acts on it and the emulator plays it;
// both write its line on the link (docs/boot.md).
//
// Reads go through FlashSource in pieces of at most 256 bytes; the checks
// need about 300 bytes of stack and no other memory. Pure apart from the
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

// The application of an image: its first section of kind app, whose data the
// loader copies to its load address and starts at its first byte.
struct BootApp {
    uint32_t dataAddress = 0;  // flash address of the section's data
    uint32_t dataSize = 0;
    uint32_t loadAddress = 0;  // the section's sram_offs
};

// Where a board can load an application: [start, end). A section whose load
// range leaves it cannot start, and its image counts as not good.
struct AppWindow {
    uint64_t start = 0;
    uint64_t end = uint64_t{1} << 32;
};

struct BootChoice {
    int selected = 0;  // the image the boot selection data names (0 when it names none)
    int started = -1;  // the image to start; -1: none is good
    BootApp app;       // the started image's application
};

// The loader's line, one of
//   "loader: starting image N"
//   "loader: fall-back: image S: <fault>; starting image O"
//   "loader: fall-back: boot selection data ...: <fault>; starting image O"
//   "loader: no good image (<fault>[; <fault>]); staying in the loader"
// Lines starting "loader: fall-back" or "loader: no good image" tell that the
// image meant to run is not running.
void chooseBoot(FlashSource &flash, uint32_t flashSize, const AppWindow &window, BootChoice &choice,
                Line &line);

}  // namespace devcore
