/*
 * Adapts a ByteSource to the device core's section walker and turns the walker's report into a
 * result for host code. One local object is both reader and visitor: the walker pulls bytes and
 * range CRCs through it and hands sections back through it, straight into the result's list.
 * Afterwards the end offset, the chain flag and any fault text are taken from the report.
 */
#include "image/section_walk.h"

#include <cinttypes>
#include <cstdio>

#include "devcore/image_format.h"
#include "image/format.h"

namespace vtl::image {

std::string hex32(uint64_t value) {
    // Eight digits are the minimum, not the limit: a 64-bit value can take sixteen, 19 bytes with
    // prefix and terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIX64, value);
    return text;
}

namespace {

// A ByteSource as the format walker's reader, collecting the sections that
// checked.
class Collector final : public devcore::image::ImageReader, public devcore::image::SectionVisitor {
  public:
    Collector(const ByteSource &source, std::vector<WalkedSection> &sections)
        : source_(source), sections_(sections) {}

    bool read(uint64_t position, uint8_t *out, uint32_t length) override {
        return source_.read(position, out, length);
    }
    bool crcOf(uint64_t position, uint64_t length, uint32_t &crc) override {
        return crcOfRange(source_, position, length, crc);
    }
    void visit(const devcore::image::SectionHeader &header, uint64_t position) override {
        sections_.push_back({toRecord(header), position});
    }

  private:
    const ByteSource &source_;
    std::vector<WalkedSection> &sections_;
};

}  // namespace

WalkResult walkSections(const WalkRequest &request) {
    WalkResult result;
    Collector collector(*request.source, result.sections);
    devcore::image::WalkPlan plan;
    plan.regionStart = request.regionStart;
    plan.regionEnd = request.regionEnd;
    plan.imageBase = request.imageBase;
    plan.firstOffset = request.firstOffset;
    plan.firstNumber = request.firstNumber;
    plan.stopAfter = request.stopAfter;
    const devcore::image::WalkReport report =
        devcore::image::walkSections(collector, request.source->size(), plan, &collector);
    result.endOffset = report.endOffset;
    result.chainEnded = report.chainEnded;
    // Sections visited before the fault stay in result.sections beside the failure.
    if (!report.ok()) {
        devcore::Line fault;
        devcore::image::describe(report, request.placeWord, request.regionName, fault);
        result.status = Status::failure(fault.text());
    }
    return result;
}

}  // namespace vtl::image
