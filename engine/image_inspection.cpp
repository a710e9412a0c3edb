#include "engine/image_inspection.h"

#include <iterator>

namespace vtlflash {
namespace {

const char *const kSectionNames[] = {"boot",    "app",     "app_xip",  "net",    "net_ap",
                                     "wlan_bl", "wlan_fw", "wlan_sdd", "app_ext"};

constexpr size_t kSeparatorWidth = 107;

void appendRow(std::string &text, int row, const SectionRecord *record) {
    uint32_t id = recordU32(record, section_field::kId);
    text += formatText(" %-7d 0x%08X\t %-11s 0x%08X\t\t 0x%08X\t\t 0x%08X\t\t 0x%08X\t\t 0x", row,
                       id, sectionName(id), recordU32(record, section_field::kSramOffs),
                       recordU32(record, section_field::kDataSize),
                       recordU32(record, section_field::kNextSection),
                       recordU32(record, section_field::kAttribute));
    // The private bytes read as one number, least significant byte first.
    const uint8_t *priv = recordBytes(record) + section_field::kPrivate;
    for (size_t i = section_field::kPrivateSize; i-- > 0;) text += formatText("%02X", priv[i]);
    text += "\r\n";
}

// Path, parse, section count and records, in this order; the first refusal
// ends the parse. Fills the answers the listing needs.
bool parseImage(const PortJob &job, const ParserInstance &parser, ParserAnswers &answers) {
    const int handle = parser.handle();
    if (!parser.isOpen() || VTL_FwParserSetFilePathByHandle(handle, job.imagePath.c_str()) != 0 ||
        VTL_FwParserFileParseByHandle(handle) != 0)
        return false;
    answers.sectionCount = VTL_FwParserGetBinCntByHandle(handle);
    answers.sections = VTL_FwParserGetFileInfoByHandle(handle);
    if (answers.sections == nullptr) return false;
    answers.otaAddress = VTL_FwParserGetOtaAddrByHandle(handle);
    answers.otaSize = VTL_FwParserGetOtaSizeByHandle(handle);
    return true;
}

// The combined check, and for a container where its two images lie (the
// results of those two queries are not looked at).
void askAboutImages(const ParserInstance &parser, ParserAnswers &answers) {
    answers.combinedCheck = VTL_FwParserCheckCombinedImgByHandle(parser.handle());
    if (answers.combinedCheck != 1) return;
    for (int index = 0; index < 2; ++index) {
        ImageSpan &image = answers.images[index];
        VTL_FwParserGetImgInfoByHandle(parser.handle(), index, &image.offset, &image.length);
    }
}

// Prints why the image cannot be updated; true when it can.
bool acceptPlan(const PortJob &job, Console &out, PlanVerdict verdict) {
    switch (verdict) {
        case PlanVerdict::InvalidImage:
            out.write(formatText("Invalid image:%s\n", job.imagePath.c_str()));
            return false;
        case PlanVerdict::InvalidBootIndex:
            out.write(formatText("Invalid boot image index:%d: %s has images 0 and 1\n",
                                 job.bootImageIndex, job.imagePath.c_str()));
            return false;
        case PlanVerdict::Update:
            break;
    }
    return true;
}

}  // namespace

const char *sectionName(uint32_t id) {
    uint32_t kind = id & 0xFF;
    return kind < std::size(kSectionNames) ? kSectionNames[kind] : "unknown";
}

std::string buildSectionListing(const SectionRecord *const *sections, int32_t sectionCount,
                                uint32_t otaAddress, uint32_t otaSize) {
    const std::string separator = std::string(kSeparatorWidth, '*') + "\r\n";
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

Inspection inspectImage(const PortJob &job, Console &out) {
    out.write(formatText("image:%s\n", job.imagePath.c_str()));
    ParserInstance parser = ParserInstance::open();
    out.write(formatText("VTL_FwParserInitHandle:[%d]\n", parser.handle()));

    Inspection inspection;
    ParserAnswers answers;
    const bool parsed = parseImage(job, parser, answers);
    if (parsed) {
        out.write(buildSectionListing(answers.sections, answers.sectionCount, answers.otaAddress,
                                      answers.otaSize));
    }
    inspection.plan.sections = answers.sections;
    inspection.plan.sectionCount = answers.sectionCount;

    const char *message = parser.message();
    if (message && *message) out.write(formatText("handle %d:%s\n", parser.handle(), message));
    inspection.plan.parserMessage = message ? message : "";

    // Every way out below that is not an update releases the parser as the
    // local owner goes, after the last line of the inspection.
    if (!parsed || job.updateFlag == 0) return inspection;
    askAboutImages(parser, answers);
    PlanResult result = planUpdate(answers, job.imagePath, job.bootImageIndex);
    result.plan.parserMessage = std::move(inspection.plan.parserMessage);
    inspection.plan = std::move(result.plan);
    if (!acceptPlan(job, out, result.verdict)) return inspection;
    inspection.update = true;
    inspection.parser = std::move(parser);
    return inspection;
}

}  // namespace vtlflash
