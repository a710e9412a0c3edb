/*
 * Makes the inputs of the image tests and replays in memory what the flashing tool does with them.
 * Images come from the library's own builder and can then be altered field by field. ApiParser
 * parses a file through the C interface, toolPlan turns the parsed handle into offsets and
 * lengths, and programFlash applies those to an erased flash picture. The plan must be taken while
 * the parser lives, but holds plain numbers and may outlive it.
 */
#include "image_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "vtl/vtl.h"

namespace fixtures {

vtl::image::SectionInput section(uint8_t kind, size_t size, uint8_t seed) {
    vtl::image::SectionInput s;
    s.id = kind;
    s.sramOffset = 0x20000000u + kind * 0x1000u;
    s.attribute = 0x100u + kind;
    s.data.resize(size);
    // 13 is odd, so the pattern runs through 256 different bytes before it repeats; i >> 8 then
    // shifts each following block by one. With seed 1, byte 0 is 1 and byte 256 is 2.
    for (size_t i = 0; i < size; ++i) s.data[i] = uint8_t(seed + i * 13 + (i >> 8));
    return s;
}

ImageInput mainImage(uint32_t otaAddress, uint32_t otaSize) {
    ImageInput in;
    in.version = 7;
    in.otaAddress = otaAddress;
    in.otaSize = otaSize;
    in.sections = {section(0, 0x100, 1), section(1, 0x2345, 2), section(3, 0x80, 3)};
    return in;
}

ImageInput secondImage() {
    ImageInput in;
    in.version = 8;
    in.sections = {section(0, 0x100, 4), section(1, 0x3000, 5), section(6, 0x1234, 6)};
    return in;
}

Bytes build(const ImageInput &input) {
    vtl::image::BuildResult r = vtl::image::buildImage(input);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    return r.bytes;
}

Bytes combine(const Bytes &main, const Bytes &second, bool concatenated) {
    vtl::image::BuildResult r = vtl::image::combineImages(main, second, concatenated);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    return r.bytes;
}

void setField(Bytes &image, size_t headerPosition, size_t fieldOffset, uint32_t value) {
    vtl::image::storeLe32(image.data() + headerPosition + fieldOffset, value);
    // Sealing comes last because it has to cover the stored field; the section's data is left as
    // it was.
    vtl::image::sealHeader(image.data() + headerPosition);
}

std::vector<size_t> headerPositions(const Bytes &image, size_t start) {
    std::vector<size_t> positions;
    size_t pos = start;
    for (;;) {
        positions.push_back(pos);
        const uint32_t next = vtl::image::loadLe32(image.data() + pos + 0x20);
        if (next == vtl::image::kChainEnd) return positions;
        // next_section counts from the start of the image, not of the buffer.
        pos = start + next;
    }
}

ApiParser::ApiParser(const std::string &path) {
    handle = VTL_FwParserInitHandle();
    EXPECT_GE(handle, 1);
    EXPECT_EQ(VTL_FwParserSetFilePathByHandle(handle, path.c_str()), 0);
    result = VTL_FwParserFileParseByHandle(handle);
}

ApiParser::~ApiParser() {
    EXPECT_EQ(VTL_FwParserDeinitByHandle(handle), 0);
}

std::string ApiParser::message() const {
    return VTL_GetMsgByHandle(handle);
}

ToolPlan toolPlan(const ApiParser &parser, const std::string &path, uint32_t fileLength) {
    ToolPlan plan;
    const int h = parser.handle;
    const int count = VTL_FwParserGetBinCntByHandle(h);
    const SectionRecord *const *records = VTL_FwParserGetFileInfoByHandle(h);
    plan.otaAddress = VTL_FwParserGetOtaAddrByHandle(h);
    plan.otaSize = VTL_FwParserGetOtaSizeByHandle(h);
    plan.combinedCheck = VTL_FwParserCheckCombinedImgByHandle(h);
    const bool cimg = path.size() >= 5 && path.compare(path.size() - 5, 5, ".cimg") == 0;
    if (plan.combinedCheck == 0 && cimg && count >= 2) {
        plan.combined = true;
        // The last but one record's next_section is where the last header starts: for mainImage,
        // 0x24C5 + 0x80 data bytes + 64 header bytes = 0x2585.
        plan.mainImageLength =
            records[count - 2]->next_section + records[count - 1]->data_size + 64;
    } else if (plan.combinedCheck == 0) {
        plan.mainImageLength = fileLength;
    } else if (plan.combinedCheck == 1) {
        plan.combined = true;
        uint32_t length1 = 0;
        VTL_FwParserGetImgInfoByHandle(h, 0, &plan.mainImageOffset, &plan.mainImageLength);
        VTL_FwParserGetImgInfoByHandle(h, 1, &plan.secondImageOffset, &length1);
    }
    // The second image is programmed from behind its boot section, whose length is read from the
    // main image. In a container the offset already points at image 1; in a pair it is still 0, so
    // the main image's length is added.
    if (plan.combined)
        plan.secondImageOffset +=
            records[0]->next_section + (plan.combinedCheck == 1 ? 0 : plan.mainImageLength);
    return plan;
}

Bytes programFlash(const Bytes &file, const ToolPlan &plan, int bootIndex, uint32_t flashSize) {
    Bytes flash(flashSize, 0xFF);
    // The sums are 64-bit, so an address near the top of the 32-bit range cannot wrap past the
    // check. A piece that does not fit fails the test and is not copied.
    auto place = [&](uint64_t address, const uint8_t *data, uint64_t length) {
        EXPECT_LE(address + length, flashSize) << "flash picture too small";
        if (address + length <= flashSize) std::memcpy(flash.data() + address, data, length);
    };
    EXPECT_LE(uint64_t(plan.mainImageOffset) + plan.mainImageLength, file.size());
    place(0, file.data() + plan.mainImageOffset, plan.mainImageLength);
    if (plan.otaAddress != kNone && plan.otaSize != kNone) {
        uint8_t record[4096];
        EXPECT_EQ(VTL_GenerateOTABuf(record, sizeof record, plan.otaSize, bootIndex), 0);
        place(plan.otaAddress, record, sizeof record);
    }
    if (plan.combined) {
        EXPECT_LE(plan.secondImageOffset, file.size());
        place(uint64_t(plan.otaAddress) + plan.otaSize, file.data() + plan.secondImageOffset,
              file.size() - plan.secondImageOffset);
    }
    return flash;
}

}  // namespace fixtures
