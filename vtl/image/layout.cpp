/*
 * Computes how far an image file reaches into flash and checks that its parts fit, leaving the
 * main image's rules to devcore and adding the second image's here.
 */
#include "image/layout.h"

#include <algorithm>

#include "image/section_walk.h"

namespace vtl::image {

uint64_t FlashLayout::flashEnd() const {
    uint64_t end = mainLength;
    // Without a second image only the boot record counts, not all of otaSize. With 0x1000, 0x1800
    // and a second length of 264, the end is 0x2908.
    if (hasOta()) end = std::max<uint64_t>(end, uint64_t(otaAddress) + kBootRecordSize);
    if (combined && hasOta())
        end = std::max<uint64_t>(end, uint64_t(otaAddress) + otaSize + secondLength);
    return end;
}

Status checkMainLayout(const FlashLayout &l) {
    const devcore::image::MainLayout main{l.mainLength, l.otaAddress, l.otaSize};
    const devcore::image::LayoutFault fault = devcore::image::checkMainLayout(main);
    if (fault == devcore::image::LayoutFault::kNone) return Status::success();
    devcore::Line text;
    devcore::image::describe(fault, main, text);
    return Status::failure(text.text());
}

Status checkSecondLayout(const FlashLayout &l) {
    if (!l.hasOta())
        return Status::failure(
            "the main image names no boot selection data, so the second image has no flash "
            "address");
    // Added in 64 bits so a large address cannot wrap to a small end. Ending exactly at
    // kMaxFlashSize is allowed.
    const uint64_t end = uint64_t(l.otaAddress) + l.otaSize + l.secondLength;
    if (end > kMaxFlashSize)
        return Status::failure("second image at flash " +
                               hex32(uint64_t(l.otaAddress) + l.otaSize) + " (" +
                               std::to_string(l.secondLength) + " bytes) ends past " +
                               std::to_string(kMaxFlashSize >> 20) + " MiB of flash");
    return Status::success();
}

}  // namespace vtl::image
