// Second image of a combined file: aligned and unaligned heads, the rest in
// blocks and a remainder, retries of the unaligned head, and the flash below
// the start address keeping its bytes.
#include "update_fixture.h"

namespace updatetest {
namespace {

constexpr uint32_t kOtaAddress = 0x200000;  // far from every second image below
constexpr uint32_t kFirstNext = 0x40;       // next_section of the first record
constexpr int kJobBaud = 115200;            // tells the job's rate from 921600

class SecondImageTest : public UpdateFixture {
  protected:
    // A combined container (check 1): the main image from file offset
    // `mainOffset`, image 1 right behind it; the second image's bytes begin
    // kFirstNext further on and run to the end of the file.
    void setUpCombined(uint32_t mainLength, uint32_t secondAddress, uint32_t secondLength,
                       uint32_t mainOffset = 0) {
        mainOffset_ = mainOffset;
        mainLength_ = mainLength;
        fake.parser().combinedCheck = 1;
        fake.parser().sections = {{.nextSection = kFirstNext}};
        fake.parser().otaAddress = kOtaAddress;
        fake.parser().otaSize = secondAddress - kOtaAddress;
        fake.parser().images[0] = {0, mainOffset, mainLength};
        fake.parser().images[1] = {0, mainOffset + mainLength, secondLength};
        image_ = pattern(secondOffset() + secondLength, 21);
        writeImage("fw.img", image_);
        job.baudRate = kJobBaud;
    }
    uint32_t secondOffset() const { return mainOffset_ + mainLength_ + kFirstNext; }
    Bytes mainImage() const { return slice(image_, mainOffset_, mainLength_); }
    Bytes secondImage() const { return Bytes(image_.begin() + secondOffset(), image_.end()); }
    std::vector<std::string> phaseLines() const {
        return linesAfter("Start the ETF image programing...");
    }

