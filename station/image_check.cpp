// The image checks before the run.
#include "image_check.h"

#include <algorithm>

#include "file_digest.h"
#include "platform/file.h"
#include "update/image_inspection.h"
#include "update/second_image.h"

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

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

bool checkImage(const UnitOptions &options, ImageFacts &facts, std::string &error) {
    const std::string &path = options.imagePath;
    vtlflash::File file = vtlflash::File::openForReading(path);
    if (!file.isOpen() || !file.isRegular()) {
        error = "image " + path + ": " + (file.error().empty() ? "not a regular file" : file.error());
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
    const vtlflash::UpdatePlan &plan = inspection.plan;
    facts.ranges.clear();
    const uint64_t mainLength = plan.combined ? plan.mainImageLength : facts.fileLength;
    facts.ranges.emplace_back(0, roundUp(mainLength, kBlock));
    if (plan.otaAddress != vtlflash::kNoAddress && plan.otaSize != vtlflash::kNoAddress)
        facts.ranges.emplace_back(plan.otaAddress, uint64_t(plan.otaAddress) + 4096);
    if (plan.combined) {
        const vtlflash::SecondImageHead head = vtlflash::secondImageHead(plan);
        const uint64_t secondLength = facts.fileLength - plan.secondImageOffset;
        const uint64_t start = head.address % 4096 != 0 ? head.blockBase : head.address;
        facts.ranges.emplace_back(start, roundUp(uint64_t(head.address) + secondLength, kBlock));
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
