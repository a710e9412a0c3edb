// The firmware image format, freestanding (no heap, exceptions or OS), in
// one place for the device's boot check and the host's image parser and
// writer: the constants, the 64-byte section header, the image descriptor in
// an image's first section, the container header, the boot selection
// record, the flash layout rules, and the walk along a section chain.
// docs/image-format.md describes the layout in full.
//
// Every check returns a fault and where it is, not text; the describe*
// functions turn a fault into the one line both the device and the host
// show (the host adds its own context around it).
//
// Pure functions apart from ImageReader's reads; one caller at a time per
// reader. A walk needs about 200 bytes of stack and no other memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "text.h"

namespace devcore::image {

inline constexpr uint32_t kSectionMagic = 0x534C5456;     // "VTLS" in file order
inline constexpr uint32_t kContainerMagic = 0x434C5456;   // "VTLC"
inline constexpr uint32_t kBootRecordMagic = 0x424C5456;  // "VTLB"

inline constexpr uint32_t kHeaderSize = 64;              // a section header
inline constexpr uint32_t kChainEnd = 0xFFFFFFFF;        // next_section of an image's last section
inline constexpr uint32_t kNone = 0xFFFFFFFF;            // "no boot selection data"
inline constexpr uint32_t kMaxSections = 64;             // per image
inline constexpr uint64_t kMaxFlashSize = 256ull << 20;  // highest flash address a layout may use
inline constexpr uint32_t kBootRecordSize = 4096;
inline constexpr uint32_t kBootRecordVersion = 1;
inline constexpr uint32_t kSectorSize = 4096;

// Section header flags (offset 0x18). Every other bit must be clear.
inline constexpr uint32_t kFlagImageHead = 0x1;  // first section of an image; private = descriptor
inline constexpr uint32_t kKnownFlags = kFlagImageHead;

// Offsets inside a section header that messages point at.
inline constexpr uint32_t kNextSectionAt = 0x20;
inline constexpr uint32_t kPrivateDataAt = 0x28;
inline constexpr uint32_t kPrivateDataSize = 24;

inline uint32_t loadLe32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void storeLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// "0x0001F000": at least eight upper-case digits.
Line &hex32(Line &line, uint64_t value);

// ---- Section header: 64 little-endian bytes.
struct SectionHeader {
    uint32_t magic = 0;       // 0x00
    uint32_t version = 0;     // 0x04 firmware version
    uint32_t headerCrc = 0;   // 0x08 CRC-32 of the header without this field
    uint32_t dataSize = 0;    // 0x0C bytes of data behind the header
    uint32_t sramOffset = 0;  // 0x10 load address of the data
    uint32_t dataCrc = 0;     // 0x14
    uint32_t flags = 0;       // 0x18
    uint32_t attribute = 0;   // 0x1C
    uint32_t next = 0;        // 0x20 next header, from the image start; kChainEnd ends
    uint32_t id = 0;          // 0x24 first byte: section kind
    uint8_t privateData[kPrivateDataSize] = {};  // 0x28; the descriptor in a first section
};
SectionHeader decodeSectionHeader(const uint8_t *bytes);
// Writes all 64 bytes, header_crc as given (see sealSectionHeader).
void encodeSectionHeader(const SectionHeader &header, uint8_t *bytes);
// CRC-32 of the 64 header bytes without the header_crc field (0x08..0x0B).
uint32_t sectionHeaderCrc(const uint8_t *bytes);
// Sets header_crc of an encoded header to match its other bytes.
void sealSectionHeader(uint8_t *bytes);

// ---- Image descriptor: the first 16 of an image's first section's private
// bytes. Where the device finds its boot selection data, and what the image
// holds, so a reader can tell a complete image from a cut one.
struct ImageDescriptor {
    uint32_t otaAddress = kNone;  // private 0x00: flash address of the boot selection data
    uint32_t otaSize = kNone;     // private 0x04: size of the boot selection area
    uint32_t sectionCount = 0;    // private 0x08: sections of the image
    uint32_t imageLength = 0;     // private 0x0C: bytes from the first header to the last data byte
    // private 0x10..0x17: reserved, written as zero.
};
ImageDescriptor readDescriptor(const uint8_t *privateData);
// Writes all kPrivateDataSize bytes (the reserved ones as zero).
void writeDescriptor(const ImageDescriptor &descriptor, uint8_t *privateData);

// ---- Container header: 64 bytes at file offset 0 naming two images.
inline constexpr uint32_t kContainerHeaderSize = 64;
inline constexpr uint32_t kContainerVersion = 1;
inline constexpr uint32_t kContainerImages = 2;
inline constexpr uint32_t kContainerVersionAt = 0x04;
inline constexpr uint32_t kContainerCrcAt = 0x3C;  // CRC-32 of bytes 0x00..0x3B
inline constexpr uint32_t containerOffsetAt(unsigned image) {
    return 0x10 + 8 * image;
}
inline constexpr uint32_t containerLengthAt(unsigned image) {
    return 0x14 + 8 * image;
}

// What a writer fills in first; the rest are the fields as read.
struct ContainerHeader {
    uint32_t imageOffset[kContainerImages] = {0, 0};  // 0x10, 0x18: file offset of each image
    uint32_t imageLength[kContainerImages] = {0, 0};  // 0x14, 0x1C: its bytes
    uint32_t magic = kContainerMagic;                 // 0x00
    uint32_t version = kContainerVersion;             // 0x04
    uint32_t imageCount = kContainerImages;           // 0x08
    uint32_t headerSize = kContainerHeaderSize;       // 0x0C
    uint32_t storedCrc = 0;  // 0x3C as read; encodeContainerHeader computes its own
};
ContainerHeader decodeContainerHeader(const uint8_t *bytes);
// Writes all 64 bytes (reserved ones zero) with the CRC over them.
void encodeContainerHeader(const ContainerHeader &header, uint8_t *bytes);
uint32_t containerHeaderCrc(const uint8_t *bytes);
// Whether this reader knows the header's form (version, image count, size).
bool containerSupported(const ContainerHeader &header);

// ---- Boot selection record: kBootRecordSize bytes at otaAddress.
//   0x000 magic "VTLB", 0x004 layout version, 0x008 boot image index (0/1),
//   0x00C otaSize, 0x010 0xFF up to 0xFFB, 0xFFC CRC-32 of 0x000..0xFFB.
inline constexpr uint32_t kBootRecordCrcAt = kBootRecordSize - 4;
inline constexpr uint32_t kBootRecordHeadSize = 16;  // the fields before the 0xFF fill

// Fills `out` (kBootRecordSize bytes). The caller has checked the values.
void encodeBootRecord(uint32_t otaSize, uint32_t bootIndex, uint8_t *out);

enum class RecordFault : uint8_t { kNone, kBadMagic, kCrc, kVersion, kBootIndex, kAreaSize };
struct RecordCheck {
    RecordFault fault = RecordFault::kNone;
    uint32_t value = 0;     // the magic, version, index or size at fault
    uint32_t stored = 0;    // kCrc: the CRC in the record
    uint32_t computed = 0;  // kCrc: the CRC of its bytes
    uint32_t bootIndex = 0;
    uint32_t otaSize = 0;
};
// Checks a record from its first kBootRecordHeadSize bytes and its stored and
// computed CRCs (so a device can read the record in pieces).
RecordCheck checkBootRecord(const uint8_t *head, uint32_t storedCrc, uint32_t computedCrc);
// "bad magic 0x...", "CRC mismatch (stored ..., computed ...)", ...
void describe(const RecordCheck &check, Line &out);

// ---- Flash layout: the main image at flash 0 (`mainLength` bytes), the
// boot selection record at otaAddress with an area of otaSize bytes.
enum class LayoutFault : uint8_t {
    kNone,
    kMainTooLarge,
    kAddressWithoutSize,
    kSizeWithoutAddress,
    kUnaligned,
    kAreaTooSmall,
    kInsideMain,
    kPastFlash,
};
struct MainLayout {
    uint64_t mainLength = 0;
    uint32_t otaAddress = kNone;
    uint32_t otaSize = kNone;
};
// No boot selection data (both kNone) is a usable layout.
LayoutFault checkMainLayout(const MainLayout &layout);
void describe(LayoutFault fault, const MainLayout &layout, Line &out);

// ---- The walk along one image's section chain.

class ImageReader;
// CRC-32 of [position, position+length) read in 256-byte pieces.
bool crcByPieces(ImageReader &reader, uint64_t position, uint64_t length, uint32_t &crc);

// The bytes an image is read from: a flash or a file. (No virtual function
// is defined out of line, so hosts with RTTI can derive from it.)
class ImageReader {
  public:
    // Copies [position, position+length) into `out`; false on a read error.
    virtual bool read(uint64_t position, uint8_t *out, uint32_t length) = 0;
    // CRC-32 of [position, position+length); a source with a faster way
    // overrides it.
    virtual bool crcOf(uint64_t position, uint64_t length, uint32_t &crc) {
        return crcByPieces(*this, position, length, crc);
    }

