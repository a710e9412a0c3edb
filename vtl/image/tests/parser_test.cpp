// The parser operations through the C interface: the three file forms with
// the numbers the flashing tool derives from them, every fault a damaged
// file can carry, and the operations' behaviour on misuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "image/image_file.h"
#include "image_fixtures.h"
#include "vtl/vtl.h"

using namespace fixtures;
using vtl::image::kChainEnd;

namespace {

// At least eight hex digits, the form in which fault texts print offsets and values, so expected
// messages can be put together from computed positions.
std::string hex(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%08llX", static_cast<unsigned long long>(v));
    return t;
}

// Compares the tails of two byte strings. The lengths are compared first, so std::equal runs only
// when the file has enough bytes. Both offsets must lie inside their vectors, as the subtractions
// are unsigned.
bool sameBytes(const Bytes &file, size_t fileOffset, const Bytes &expected, size_t from) {
    return file.size() - fileOffset == expected.size() - from &&
           std::equal(expected.begin() + long(from), expected.end(),
                      file.begin() + long(fileOffset));
}

TEST(ParserForms, ToolPlanProgramsTheRightBytes) {
    TempDir dir;
    const Bytes plain = build(mainImage());
    const Bytes main40 = build(mainImage(0x40000, 0x1800));
    const Bytes main64k = build(mainImage(0x40000, 0x10000));
    const Bytes second = build(secondImage());
    // 64 header bytes and 0x100 data bytes make 0x140. Both images share this length, so the same
    // value says where the second image's bytes to program begin.
    const uint32_t f = 64 + 0x100;  // boot section of both images
    // One row per file form and name. The check is 1 for a container and 0 for the rest, pairs
    // included, so toolPlan tells a pair from a single image by the .cimg name. mainOffset is 64
    // in containers because their header comes first.
    struct Case {
        const char *name;
        Bytes file;
        int check;
        bool combined;
        uint32_t otaAddress, otaSize;
        uint32_t mainOffset;
        // Null where the whole file is expected at flash 0 rather than the main image alone.
        const Bytes *mainBytes;
        const char *message;  // substring; "" = must be empty
    } cases[] = {
        {"plain.bin", plain, 0, false, kNone, kNone, 0, &plain, ""},
        {"ota.bin", main40, 0, false, 0x40000, 0x1800, 0, &main40, ""},
        {"box.cimg", combine(main40, second, false), 1, true, 0x40000, 0x1800, 64, &main40, ""},
        {"box.bin", combine(main64k, second, false), 1, true, 0x40000, 0x10000, 64, &main64k, ""},
        {"pair.cimg", combine(main64k, second, true), 0, true, 0x40000, 0x10000, 0, &main64k, ""},
        // A pair under a plain name: programmed whole at flash 0, with a hint.
        {"pair.bin", combine(build(mainImage(0x10000, 0x1000)), second, true), 0, false, 0x10000,
         0x1000, 0, nullptr, "programmed only from a file named *.cimg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name, c.file);
        ApiParser parser(path);
        ASSERT_EQ(parser.result, 0) << parser.message();
        if (*c.message)
            EXPECT_NE(parser.message().find(c.message), std::string::npos) << parser.message();
        else
            EXPECT_EQ(parser.message(), "");
        // Combined files list the main image's three sections only, not the second image's.
        EXPECT_EQ(VTL_FwParserGetBinCntByHandle(parser.handle), 3);
        const ToolPlan plan = toolPlan(parser, path, uint32_t(c.file.size()));
        EXPECT_EQ(plan.combinedCheck, c.check);
        EXPECT_EQ(plan.combined, c.combined);
        EXPECT_EQ(plan.otaAddress, c.otaAddress);
        EXPECT_EQ(plan.otaSize, c.otaSize);
        EXPECT_EQ(plan.mainImageOffset, c.mainOffset);
        if (c.mainBytes) {
            // Fatal on a mismatch, as the comparison after it reads this many bytes from the file.
            ASSERT_EQ(plan.mainImageLength, c.mainBytes->size());
            EXPECT_TRUE(std::equal(c.mainBytes->begin(), c.mainBytes->end(),
                                   c.file.begin() + plan.mainImageOffset));
        } else {
            EXPECT_EQ(plan.mainImageLength, c.file.size());
        }
        // In box.cimg the second image starts at 64 + 0x2585 = 0x25C5, so the bytes to program
        // start 0x140 further, at 0x2705. pair.cimg has no container header, which makes it
        // 0x26C5. Both leave 0x42B4 bytes to the end of the file.
        if (c.combined) {
            // The second image from its second section on, up to the end of the file.
            EXPECT_TRUE(sameBytes(c.file, plan.secondImageOffset, second, f));
            uint32_t offset1 = 0, length1 = 0;
            EXPECT_EQ(VTL_FwParserGetImgInfoByHandle(parser.handle, 1, &offset1, &length1), 0);
            EXPECT_EQ(offset1 + length1, c.file.size());
            EXPECT_EQ(length1, second.size());
        } else if (c.mainBytes) {
            // Start values other than 0 show that the failing call clears both outputs. The pair
            // under a plain name reaches neither branch, so its image 1 is not tested here.
            uint32_t offset1 = 1, length1 = 1;
            EXPECT_EQ(VTL_FwParserGetImgInfoByHandle(parser.handle, 1, &offset1, &length1), -1);
            EXPECT_EQ(offset1 + length1, 0u);
        }
    }
}

TEST(ParserForms, RecordsCarryTheSectionsInChainOrder) {
    TempDir dir;
    const ImageInput input = mainImage(0x40000, 0x1800);
    const Bytes image = build(input);
    ApiParser parser(dir.write("fw.bin", image));
    ASSERT_EQ(parser.result, 0);
    const SectionRecord *const *records = VTL_FwParserGetFileInfoByHandle(parser.handle);
    ASSERT_NE(records, nullptr);
    // End of the sections seen so far, relative to the image. It takes the values 0x140, 0x24C5
    // and 0x2585; each but the last is also where the next header starts.
    uint32_t offset = 0;
    for (size_t i = 0; i < input.sections.size(); ++i) {
        SCOPED_TRACE(i);
        const SectionRecord &r = *records[i];
        const auto &s = input.sections[i];
        EXPECT_EQ(r.version, 7);
        EXPECT_EQ(r.id, s.id);
        EXPECT_EQ(r.data_size, s.data.size());
        EXPECT_EQ(r.sram_offs, s.sramOffset);
        EXPECT_EQ(r.attribute, s.attribute);
        // Advanced before the checks below: next_section is compared with the end of this section,
        // and the header is found again by going back over data and header.
        offset += 64 + uint32_t(s.data.size());
        EXPECT_EQ(r.next_section, i + 1 < input.sections.size() ? offset : kChainEnd);
        EXPECT_EQ(r.flags, i == 0 ? 1u : 0u);
        // The record is the header as the file holds it, byte for byte
        // (little-endian on any host).
        EXPECT_EQ(std::memcmp(records[i], image.data() + offset - 64 - s.data.size(), 64), 0);
    }
    // The first section's private bytes describe the image.
    const vtl::image::ImageDescriptor d = vtl::image::readDescriptor(*records[0]);
    // Read from the first record alone, yet it covers the whole image: three sections and 0x2585
    // bytes, the full size of the file.
    EXPECT_EQ(d.otaAddress, 0x40000u);
    EXPECT_EQ(d.otaSize, 0x1800u);
    EXPECT_EQ(d.sectionCount, 3u);
    EXPECT_EQ(d.imageLength, image.size());
}

TEST(ParserFaults, EveryHeaderByteIsCovered) {
    TempDir dir;
    const Bytes good = build(mainImage(0x40000, 0x1800));
    const std::vector<size_t> headers = headerPositions(good);
    for (size_t s = 0; s < headers.size(); ++s) {
        // Runs over all 64 bytes, whatever they hold. XOR with a non-zero value changes any byte,
        // so every round tests a real change.
        for (size_t byte = 0; byte < 64; ++byte) {
            SCOPED_TRACE("section " + std::to_string(s + 1) + " byte " + std::to_string(byte));
            Bytes bad = good;
            bad[headers[s] + byte] ^= 0x5A;
            ApiParser parser(dir.write("bad.bin", bad));
            EXPECT_EQ(parser.result, -1);
            // A failed parse lists nothing, even when the fault sits in section 3 and the two
            // before it are intact.
            EXPECT_EQ(VTL_FwParserGetBinCntByHandle(parser.handle), 0);
            EXPECT_EQ(VTL_FwParserGetFileInfoByHandle(parser.handle), nullptr);
            // The magic is the first four bytes and is judged before the CRC, so damage there is
            // reported as a bad magic and not as a CRC mismatch.
            const std::string want =
                std::string(byte < 4 ? "bad section magic" : "header CRC mismatch") +
                " in section " + std::to_string(s + 1) + " at file offset " + hex(headers[s]);
            EXPECT_NE(parser.message().find(want), std::string::npos) << parser.message();
        }
        Bytes bad = good;
        // The header stays intact here, so the fault is the data CRC, and the position named is
        // that of the data, 64 bytes behind the header.
        bad[headers[s] + 64 + 5] ^= 0x01;
        ApiParser parser(dir.write("bad.bin", bad));
        EXPECT_EQ(parser.result, -1);
        EXPECT_NE(parser.message().find("data CRC mismatch in section " + std::to_string(s + 1) +
                                        " at file offset " + hex(headers[s] + 64)),
                  std::string::npos)
            << parser.message();
    }
}

TEST(ParserFaults, DamagedFilesAreRefusedWithFaultAndOffset) {
    TempDir dir;
    const Bytes good = build(mainImage(0x40000, 0x1800));
    const std::vector<size_t> h = headerPositions(good);
    const size_t end = good.size();

    // 65 sections: a writer-made 64-section image with one more appended.
    vtl::image::ImageInput many;
    // Each section takes 64 + 4 = 68 bytes, so the image has 4352. The first one is of kind 0, the
    // others of kind 1.
    for (int i = 0; i < 64; ++i) many.sections.push_back(section(i ? 1 : 0, 4, uint8_t(i)));
    Bytes tooMany = build(many);
    const size_t last = headerPositions(tooMany).back();
    // The old last section must point at the end, 4352, or the chain would stop after 64 sections
    // and the appended one would never be reached.
    setField(tooMany, last, 0x20, uint32_t(tooMany.size()));
    // Copying the last section with header and data keeps its data CRC right; only next_section
    // has to become the chain end again.
    Bytes extra(tooMany.begin() + long(last), tooMany.begin() + long(last) + 64 + 4);
    setField(extra, 0, 0x20, kChainEnd);
    tooMany.insert(tooMany.end(), extra.begin(), extra.end());

    // Damage is done to a copy of the good image, whose headers lie at 0, 0x140 and 0x24C5 and
    // which ends at 0x2585. Field changes go through setField, so the header CRC matches and the
    // later check is reached. The last row, for example, moves the record to 0x0FFFF000; with its
    // area of 0x1800 that ends at 0x10000800, past the limit of 0x10000000.
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
        std::string message;
    } cases[] = {
        {"empty file", [](Bytes &b) { b.clear(); }, "truncated: file has 0 bytes"},
        {"neither image nor container", [](Bytes &b) { b[3] = 'X'; },
         "bad section magic in section 1 at file offset 0x00000000 (found 0x584C5456)"},
        {"chain loops back", [&](Bytes &b) { setField(b, h[1], 0x20, 0); },
         "chain loops back in section 2 at file offset " + hex(h[1]) +
             " (next_section 0x00000000)"},
        {"next into own data", [&](Bytes &b) { setField(b, h[0], 0x20, 0x80); },
         "next_section points into the section's own data in section 1 at file offset "
         "0x00000000 (next_section 0x00000080)"},
        {"gap", [&](Bytes &b) { setField(b, h[0], 0x20, uint32_t(h[1] + 4)); },
         "next_section leaves a gap in section 1 at file offset 0x00000000 (next_section " +
             hex(h[1] + 4) + ", expected " + hex(h[1]) + ")"},
        {"last section points past the end",
         [&](Bytes &b) { setField(b, h[2], 0x20, uint32_t(end)); },
         "next_section points past the end in section 3 at file offset " + hex(h[2]) +
             " (next_section " + hex(end) + ", file ends at " + hex(end) + ")"},
        {"cut in a header", [&](Bytes &b) { b.resize(h[2] + 10); },
         "header cut short in section 3 at file offset " + hex(h[2]) + " (file ends at " +
             hex(h[2] + 10) + ")"},
        {"cut between sections", [&](Bytes &b) { b.resize(h[2]); },
         "next_section points past the end in section 2 at file offset " + hex(h[1]) +
             " (next_section " + hex(h[2]) + ", file ends at " + hex(h[2]) + ")"},
        {"cut in data", [&](Bytes &b) { b.resize(end - 1); },
         "data of 128 bytes cut short in section 3 at file offset " + hex(h[2] + 64) +
             " (file ends at " + hex(end - 1) + ")"},
        {"unknown flags", [&](Bytes &b) { setField(b, h[0], 0x18, 3); },
         "unknown flags in section 1 at file offset 0x00000000 (flags 0x00000003)"},
        {"head flag on a later section", [&](Bytes &b) { setField(b, h[1], 0x18, 1); },
         "image head flag on a later section in section 2"},
        {"head flag missing", [&](Bytes &b) { setField(b, h[0], 0x18, 0); },
         "image head flag missing in section 1"},
        {"descriptor count", [&](Bytes &b) { setField(b, h[0], 0x28 + 8, 4); },
         "image descriptor does not match the chain in section 1 at file offset 0x00000000 (it "
         "names 4 sections of " +
             std::to_string(end) + " bytes, the chain has 3 of " + std::to_string(end) + ")"},
        {"too many sections", [&](Bytes &b) { b = tooMany; },
         "chain longer than 64 sections in section 65 at file offset " + hex(tooMany.size() - 68)},
        {"record inside the main image", [&](Bytes &b) { setField(b, h[0], 0x28, 0x1000); },
         "boot selection data at flash 0x00001000 lies inside the main image (flash "
         "0x00000000.." +
             hex(end - 1) + ") (image descriptor in section 1 at file offset 0x00000028)"},
        {"record unaligned", [&](Bytes &b) { setField(b, h[0], 0x28, 0x40800); },
         "boot selection data at flash 0x00040800 is not 4 KiB aligned"},
        {"area smaller than the record", [&](Bytes &b) { setField(b, h[0], 0x2C, 0x800); },
         "cannot hold the 4096-byte record"},
        {"address without size", [&](Bytes &b) { setField(b, h[0], 0x2C, kNone); },
         "boot selection address 0x00040000 given without a size"},
        {"area past 256 MiB", [&](Bytes &b) { setField(b, h[0], 0x28, 0x0FFFF000); },
         "ends past 256 MiB of flash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.damage(bad);
        ApiParser parser(dir.write("bad.bin", bad));
        EXPECT_EQ(parser.result, -1);
        EXPECT_NE(parser.message().find(c.message), std::string::npos) << parser.message();
    }
}

TEST(ParserFaults, OversizedFileIsRefusedBeforeReading) {
    TempDir dir;
    const std::string path = dir.path("huge.bin");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the limit: 256 * 1048576 + 1 = 268435457, the number the message must show.
    ASSERT_EQ(ftruncate(fd, (256 << 20) + 1), 0);  // sparse: nothing to read
    close(fd);
    ApiParser parser(path);
    EXPECT_EQ(parser.result, -1);
    EXPECT_NE(parser.message().find("268435457 bytes, more than the 256 MiB"), std::string::npos)
        << parser.message();

    // Setting the path of a file that does not exist succeeds, as ApiParser checks; the failure
    // comes from the parse.
    ApiParser missing(dir.path("absent.bin"));
    EXPECT_EQ(missing.result, -1);
    EXPECT_NE(missing.message().find("cannot open"), std::string::npos) << missing.message();
}

// Containers whose header is damaged cannot be listed; those whose second
// image cannot work are listed, and the combined check says invalid.
TEST(ParserFaults, CombinedFilesThatCannotWork) {
    TempDir dir;
    const Bytes main = build(mainImage(0x40000, 0x1800));
    const Bytes second = build(secondImage());
    const Bytes box = combine(main, second, false);
    const Bytes pair = combine(main, second, true);
    // Puts a container together by hand, for images that do not fit each other; combine() would
    // fail the test if the library refused them. The header takes 64 bytes, image 0 follows at
    // once and image 1 starts at 64 + m.size(), so the container itself is sound and the fault
    // lies in how the images match.
    auto container = [](const Bytes &m, const Bytes &s) {
        vtl::image::ContainerHeader c;
        c.imageOffset[0] = 64;
        c.imageLength[0] = uint32_t(m.size());
        c.imageOffset[1] = uint32_t(64 + m.size());
        c.imageLength[1] = uint32_t(s.size());
        Bytes out(64);
        vtl::image::encodeContainerHeader(c, out.data());
        out.insert(out.end(), m.begin(), m.end());
        out.insert(out.end(), s.begin(), s.end());
        return out;
    };
    ImageInput shortBoot = secondImage();
    // Shortened before building, so the image is valid by itself. Its boot section takes 64 + 0x80
    // = 0xC0 bytes against the main image's 0x140. The two must agree, because the start of the
    // second image's programmed part is worked out from the main image's boot section.
    shortBoot.sections[0].data.resize(0x80);
    const Bytes oddSecond = build(shortBoot);
    // With the 0x2585-byte main image, image 1 starts at 0x25C5 and its app header lies at 0x2705,
    // behind 64 + 0x100 bytes of boot section.
    const size_t image1 = 64 + main.size();
    const size_t image1App = image1 + 64 + 0x100;

    struct Case {
        const char *name;
        const char *file;
        Bytes bytes;
        // -1 where the container header or image 0 is at fault, 0 where only the second image or
        // the combination is.
        int parse;  // expected parse result
        std::string message;
    } cases[] = {
        {"container header damaged", "x.cimg",
         [&] {
             Bytes b = box;
             b[0x14] ^= 1;
             return b;
         }(),
         -1, "container header CRC mismatch"},
        {"container image 0 leaves the file", "x.cimg",
         [&] {
             vtl::image::ContainerHeader c{{64, 64 + uint32_t(main.size())}, {0x7FFFFFFF, 4}};
             Bytes b = box;
             vtl::image::encodeContainerHeader(c, b.data());
             return b;
         }(),
         -1, "image 0 range 0x00000040+0x7FFFFFFF lies outside the file"},
        {"container image 0 damaged", "x.cimg",
         [&] {
             Bytes b = box;
             b[64 + 70] ^= 1;
             return b;
         }(),
         -1, "image 0: data CRC mismatch in section 1 at file offset 0x00000080"},
        {"container image 1 damaged", "x.cimg",
         [&] {
             Bytes b = box;
             b[image1App + 64 + 3] ^= 1;
             return b;
         }(),
         0,
         "combined image invalid: image 1: data CRC mismatch in section 2 at file offset " +
             hex(image1App + 64)},
        {"container with bytes behind image 1", "x.cimg",
         [&] {
             Bytes b = box;
             b.push_back(0);
             return b;
         }(),
         0,
         "image 1 range " + hex(image1) + "+" + hex(second.size()) +
             " must follow image 0 and end with the file"},
        {"container whose main image names no record", "x.cimg",
         container(build(mainImage()), second), 0, "names no boot selection data"},
        {"container with boot sections of different lengths", "x.cimg", container(main, oddSecond),
         0,
         "the second image's boot section is 0x000000C0 bytes long, the main image's 0x00000140"},
        {"pair with a damaged second image", "x.cimg",
         [&] {
             Bytes b = pair;
             b[b.size() - 1] ^= 1;
             return b;
         }(),
         0, "no valid second image behind the main image: data CRC mismatch in section 3"},
        {"single image under a .cimg name", "x.cimg", main, 0,
         "no second image behind the main image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApiParser parser(dir.write(c.file, c.bytes));
        EXPECT_EQ(parser.result, c.parse);
        // Read straight after the parse: even a parse that returns 0 has already left the reason
        // why the combination cannot work.
        EXPECT_NE(parser.message().find(c.message), std::string::npos) << parser.message();
        if (c.parse == 0) {
            // 2 is the answer for an invalid combination. toolPlan leaves the main length at 0 and
            // combined false for it, so neither image would be programmed.
            EXPECT_EQ(VTL_FwParserCheckCombinedImgByHandle(parser.handle), 2);
            EXPECT_EQ(VTL_FwParserGetBinCntByHandle(parser.handle),
                      3);  // the main image still lists
        }
    }
}

// Every failing call leaves a message that names it: on the parser handle
// when it names a parser, else on -1. Failures of handle -1 keep quiet only
// where the tool's clean-up passes -1 after a failed open.
TEST(ParserApi, EveryFailingCallSaysWhy) {
    // Stays without a path and unparsed through all rows: the one attempt to set a path on it
    // passes null and fails.
    const int unparsed = VTL_FwParserInitHandle();
    ASSERT_GE(unparsed, 0);
    const int unknown = 987654;
    // Start at 5 so that the image info row can see the failing call set both to 0.
    uint32_t o = 5, l = 5;
    struct Case {
        const char *name;
        // Where the text is expected: on the parser's own handle when the call names an existing
        // one, else on -1, which the other calls share.
        int messageHandle;
        // Makes the call and tells whether it gave its failure value, which differs by operation:
        // -1 for most, 0 for the count, null for the records, kNone for address and size.
        std::function<bool()> fails;
        const char *message;
    };
    // Order matters on handle -1: each failure there replaces the one before, and a check after
    // the loop expects the text of the last row, boot image index 3.
    const Case cases[] = {
        {"set path, unknown handle", -1,
         [&] { return VTL_FwParserSetFilePathByHandle(unknown, "x") == -1; },
         "987654 is not a parser handle"},
        {"set no path", unparsed,
         [&] { return VTL_FwParserSetFilePathByHandle(unparsed, nullptr) == -1; },
         "no image file path given"},
        {"parse without a path", unparsed,
         [&] { return VTL_FwParserFileParseByHandle(unparsed) == -1; }, "no image file path set"},
        {"parse, handle -1", -1, [&] { return VTL_FwParserFileParseByHandle(-1) == -1; },
         "VTL_FwParserFileParseByHandle: -1 is not a parser handle"},
        {"count, unparsed", unparsed, [&] { return VTL_FwParserGetBinCntByHandle(unparsed) == 0; },
         "VTL_FwParserGetBinCntByHandle: no image parsed"},
        {"records, unknown handle", -1,
         [&] { return VTL_FwParserGetFileInfoByHandle(unknown) == nullptr; },
         "VTL_FwParserGetFileInfoByHandle: 987654 is not a parser handle"},
        {"ota address, unparsed", unparsed,
         [&] { return VTL_FwParserGetOtaAddrByHandle(unparsed) == kNone; },
         "VTL_FwParserGetOtaAddrByHandle: no image parsed"},
        {"ota size, handle -1", -1, [&] { return VTL_FwParserGetOtaSizeByHandle(-1) == kNone; },
         "VTL_FwParserGetOtaSizeByHandle: -1 is not a parser handle"},
        {"combined check, unparsed", unparsed,
         [&] { return VTL_FwParserCheckCombinedImgByHandle(unparsed) == -1; },
         "VTL_FwParserCheckCombinedImgByHandle: no image parsed"},
        {"image info, handle -1", -1,
         [&] { return VTL_FwParserGetImgInfoByHandle(-1, 0, &o, &l) == -1 && o + l == 0; },
         "VTL_FwParserGetImgInfoByHandle: -1 is not a parser handle"},
        {"release, unknown handle", -1, [&] { return VTL_FwParserDeinitByHandle(unknown) == -1; },
         "VTL_FwParserDeinitByHandle: 987654 is not a parser handle"},
        {"boot selection data, bad index", -1,
         [&] {
             uint8_t buffer[4096];
             // Buffer size and area size are valid, so the index is the one thing to refuse.
             return VTL_GenerateOTABuf(buffer, 4096, 0x1800, 3) == -1;
         },
         "boot image index 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.fails());
        EXPECT_NE(std::string(VTL_GetMsgByHandle(c.messageHandle)).find(c.message),
                  std::string::npos)
            << VTL_GetMsgByHandle(c.messageHandle);
    }
    // The tool's clean-up after a failed open leaves the reason alone.
    EXPECT_EQ(VTL_FwParserDeinitByHandle(-1), -1);
    EXPECT_NE(std::string(VTL_GetMsgByHandle(-1)).find("boot image index 3"), std::string::npos);
    // Released once only; a released handle has no message.
    EXPECT_EQ(VTL_FwParserDeinitByHandle(unparsed), 0);
    EXPECT_EQ(VTL_FwParserDeinitByHandle(unparsed), -1);
    EXPECT_STREQ(VTL_GetMsgByHandle(unparsed), "");
}

// A call that succeeds replaces an earlier failure's message: the message
// describes the state after the last call, never an older fault.
TEST(ParserApi, SuccessReplacesAnEarlierFailure) {
    TempDir dir;
    const std::string good = dir.write("good.bin", build(mainImage()));
    // Long enough for a 64-byte header, but without a valid magic, so the parse fails.
    const std::string bad = dir.write("bad.bin", Bytes(100, 0x5A));
    const int h = VTL_FwParserInitHandle();
    ASSERT_EQ(VTL_FwParserSetFilePathByHandle(h, bad.c_str()), 0);
    ASSERT_EQ(VTL_FwParserFileParseByHandle(h), -1);
    EXPECT_STRNE(VTL_GetMsgByHandle(h), "");
    // Setting a path is enough to clear the old fault; no parse is needed.
    ASSERT_EQ(VTL_FwParserSetFilePathByHandle(h, good.c_str()), 0);
    EXPECT_STREQ(VTL_GetMsgByHandle(h), "");
    // Fails once more, so that a full round of setting and parsing a good file follows a failed
    // parse on the same handle.
    ASSERT_EQ(VTL_FwParserSetFilePathByHandle(h, bad.c_str()), 0);
    ASSERT_EQ(VTL_FwParserFileParseByHandle(h), -1);
    ASSERT_EQ(VTL_FwParserSetFilePathByHandle(h, good.c_str()), 0);
    ASSERT_EQ(VTL_FwParserFileParseByHandle(h), 0);
    EXPECT_STREQ(VTL_GetMsgByHandle(h), "");
    EXPECT_EQ(VTL_FwParserDeinitByHandle(h), 0);

    uint8_t buffer[4096];
    // One byte short of 4096. This call names no parser, so its failure goes to handle -1, and its
    // next success clears it there.
    ASSERT_EQ(VTL_GenerateOTABuf(buffer, 4095, 0x1800, 0), -1);
    EXPECT_STRNE(VTL_GetMsgByHandle(-1), "");
    ASSERT_EQ(VTL_GenerateOTABuf(buffer, 4096, 0x1800, 0), 0);
    EXPECT_STREQ(VTL_GetMsgByHandle(-1), "");
}

TEST(ParserApi, RecordsStayValidUntilTheirInstanceIsReleased) {
    TempDir dir;
    const std::string a = dir.write("a.bin", build(mainImage()));
    const std::string b = dir.write("b.bin", build(secondImage()));
    const int ha = VTL_FwParserInitHandle();
    ASSERT_EQ(VTL_FwParserSetFilePathByHandle(ha, a.c_str()), 0);
    ASSERT_EQ(VTL_FwParserFileParseByHandle(ha), 0);
    const SectionRecord *const *records = VTL_FwParserGetFileInfoByHandle(ha);
    ASSERT_NE(records, nullptr);
    // Each parses the other image, with an app of 0x3000 bytes and a third section of id 6;
    // storage shared between instances would show these values in the records checked below.
    for (int i = 0; i < 3; ++i) {  // other instances come and go
        ApiParser other(b);
        EXPECT_EQ(other.result, 0);
    }
    EXPECT_EQ(records[1]->data_size, 0x2345u);
    EXPECT_EQ(records[2]->id, 3u);
    EXPECT_EQ(VTL_FwParserDeinitByHandle(ha), 0);
}

TEST(BootSelectionData, GenerateRefusesWhatCannotWork) {
    // Really 8192 bytes long, so the row that passes this size is refused for not being exactly
    // 4096, not for a false size.
    uint8_t buffer[8192];
    // Each row breaks one rule. An area of 0x800 bytes is smaller than the 4096-byte record, and
    // kNone, no size at all, is refused with the same words.
    struct Case {
        uint8_t *buffer;
        uint32_t size, otaSize;
        int index;
        const char *message;
    } cases[] = {
        {nullptr, 4096, 0x1800, 0, "needs a buffer of 4096 bytes"},
        {buffer, 4095, 0x1800, 0, "needs a buffer of 4096 bytes"},
        {buffer, 8192, 0x1800, 0, "needs a buffer of 4096 bytes"},
        {buffer, 4096, 0x1800, 2, "boot image index 2 is neither 0 nor 1"},
        {buffer, 4096, 0x1800, -1, "boot image index -1"},
        {buffer, 4096, 0x800, 1, "cannot hold"},
        {buffer, 4096, kNone, 0, "cannot hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(VTL_GenerateOTABuf(c.buffer, c.size, c.otaSize, c.index), -1);
        EXPECT_NE(std::string(VTL_GetMsgByHandle(-1)).find(c.message), std::string::npos)
            << VTL_GetMsgByHandle(-1);
    }
    // Separate buffers, so results can be compared: one and again come from equal arguments, while
    // zero differs in the index alone.
    uint8_t zero[4096], one[4096], again[4096];
    ASSERT_EQ(VTL_GenerateOTABuf(zero, 4096, 0x1800, 0), 0);
    ASSERT_EQ(VTL_GenerateOTABuf(one, 4096, 0x1800, 1), 0);
    ASSERT_EQ(VTL_GenerateOTABuf(again, 4096, 0x1800, 1), 0);
    EXPECT_EQ(std::memcmp(one, again, 4096), 0);  // a retry writes the same bytes
    // The index must show in the bytes, or the record could not tell the device which image to
    // boot.
    EXPECT_NE(std::memcmp(zero, one, 4096), 0);
}

}  // namespace
