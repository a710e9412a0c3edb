// Image inspection: the section listing, parser failures and the update
// plan that decides which file bytes go where.
#include "engine/image_inspection.h"
#include "update_fixture.h"

namespace updatetest {
namespace {

using testing::ElementsAre;

const std::string kSeparator = std::string(107, '*') + "\r\n";
const std::string kHeading =
    "No.\t\t ID\t\t\t Name\t\t sram_offs\t\t data_size\t\t next_section\t attribute\t\t "
    "private\r\n";

class ListingTest : public UpdateFixture {};

TEST_F(ListingTest, ListOnlyPrintsTheListingAndTouchesNoDevice) {
    fakevtl::SectionSpec app{.version = -7,
                             .id = 0x00000001,
                             .dataSize = 0x1234,
                             .sramOffs = 0x20001000,
                             .attribute = 3,
                             .nextSection = 0x1274};
    for (uint8_t i = 0; i < 24; ++i) app.privateData[i] = i;
    fakevtl::SectionSpec ext{.version = 99,
                             .id = 0x00000108,
                             .dataSize = 1,
                             .sramOffs = 2,
                             .attribute = 0x80000000,
                             .nextSection = 0xFFFFFFFF};
    ext.privateData[23] = 0xAB;
    fakevtl::SectionSpec odd{.id = 0xAB000009};
    fakevtl::SectionSpec net{.id = 0x12345603};
    fake.parser().sections = {app, ext, odd, net};
    fake.parser().otaAddress = 0x3FF000;
    fake.parser().message = "parsed 4 sections, 100% %s";
    job.imagePath = "/images/fw.img";
    job.updateFlag = 0;
    run();

    const std::string listing =
        kSeparator +
        "bin version: -7\r\nbin count: 4\r\nOTA address: 0x003FF000\r\nOTA size: 0xFFFFFFFF\r\n" +
        kSeparator + kHeading +
        " 1       0x00000001\t app         0x20001000\t\t 0x00001234\t\t 0x00001274\t\t "
        "0x00000003\t\t 0x17161514131211100F0E0D0C0B0A09080706050403020100\r\n"
        " 2       0x00000108\t app_ext     0x00000002\t\t 0x00000001\t\t 0xFFFFFFFF\t\t "
        "0x80000000\t\t 0xAB0000000000000000000000000000000000000000000000\r\n"
        " 3       0xAB000009\t unknown     0x00000000\t\t 0x00000000\t\t 0x00000000\t\t "
        "0x00000000\t\t 0x000000000000000000000000000000000000000000000000\r\n"
        " 4       0x12345603\t net         0x00000000\t\t 0x00000000\t\t 0x00000000\t\t "
        "0x00000000\t\t 0x000000000000000000000000000000000000000000000000\r\n";
    EXPECT_EQ(out.text(), "image:/images/fw.img\nVTL_FwParserInitHandle:[101]\n" + listing +
                              "handle 101:parsed 4 sections, 100% %s\n");
    // The listing is one write; every other line is one write too.
    std::vector<std::string> chunks;
    for (const auto &chunk : out.chunks()) chunks.push_back(chunk.text);
    EXPECT_THAT(chunks, ElementsAre("image:/images/fw.img\n", "VTL_FwParserInitHandle:[101]\n",
                                    listing, "handle 101:parsed 4 sections, 100% %s\n"));
    EXPECT_THAT(fake.calls(),
                ElementsAre("PInit()=101", "PSetPath(101,/images/fw.img)=0", "PParse(101)=0",
                            "PBinCnt(101)=4", "PFileInfo(101)=ok", "POtaAddr(101)=0x003FF000",
                            "POtaSize(101)=0xFFFFFFFF", "Msg(101)", "PDeinit(101)"));
}

TEST_F(ListingTest, NoRecordsShowVersionZeroAndNoRows) {
    fake.parser().sections = {};
    job.imagePath = "/images/empty.img";
    job.updateFlag = 0;
    run();
    EXPECT_EQ(out.text(), "image:/images/empty.img\nVTL_FwParserInitHandle:[101]\n" + kSeparator +
                              "bin version: 0\r\nbin count: 0\r\nOTA address: 0xFFFFFFFF\r\n"
                              "OTA size: 0xFFFFFFFF\r\n" +
                              kSeparator + kHeading);
}

TEST_F(ListingTest, SectionNamesByFirstIdByte) {
    const char *names[] = {"boot",    "app",     "app_xip",  "net",     "net_ap",
                           "wlan_bl", "wlan_fw", "wlan_sdd", "app_ext", "unknown"};
    for (uint32_t kind = 0; kind < 10; ++kind)
        EXPECT_STREQ(vtlflash::sectionName(0xFFFFFF00u | kind), names[kind]) << kind;
    EXPECT_STREQ(vtlflash::sectionName(0xFF), "unknown");
}

struct ParseFailure {
    const char *name;
    void (*script)(fakevtl::FakeVtl &);
    std::vector<std::string> calls;  // {path} stands for the image path
    std::string messageLine;
};

void PrintTo(const ParseFailure &c, std::ostream *os) {
    *os << c.name;
}

class ParseFailureTest : public UpdateFixture, public testing::WithParamInterface<ParseFailure> {};

TEST_P(ParseFailureTest, PrintsTheMessageReleasesTheParserAndStops) {
    const ParseFailure &c = GetParam();
    c.script(fake);
    job.imagePath = "/images/bad.img";
    run();  // an update job: nothing past the inspection may happen
    EXPECT_EQ(out.text(), "image:/images/bad.img\nVTL_FwParserInitHandle:[" +
                              std::string(c.name == std::string("init") ? "-1" : "101") + "]\n" +
                              c.messageLine);
    std::vector<std::string> expected;
    for (std::string call : c.calls) {
        if (size_t at = call.find("{path}"); at != std::string::npos)
            call.replace(at, 6, "/images/bad.img");
        expected.push_back(call);
    }
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFailureTest,
    testing::Values(
        ParseFailure{"init",
                     [](fakevtl::FakeVtl &f) {
                         f.parser().initFails = true;
                         f.setNoHandleMessage("no parser");
                     },
                     {"PInit()=-1", "Msg(-1)", "PDeinit(-1)"},
                     "handle -1:no parser\n"},
        ParseFailure{"path",
                     [](fakevtl::FakeVtl &f) {
                         f.parser().setPathResult = -1;
                         f.parser().message = "no such file";
                     },
                     {"PInit()=101", "PSetPath(101,{path})=-1", "Msg(101)", "PDeinit(101)"},
                     "handle 101:no such file\n"},
        ParseFailure{
            "parse",
            [](fakevtl::FakeVtl &f) { f.parser().parseResult = 5; },
            {"PInit()=101", "PSetPath(101,{path})=0", "PParse(101)=5", "Msg(101)", "PDeinit(101)"},
            ""},
        ParseFailure{"records",
                     [](fakevtl::FakeVtl &f) {
                         f.parser().nullFileInfo = true;
                         f.parser().message = "bad %n header";
                     },
                     {"PInit()=101", "PSetPath(101,{path})=0", "PParse(101)=0", "PBinCnt(101)=1",
                      "PFileInfo(101)=null", "Msg(101)", "PDeinit(101)"},
                     "handle 101:bad %n header\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the plan -----------------------------------------------------------------

struct PlanCase {
    const char *name;
    std::string path;
    int check;
    std::vector<fakevtl::SectionSpec> sections;
    uint32_t otaAddress;
    fakevtl::ImageInfo image0, image1;
    bool valid;
    bool combined;
    uint32_t mainOffset, mainLength, secondOffset;
};

void PrintTo(const PlanCase &c, std::ostream *os) {
    *os << c.name;
}

const std::vector<fakevtl::SectionSpec> kThreeSections = {
    {.dataSize = 0x100, .nextSection = 0x140},
    {.dataSize = 0x2000, .nextSection = 0x3000},
    {.dataSize = 0x500, .nextSection = 0x0}};

// The plan is a function of the parser's answers alone: each case is
// settled without a library.
class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, SettlesWhereThePiecesGo) {
    const PlanCase &c = GetParam();
    std::vector<std::array<uint8_t, 64>> records;
    for (const fakevtl::SectionSpec &spec : c.sections)
        records.push_back(fakevtl::encodeSection(spec));
    std::vector<const SectionRecord *> pointers;
    for (const auto &record : records)
        pointers.push_back(reinterpret_cast<const SectionRecord *>(record.data()));

    vtlflash::ParserAnswers answers;
    answers.sections = pointers.data();
    answers.sectionCount = int32_t(pointers.size());
    answers.otaAddress = c.otaAddress;
    answers.otaSize = 0x1000;
    answers.combinedCheck = c.check;
    answers.images[0] = {c.image0.offset, c.image0.length};
    answers.images[1] = {c.image1.offset, c.image1.length};
    const vtlflash::PlanResult result = vtlflash::planUpdate(answers, c.path, 0);

    if (!c.valid) {
        EXPECT_EQ(result.verdict, vtlflash::PlanVerdict::InvalidImage);
        return;
    }
    ASSERT_EQ(result.verdict, vtlflash::PlanVerdict::Update);
    const vtlflash::UpdatePlan &plan = result.plan;
    EXPECT_EQ(plan.combined, c.combined);
    EXPECT_EQ(plan.combinedCheck, c.check);
    EXPECT_EQ(plan.mainImageOffset, c.mainOffset);
    if (c.combined) {
        EXPECT_EQ(plan.mainImageLength, c.mainLength);
        EXPECT_EQ(plan.secondImageOffset, c.secondOffset);
    }
    EXPECT_EQ(plan.sections, answers.sections);
    EXPECT_EQ(plan.otaAddress, c.otaAddress);
}

// What the inspection asks the parser for each case, and where the parser
// goes: released for an invalid image, handed over for an update.
class PlanQuestionsTest : public UpdateFixture, public testing::WithParamInterface<PlanCase> {};

TEST_P(PlanQuestionsTest, AsksTheCombinedCheckAndForAContainerItsImages) {
    const PlanCase &c = GetParam();
    fake.parser().combinedCheck = c.check;
    fake.parser().sections = c.sections;
    fake.parser().otaAddress = c.otaAddress;
    fake.parser().otaSize = 0x1000;
    fake.parser().images[0] = c.image0;
    fake.parser().images[1] = c.image1;
    job.imagePath = c.path;

    vtlflash::Inspection inspection = vtlflash::inspectImage(job, out);

    // The combined check, for a container the two image queries in index
    // order, and for an invalid image the release of the parser.
    std::vector<std::string> calls{"PCheck(101)=" + std::to_string(c.check)};
    if (c.check == 1) {
        char info[80];
        for (int i = 0; i < 2; ++i) {
            const fakevtl::ImageInfo &image = i == 0 ? c.image0 : c.image1;
            std::snprintf(info, sizeof info, "PImgInfo(101,%d)=%d,0x%08X,0x%08X", i, image.result,
                          image.offset, image.length);
            calls.push_back(info);
        }
    }
    if (!c.valid) calls.push_back("PDeinit(101)");
    EXPECT_THAT(callsFrom("PCheck("), ElementsAreArray(calls));

    EXPECT_EQ(inspection.update, c.valid);
    if (!c.valid) {
        EXPECT_EQ(out.chunks().back().text, "Invalid image:" + c.path + "\n");
        EXPECT_FALSE(inspection.parser.isOpen());
        return;
    }
    EXPECT_EQ(inspection.plan.combined, c.combined);
    EXPECT_EQ(inspection.plan.mainImageOffset, c.mainOffset);
    EXPECT_EQ(inspection.parser.handle(), 101);
    inspection.parser.release();
    EXPECT_THAT(callsFrom("PDeinit("), ElementsAre("PDeinit(101)"));
}

// One case per row, its fields in the order of PlanCase.
// clang-format off
const PlanCase kPlanCases[] = {
    PlanCase{"plain", "/i/fw.img", 0, kThreeSections, 0x1000, {}, {}, true, false, 0, 0, 0},
    PlanCase{"upper_case_cimg_is_plain", "/i/fw.CIMG", 0, kThreeSections, 0x1000, {}, {}, true, false, 0, 0, 0},
    PlanCase{"short_path", "cimg", 0, kThreeSections, 0x1000, {}, {}, true, false, 0, 0, 0},
    // N + D + 64 = 0x3000 + 0x500 + 64; second image at F + that.
    PlanCase{"cimg_by_name", "/i/fw.cimg", 0, kThreeSections, 0x1000, {}, {}, true, true, 0, 0x3540, 0x140 + 0x3540},
    PlanCase{"cimg_length_wraps", "/i/fw.cimg", 0, {{.nextSection = 0x10}, {.nextSection = 0xFFFFFFF0}, {.dataSize = 0x20}}, 0x1000, {}, {}, true, true, 0, 0x50, 0x60},
    // Image 1's length plays no part.
    PlanCase{"combined_container", "/i/fw.img", 1, kThreeSections, 0x1000, {0, 0x40, 0x8000}, {0, 0x9000, 77}, true, true, 0x40, 0x8000, 0x140 + 0x9000},
    PlanCase{"check_two_is_invalid", "/i/fw.img", 2, kThreeSections, 0x1000, {}, {}, false, false, 0, 0, 0},
    PlanCase{"check_minus_one_is_invalid", "/i/fw.img", -1, kThreeSections, 0x1000, {}, {}, false, false, 0, 0, 0},
    PlanCase{"cimg_with_one_record_is_invalid", "/i/fw.cimg", 0, {{.nextSection = 0x140}}, 0x1000, {}, {}, false, false, 0, 0, 0},
    PlanCase{"cimg_without_ota_address_is_invalid", "/i/fw.cimg", 0, kThreeSections, 0xFFFFFFFF, {}, {}, false, false, 0, 0, 0},
    PlanCase{"container_without_ota_address_is_invalid", "/i/fw.img", 1, kThreeSections, 0xFFFFFFFF, {0, 0, 0x8000}, {0, 0x9000, 1}, false, false, 0, 0, 0},
    PlanCase{"container_without_records_is_invalid", "/i/fw.img", 1, {}, 0x1000, {0, 0, 0x8000}, {0, 0x9000, 1}, false, false, 0, 0, 0}
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PlanTest, testing::ValuesIn(kPlanCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, PlanQuestionsTest, testing::ValuesIn(kPlanCases),
                         [](const auto &info) { return std::string(info.param.name); });

class InvalidImageTest : public UpdateFixture {};

TEST_F(InvalidImageTest, EndsTheWorkerBeforeAnyDevice) {
    fake.parser().combinedCheck = 2;
    writeImage("fw.img", pattern(1000, 1));
    runInterleaved();
    EXPECT_EQ(out.text().find("Begin to update"), std::string::npos);
    // The line, then the release of the parser, and nothing else.
    EXPECT_THAT(callsFrom("PCheck("),
                ElementsAre("PCheck(101)=2", "> Invalid image:" + job.imagePath, "PDeinit(101)"));
}

// A boot image index other than 0 or 1 is refused before any device is
// contacted when the plan writes boot selection data for it (a combined
// image); a plain image always boots image 0, so its index does not matter.
TEST_F(InvalidImageTest, BootImageIndexOtherThanZeroOrOneIsRefusedForACombinedImage) {
    struct Case {
        int check;
        const char *name;
        int index;
        bool refused;
    };
    const Case cases[] = {{1, "fw.img", 2, true},  {1, "fw.img", -1, true},
                          {0, "fw.cimg", 7, true}, {1, "fw.img", 1, false},
                          {1, "fw.img", 0, false}, {0, "fw.img", 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " index " + std::to_string(c.index));
        fake.reset();
        out.clear();
        fake.parser().combinedCheck = c.check;
        fake.parser().sections = {{.id = 0, .dataSize = 0x100, .nextSection = 0x140},
                                  {.id = 1, .dataSize = 0x100, .nextSection = 0xFFFFFFFF}};
        fake.parser().otaAddress = 0x10000;
        fake.parser().otaSize = 0x1000;
        fake.parser().images[0] = {0, 0, 0x280};
        fake.parser().images[1] = {0, 0x280, 0x280};
        job.bootImageIndex = c.index;
        writeImage(c.name, pattern(0x20000, 1));
        run();
        const bool contacted = !callsFrom("Init(").empty();
        EXPECT_EQ(contacted, !c.refused);
        const std::string refusal = "Invalid boot image index:" + std::to_string(c.index) + ": " +
                                    job.imagePath + " has images 0 and 1\n";
        if (c.refused) {
            EXPECT_EQ(out.chunks().back().text, refusal);
            EXPECT_EQ(out.text().find("Begin to update"), std::string::npos);
        } else {
            EXPECT_EQ(out.text().find("Invalid boot image index"), std::string::npos);
        }
        EXPECT_EQ(callsFrom("PDeinit(").size(), 1u) << "the parser is released once";
    }
}

}  // namespace
}  // namespace updatetest
