// The boot selection record: 4,096 bytes at the flash address an image's
// descriptor names, telling the device's boot code which image to start.
//
//   0x000  magic "VTLB"
//   0x004  record layout version (1)
//   0x008  boot image index (0 or 1)
//   0x00C  otaSize: image 1's stored part (its second section) starts this
//          many bytes after the record's first byte
//   0x010  0xFF up to 0xFFB (erased flash: nothing to program)
//   0xFFC  CRC-32 of bytes 0x000..0xFFB
//
// Image 1's boot section is never stored; its length is that of image 0's
// (image 0's first next_section), which the device reads at flash 0.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "devcore/image_format.h"

namespace vtl::image {

using devcore::image::kBootRecordVersion;

struct BootRecord {
    uint32_t bootIndex = 0;
    uint32_t otaSize = 0;
};

// Fills `out` (4,096 bytes). Fails when the values cannot work (index other
// than 0/1; an area size below 4,096 or 0xFFFFFFFF).
Status writeBootRecord(uint8_t *out, uint32_t otaSize, int bootIndex);

// Checks a 4,096-byte record (magic, version, CRC, index) and fills
// `record`; fails with the first fault.
Status readBootRecord(const uint8_t *bytes, BootRecord &record);

}  // namespace vtl::image
