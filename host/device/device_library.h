// The tool's one view of the Vantrel device library: its C declarations and
// a few helpers to read section records by their documented byte layout
// (little-endian, independent of the host's struct layout).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vtl/vtl.h"

namespace vtlflash {

// Device and parser handles: -1 means none.
using DeviceHandle = int;
using ParserHandle = int;
constexpr int kNoHandle = -1;

// Offsets of the section record fields the tool reads.
namespace section_field {
constexpr size_t kVersion = 0x04;
constexpr size_t kDataSize = 0x0C;
constexpr size_t kSramOffs = 0x10;
constexpr size_t kAttribute = 0x1C;
constexpr size_t kNextSection = 0x20;
constexpr size_t kId = 0x24;
constexpr size_t kPrivate = 0x28;
constexpr size_t kPrivateSize = 24;
}  // namespace section_field

inline const uint8_t *recordBytes(const SectionRecord *record) {
    return reinterpret_cast<const uint8_t *>(record);
}

inline uint32_t recordU32(const SectionRecord *record, size_t offset) {
    const uint8_t *p = recordBytes(record) + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace vtlflash
