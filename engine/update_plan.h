// The update plan: where each piece of an image file goes in flash, settled
// from the parser's answers alone. No library call and no output here, so
// every rule of the plan can be checked from a table of answers.
//
// Thread-safety: pure functions over the caller's values.
#pragma once

#include <cstdint>
#include <string>

#include "device/device_library.h"
#include "image/flash_placement.h"

namespace vtlflash {

// The image format's rule of where each stretch goes (image/flash_placement.h).
using vtl::image::FlashOverrun;
using vtl::image::FlashPlan;
using vtl::image::FlashStretch;
using vtl::image::ImagePlacement;
using vtl::image::kBootSelectionSize;
using vtl::image::kNoAddress;
using vtl::image::StretchKind;

// Where an image of a combined container lies in the file.
struct ImageSpan {
    uint32_t offset = 0;
    uint32_t length = 0;
};

// What the parser said about a parsed image. `images` is asked for only
// when combinedCheck is 1; `sections` belongs to the parser instance.
struct ParserAnswers {
    const SectionRecord *const *sections = nullptr;
    int32_t sectionCount = 0;
    uint32_t otaAddress = kNoAddress;
    uint32_t otaSize = kNoAddress;
    int32_t combinedCheck = 0;  // 0 plain (".cimg" by name), 1 container, else invalid
    ImageSpan images[2];
};

// Where each piece of the image file goes. Offsets and lengths are 32-bit
// and wrap modulo 2^32. `sections` belongs to the parser instance and is
// valid until that instance is released.
struct UpdatePlan {
    const SectionRecord *const *sections = nullptr;
    int32_t sectionCount = 0;
    uint32_t otaAddress = kNoAddress;  // flash address of the boot selection data
    uint32_t otaSize = kNoAddress;     // its size; the second image starts at otaAddress + otaSize
    int32_t combinedCheck = 0;         // the parser's combined check: 0 or 1
    bool combined = false;             // a second image follows the main image in the file
    uint32_t mainImageOffset = 0;
    uint32_t mainImageLength = 0;    // only when combined: a plain image is programmed whole
    uint32_t secondImageOffset = 0;  // only when combined
    std::string parserMessage;       // the parser's message, for the closing summary
    FlashPlan flash;                 // settled by settleFlash() once the file's length is known

    ImagePlacement placement() const {
        return {mainImageOffset, mainImageLength, otaAddress, otaSize, combined, secondImageOffset};
    }
};

// Settles plan.flash for an image file of `fileLength` bytes.
inline void settleFlash(UpdatePlan &plan, uint64_t fileLength) {
    plan.flash = planFlash(plan.placement(), fileLength);
}

enum class PlanVerdict {
    Update,            // the plan is settled
    InvalidImage,      // unknown combined check, or a combined plan that cannot be computed
    InvalidBootIndex,  // a combined image boots image 0 or 1 only
};

struct PlanResult {
    PlanVerdict verdict;
    UpdatePlan plan;  // settled only for Update
};

// Settles the plan of an update of `imagePath` whose job asks to boot
// `bootImageIndex`.
PlanResult planUpdate(const ParserAnswers &answers, const std::string &imagePath,
                      int32_t bootImageIndex);

}  // namespace vtlflash
