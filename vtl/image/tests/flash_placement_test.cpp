// The flash plan of an image file: which stretches an update writes, what
// the file must hold, the progress total, and which piece overruns a flash.
#include "image/flash_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vtl::image::FlashPlan;
using vtl::image::FlashStretch;
using vtl::image::ImagePlacement;
using vtl::image::StretchKind;

struct PlanCase {
    const char *name;
    ImagePlacement placement;
    uint64_t fileLength;
    std::vector<FlashStretch> stretches;  // kind, address, length, fileOffset, fileLength, extent
    uint64_t total;
    const char *missing = nullptr;
    uint64_t needed = 0;
};

void PrintTo(const PlanCase &c, std::ostream *os) {
    *os << c.name;
}

}  // namespace

namespace vtl::image {
void PrintTo(const FlashStretch &s, std::ostream *os) {
    *os << "{" << int(s.kind) << ", 0x" << std::hex << s.address << ", " << std::dec << s.length
        << ", " << s.fileOffset << ", " << s.fileLength << ", " << s.extent << "}";
}
}  // namespace vtl::image

namespace {

constexpr uint32_t kNone = vtl::image::kNoAddress;

class FlashPlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(FlashPlanTest, StretchesTotalAndFileCheck) {
    const PlanCase &c = GetParam();
    const FlashPlan plan = vtl::image::planFlash(c.placement, c.fileLength);
    EXPECT_EQ(plan.stretches, c.stretches);
    EXPECT_EQ(plan.totalBytes, c.total);
    EXPECT_STREQ(plan.missingPiece, c.missing);
    EXPECT_EQ(plan.neededFileLength, c.needed);
}

// Second images start at 0x20000 + otaSize; the combined files hold a main
// image of 0x1000 bytes at offset 0 and the second image from 0x1040 on.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashPlanTest,
    testing::Values(
        PlanCase{"plain_is_the_whole_file",
                 {0, 7, kNone, kNone, false, 0},
                 70000,
                 {{StretchKind::MainImage, 0, 70000, 0, 70000, 0}},
                 70000},
        PlanCase{"plain_with_boot_selection",
                 {0, 0, 0x40000, 0x1000, false, 0},
                 100,
                 {{StretchKind::MainImage, 0, 100, 0, 100, 0},
                  {StretchKind::BootSelection, 0x40000, 4096, 0, 0, 0}},
                 4196},
        PlanCase{"address_without_size_is_no_boot_selection",
                 {0, 0, 0x40000, kNone, false, 0},
                 100,
                 {{StretchKind::MainImage, 0, 100, 0, 100, 0}},
                 100},
        PlanCase{"unaligned_head_then_blocks",
                 {0, 0x1000, 0x20000, 0x1800, true, 0x1040},
                 0x1040 + 0xE800 + 0x10000 + 5,
                 {{StretchKind::MainImage, 0, 0x1000, 0, 0x1000, 0},
                  {StretchKind::BootSelection, 0x20000, 4096, 0, 0, 0},
                  {StretchKind::SecondHeadBlock, 0x20000, 0x10000, 0x1040, 0xE800, 0x1800},
                  {StretchKind::SecondImageRest, 0x30000, 0x10005, 0x1040 + 0xE800, 0x10005, 0}},
                 0x1000 + 4096 + 0x10000 + 0x10005},
        PlanCase{"unaligned_small_second_image",
                 {0, 0x1000, 0x20000, 0x1800, true, 0x1040},
                 0x1040 + 22000,
                 {{StretchKind::MainImage, 0, 0x1000, 0, 0x1000, 0},
                  {StretchKind::BootSelection, 0x20000, 4096, 0, 0, 0},
                  {StretchKind::SecondHeadBlock, 0x20000, 0x10000, 0x1040, 22000, 0x1800}},
                 0x1000 + 4096 + 0x10000},
        PlanCase{"aligned_head_exactly_one_block",
                 {0, 0x1000, 0x20000, 0x10000, true, 0x1040},
                 0x1040 + 0x10000,
                 {{StretchKind::MainImage, 0, 0x1000, 0, 0x1000, 0},
                  {StretchKind::BootSelection, 0x20000, 4096, 0, 0, 0},
                  {StretchKind::SecondHeadSectors, 0x30000, 0x10000, 0x1040, 0x10000, 0x10000}},
                 0x1000 + 4096 + 0x10000},
        PlanCase{"sector_aligned_small_second_image",
                 {0, 0x1000, 0x20000, 0xF000, true, 0x1040},
                 0x1040 + 10,
                 {{StretchKind::MainImage, 0, 0x1000, 0, 0x1000, 0},
                  {StretchKind::BootSelection, 0x20000, 4096, 0, 0, 0},
                  {StretchKind::SecondHeadSectors, 0x2F000, 10, 0x1040, 10, 0x1000}},
                 0x1000 + 4096 + 10},
        PlanCase{"start_wraps_modulo_2_32",
                 {0, 0x1000, 0x3F0000, 0xFFF20000u, true, 0x1040},
                 0x1040 + 0x10000,
                 {{StretchKind::MainImage, 0, 0x1000, 0, 0x1000, 0},
                  {StretchKind::BootSelection, 0x3F0000, 4096, 0, 0, 0},
                  {StretchKind::SecondHeadSectors, 0x310000, 0x10000, 0x1040, 0x10000, 0x10000}},
                 0x1000 + 4096 + 0x10000},
        PlanCase{"main_image_beyond_the_file",
                 {0x40, 0x1000, 0x20000, 0x1800, true, 0x1040},
                 0x1000,
                 {},
                 0,
                 "main image",
                 0x1040},
        PlanCase{"second_image_without_bytes",
                 {0, 0x1000, 0x20000, 0x1800, true, 0x1040},
                 0x1040,
                 {},
                 0,
                 "second image",
                 0x1041}),
    [](const auto &info) { return std::string(info.param.name); });

