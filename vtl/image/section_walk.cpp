#include "image/section_walk.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "image/format.h"

namespace vtl::image {

std::string hex32(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIX64, value);
    return text;
}

namespace {

// One walk: the request, the region's end and the result so far.
class Walker {
  public:
    explicit Walker(const WalkRequest &request)
        : request_(request),
          src_(*request.source),
          regionEnd_(std::min<uint64_t>(request.regionEnd, src_.size())),
          place_(std::string(" at ") + request.placeWord + " "),
          endsAt_(std::string(request.regionName) + " ends at " + hex32(regionEnd_)) {}

    WalkResult run() {
        uint64_t offset = request_.firstOffset;
        for (unsigned number = request_.firstNumber;; ++number) {
            SectionRecord r;
            uint64_t pos = 0;
            if (!checkSection(number, offset, r, pos)) return result_;
            result_.sections.push_back({r, pos});
            const uint64_t end = offset + kHeaderSize + r.data_size;
            if (r.next_section == kChainEnd) {
                result_.endOffset = end;
                result_.chainEnded = true;
                break;
            }
            if (!checkNext(number, pos, offset, end, r.next_section)) return result_;
            if (request_.stopAfter && result_.sections.size() >= request_.stopAfter) {
                result_.endOffset = end;
                return result_;
            }
            offset = r.next_section;
        }
        if (request_.firstNumber == 1) checkDescriptor();
        return result_;
    }

  private:
    // Section `number` at image offset `offset`: its header (into `r`, its
    // source position into `pos`), magic, header CRC, flags, and its data
    // inside the region with the right CRC.
    bool checkSection(unsigned number, uint64_t offset, SectionRecord &r, uint64_t &pos) {
        const int64_t signedPos = request_.imageBase + int64_t(offset);
        if (number > kMaxSections)
            return fail("chain longer than " + std::to_string(kMaxSections) + " sections", number,
                        uint64_t(signedPos));
        if (signedPos < int64_t(request_.regionStart) || uint64_t(signedPos) > regionEnd_ ||
            regionEnd_ - uint64_t(signedPos) < kHeaderSize) {
            const char *what =
                uint64_t(signedPos) >= regionEnd_ ? "header missing" : "header cut short";
            return fail(what, number, uint64_t(signedPos), endsAt_);
        }
        pos = uint64_t(signedPos);
        uint8_t bytes[kHeaderSize];
        if (!src_.read(pos, bytes, kHeaderSize)) return fail("read error", number, pos);
        r = decodeHeader(bytes);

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
        if (r.data_size > regionEnd_ - dataPos)
            return fail("data of " + std::to_string(r.data_size) + " bytes cut short", number,
                        dataPos, endsAt_);
        uint32_t dataCrc = 0;
        if (!crcOfRange(src_, dataPos, r.data_size, dataCrc))
            return fail("read error", number, dataPos);
        if (dataCrc != r.data_crc)
            return fail("data CRC mismatch", number, dataPos,
                        "stored " + hex32(r.data_crc) + ", computed " + hex32(dataCrc));
        return true;
    }

    // The link to the next section must lead forward, right behind this
    // section's data (`end`) and inside the region.
    bool checkNext(unsigned number, uint64_t pos, uint64_t offset, uint64_t end,
                   uint32_t nextOffset) {
        const std::string next = "next_section " + hex32(nextOffset);
        if (nextOffset <= offset) return fail("chain loops back", number, pos, next);
        if (nextOffset < end)
            return fail("next_section points into the section's own data", number, pos, next);
        if (request_.imageBase + int64_t(nextOffset) >= int64_t(regionEnd_))
            return fail("next_section points past the end", number, pos, next + ", " + endsAt_);
        if (nextOffset != end)
            return fail("next_section leaves a gap", number, pos,
                        next + ", expected " + hex32(end));
        return true;
    }

    // A whole image's first section describes the chain: its count and length.
    void checkDescriptor() {
        const WalkedSection &first = result_.sections.front();
        const ImageDescriptor d = readDescriptor(first.record);
        if (d.sectionCount == result_.sections.size() && d.imageLength == result_.endOffset) return;
        fail("image descriptor does not match the chain", 1, first.position,
             "it names " + std::to_string(d.sectionCount) + " sections of " +
                 std::to_string(d.imageLength) + " bytes, the chain has " +
                 std::to_string(result_.sections.size()) + " of " +
                 std::to_string(result_.endOffset));
    }

    // Records "<what> in section N at <place> 0x...[ (<detail>)]"; false.
    bool fail(const std::string &what, unsigned number, uint64_t position,
              const std::string &detail = {}) {
        std::string fault =
            what + " in section " + std::to_string(number) + place_ + hex32(position);
        if (!detail.empty()) fault += " (" + detail + ")";
        result_.status = Status::failure(std::move(fault));
        return false;
    }

    const WalkRequest &request_;
    const ByteSource &src_;
    const uint64_t regionEnd_;
    const std::string place_;
    const std::string endsAt_;
    WalkResult result_;
};

}  // namespace

WalkResult walkSections(const WalkRequest &request) {
    return Walker(request).run();
}

}  // namespace vtl::image