  protected:
    ~ImageReader() = default;
};

// Told of each section that checked, in chain order.
class SectionVisitor {
  public:
    virtual void visit(const SectionHeader &header, uint64_t position) = 0;

  protected:
    ~SectionVisitor() = default;
};

struct WalkPlan {
    // Source range the walked sections must lie in (clipped to the source).
    uint64_t regionStart = 0;
    uint64_t regionEnd = 0;
    // Source position of the image's offset 0 (next_section counts from
    // there). May lie below regionStart: in flash, image 1's first section
    // is not stored, so its walk starts at its second section.
    int64_t imageBase = 0;
    uint32_t firstOffset = 0;  // image-relative offset of the first header walked
    unsigned firstNumber = 1;  // its section number (1 = the image's first section)
    unsigned stopAfter = 0;    // stop after this many sections (0 = follow the chain to its end)
};

enum class WalkFault : uint8_t {
    kNone,
    kChainTooLong,
    kHeaderMissing,
    kHeaderCutShort,
    kReadError,
    kBadMagic,
    kHeaderCrc,
    kUnknownFlags,
    kHeadFlagMissing,
    kHeadFlagOnLater,
    kDataCutShort,
    kDataCrc,
    kChainLoops,
    kNextIntoData,
    kNextPastEnd,
    kNextGap,
    kDescriptorMismatch,
};

struct WalkReport {
    // The first fault, and where: the section's number and the source
    // position of its header (of its data for data faults).
    WalkFault fault = WalkFault::kNone;
    unsigned section = 0;
    uint64_t position = 0;
    // What the fault names: found magic / flags / data size / next_section,
    // stored and computed CRC, next_section and the expected one, or the
    // descriptor's count and length with the chain's.
    uint64_t detail[4] = {};

    unsigned sections = 0;    // sections that checked
    uint64_t endOffset = 0;   // image-relative offset just behind the last one's data
    bool chainEnded = false;  // the last walked section ends the chain
    uint64_t regionEnd = 0;   // the region's end as clipped to the source
    ImageDescriptor first;    // the first walked section's descriptor
    uint64_t firstPosition = 0;

    bool ok() const { return fault == WalkFault::kNone; }
};

// Follows the chain from plan.firstOffset over a source of `sourceSize`
// bytes. A walk that starts at section 1 and follows the whole chain also
// checks the image descriptor against what it found.
WalkReport walkSections(ImageReader &reader, uint64_t sourceSize, const WalkPlan &plan,
                        SectionVisitor *visitor = nullptr);

// "<what> in section N at <placeWord> 0x...[ (<detail>)]", where region ends
// are told as "<regionName> ends at 0x...".
void describe(const WalkReport &report, const char *placeWord, const char *regionName, Line &out);

}  // namespace devcore::image
