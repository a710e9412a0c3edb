// The image checks before the run.
#include "image_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/image_bytes.h"
#include "engine/image_inspection.h"
#include "engine/update_plan.h"
#include "file_digest.h"
#include "platform/file.h"

namespace station {

namespace {

// Swallows the listing the inspection prints: the station checks quietly.
class QuietConsole final : public vtlflash::Console {
  public:
    // Each write replaces the one before, so last() holds only the newest text, which checkImage()
    // gives as the reason when the inspection yields no update.
    void write(std::string_view text) override { last_ = text; }
    const std::string &last() const { return last_; }

  private:
    std::string last_;
};

uint64_t roundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace

std::shared_ptr<PinnedImage> PinnedImage::pin(const std::string &original, std::string &error) {
    vtlflash::File file = vtlflash::File::openForReading(original);
    std::vector<uint8_t> bytes;
    if (!file.isOpen() || !file.readWhole(bytes, vtlflash::kMaxImageFileBytes)) {
        error = "image " + original + ": " +
                (file.error().empty() ? "not a regular file" : file.error());
        return nullptr;
    }
    std::shared_ptr<PinnedImage> pinned(new PinnedImage);
    pinned->original_ = original;
    pinned->stamp_ = file.stamp();
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtl-station-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        error = "image " + original + ": no private copy can be made in " + folder + ": " +
                vtlflash::errorText(errno);
        return nullptr;
    }
    pinned->folder_ = folder;
    pinned->path_ = folder + "/" + std::filesystem::path(original).filename().string();
    vtlflash::File copy = vtlflash::File::createForWriting(pinned->path_);
    if (!copy.isOpen() || !copy.writeAll(bytes.data(), bytes.size()) || !copy.close() ||
        ::chmod(pinned->path_.c_str(), 0400) != 0) {
        error = "image " + original + ": its private copy " + pinned->path_ +
                " cannot be written: " + copy.error();
        return nullptr;
    }
    return pinned;
}

PinnedImage::~PinnedImage() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

bool PinnedImage::changedOnDisk() {
    if (said_.load()) return false;
    if (vtlflash::stampOf(original_) == stamp_) return false;
    return !said_.exchange(true);
}

bool checkImage(const UnitOptions &options, ImageFacts &facts, std::string &error) {
    // Read once: the digest, the checks and every unit use these bytes.
    facts.pinned = PinnedImage::pin(options.imagePath, error);
    if (!facts.pinned) return false;
    const std::string &path = facts.pinned->path();
    vtlflash::File file = vtlflash::File::openForReading(path);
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
        error = "image " + options.imagePath + " cannot be used for an update" +
                (why.empty() ? std::string() : " (" + why + ")");
        return false;
    }
    // The update's own plan of what goes where (the rule vtlflash follows
    // too); each stretch rounded out to the erase units it touches.
    vtlflash::settleFlash(inspection.plan, facts.fileLength);
    const vtl::image::FlashPlan &plan = inspection.plan.flash;
    facts.combined = inspection.plan.combined;
    if (plan.missingPiece) {
        error = "image " + options.imagePath + " is too short: the " + plan.missingPiece +
                " needs " + std::to_string(plan.neededFileLength) + " bytes";
        return false;
    }
    facts.ranges.clear();
    for (const vtl::image::FlashStretch &stretch : plan.stretches) {
        const uint64_t unit = vtl::image::eraseUnit(stretch.kind);
        const uint64_t first = stretch.address / unit * unit;
        facts.ranges.emplace_back(first, roundUp(uint64_t(stretch.address) + stretch.length, unit));
    }
    std::sort(facts.ranges.begin(), facts.ranges.end());
    return true;
}

// Both ends are exclusive: against [0x10000, 0x20000), a 4096-byte sector at 0x1F000 overlaps and
// one at 0x20000 does not.
bool overlaps(const ImageFacts &facts, uint64_t address, uint64_t length) {
    for (const auto &[first, end] : facts.ranges)
        if (address < end && first < address + length) return true;
    return false;
}

}  // namespace station
