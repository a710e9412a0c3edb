#include "image/section_walk.h"

#include <cinttypes>
#include <cstdio>

#include "image/format.h"

namespace vtl::image {

std::string hex32(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIX64, value);
    return text;
}

WalkResult walkSections(const WalkRequest &request) {
    WalkResult result;
    const ByteSource &src = *request.source;
    const uint64_t regionEnd = std::min<uint64_t>(request.regionEnd, src.size());
    const std::string place = std::string(" at ") + request.placeWord + " ";
    const std::string endsAt = std::string(request.regionName) + " ends at " + hex32(regionEnd);
    // "<what> in section N at <place> 0x...[ (<detail>)]"
    auto fail = [&](const std::string &what, unsigned number, uint64_t position,
                    const std::string &detail = {}) {
        std::string fault =
            what + " in section " + std::to_string(number) + place + hex32(position);
        if (!detail.empty()) fault += " (" + detail + ")";
        result.status = Status::failure(std::move(fault));
        return result;
    };

    uint64_t offset = request.firstOffset;
    unsigned number = request.firstNumber;
    for (;;) {
        if (number > kMaxSections)
            return fail("chain longer than " + std::to_string(kMaxSections) + " sections", number,
                        uint64_t(request.imageBase + int64_t(offset)));
        const int64_t signedPos = request.imageBase + int64_t(offset);
        if (signedPos < int64_t(request.regionStart) || uint64_t(signedPos) > regionEnd ||
            regionEnd - uint64_t(signedPos) < kHeaderSize) {
            const char *what =
                uint64_t(signedPos) >= regionEnd ? "header missing" : "header cut short";
            return fail(what, number, uint64_t(signedPos), endsAt);
        }
        const uint64_t pos = uint64_t(signedPos);
        uint8_t bytes[kHeaderSize];
        if (!src.read(pos, bytes, kHeaderSize)) return fail("read error", number, pos);
        const SectionRecord r = decodeHeader(bytes);

        if (r.magic != kSectionMagic)
            return fail("bad section magic", number, pos, "found " + hex32(r.magic));
        const uint32_t crc = headerCrc(bytes);
        if (r.header_crc != crc)
            return fail("header CRC mismatch", number, pos,
                        "stored " + hex32(r.header_crc) + ", computed " + hex32(crc));
        if (r.flags & ~kKnownFlags)
            return fail("unknown flags", number, pos, "flags " + hex32(r.flags));
        const bool head = r.flags & kFlagImageHead;
        if (number == 1 && !head) return fail("image head flag missing", number, pos);
        if (number != 1 && head) return fail("image head flag on a later section", number, pos);

        const uint64_t dataPos = pos + kHeaderSize;
        if (r.data_size > regionEnd - dataPos)
            return fail("data of " + std::to_string(r.data_size) + " bytes cut short", number,
                        dataPos, endsAt);
        uint32_t dataCrc = 0;
        if (!crcOfRange(src, dataPos, r.data_size, dataCrc))
            return fail("read error", number, dataPos);
        if (dataCrc != r.data_crc)
            return fail("data CRC mismatch", number, dataPos,
                        "stored " + hex32(r.data_crc) + ", computed " + hex32(dataCrc));

        result.sections.push_back({r, pos});
        const uint64_t end = offset + kHeaderSize + r.data_size;
        if (r.next_section == kChainEnd) {
            result.endOffset = end;
            result.chainEnded = true;
            break;
        }
        const std::string next = "next_section " + hex32(r.next_section);
        if (r.next_section <= offset) return fail("chain loops back", number, pos, next);
        if (r.next_section < end)
            return fail("next_section points into the section's own data", number, pos, next);
        if (request.imageBase + int64_t(r.next_section) >= int64_t(regionEnd))
            return fail("next_section points past the end", number, pos, next + ", " + endsAt);
        if (r.next_section != end)
            return fail("next_section leaves a gap", number, pos,
                        next + ", expected " + hex32(end));
        if (request.stopAfter && result.sections.size() >= request.stopAfter) {
            result.endOffset = end;
            return result;
        }
        offset = r.next_section;
        ++number;
    }

    if (request.firstNumber == 1) {
        const WalkedSection &first = result.sections.front();
        const ImageDescriptor d = readDescriptor(first.record);
        if (d.sectionCount != result.sections.size() || d.imageLength != result.endOffset) {
            return fail("image descriptor does not match the chain", 1, first.position,
                        "it names " + std::to_string(d.sectionCount) + " sections of " +
                            std::to_string(d.imageLength) + " bytes, the chain has " +
                            std::to_string(result.sections.size()) + " of " +
                            std::to_string(result.endOffset));
        }
    }
    return result;
}

}  // namespace vtl::image
