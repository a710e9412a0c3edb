// Where an update puts each stretch of an image file in flash, what a file
// must hold and a device must offer for that, and the erase unit of each
// stretch: the image format's one rule for it, read by the update engine
// (vtlflash, vtl-station), the station's image check and `vtl-mkimage
// info`, so that all say the same of every file. In vtl_image_placement,
// not in libvtl.so.
//
// An update writes, in this order:
// - the main image at flash 0, in 64 KiB blocks and a remainder;
// - the 4 KiB boot selection data at otaAddress, when otaAddress and
//   otaSize are both named;
// - for a combined file, the second image (from secondOffset to the end of
//   the file) at otaAddress + otaSize: first a head up to the next 64 KiB
//   boundary, then whole blocks and a remainder. A head that starts on a
//   4 KiB boundary has its sectors erased and the image's bytes written
//   behind them; any other head rewrites its whole block, the block's old
//   bytes below the start kept. A second image that ends inside the head
//   leaves erased bytes (0xFF) after its end and has no further blocks.
//
// Flash addresses are 32-bit and wrap modulo 2^32, as the device's are.
// Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "devcore/device_protocol.h"
#include "devcore/image_format.h"

namespace vtl::image {

inline constexpr uint32_t kNoAddress = devcore::image::kNone;  // otaAddress / otaSize "none" (-1)
inline constexpr uint32_t kBootSelectionSize = devcore::image::kBootRecordSize;

// A file that is no container is a combined file (two images one after the
// other) by its name alone: it ends in ".cimg". The parser, the update and
// vtl-mkimage's warning all ask this.
inline bool hasCimgName(std::string_view path) {
    return path.size() >= 5 && path.substr(path.size() - 5) == ".cimg";
}

// Where the pieces of an image file lie, as its parser tells.
struct ImagePlacement {
    uint32_t mainOffset = 0;
    uint32_t mainLength = 0;  // a combined file only: a plain one is programmed whole
    uint32_t otaAddress = kNoAddress;
    uint32_t otaSize = kNoAddress;
    bool combined = false;
    uint32_t secondOffset = 0;  // combined: the second image's bytes run from here to the end

    bool hasBootSelection() const { return otaAddress != kNoAddress && otaSize != kNoAddress; }
};

enum class StretchKind {
    MainImage,          // blocks and a remainder from flash 0
    BootSelection,      // 4 KiB, generated, not from the file
    SecondHeadBlock,    // the whole block around an unaligned second image start
    SecondHeadSectors,  // the sectors from an aligned start to the block's end
    SecondImageRest,    // blocks and a remainder after the head
};

// One stretch of flash the update writes.
struct FlashStretch {
    StretchKind kind;
    uint32_t address;     // first flash byte the step writes
    uint32_t length;      // flash bytes it writes (the progress counts these)
    uint32_t fileOffset;  // first file byte in it (not for BootSelection)
    uint32_t fileLength;  // file bytes in it
    // SecondHeadBlock: bytes of the block below the image (kept); then
    // fileLength image bytes; the rest of the block is left erased.
    // SecondHeadSectors: bytes from `address` to the block's end (erased).
    uint32_t extent;

    bool operator==(const FlashStretch &) const = default;
};

struct FlashPlan {
    std::vector<FlashStretch> stretches;  // in the order they are written
    uint64_t totalBytes = 0;              // sum of the stretches' lengths
    // The file is too short for the plan: the piece that does not fit and
    // the file length it needs (missingPiece null: the file holds all).
    const char *missingPiece = nullptr;
    uint64_t neededFileLength = 0;

    const FlashStretch *find(StretchKind kind) const;
};

// The erase unit of a stretch: the main image, the rest of the second image
// and an unaligned head are written in whole 64 KiB blocks
// (devcore::kLargeEraseUnit), the boot selection data and an aligned head in
// 4 KiB sectors (devcore::kSmallEraseUnit).
uint32_t eraseUnit(StretchKind kind);

// The plan of an image file of `fileLength` bytes.
FlashPlan planFlash(const ImagePlacement &placement, uint64_t fileLength);

// The name of a stretch's piece of the image: "main image", "boot
// selection data", "second image".
const char *pieceName(StretchKind kind);

// A piece of the plan whose data ends beyond a flash of `flashSize` bytes:
// the first such piece in the order written, and the flash address of its
// last byte. (Erases round the data out to whole erase units, which stay
// inside a flash whose size is a multiple of 64 KiB, as every device's is.)
struct FlashOverrun {
    const char *piece;
    uint64_t lastAddress;
};
std::optional<FlashOverrun> findOverrun(const FlashPlan &plan, uint64_t flashSize);

}  // namespace vtl::image
