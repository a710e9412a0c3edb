// The device's boot check: decides, from the flash contents alone, what a
// device would boot after a restart. Image 0's first section at flash 0
// holds the boot code and names the boot selection record; the record picks
// image 0 (at flash 0) or image 1 (its second section onward at otaAddress +
// otaSize; its boot section is image 0's). Every section of the chosen image
// is checked (header and data CRC, chain). Used by the emulator on a reboot
// request and by the image builder's checks; in vtl_image_tools, not in
// libvtl.so.
//
// Pure function of its inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vtl::image {

// One line: "boot: image N OK (K sections)", where K counts image 1's shared
// boot section too, or "boot: FAILED ..." with the first fault found and its
// flash address.
std::string checkBoot(const uint8_t *flash, uint32_t flashSize);

}  // namespace vtl::image
