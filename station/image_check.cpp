// The image checks before the run.
#include "image_check.h"

#include <algorithm>

#include "engine/image_inspection.h"
#include "engine/update_plan.h"
#include "file_digest.h"
#include "platform/file.h"

namespace station {

namespace {

constexpr uint64_t kBlock = 65536;

// Swallows the listing the inspection prints: the station checks quietly.
class QuietConsole final : public vtlflash::Console {
  public:
    void write(std::string_view text) override { last_ = text; }
    const std::string &last() const { return last_; }

  private:
    std::string last_;
};

uint64_t roundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace

bool checkImage(const UnitOptions &options, ImageFacts &facts, std::string &error) {
    const std::string &path = options.imagePath;
    vtlflash::File file = vtlflash::File::openForReading(path);
    if (!file.isOpen() || !file.isRegular()) {
        error =
            "image " + path + ": " + (file.error().empty() ? "not a regular file" : file.error());
        return false;
    }
    facts.fileLength = file.length();
    file.close();
    const auto digest = vtlrecord::fileSha256(path, error);
    if (!digest) return false;
    facts.sha256 = *digest;

    vtlflash::PortJob job;
    job.imagePath = path;
    job.updateFlag = 1;
    job.bootImageIndex = options.bootImageIndex;
    QuietConsole quiet;
    vtlflash::Inspection inspection = vtlflash::inspectImage(job, quiet);
    if (!inspection.update) {
        std::string why = quiet.last();
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        error = "image " + path + " cannot be used for an update" +
                (why.empty() ? std::string() : " (" + why + ")");
        return false;
    }
    // The update's own plan of what goes where (the rule vtlflash follows
    // too); each stretch rounded out to the erase units it touches.
    vtlflash::settleFlash(inspection.plan, facts.fileLength);
    const vtlflash::FlashPlan &plan = inspection.plan.flash;
    if (plan.missingPiece) {
        error = "image " + path + " is too short: the " + plan.missingPiece + " needs " +
                std::to_string(plan.neededFileLength) + " bytes";
        return false;
    }
    facts.ranges.clear();
    for (const vtlflash::FlashStretch &stretch : plan.stretches) {
        const uint64_t unit = stretch.kind == vtlflash::StretchKind::MainImage ||
                                      stretch.kind == vtlflash::StretchKind::SecondImageRest ||
                                      stretch.kind == vtlflash::StretchKind::SecondHeadBlock
                                  ? kBlock
                                  : 4096;
        const uint64_t first = stretch.address / unit * unit;
        facts.ranges.emplace_back(first, roundUp(uint64_t(stretch.address) + stretch.length, unit));
    }
    std::sort(facts.ranges.begin(), facts.ranges.end());
    return true;
}

bool overlaps(const ImageFacts &facts, uint64_t address, uint64_t length) {
    for (const auto &[first, end] : facts.ranges)
        if (address < end && first < address + length) return true;
    return false;
}

}  // namespace station
