#include "image/layout.h"

#include <algorithm>

#include "image/section_walk.h"

namespace vtl::image {

uint64_t FlashLayout::flashEnd() const {
    uint64_t end = mainLength;
    if (hasOta()) end = std::max<uint64_t>(end, uint64_t(otaAddress) + kBootRecordSize);
    if (combined && hasOta())
        end = std::max<uint64_t>(end, uint64_t(otaAddress) + otaSize + secondLength);
    return end;
}

Status checkMainLayout(const FlashLayout &l) {
    if (l.mainLength > kMaxFlashSize)
        return Status::failure("main image of " + std::to_string(l.mainLength) +
                               " bytes is larger than " + std::to_string(kMaxFlashSize >> 20) +
                               " MiB of flash");
    const bool hasAddress = l.otaAddress != kNone, hasSize = l.otaSize != kNone;
    if (hasAddress != hasSize)
        return Status::failure(
            hasAddress ? "boot selection address " + hex32(l.otaAddress) + " given without a size"
                       : "boot selection size " + hex32(l.otaSize) + " given without an address");
    if (!hasAddress) return Status::success();
    const std::string record = "boot selection data at flash " + hex32(l.otaAddress);
    if (l.otaAddress % kSectorSize) return Status::failure(record + " is not 4 KiB aligned");
    if (l.otaSize < kBootRecordSize)
        return Status::failure("boot selection area of " + hex32(l.otaSize) +
                               " bytes cannot hold the " + std::to_string(kBootRecordSize) +
                               "-byte record");
    if (l.otaAddress < l.mainLength)
        return Status::failure(record + " lies inside the main image (flash 0x00000000.." +
                               hex32(uint64_t(l.mainLength) - 1) + ")");
    if (uint64_t(l.otaAddress) + l.otaSize > kMaxFlashSize)
        return Status::failure("boot selection area " + hex32(l.otaAddress) + "+" +
                               hex32(l.otaSize) + " ends past " +
                               std::to_string(kMaxFlashSize >> 20) + " MiB of flash");
    return Status::success();
}

Status checkSecondLayout(const FlashLayout &l) {
    if (!l.hasOta())
        return Status::failure(
            "the main image names no boot selection data, so the second image has no flash "
            "address");
    const uint64_t end = uint64_t(l.otaAddress) + l.otaSize + l.secondLength;
    if (end > kMaxFlashSize)
        return Status::failure("second image at flash " +
                               hex32(uint64_t(l.otaAddress) + l.otaSize) + " (" +
                               std::to_string(l.secondLength) + " bytes) ends past " +
                               std::to_string(kMaxFlashSize >> 20) + " MiB of flash");
    return Status::success();
}

}  // namespace vtl::image