    uint32_t mainOffset_ = 0;
    uint32_t mainLength_ = 0;
    Bytes image_;
};

TEST_F(SecondImageTest, BlockAlignedStartErasesSixteenSectors) {
    setUpCombined(0x1000, 0x310000, 2 * 65536 + 300);
    run();

    std::vector<std::string> lines;
    for (int i = 0; i < 16; ++i)
        lines.push_back("handle 1:Erase ETF 4k block " + std::to_string(i) + ", total 16");
    append(lines, {"handle 1:Write ETF rest of 64k data: 65536",
                   "handle 1:Read ETF rest of 64k data: 65536",
                   "handle 1:Compare ETF rest of 64k data: 65536"});
    append(lines, stepLines(1, "block 0, total 1", true));
    append(lines, stepLines(1, "rest of 64K:300", true));
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    EXPECT_THAT(phaseLines(), ElementsAreArray(lines));

    std::vector<std::string> calls;
    for (uint32_t i = 0; i < 16; ++i) {
        char call[64];
        std::snprintf(call, sizeof call, "Erase4K(1,0x%08X,4096)=0", 0x310000 + i * 4096);
        calls.push_back(call);
    }
    append(calls, {"Write(1,0x00310000,65536)=0", "Read(1,0x00310000,65536)=0"});
    append(calls, stepCalls(1, 0x320000, 65536, true));
    append(calls, stepCalls(1, 0x330000, 300, true));
    append(calls, {"Reboot(1)=0", "Msg(1)", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(callsFrom("Erase4K(1,0x00310000"), ElementsAreArray(calls));
    EXPECT_EQ(fake.flashBytes(3, 0x310000, uint32_t(secondImage().size())), secondImage());
}

TEST_F(SecondImageTest, SectorAlignedStartKeepsTheBytesBelow) {
    setUpCombined(0x1000, 0x30F000, 4096 + 65536);
    Bytes below = pattern(0xF000, 22);
    fake.presetFlash(3, 0x300000, below);
    run();

    std::vector<std::string> lines{
        "handle 1:Erase ETF 4k block 0, total 1", "handle 1:Write ETF rest of 64k data: 4096",
        "handle 1:Read ETF rest of 64k data: 4096", "handle 1:Compare ETF rest of 64k data: 4096"};
    append(lines, stepLines(1, "block 0, total 1", true));  // no remainder
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    EXPECT_THAT(phaseLines(), ElementsAreArray(lines));
    EXPECT_EQ(fake.flashBytes(3, 0x300000, 0xF000), below);
    EXPECT_EQ(fake.flashBytes(3, 0x30F000, uint32_t(secondImage().size())), secondImage());
}

TEST_F(SecondImageTest, UnalignedStartRewritesItsBlockWithTheOldBytes) {
    setUpCombined(0x1000, 0x30F800, 2048 + 1000);
    Bytes below = pattern(0xF800, 23);
    fake.presetFlash(3, 0x300000, below);
    run();

    std::vector<std::string> lines{"handle 1:Read ETF old data1", "handle 1:Erase ETF old data1",
                                   "handle 1:Write ETF old data1", "handle 1:Read ETF old data1",
                                   "handle 1:Compare ETF old data1"};
    append(lines, stepLines(1, "rest of 64K:1000", true));  // no block lines
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    EXPECT_THAT(phaseLines(), ElementsAreArray(lines));

    std::vector<std::string> calls{"Sync(1,1500000)",
                                   "Read(1,0x00300000,63488)=0",
                                   "Sync(1,115200)",
                                   "Erase(1,0x00300000,65536)=0",
                                   "Write(1,0x00300000,65536)=0",
                                   "Read(1,0x00300000,65536)=0"};
    append(calls, stepCalls(1, 0x310000, 1000, true));
    append(calls, {"Reboot(1)=0", "Msg(1)", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(callsFrom("Sync("), ElementsAreArray(calls));
    EXPECT_EQ(fake.flashBytes(3, 0x300000, 0xF800), below);
    EXPECT_EQ(fake.flashBytes(3, 0x30F800, uint32_t(secondImage().size())), secondImage());
}

struct HeadRetry {
    const char *name;
    void (*script)(fakevtl::FakeVtl &);
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    std::vector<unsigned> pauses;
};

void PrintTo(const HeadRetry &c, std::ostream *os) {
    *os << c.name;
}

class UnalignedRetryTest : public SecondImageTest, public testing::WithParamInterface<HeadRetry> {};

// Whatever an earlier attempt left in the block, the bytes below the start
// end up as they were before the step began.
TEST_P(UnalignedRetryTest, KeepsTheOldBytesAcrossAttempts) {
    const HeadRetry &c = GetParam();
    setUpCombined(0x1000, 0x30F800, 2048);
    Bytes below = pattern(0xF800, 24);
    fake.presetFlash(3, 0x300000, below);
    c.script(fake);
    run();

    std::vector<std::string> lines = c.lines;
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    EXPECT_THAT(phaseLines(), ElementsAreArray(lines));
    std::vector<std::string> calls = c.calls;
    append(calls, {"Reboot(1)=0", "Msg(1)", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(callsFrom("Sync("), ElementsAreArray(calls));
    // The pauses after the boot selection data, which needed none.
    EXPECT_EQ(clock.pauses(), c.pauses);

    EXPECT_EQ(fake.flashBytes(3, 0x300000, 0xF800), below);
    EXPECT_EQ(fake.flashBytes(3, 0x30F800, 2048), secondImage());
    Bytes block = below;
    Bytes head = secondImage();
    block.insert(block.end(), head.begin(), head.end());
    for (const auto &w : fake.writes()) {
        if (w.address == 0x300000) {
            EXPECT_EQ(w.data, block);
        }
    }
}

const char *const kReadOld = "handle 1:Read ETF old data1";
const char *const kEraseOld = "handle 1:Erase ETF old data1";
const char *const kWriteOld = "handle 1:Write ETF old data1";
const char *const kCompareOld = "handle 1:Compare ETF old data1";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnalignedRetryTest,
    testing::Values(
        // Attempt 1: old-byte read fails (50 ms). Attempt 2: no new speed;
        // the block is erased and half written, then the write reports
        // failure. Attempt 3: 921600 first; flash below the start is no
        // longer the old bytes, the saved copy is written instead.
        HeadRetry{"read_fails_then_write_fails_after_erase",
                  [](fakevtl::FakeVtl &f) {
                      f.fail(Op::Read).at(0x300000).nth(1);
                      f.fail(Op::Write).at(0x300000).nth(1).halfEffect();
                  },
                  {kReadOld, kReadOld, kEraseOld, kWriteOld, kReadOld, kEraseOld, kWriteOld,
                   kReadOld, kCompareOld},
                  {"Sync(1,1500000)", "Read(1,0x00300000,63488)=-1", "Sleep(50)", "Clear(1)",
                   "Read(1,0x00300000,63488)=0", "Sync(1,115200)", "Erase(1,0x00300000,65536)=0",
                   "Write(1,0x00300000,65536)=-1", "Sleep(1000)", "Clear(1)", "Sync(1,921600)",
                   "Read(1,0x00300000,63488)=0", "Sync(1,115200)", "Erase(1,0x00300000,65536)=0",
                   "Write(1,0x00300000,65536)=0", "Read(1,0x00300000,65536)=0"},
                  {50, 1000}},
        // Attempt 1 fails at its erase, after a good old-byte read: 1000 ms,
        // and attempt 2 starts without a speed change.
        HeadRetry{"erase_fails_after_good_read",
                  [](fakevtl::FakeVtl &f) { f.fail(Op::Erase).at(0x300000).nth(1).withEffect(); },
                  {kReadOld, kEraseOld, kReadOld, kEraseOld, kWriteOld, kReadOld, kCompareOld},
                  {"Sync(1,1500000)", "Read(1,0x00300000,63488)=0", "Sync(1,115200)",
                   "Erase(1,0x00300000,65536)=-1", "Sleep(1000)", "Clear(1)",
                   "Read(1,0x00300000,63488)=0", "Sync(1,115200)", "Erase(1,0x00300000,65536)=0",
                   "Write(1,0x00300000,65536)=0", "Read(1,0x00300000,65536)=0"},
                  {1000}},
        // A later old-byte read fails too: still 50 ms, the saved copy stays.
        HeadRetry{"compare_fails_then_old_read_fails",
                  [](fakevtl::FakeVtl &f) {
                      f.corruptRead().at(0x300000).nth(2).byte(10);
                      f.fail(Op::Read).at(0x300000).nth(3);
                  },
                  {kReadOld, kEraseOld, kWriteOld, kReadOld, kCompareOld, kReadOld, kReadOld,
                   kEraseOld, kWriteOld, kReadOld, kCompareOld},
                  {"Sync(1,1500000)", "Read(1,0x00300000,63488)=0", "Sync(1,115200)",
                   "Erase(1,0x00300000,65536)=0", "Write(1,0x00300000,65536)=0",
                   "Read(1,0x00300000,65536)=0", "Sleep(1000)", "Clear(1)",
                   "Read(1,0x00300000,63488)=-1", "Sleep(50)", "Clear(1)", "Sync(1,921600)",
                   "Read(1,0x00300000,63488)=0", "Sync(1,115200)", "Erase(1,0x00300000,65536)=0",
                   "Write(1,0x00300000,65536)=0", "Read(1,0x00300000,65536)=0"},
                  {1000, 50}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SecondImageTest, WithoutVerifyOnlyTheOldByteReadLineRemains) {
    setUpCombined(0x1000, 0x30F800, 2048 + 65536);
    job.verifyFlag = 0;
    run();
    std::vector<std::string> lines{kReadOld, kEraseOld, kWriteOld};
    append(lines, stepLines(1, "block 0, total 1", false));
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    EXPECT_THAT(phaseLines(), ElementsAreArray(lines));
    EXPECT_EQ(fake.flashBytes(3, 0x30F800, uint32_t(secondImage().size())), secondImage());
}

TEST_F(SecondImageTest, ExhaustedSectorEndsTheUpdate) {
    setUpCombined(0x1000, 0x310000, 65536);
    job.verifyBootFlag = 1;
    fake.fail(Op::Erase4K).at(0x313000).always();
    run();
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i)
        lines.push_back("handle 1:Erase ETF 4k block " + std::to_string(i) + ", total 16");
    for (int i = 0; i < 5; ++i) lines.push_back("handle 1:Erase ETF 4k block 3, total 16");
    EXPECT_THAT(phaseLines(), ElementsAreArray(lines));
    std::vector<std::string> tail = callsFrom("Erase4K(1,0x00313000");
    ASSERT_EQ(tail.size(), 18u);
    EXPECT_THAT(std::vector<std::string>(tail.end() - 3, tail.end()),
                ElementsAreArray({"Msg(1)", "Deinit(1)", "PDeinit(101)"}));
    EXPECT_THAT(tail, Not(Contains("Sync(1,1500000)")));
}

TEST_F(SecondImageTest, CombinedImageBootsTheChosenImage) {
    setUpCombined(0x1000, 0x310000, 65536);
    job.bootImageIndex = 1;
    run();
    EXPECT_THAT(updateLines(), Contains("handle 1:boot from image 1"));
    EXPECT_THAT(fake.calls(), Contains("GenOTA(4096,0x00110000,1)=0"));
    EXPECT_EQ(fake.flashBytes(3, kOtaAddress, 4096), fakevtl::FakeVtl::otaBuffer(0x110000, 1));
}

// A second image that ends inside its head block: the block holds the old
// bytes below the start, the image, and erased bytes after its end; no
// block or remainder follows.
struct SmallSecond {
    const char *name;
    uint32_t address;
    uint32_t length;
    std::vector<std::string> headLines;
};

void PrintTo(const SmallSecond &c, std::ostream *os) {
    *os << c.name;
}

class SmallSecondImageTest : public SecondImageTest,
                             public testing::WithParamInterface<SmallSecond> {};

TEST_P(SmallSecondImageTest, FillsTheHeadBlockAndStops) {
    const SmallSecond &c = GetParam();
    setUpCombined(0x1000, c.address, c.length);
    const uint32_t blockBase = c.address & ~0xFFFFu;
    const Bytes below = pattern(c.address - blockBase, 24);
    fake.presetFlash(3, blockBase, below);
    fake.presetFlash(3, c.address, Bytes(0x10000 - (c.address - blockBase), 0x5A));  // old data
    run();

    std::vector<std::string> lines = c.headLines;
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    EXPECT_THAT(phaseLines(), ElementsAreArray(lines));
    EXPECT_EQ(fake.flashBytes(3, blockBase, uint32_t(below.size())), below);
    EXPECT_EQ(fake.flashBytes(3, c.address, c.length), secondImage());
    const uint32_t end = c.address + c.length;
    EXPECT_EQ(fake.flashBytes(3, end, blockBase + 0x10000 - end),
              Bytes(blockBase + 0x10000 - end, 0xFF));
}

std::vector<std::string> oldDataLines() {
    return {"handle 1:Read ETF old data1", "handle 1:Erase ETF old data1",
            "handle 1:Write ETF old data1", "handle 1:Read ETF old data1",
            "handle 1:Compare ETF old data1"};
}

std::vector<std::string> alignedHeadLines(int sectors, uint32_t length) {
    std::vector<std::string> lines;
    for (int i = 0; i < sectors; ++i)
        lines.push_back("handle 1:Erase ETF 4k block " + std::to_string(i) + ", total " +
                        std::to_string(sectors));
    for (const char *what : {"Write", "Read", "Compare"})
        lines.push_back(std::string("handle 1:") + what +
                        " ETF rest of 64k data: " + std::to_string(length));
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallSecondImageTest,
    testing::Values(SmallSecond{"unaligned_22k", 0x321800, 22000, oldDataLines()},
                    SmallSecond{"unaligned_last_bytes", 0x30F800, 1000, oldDataLines()},
                    SmallSecond{"block_aligned_22k", 0x320000, 22000, alignedHeadLines(16, 22000)},
                    SmallSecond{"sector_aligned_one_byte", 0x30F000, 1, alignedHeadLines(1, 1)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SecondImageTest, SecondImageWithoutBytesIsRefusedBeforeConnecting) {
    setUpCombined(0x1000, 0x30F800, 0);
    run();
    EXPECT_THAT(updateLines(),
                ElementsAreArray({"Begin to update firmware: " + job.imagePath,
                                  "Image file too short:" + job.imagePath +
                                      ": the second image needs 4161 bytes, the file holds "
                                      "4160"}));
    EXPECT_THAT(callsFrom("Msg(-1)"), ElementsAreArray({"Msg(-1)", "Deinit(-1)", "PDeinit(101)"}));
    EXPECT_THAT(fake.calls(), Not(Contains("Init(3,115200)=1")));
}

// The container's main image need not begin the file: it is programmed, and
// the boot area checked, from its own file offset, for its reported length.
TEST_F(SecondImageTest, ContainerMainImageComesFromItsOwnOffset) {
    setUpCombined(65536 + 100, 0x30F000, 5000, 0x800);
    job.verifyBootFlag = 1;
    run();
    EXPECT_EQ(fake.flashBytes(3, 0, 65536 + 100), mainImage());
    EXPECT_EQ(fake.flashBytes(3, 0x30F000, 5000), secondImage());
    EXPECT_THAT(callsFrom("Init("), testing::IsSupersetOf({"Erase(1,0x00000000,65536)=0",
                                                           "Erase(1,0x00010000,100)=0"}));
    EXPECT_THAT(linesAfter("handle 1:Compare rest of 64K:904"),
                ElementsAreArray({"handle 1:Read Boot", "handle 1:Compare Boot",
                                  "handle 1:Update OK!", "handle 1:reboot!"}));
}

// otaAddress + otaSize wraps modulo 2^32 to the second image's flash address.
TEST_F(SecondImageTest, StartAddressWrapsAround) {
    setUpCombined(0x1000, 0x310000, 65536);
    fake.parser().otaAddress = 0x3F0000;
    fake.parser().otaSize = 0x310000u - 0x3F0000u;  // 0xFFF20000
    run();
    EXPECT_THAT(fake.calls(), Contains("GenOTA(4096,0xFFF20000,0)=0"));
    // The first sector erase after the boot selection data.
    std::vector<std::string> afterBootSelection = callsFrom("Read(1,0x003F0000,4096)");
    ASSERT_GE(afterBootSelection.size(), 2u);
    EXPECT_EQ(afterBootSelection[1], "Erase4K(1,0x00310000,4096)=0");
    EXPECT_EQ(fake.flashBytes(3, 0x310000, 65536), secondImage());
    EXPECT_EQ(updateLines().back(), "handle 1:reboot!");
}

// Every line in its place among the library calls, through a whole update
// of a container: a failed connection try, a main image remainder whose
// first write fails, the boot selection data of the chosen image, the head
// (unaligned or aligned), the rest, the boot check, the reboot and the
// teardown with the device's message.
struct WholeUpdate {
    const char *name;
    uint32_t secondAddress;
    std::vector<std::string> head;  // lines ("> ...") and calls of the head
};

void PrintTo(const WholeUpdate &c, std::ostream *os) {
    *os << c.name;
}

class WholeUpdateTest : public SecondImageTest, public testing::WithParamInterface<WholeUpdate> {};

TEST_P(WholeUpdateTest, LinesAndCallsInOrder) {
    const WholeUpdate &c = GetParam();
    setUpCombined(100, c.secondAddress, 0x10000 - c.secondAddress % 0x10000 + 10);
    job.bootImageIndex = 1;
    job.verifyBootFlag = 1;
    fake.initResults(-1, 1);
    fake.fail(Op::Write).at(0).nth(1);
    fake.setDeviceMessage(3, "all done");
    const std::string path = job.imagePath;
    runInterleaved();

    char otaSize[16];
    std::snprintf(otaSize, sizeof otaSize, "0x%08X", c.secondAddress - kOtaAddress);
    std::vector<testing::Matcher<std::string>> expected;
    auto add = [&](const std::vector<std::string> &entries) {
        for (const std::string &e : entries) expected.push_back(e);
    };
    add({"> image:" + path, "PInit()=101", "> VTL_FwParserInitHandle:[101]",
         "PSetPath(101," + path + ")=0", "PParse(101)=0", "PBinCnt(101)=1", "PFileInfo(101)=ok",
         "POtaAddr(101)=0x00200000", std::string("POtaSize(101)=") + otaSize});
    expected.push_back(testing::StartsWith("> " + std::string(107, '*') + "\r\nbin version"));
    add({"Msg(101)", "PCheck(101)=1", "PImgInfo(101,0)=0,0x00000000,0x00000064"});
    expected.push_back(testing::StartsWith("PImgInfo(101,1)=0,0x00000064,"));
    add({"> Begin to update firmware: " + path, "Init(3,115200)=-1", "> VTL_InitHandle:[-1]",
         "Sleep(100)", "Clear(-1)", "Init(3,115200)=1", "> VTL_InitHandle:[1]", "Info(1)=0",
         // main image remainder: the first write fails
         "> handle 1:Erase rest of 64K:100", "Erase(1,0x00000000,100)=0",
         "> handle 1:Write rest of 64K:100", "Write(1,0x00000000,100)=-1", "Sleep(1000)",
         "Clear(1)", "> handle 1:Erase rest of 64K:100", "Erase(1,0x00000000,100)=0",
         "> handle 1:Write rest of 64K:100", "Write(1,0x00000000,100)=0",
         "> handle 1:Read rest of 64K:100", "Read(1,0x00000000,100)=0",
         "> handle 1:Compare rest of 64K:100",
         // boot selection data
         "> handle 1:boot from image 1", "> handle 1:Update OTA data",
         std::string("GenOTA(4096,") + otaSize + ",1)=0", "> handle 1:Erase OTA data",
         "Erase4K(1,0x00200000,4096)=0", "> handle 1:Write OTA data", "Write(1,0x00200000,4096)=0",
         "> handle 1:Read OTA data", "Read(1,0x00200000,4096)=0", "> handle 1:Compare OTA data",
         // second image
         "> Start the ETF image programing..."});
    add(c.head);
    add({"> handle 1:Erase rest of 64K:10", "Erase(1,0x00310000,10)=0",
         "> handle 1:Write rest of 64K:10", "Write(1,0x00310000,10)=0",
         "> handle 1:Read rest of 64K:10", "Read(1,0x00310000,10)=0",
         "> handle 1:Compare rest of 64K:10",
         // boot check, completion, teardown
         "Sync(1,1500000)", "> handle 1:Read Boot", "Read(1,0x00000000,65536)=0",
         "> handle 1:Compare Boot", "> handle 1:Update OK!", "Reboot(1)=0", "> handle 1:reboot!",
         "Msg(1)", "> handle 1:all done", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(fake.calls(), ElementsAreArray(expected));
    EXPECT_EQ(fake.flashBytes(3, 0, 100), mainImage());
    EXPECT_EQ(fake.flashBytes(3, c.secondAddress, uint32_t(secondImage().size())), secondImage());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeUpdateTest,
    testing::Values(
        WholeUpdate{
            "unaligned_head",
            0x30F800,
            {"Sync(1,1500000)", "> handle 1:Read ETF old data1", "Read(1,0x00300000,63488)=0",
             "Sync(1,115200)", "> handle 1:Erase ETF old data1", "Erase(1,0x00300000,65536)=0",
             "> handle 1:Write ETF old data1", "Write(1,0x00300000,65536)=0",
             "> handle 1:Read ETF old data1", "Read(1,0x00300000,65536)=0",
             "> handle 1:Compare ETF old data1"}},
        WholeUpdate{"aligned_head",
                    0x30E000,
                    {"> handle 1:Erase ETF 4k block 0, total 2", "Erase4K(1,0x0030E000,4096)=0",
                     "> handle 1:Erase ETF 4k block 1, total 2", "Erase4K(1,0x0030F000,4096)=0",
                     "> handle 1:Write ETF rest of 64k data: 8192", "Write(1,0x0030E000,8192)=0",
                     "> handle 1:Read ETF rest of 64k data: 8192", "Read(1,0x0030E000,8192)=0",
                     "> handle 1:Compare ETF rest of 64k data: 8192"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A ".cimg" file that the container check does not report: the main image
// ends at next_section(second to last) + data_size(last) + 64, and the
// second image begins next_section(first) further on.
TEST_F(SecondImageTest, CimgPlanProgramsBothImagesFromTheirOffsets) {
    const uint32_t mainLength = 0x140 + 0x2000 + 64;
    fake.parser().combinedCheck = 0;
    fake.parser().sections = {{.dataSize = 0x100, .nextSection = 0x20},
                              {.dataSize = 0x1000, .nextSection = 0x140},
                              {.dataSize = 0x2000, .nextSection = 0}};
    fake.parser().otaAddress = kOtaAddress;
    fake.parser().otaSize = 0x100000;
    const uint32_t secondLength = 65536 + 5000;
    Bytes image = pattern(mainLength + 0x20 + secondLength, 25);
    writeImage("fw.cimg", image);
    run();
    EXPECT_EQ(fake.flashBytes(3, 0, mainLength), slice(image, 0, mainLength));
    EXPECT_EQ(fake.flashBytes(3, 0x300000, secondLength),
              slice(image, mainLength + 0x20, secondLength));
    EXPECT_THAT(updateLines(),
                Contains("handle 1:Erase rest of 64K:" + std::to_string(mainLength)));
    EXPECT_EQ(updateLines().back(), "handle 1:reboot!");
}

}  // namespace
}  // namespace updatetest
