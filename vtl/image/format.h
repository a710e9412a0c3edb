// The firmware image format: constants, the 64-byte section header codec,
// the image descriptor kept in an image's first section, and the
// section-name table. docs/image-format.md describes the layout in full.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vtl/vtl.h"

namespace vtl::image {

inline constexpr uint32_t kSectionMagic = 0x534C5456;     // "VTLS" in file order
inline constexpr uint32_t kContainerMagic = 0x434C5456;   // "VTLC"
inline constexpr uint32_t kBootRecordMagic = 0x424C5456;  // "VTLB"

inline constexpr uint32_t kHeaderSize = 64;
inline constexpr uint32_t kChainEnd = 0xFFFFFFFF;  // next_section of an image's last section
inline constexpr uint32_t kNone = 0xFFFFFFFF;      // "no boot selection data"
inline constexpr uint32_t kMaxSections = 64;       // per image
inline constexpr uint64_t kMaxFileSize = 256ull << 20;
inline constexpr uint64_t kMaxFlashSize = 256ull << 20;  // highest flash address a layout may use
inline constexpr uint32_t kBootRecordSize = 4096;
inline constexpr uint32_t kSectorSize = 4096;

// Section header flags (offset 0x18). Every other bit must be clear.
inline constexpr uint32_t kFlagImageHead = 0x1;  // first section of an image; private = descriptor
inline constexpr uint32_t kKnownFlags = kFlagImageHead;

// Section kinds: the first byte of `id`.
inline constexpr uint8_t kKindBoot = 0;
inline constexpr int kKindCount = 9;

// Kept in the private bytes of an image's first section (the one with
// kFlagImageHead): where the device finds its boot selection data, and what
// the image holds, so a reader can tell a complete image from a cut one.
struct ImageDescriptor {
    uint32_t otaAddress = kNone;  // private 0x00: flash address of the boot selection data
    uint32_t otaSize = kNone;     // private 0x04: size of the boot selection area
    uint32_t sectionCount = 0;    // private 0x08: sections of the image
    uint32_t imageLength = 0;     // private 0x0C: bytes from the first header to the last data byte
    // private 0x10..0x17: reserved, written as zero.
};

inline uint32_t loadLe32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void storeLe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Little-endian 64 bytes <-> record.
SectionRecord decodeHeader(const uint8_t *bytes);
void encodeHeader(const SectionRecord &record, uint8_t *bytes);

// CRC-32 of the 64 header bytes without the header_crc field (0x08..0x0B).
uint32_t headerCrc(const uint8_t *bytes);
// Sets header_crc of an encoded header to match its other bytes.
void sealHeader(uint8_t *bytes);

ImageDescriptor readDescriptor(const SectionRecord &record);
void writeDescriptor(SectionRecord &record, const ImageDescriptor &descriptor);

// The section-name table: "boot", "app", ... for kinds 0..8, else "unknown".
const char *sectionName(uint32_t id);
// Kind for a table name, or -1.
int sectionKind(std::string_view name);

}  // namespace vtl::image
