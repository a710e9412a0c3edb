// The device's boot check: decides, from the flash contents alone, what a
// device would boot after a restart. Used by the emulator on a reboot request
// and by the image builder's checks.
//
// Pure function of its inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vtl::image {

// One line: the image index and "OK", or the first fault found and where.
std::string checkBoot(const uint8_t *flash, uint32_t flashSize);

}  // namespace vtl::image
