/*
 * Opens a parser on an image file, prints its section table and works out which file ranges an
 * update programs. inspectImage parses, lists, keeps the parser's message and then settles the
 * plan; listing and settling both need the records that the parse put into the plan. The parser
 * stays open only when the result is Update; otherwise it is released and its handle reset,
 * leaving the caller nothing to close.
 */
#include "update/image_inspection.h"

#include <string_view>

namespace vtlflash {
namespace {

// The position in this table is the section kind, so new names can only go at the end.
const char *const kSectionNames[] = {"boot",    "app",     "app_xip",  "net",    "net_ap",
                                     "wlan_bl", "wlan_fw", "wlan_sdd", "app_ext"};

constexpr size_t kSeparatorWidth = 107;
constexpr uint32_t kSectionHeaderSize = 64;

// Case matters, so "A.CIMG" is no match. The length test comes first because a shorter path would
// wrap the start position and make substr throw.
bool endsWithCimg(const std::string &path) {
    constexpr std::string_view kSuffix = ".cimg";
    return path.size() >= kSuffix.size() &&
           std::string_view(path).substr(path.size() - kSuffix.size()) == kSuffix;
}

void appendRow(std::string &text, int row, const SectionRecord *record) {
    uint32_t id = recordU32(record, section_field::kId);
    text += formatText(" %-7d 0x%08X\t %-11s 0x%08X\t\t 0x%08X\t\t 0x%08X\t\t 0x%08X\t\t 0x", row,
                       id, sectionName(id), recordU32(record, section_field::kSramOffs),
                       recordU32(record, section_field::kDataSize),
                       recordU32(record, section_field::kNextSection),
                       recordU32(record, section_field::kAttribute));
    // The private bytes read as one number, least significant byte first.
    const uint8_t *priv = recordBytes(record) + section_field::kPrivate;
    // The unsigned index is tested before it drops, so the loop ends after byte 0. Leading bytes
    // 01 02 03 come out last, as 030201.
    for (size_t i = section_field::kPrivateSize; i-- > 0;) text += formatText("%02X", priv[i]);
    text += "\r\n";
}

void invalidImage(const PortJob &job, Console &out, ParserHandle &parser) {
    out.write(formatText("Invalid image:%s\n", job.imagePath.c_str()));
    VTL_FwParserDeinitByHandle(parser);
    parser = kNoHandle;
}

// Settles the plan after a good parse. Returns false for an invalid image.
// Besides an unknown combined check, an image is invalid when its combined
// plan cannot be computed: a ".cimg" length needs the last two records, the
// second image offset needs the first, and the second image's flash address
// needs both otaAddress and otaSize.
bool settlePlan(const PortJob &job, ParserHandle parser, UpdatePlan &plan) {
    plan.mainImageOffset = 0;
    plan.combinedCheck = VTL_FwParserCheckCombinedImgByHandle(parser);
    uint32_t secondImageFileOffset = 0;
    if (plan.combinedCheck == 0) {
        // The parser's check does not report a combined file here, so the file name alone decides
        // whether a second image follows.
        plan.combined = endsWithCimg(job.imagePath);
        if (plan.combined) {
            if (plan.sectionCount < 2) return false;
            const SectionRecord *secondToLast = plan.sections[plan.sectionCount - 2];
            const SectionRecord *last = plan.sections[plan.sectionCount - 1];
            // For instance, a next-section value of 0x20000, a last data size of 0x1000 and the
            // 64-byte header give 0x21040, which is also where the second image is taken to start.
            plan.mainImageLength = recordU32(secondToLast, section_field::kNextSection) +
                                   recordU32(last, section_field::kDataSize) + kSectionHeaderSize;
            secondImageFileOffset = plan.mainImageLength;
        }
    } else if (plan.combinedCheck == 1) {
        plan.combined = true;
        uint32_t imageOneLength = 0;
        // The parser supplies both positions. The second image's length is dropped, since its
        // programming runs to the end of the file.
        VTL_FwParserGetImgInfoByHandle(parser, 0, &plan.mainImageOffset, &plan.mainImageLength);
        VTL_FwParserGetImgInfoByHandle(parser, 1, &secondImageFileOffset, &imageOneLength);
    } else {
        return false;
    }
    if (plan.combined) {
        if (plan.sectionCount < 1) return false;
        if (plan.otaAddress == kNoAddress || plan.otaSize == kNoAddress) return false;
        // Skips the start of the second image by the first record's next-section value: with
        // 0x8000 and a second image at 0x21040, programming reads from file offset 0x29040.
        plan.secondImageOffset =
            recordU32(plan.sections[0], section_field::kNextSection) + secondImageFileOffset;
    }
    return true;
}

}  // namespace

const char *sectionName(uint32_t id) {
    // Only the low byte counts: 0x00000102 is kind 2, "app_xip".
    uint32_t kind = id & 0xFF;
    return kind < std::size(kSectionNames) ? kSectionNames[kind] : "unknown";
}

std::string buildSectionListing(const SectionRecord *const *sections, int32_t sectionCount,
                                uint32_t otaAddress, uint32_t otaSize) {
    const std::string separator = std::string(kSeparatorWidth, '*') + "\r\n";
    // The first record's version stands for the whole file; without records it is shown as 0 and
    // the array is not touched.
    int32_t version =
        sectionCount > 0 ? int32_t(recordU32(sections[0], section_field::kVersion)) : 0;
    std::string text = separator;
    text += formatText(
        "bin version: %d\r\nbin count: %d\r\nOTA address: 0x%08X\r\nOTA size: 0x%08X\r\n", version,
        sectionCount, otaAddress, otaSize);
    text += separator;
    text +=
        "No.\t\t ID\t\t\t Name\t\t sram_offs\t\t data_size\t\t next_section\t attribute\t\t "
        "private\r\n";
    for (int32_t i = 0; i < sectionCount; ++i) appendRow(text, i + 1, sections[i]);
    return text;
}

InspectionResult inspectImage(const PortJob &job, Console &out, ParserHandle &parser,
                              UpdatePlan &plan) {
    out.write(formatText("image:%s\n", job.imagePath.c_str()));
    parser = VTL_FwParserInitHandle();
    out.write(formatText("VTL_FwParserInitHandle:[%d]\n", parser));

    bool parsed = parser != kNoHandle &&
                  VTL_FwParserSetFilePathByHandle(parser, job.imagePath.c_str()) == 0 &&
                  VTL_FwParserFileParseByHandle(parser) == 0;
    if (parsed) {
        plan.sectionCount = VTL_FwParserGetBinCntByHandle(parser);
        plan.sections = VTL_FwParserGetFileInfoByHandle(parser);
        parsed = plan.sections != nullptr;
    }
    if (parsed) {
        plan.otaAddress = VTL_FwParserGetOtaAddrByHandle(parser);
        plan.otaSize = VTL_FwParserGetOtaSizeByHandle(parser);
        out.write(
            buildSectionListing(plan.sections, plan.sectionCount, plan.otaAddress, plan.otaSize));
    }

    const char *message = VTL_GetMsgByHandle(parser);
    if (message && *message) out.write(formatText("handle %d:%s\n", parser, message));
    // Copied before the parser can be released below, because the plan outlives it.
    plan.parserMessage = message ? message : "";

    // A listing ends here even after a good parse, so the checks for an update never apply to it.
    // plan.sections keeps its pointer after the release: it may be tested for null but not
    // followed.
    if (!parsed || job.updateFlag == 0) {
        VTL_FwParserDeinitByHandle(parser);
        parser = kNoHandle;
        return InspectionResult::Finished;
    }
    if (!settlePlan(job, parser, plan)) {
        invalidImage(job, out, parser);
        return InspectionResult::Finished;
    }
    // A combined plan writes boot selection data for the job's index, and
    // the device knows images 0 and 1 only: refuse any other index before
    // the device is contacted, rather than program the main image and then
    // fail at the boot selection data.
    if (plan.combined && job.bootImageIndex != 0 && job.bootImageIndex != 1) {
        out.write(formatText("Invalid boot image index:%d: %s has images 0 and 1\n",
                             job.bootImageIndex, job.imagePath.c_str()));
        VTL_FwParserDeinitByHandle(parser);
        parser = kNoHandle;
        return InspectionResult::Finished;
    }
    return InspectionResult::Update;
}

}  // namespace vtlflash