struct OverrunCase {
    const char *name;
    uint64_t flashSize;
    const char *piece;  // null: fits
    uint64_t lastAddress;
};

void PrintTo(const OverrunCase &c, std::ostream *os) {
    *os << c.name;
}

class OverrunTest : public testing::TestWithParam<OverrunCase> {};

// A container whose main image ends at 0x1FFFF, boot selection data at
// 0x20000, and a second image from 0x21800 to 0x3BFFF.
TEST_P(OverrunTest, NamesThePieceAndWhereItEnds) {
    const OverrunCase &c = GetParam();
    const FlashPlan plan =
        vtl::image::planFlash({0, 0x20000, 0x20000, 0x1800, true, 0x20040}, 0x20040 + 0x1A800);
    const auto over = vtl::image::findOverrun(plan, c.flashSize);
    if (!c.piece) {
        EXPECT_FALSE(over.has_value());
        return;
    }
    ASSERT_TRUE(over.has_value());
    EXPECT_STREQ(over->piece, c.piece);
    EXPECT_EQ(over->lastAddress, c.lastAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverrunTest,
    testing::Values(OverrunCase{"fits_exactly", 0x3C000, nullptr, 0},
                    OverrunCase{"second_image_one_byte_over", 0x3BFFF, "second image", 0x3BFFF},
                    // The head block is rewritten whole, but only the image's own
                    // bytes count: a flash ending inside the head still overruns
                    // with the second image's last byte.
                    OverrunCase{"flash_ends_inside_the_head", 0x28000, "second image", 0x3BFFF},
                    OverrunCase{"boot_selection_over", 0x20800, "boot selection data", 0x20FFF},
                    OverrunCase{"main_image_over", 0x10000, "main image", 0x1FFFF}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The erase unit of every kind of stretch: whole 64 KiB blocks where the
// update rewrites blocks, 4 KiB sectors where it writes sectors.
TEST(EraseUnitTest, BlocksOrSectorsByKind) {
    const struct {
        StretchKind kind;
        uint32_t unit;
    } cases[] = {{StretchKind::MainImage, 65536},
                 {StretchKind::BootSelection, 4096},
                 {StretchKind::SecondHeadBlock, 65536},
                 {StretchKind::SecondHeadSectors, 4096},
                 {StretchKind::SecondImageRest, 65536}};
    for (const auto &c : cases) EXPECT_EQ(vtl::image::eraseUnit(c.kind), c.unit) << int(c.kind);
}

}  // namespace
