#include "image/boot_check.h"

#include "image/boot_record.h"
#include "image/byte_source.h"
#include "image/format.h"
#include "image/layout.h"
#include "image/section_walk.h"

namespace vtl::image {
namespace {

WalkRequest flashWalk(const ByteSource &src) {
    WalkRequest request;
    request.source = &src;
    request.regionEnd = src.size();
    request.placeWord = "flash";
    request.regionName = "flash";
    return request;
}

std::string verdict(int index, const WalkResult &walk, size_t sectionCount) {
    if (!walk.ok()) return "boot: FAILED image " + std::to_string(index) + ": " + walk.fault;
    return "boot: image " + std::to_string(index) + " OK (" + std::to_string(sectionCount) +
           " sections)";
}

}  // namespace

std::string checkBoot(const uint8_t *flash, uint32_t flashSize) {
    MemorySource src(flash, flashSize);

    WalkRequest bootWalk = flashWalk(src);
    bootWalk.stopAfter = 1;
    const WalkResult boot = walkSections(bootWalk);
    if (!boot.ok()) return verdict(0, boot, 0);
    const ImageDescriptor d = readDescriptor(boot.sections[0].record);

    if (d.otaAddress == kNone && d.otaSize == kNone) {
        const WalkResult image0 = walkSections(flashWalk(src));
        return verdict(0, image0, image0.sections.size());
    }
    FlashLayout named;
    named.otaAddress = d.otaAddress;
    named.otaSize = d.otaSize;
    named.mainLength = uint32_t(boot.endOffset);
    if (std::string fault = mainLayoutFault(named); !fault.empty())
        return "boot: FAILED: image 0 names unusable boot selection data: " + fault;
    const std::string where = "boot selection data at flash " + hex32(d.otaAddress);
    if (uint64_t(d.otaAddress) + kBootRecordSize > flashSize)
        return "boot: FAILED: " + where + " lies outside the flash (" + hex32(flashSize) +
               " bytes)";
    BootRecord record;
    if (std::string fault = readBootRecord(flash + d.otaAddress, record); !fault.empty())
        return "boot: FAILED: " + where + ": " + fault;
    if (record.otaSize != d.otaSize)
        return "boot: FAILED: " + where + " names an area of " + hex32(record.otaSize) +
               " bytes, image 0 one of " + hex32(d.otaSize);

    if (record.bootIndex == 0) {
        WalkRequest request = flashWalk(src);
        request.regionEnd = d.otaAddress;  // image 0 must end below its boot selection data
        request.regionName = "boot selection data";
        const WalkResult image0 = walkSections(request);
        return verdict(0, image0, image0.sections.size());
    }

    // Image 1: its boot section is not stored; it would take the same F bytes
    // as image 0's, so the image counts its offsets from otaAddress + otaSize - F.
    const uint64_t bootLength = boot.endOffset;
    const uint64_t start = uint64_t(d.otaAddress) + record.otaSize;
    WalkRequest request = flashWalk(src);
    request.regionStart = start;
    request.imageBase = int64_t(start) - int64_t(bootLength);
    request.firstOffset = uint32_t(bootLength);
    request.firstNumber = 2;
    const WalkResult image1 = walkSections(request);
    return verdict(1, image1, image1.sections.size() + 1);
}

}  // namespace vtl::image
