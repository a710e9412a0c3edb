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

std::string mainLayoutFault(const FlashLayout &l) {
    if (l.mainLength > kMaxFlashSize)
        return "main image of " + std::to_string(l.mainLength) + " bytes is larger than " +
               std::to_string(kMaxFlashSize >> 20) + " MiB of flash";
    const bool hasAddress = l.otaAddress != kNone, hasSize = l.otaSize != kNone;
    if (hasAddress != hasSize)
        return hasAddress
                   ? "boot selection address " + hex32(l.otaAddress) + " given without a size"
                   : "boot selection size " + hex32(l.otaSize) + " given without an address";
    if (!hasAddress) return {};
    const std::string record = "boot selection data at flash " + hex32(l.otaAddress);
    if (l.otaAddress % kSectorSize) return record + " is not 4 KiB aligned";
    if (l.otaSize < kBootRecordSize)
        return "boot selection area of " + hex32(l.otaSize) + " bytes cannot hold the " +
               std::to_string(kBootRecordSize) + "-byte record";
    if (l.otaAddress < l.mainLength)
        return record + " lies inside the main image (flash 0x00000000.." +
               hex32(uint64_t(l.mainLength) - 1) + ")";
    if (uint64_t(l.otaAddress) + l.otaSize > kMaxFlashSize)
        return "boot selection area " + hex32(l.otaAddress) + "+" + hex32(l.otaSize) +
               " ends past " + std::to_string(kMaxFlashSize >> 20) + " MiB of flash";
    return {};
}

std::string secondLayoutFault(const FlashLayout &l) {
    if (!l.hasOta())
        return "the main image names no boot selection data, so the second image has no flash "
               "address";
    const uint64_t end = uint64_t(l.otaAddress) + l.otaSize + l.secondLength;
    if (end > kMaxFlashSize)
        return "second image at flash " + hex32(uint64_t(l.otaAddress) + l.otaSize) + " (" +
               std::to_string(l.secondLength) + " bytes) ends past " +
               std::to_string(kMaxFlashSize >> 20) + " MiB of flash";
    return {};
}

}  // namespace vtl::image
