#include "engine/update_plan.h"

#include <string_view>

namespace vtlflash {
namespace {

constexpr uint32_t kSectionHeaderSize = 64;

// Fills the combined fields of `plan`. False when the image is invalid:
// besides an unknown combined check, a combined plan that cannot be
// computed (a ".cimg" length needs the last two records, the second image
// offset needs the first, and the second image's flash address needs both
// otaAddress and otaSize).
bool settleImages(const ParserAnswers &answers, const std::string &imagePath, UpdatePlan &plan) {
    uint32_t secondImageFileOffset = 0;
    if (answers.combinedCheck == 0) {
        plan.combined = vtl::image::hasCimgName(imagePath);
        if (!plan.combined) return true;
        if (answers.sectionCount < 2) return false;
        const SectionRecord *secondToLast = answers.sections[answers.sectionCount - 2];
        const SectionRecord *last = answers.sections[answers.sectionCount - 1];
        plan.mainImageLength = recordU32(secondToLast, section_field::kNextSection) +
                               recordU32(last, section_field::kDataSize) + kSectionHeaderSize;
        secondImageFileOffset = plan.mainImageLength;
    } else if (answers.combinedCheck == 1) {
        // Image 1's length plays no part: the second image runs to the end
        // of the file.
        plan.combined = true;
        plan.mainImageOffset = answers.images[0].offset;
        plan.mainImageLength = answers.images[0].length;
        secondImageFileOffset = answers.images[1].offset;
    } else {
        return false;
    }
    if (answers.sectionCount < 1) return false;
    if (!plan.placement().hasBootSelection()) return false;
    plan.secondImageOffset =
        recordU32(answers.sections[0], section_field::kNextSection) + secondImageFileOffset;
    return true;
}

}  // namespace

PlanResult planUpdate(const ParserAnswers &answers, const std::string &imagePath,
                      int32_t bootImageIndex) {
    PlanResult result{PlanVerdict::Update, {}};
    UpdatePlan &plan = result.plan;
    plan.sections = answers.sections;
    plan.sectionCount = answers.sectionCount;
    plan.otaAddress = answers.otaAddress;
    plan.otaSize = answers.otaSize;
    plan.combinedCheck = answers.combinedCheck;
    if (!settleImages(answers, imagePath, plan)) {
        result.verdict = PlanVerdict::InvalidImage;
    } else if (plan.combined && bootImageIndex != 0 && bootImageIndex != 1) {
        // A combined plan writes boot selection data for the job's index,
        // and the device knows images 0 and 1 only: refuse any other index
        // before the device is contacted, rather than program the main
        // image and then fail at the boot selection data.
        result.verdict = PlanVerdict::InvalidBootIndex;
    }
    return result;
}

}  // namespace vtlflash
