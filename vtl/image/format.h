// The firmware image format as the library sees it: the constants, header
// codec, image descriptor and container header of the device core's format
// (devcore/image_format.h, the one definition of the layout), the mapping of
// a header to the public SectionRecord, and the section-name table.
// docs/image-format.md describes the layout in full.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devcore/image_format.h"
#include "vtl/vtl.h"

namespace vtl::image {

using devcore::image::encodeContainerHeader;
using devcore::image::kBootRecordMagic;
using devcore::image::kBootRecordSize;
using devcore::image::kChainEnd;
using devcore::image::kContainerHeaderSize;
using devcore::image::kContainerMagic;
using devcore::image::kContainerVersion;
using devcore::image::kFlagImageHead;
using devcore::image::kHeaderSize;
using devcore::image::kKnownFlags;
using devcore::image::kMaxFlashSize;
using devcore::image::kMaxSections;
using devcore::image::kNone;
using devcore::image::kSectionMagic;
using devcore::image::kSectorSize;
using devcore::image::loadLe32;
using devcore::image::storeLe32;

using ContainerHeader = devcore::image::ContainerHeader;
using ImageDescriptor = devcore::image::ImageDescriptor;

inline constexpr uint64_t kMaxFileSize = 256ull << 20;

// Section kinds: the first byte of `id`.
inline constexpr uint8_t kKindBoot = 0;
inline constexpr int kKindCount = 9;

// Little-endian 64 bytes <-> record.
SectionRecord decodeHeader(const uint8_t *bytes);
void encodeHeader(const SectionRecord &record, uint8_t *bytes);
SectionRecord toRecord(const devcore::image::SectionHeader &header);

// CRC-32 of the 64 header bytes without the header_crc field (0x08..0x0B).
inline uint32_t headerCrc(const uint8_t *bytes) {
    return devcore::image::sectionHeaderCrc(bytes);
}
// Sets header_crc of an encoded header to match its other bytes.
inline void sealHeader(uint8_t *bytes) {
    devcore::image::sealSectionHeader(bytes);
}

inline ImageDescriptor readDescriptor(const SectionRecord &record) {
    return devcore::image::readDescriptor(record.private_data);
}
inline void writeDescriptor(SectionRecord &record, const ImageDescriptor &descriptor) {
    devcore::image::writeDescriptor(descriptor, record.private_data);
}

// The section-name table: "boot", "app", ... for kinds 0..8, else "unknown".
const char *sectionName(uint32_t id);
// Kind for a table name, or -1.
int sectionKind(std::string_view name);

}  // namespace vtl::image
