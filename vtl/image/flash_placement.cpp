#include "image/flash_placement.h"

namespace vtl::image {
namespace {

constexpr uint32_t kBlock = devcore::kLargeEraseUnit;
constexpr uint32_t kSector = devcore::kSmallEraseUnit;

void add(FlashPlan &plan, const FlashStretch &stretch) {
    plan.stretches.push_back(stretch);
    plan.totalBytes += stretch.length;
}

// The head and the rest of the second image. `imageBytes` is at least 1.
void planSecondImage(FlashPlan &plan, const ImagePlacement &p, uint32_t imageBytes) {
    const uint32_t start = p.otaAddress + p.otaSize;  // wraps, as the device's addresses do
    const uint32_t below = start & (kBlock - 1);
    const uint32_t headRoom = kBlock - below;
    const uint32_t headBytes = imageBytes < headRoom ? imageBytes : headRoom;
    if (start % kSector != 0)
        add(plan, {StretchKind::SecondHeadBlock, start - below, kBlock, p.secondOffset, headBytes,
                   below});
    else
        add(plan, {StretchKind::SecondHeadSectors, start, headBytes, p.secondOffset, headBytes,
                   headRoom});
    const uint32_t restBytes = imageBytes - headBytes;
    if (restBytes > 0)
        add(plan, {StretchKind::SecondImageRest, start + headRoom, restBytes,
                   p.secondOffset + headRoom, restBytes, 0});
}

}  // namespace

const FlashStretch *FlashPlan::find(StretchKind kind) const {
    for (const FlashStretch &s : stretches)
        if (s.kind == kind) return &s;
    return nullptr;
}

FlashPlan planFlash(const ImagePlacement &p, uint64_t fileLength) {
    FlashPlan plan;
    // A plain file is programmed whole; lengths are 32-bit like the device's.
    const uint32_t mainLength = p.combined ? p.mainLength : uint32_t(fileLength);
    const uint64_t mainEnd = uint64_t(p.mainOffset) + mainLength;
    if (mainEnd > fileLength) {
        plan.missingPiece = "main image";
        plan.neededFileLength = mainEnd;
        return plan;
    }
    // A second image needs at least one byte after its offset.
    if (p.combined && uint64_t(p.secondOffset) >= fileLength) {
        plan.missingPiece = "second image";
        plan.neededFileLength = uint64_t(p.secondOffset) + 1;
        return plan;
    }
    add(plan, {StretchKind::MainImage, 0, mainLength, p.mainOffset, mainLength, 0});
    if (p.hasBootSelection())
        add(plan, {StretchKind::BootSelection, p.otaAddress, kBootSelectionSize, 0, 0, 0});
    if (p.combined) planSecondImage(plan, p, uint32_t(fileLength - p.secondOffset));
    return plan;
}

uint32_t eraseUnit(StretchKind kind) {
    switch (kind) {
        case StretchKind::BootSelection:
        case StretchKind::SecondHeadSectors:
            return kSector;
        case StretchKind::MainImage:
        case StretchKind::SecondHeadBlock:
        case StretchKind::SecondImageRest:
            break;
    }
    return kBlock;
}

const char *pieceName(StretchKind kind) {
    switch (kind) {
        case StretchKind::MainImage:
            return "main image";
        case StretchKind::BootSelection:
            return "boot selection data";
        case StretchKind::SecondHeadBlock:
        case StretchKind::SecondHeadSectors:
        case StretchKind::SecondImageRest:
            break;
    }
    return "second image";
}

std::optional<FlashOverrun> findOverrun(const FlashPlan &plan, uint64_t flashSize) {
    // The end of each piece's data; a piece's stretches follow each other.
    std::optional<FlashOverrun> found;
    for (const FlashStretch &s : plan.stretches) {
        uint64_t first = s.address;
        uint64_t count = s.length;
        if (s.kind == StretchKind::SecondHeadBlock) {
            first += s.extent;  // the image's own bytes, behind the old ones
            count = s.fileLength;
        }
        if (count == 0) continue;
        const char *piece = pieceName(s.kind);
        if (found && found->piece != piece) break;  // the overrunning piece ended before
        if (found || first + count > flashSize) found = FlashOverrun{piece, first + count - 1};
    }
    return found;
}

}  // namespace vtl::image
