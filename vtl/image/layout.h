// Where the flashing tool puts the pieces of an image file in a device's
// flash, and the checks that tell whether that can work: the main image at
// flash 0, the 4 KiB boot selection record at otaAddress, and for a combined
// file the second image (from its second section on) at otaAddress + otaSize.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "image/format.h"

namespace vtl::image {

struct FlashLayout {
    uint32_t mainOffset = 0;  // file offset of the bytes programmed at flash 0
    uint32_t mainLength = 0;  // how many
    uint32_t otaAddress = kNone;
    uint32_t otaSize = kNone;
    bool combined = false;           // a second image goes to secondAddress
    uint32_t bootSectionLength = 0;  // F: next_section of the main image's first section
    uint32_t secondOffset = 0;       // file offset from which the rest of the file is programmed
    uint32_t secondLength = 0;       // bytes from secondOffset to the end of the file
    uint32_t secondAddress = 0;      // otaAddress + otaSize

    bool hasOta() const { return otaAddress != kNone && otaSize != kNone; }
    // The highest flash address used, plus one.
    uint64_t flashEnd() const;
};

// Faults of the main image and the boot selection data: an address without
// a size (or the reverse), an unaligned record, an area smaller than the
// record, a record inside the main image, or addresses past the largest
// flash.
Status checkMainLayout(const FlashLayout &layout);

// Faults of the second image's place: none named, its flash range beyond
// the largest flash. Call after checkMainLayout found none.
Status checkSecondLayout(const FlashLayout &layout);

}  // namespace vtl::image
