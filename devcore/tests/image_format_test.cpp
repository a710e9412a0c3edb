// The image format's walk reports each fault as a kind, the section and the
// source position it lies at, and the values it names; the container header
// codec reads back what it writes. (The messages made from these are the
// image parser's and the boot check's tests.)
#include "devcore/image_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "image/image_builder.h"

namespace devcore::image {
namespace {

using Bytes = std::vector<uint8_t>;

// Serves the walk from a byte vector in memory. A read that would run past the end returns false
// and leaves `out` untouched.
class MemoryReader final : public ImageReader {
  public:
    explicit MemoryReader(const Bytes &bytes) : bytes_(bytes) {}
    bool read(uint64_t position, uint8_t *out, uint32_t length) override {
        // Comparing the position first keeps the subtraction from wrapping, and no sum of position
        // and length is formed that could overflow. With 100 bytes, a read of 20 at 90 fails
        // because only 10 remain.
        if (position > bytes_.size() || bytes_.size() - position < length) return false;
        std::memcpy(out, bytes_.data() + position, length);
        return true;
    }

  private:
    // A reference, not a copy: the vector must outlive the reader.
    const Bytes &bytes_;
};

// Sets a header field and makes the header CRC right again.
void setField(Bytes &b, size_t header, uint32_t offset, uint32_t value) {
    storeLe32(b.data() + header + offset, value);
    // Resealing comes after the store because the CRC has to cover the new value; otherwise a case
    // could not tell its own fault from a stale header CRC.
    sealSectionHeader(b.data() + header);
}

Bytes threeSections() {
    vtl::image::ImageInput input;
    for (uint32_t id : {0u, 1u, 3u}) {
        vtl::image::SectionInput s;
        s.id = id;
        // Sizes and fill differ by section: id 0 gives 100 bytes of 1, id 1 gives 150 bytes of 2,
        // id 3 gives 250 bytes of 4.
        s.data.assign(100 + 50 * id, static_cast<uint8_t>(id + 1));
        input.sections.push_back(s);
    }
    return vtl::image::buildImage(input).bytes;
}

TEST(ImageWalk, FaultsNameTheirKindSectionAndPosition) {
    const Bytes image = threeSections();
    const uint32_t h1 = loadLe32(image.data() + kNextSectionAt);  // section 2's header
    // The link holds an offset from the image start, so h1 is added only to reach the field inside
    // section 2, not to the value loaded.
    const uint32_t h2 = loadLe32(image.data() + h1 + kNextSectionAt);
    const uint64_t length = image.size();
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
        WalkFault fault;
        // Counted from 1 along the chain, not the section's id: the third section has id 3 only by
        // coincidence, the second has id 1.
        unsigned section;
        uint64_t position;
        std::vector<uint64_t> detail;
    } cases[] = {
        {"intact", [](Bytes &) {}, WalkFault::kNone, 0, 0, {}},
        {"bad magic",
         [&](Bytes &b) { setField(b, h1, 0, 0x12345678); },
         WalkFault::kBadMagic,
         2,
         h1,
         {0x12345678}},
        {"data CRC",
         [&](Bytes &b) { b[h2 + kHeaderSize + 3] ^= 1; },
         WalkFault::kDataCrc,
         3,
         h2 + kHeaderSize,
         {}},
        {"gap",
         [&](Bytes &b) { setField(b, h1, kNextSectionAt, h2 + 4); },
         WalkFault::kNextGap,
         2,
         h1,
         {h2 + 4, h2}},
        {"loop",
         [&](Bytes &b) { setField(b, h2, kNextSectionAt, h1); },
         WalkFault::kChainLoops,
         3,
         h2,
         {h1}},
        {"descriptor count",
         [&](Bytes &b) { setField(b, 0, kPrivateDataAt + 8, 5); },
         WalkFault::kDescriptorMismatch,
         1,
         0,
         {5, length, 3, length}},
        {"last header cut",
         [&](Bytes &b) { b.resize(h2 + 40); },
         WalkFault::kHeaderCutShort,
         3,
         h2,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so faults do not add up.
        Bytes bytes = image;
        c.damage(bytes);
        MemoryReader reader(bytes);
        WalkPlan plan;
        // Taken after the damage, since the cut case shortens the vector to h2 + 40 bytes.
        plan.regionEnd = bytes.size();
        const WalkReport r = walkSections(reader, bytes.size(), plan);
        EXPECT_EQ(r.fault, c.fault);
        if (c.fault == WalkFault::kNone) {
            EXPECT_EQ(r.sections, 3u);
            EXPECT_EQ(r.endOffset, length);
            EXPECT_TRUE(r.chainEnded);
            continue;
        }
        EXPECT_EQ(r.section, c.section);
        EXPECT_EQ(r.position, c.position);
        // Compares only the values a case lists; an empty list checks none.
        for (size_t i = 0; i < c.detail.size(); ++i) EXPECT_EQ(r.detail[i], c.detail[i]) << i;
    }
}

// Image 1 in flash: its first section is not stored, so the walk starts at
// section 2 and counts offsets from a base below the region.
TEST(ImageWalk, PositionsOfAWalkFromALaterSectionCountFromTheImageBase) {
    const Bytes image = threeSections();
    const uint32_t h1 = loadLe32(image.data() + kNextSectionAt);
    const uint32_t h2 = loadLe32(image.data() + h1 + kNextSectionAt);
    constexpr uint64_t kStart = 0x3000;
    Bytes flash(kStart + image.size() - h1, 0xFF);
    std::copy(image.begin() + h1, image.end(), flash.begin() + kStart);
    // The header is not resealed here, so expecting kBadMagic also requires the magic to be judged
    // ahead of the header CRC.
    flash[kStart + (h2 - h1) + 1] ^= 1;  // section 3's magic

    MemoryReader reader(flash);
    WalkPlan plan;
    plan.regionStart = kStart;
    plan.regionEnd = flash.size();
    // Chosen so that base + h1 is kStart: were h1 0x200, the base would be 0x2E00. The cast keeps
    // the subtraction signed, as a base may fall below zero.
    plan.imageBase = static_cast<int64_t>(kStart) - h1;
    plan.firstOffset = h1;
    plan.firstNumber = 2;
    const WalkReport r = walkSections(reader, flash.size(), plan);
    EXPECT_EQ(r.fault, WalkFault::kBadMagic);
    EXPECT_EQ(r.section, 3u);
    EXPECT_EQ(r.position, kStart + (h2 - h1));
    // Only section 2 passed; the count starts at zero whatever firstNumber is.
    EXPECT_EQ(r.sections, 1u);
}

TEST(ContainerHeader, ReadsBackWhatItWritesAndItsCrcGuardsIt) {
    ContainerHeader written;
    written.imageOffset[0] = 64;
    written.imageLength[0] = 0x1234;
    // Image 1 starts right where image 0 ends: 64 + 0x1234 = 0x1274.
    written.imageOffset[1] = 0x1274;
    written.imageLength[1] = 0x99;
    uint8_t bytes[kContainerHeaderSize];
    encodeContainerHeader(written, bytes);
    const ContainerHeader read = decodeContainerHeader(bytes);
    EXPECT_EQ(read.magic, kContainerMagic);
    EXPECT_TRUE(containerSupported(read));
    EXPECT_EQ(read.storedCrc, containerHeaderCrc(bytes));
    for (unsigned i = 0; i < kContainerImages; ++i) {
        EXPECT_EQ(read.imageOffset[i], written.imageOffset[i]);
        EXPECT_EQ(read.imageLength[i], written.imageLength[i]);
        // Looks at the raw bytes too, because an encoder and decoder sharing one wrong position
        // would still agree with each other.
        EXPECT_EQ(loadLe32(bytes + containerOffsetAt(i)), written.imageOffset[i]);
    }
    bytes[containerLengthAt(1)] ^= 1;
    EXPECT_NE(decodeContainerHeader(bytes).storedCrc, containerHeaderCrc(bytes));
}

}  // namespace
}  // namespace devcore::image
