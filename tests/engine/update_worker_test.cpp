// The update worker with a plain image: main image programming, retries and
// exhaustion, connection, the image file, boot selection data, boot
// verification and completion.
#include <fcntl.h>
#include <sys/file.h>

#include "update_fixture.h"

namespace updatetest {
namespace {

// Drives the worker through single updates and compares its lines, library calls, pauses and the
// resulting flash with sequences spelled out by hand. A typical test writes a generated image,
// scripts failures in the fake, runs the job and then reads the results back. The literal handles
// work because a reset fake numbers devices from 1 and parsers from 101. Rules have to be in place
// before run(), and tests that loop over cases reset the fake and clear the console themselves,
// since SetUp() runs once per test.
std::vector<std::string> plainInspectionCalls(const std::string &path) {
    return {"PInit()=101",
            "PSetPath(101," + path + ")=0",
            "PParse(101)=0",
            "PBinCnt(101)=1",
            "PFileInfo(101)=ok",
            "POtaAddr(101)=0xFFFFFFFF",
            "POtaSize(101)=0xFFFFFFFF",
            "Msg(101)",
            "PCheck(101)=0"};
}

class MainImageTest : public UpdateFixture {};

TEST_F(MainImageTest, ProgramsBlocksThenRemainderAndReboots) {
    // Two full blocks and 100 bytes give steps at 0x00000, 0x10000 and 0x20000, the last with
    // length 100.
    Bytes image = pattern(2 * 65536 + 100, 1);
    std::string path = writeImage("fw.img", image);
    run();

    std::vector<std::string> lines{"Begin to update firmware: " + path, "VTL_InitHandle:[1]"};
    append(lines, stepLines(1, "block 0, total 2", true));
    append(lines, stepLines(1, "block 1, total 2", true));
    append(lines, stepLines(1, "rest of 64K:100", true));
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    EXPECT_THAT(updateLines(), ElementsAreArray(lines));

    // Here the log is compared from its very first call, which pins the order of the inspection
    // before the device is opened.
    std::vector<std::string> calls = plainInspectionCalls(path);
    append(calls, {"Init(3,921600)=1", "Info(1)=0"});
    append(calls, stepCalls(1, 0x00000, 65536, true));
    append(calls, stepCalls(1, 0x10000, 65536, true));
    append(calls, stepCalls(1, 0x20000, 100, true));
    // The message is fetched before Deinit, since the fake records a violation for Msg on a closed
    // device handle; the parser is released last.
    append(calls, {"Reboot(1)=0", "Msg(1)", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(fake.calls(), ElementsAreArray(calls));

    EXPECT_EQ(fake.flashBytes(3, 0, uint32_t(image.size())), image);
    // Pauses belong to repeated attempts, so a run without failures has none.
    EXPECT_TRUE(clock.pauses().empty());
    // Every line arrives whole; only the listing is several lines in one.
    for (const auto &chunk : out.chunks()) {
        if (chunk.text[0] == '*') continue;
        EXPECT_EQ(chunk.text.find('\n'), chunk.text.size() - 1) << chunk.text;
    }
}

// One way to cut an image. The steps are given twice because the lines name them by block number
// or remaining length, while the calls name them by address.
struct Split {
    const char *name;
    uint32_t length;
    bool verify;
    std::vector<std::string> steps;  // "what" of each step's lines
    std::vector<std::vector<std::string>> calls;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const Split &c, std::ostream *os) {
    *os << c.name;
}

class MainSplitTest : public UpdateFixture, public testing::WithParamInterface<Split> {};

TEST_P(MainSplitTest, CutsTheImageIntoBlocksAndRemainder) {
    const Split &c = GetParam();
    Bytes image = pattern(c.length, 2);
    writeImage("fw.img", image);
    job.verifyFlag = c.verify;
    run();

    std::vector<std::string> lines{"VTL_InitHandle:[1]"};
    for (const std::string &what : c.steps) append(lines, stepLines(1, what, c.verify));
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    std::vector<std::string> got = updateLines();
    // The first line holds the image path, which differs from run to run, so the comparison starts
    // at the handle line.
    EXPECT_THAT(std::vector<std::string>(got.begin() + 1, got.end()), ElementsAreArray(lines));

    std::vector<std::string> calls{"Init(3,921600)=1", "Info(1)=0"};
    for (const auto &step : c.calls) append(calls, step);
    append(calls, {"Reboot(1)=0", "Msg(1)", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(callsFrom("Init("), ElementsAreArray(calls));
    // For the empty image this compares two empty vectors, as flashBytes() accepts a range of
    // length 0.
    EXPECT_EQ(fake.flashBytes(3, 0, c.length), image);
}

// 131072 is exactly 2 * 65536 and leaves no remainder step; 1000 has no block step; 65537 gives
// one block and a single byte at 0x10000. Length 0 gives no programming step, yet the device is
// still connected and rebooted. The one_byte_over case also runs without verify, so its steps have
// no Read call.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainSplitTest,
    testing::Values(
        Split{"exact_blocks",
              131072,
              true,
              {"block 0, total 2", "block 1, total 2"},
              {stepCalls(1, 0, 65536, true), stepCalls(1, 0x10000, 65536, true)}},
        Split{"below_one_block", 1000, true, {"rest of 64K:1000"}, {stepCalls(1, 0, 1000, true)}},
        Split{"one_byte_over",
              65537,
              false,
              {"block 0, total 1", "rest of 64K:1"},
              {stepCalls(1, 0, 65536, false), stepCalls(1, 0x10000, 1, false)}},
        Split{"empty", 0, true, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MainImageTest, FailedWriteIsRepeatedWithTheSameBytes) {
    Bytes image = pattern(3 * 65536, 3);
    writeImage("fw.img", image);
    // The address comes first in the count: writes to other blocks do not advance this rule, so
    // nth(1) is the first attempt at block 1.
    fake.fail(Op::Write).at(0x10000).nth(1);
    run();

    std::vector<std::string> lines = stepLines(1, "block 0, total 3", true);
    append(lines, {"handle 1:Erase block 1, total 3", "handle 1:Write block 1, total 3"});
    append(lines, stepLines(1, "block 1, total 3", true));
    append(lines, stepLines(1, "block 2, total 3", true));
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    std::vector<std::string> got = updateLines();
    EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.end()), ElementsAreArray(lines));

    std::vector<std::string> calls = stepCalls(1, 0, 65536, true);
    // The repeat starts again at the erase, not at the write. Writing in the fake can clear bits
    // but not set them, so a region has to be erased before it can take the data again.
    append(calls, {"Erase(1,0x00010000,65536)=0", "Write(1,0x00010000,65536)=-1", "Sleep(1000)",
                   "Clear(1)"});
    append(calls, stepCalls(1, 0x10000, 65536, true));
    append(calls, stepCalls(1, 0x20000, 65536, true));
    std::vector<std::string> tail = callsFrom("Erase(");
    // The last four calls are Reboot, Msg, Deinit and PDeinit, which do not matter for the repeat.
    EXPECT_THAT(std::vector<std::string>(tail.begin(), tail.end() - 4), ElementsAreArray(calls));

    // The call log shows address and length but no data, so the write records are needed to see
    // that the repeat sent the same bytes as the failed attempt.
    std::vector<Bytes> written;
    for (const auto &w : fake.writes())
        if (w.address == 0x10000) written.push_back(w.data);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], slice(image, 0x10000, 65536));
    EXPECT_EQ(written[1], written[0]);
    EXPECT_EQ(fake.flashBytes(3, 0, uint32_t(image.size())), image);
}

TEST_F(MainImageTest, ReadBackMismatchRepeatsTheStep) {
    Bytes image = pattern(5000, 4);
    writeImage("fw.img", image);
    // The read itself reports success and one bit of its data is flipped, so the comparison alone
    // can notice the damage.
    fake.corruptRead().at(0).times(1);
    run();
    // Both attempts get as far as the Compare line, which is why the full four lines appear twice.
    std::vector<std::string> lines = stepLines(1, "rest of 64K:5000", true);
    append(lines, stepLines(1, "rest of 64K:5000", true));
    append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
    std::vector<std::string> got = updateLines();
    EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.end()), ElementsAreArray(lines));
    // One mismatch costs one pause, the same 1000 ms as after a failed write.
    EXPECT_EQ(clock.pauses(), std::vector<unsigned>{1000});
}

TEST_F(MainImageTest, ExhaustedStepGoesStraightToTheTeardown) {
    writeImage("fw.img", pattern(3 * 65536, 5));
    fake.parser().otaAddress = 0x3F0000;  // would come next: must not
    fake.parser().otaSize = 0x1000;
    job.verifyBootFlag = 1;
    // Block 0 is erased at address 0 and passes, so the failure begins at the second step of
    // three.
    fake.fail(Op::Erase).at(0x10000).always();
    // The percent sign has to come out unchanged, which shows that the message is printed as text
    // and not used as a format string.
    fake.setDeviceMessage(3, "erase timeout at 100%");
    run();

    std::vector<std::string> lines = stepLines(1, "block 0, total 3", true);
    // Five attempts that end at the erase give five single lines, with no Write line between them.
    for (int i = 0; i < 5; ++i) lines.push_back("handle 1:Erase block 1, total 3");
    lines.push_back("handle 1:erase timeout at 100%");
    std::vector<std::string> got = updateLines();
    EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.end()), ElementsAreArray(lines));

    std::vector<std::string> calls = stepCalls(1, 0, 65536, true);
    // The pause and the Clear follow the fifth failure too, although no further attempt comes
    // after it.
    for (int i = 0; i < 5; ++i)
        append(calls, {"Erase(1,0x00010000,65536)=-1", "Sleep(1000)", "Clear(1)"});
    // The teardown follows directly: block 2, the OTA data, the boot check and the reboot are all
    // left out.
    append(calls, {"Msg(1)", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(callsFrom("Erase("), ElementsAreArray(calls));
    EXPECT_EQ(clock.pauses(), std::vector<unsigned>(5, 1000));
}

class ConnectionTest : public UpdateFixture {};

TEST_F(ConnectionTest, DeviceThatNeverAnswersGetsTwentyTriesThenTheTeardown) {
    std::string path = writeImage("fw.img", pattern(100, 6));
    // The twenty results use up the worker's tries exactly; a twenty-first Init would have been
    // given a real handle.
    fake.initResults(-1, 20);
    fake.setNoHandleMessage("port 3: no answer");
    run();

    std::vector<std::string> lines{"Begin to update firmware: " + path};
    for (int i = 0; i < 20; ++i) lines.push_back("VTL_InitHandle:[-1]");
    lines.push_back("handle -1:port 3: no answer");
    EXPECT_THAT(updateLines(), ElementsAreArray(lines));

    std::vector<std::string> calls;
    // Clear, Msg and Deinit are called with -1 as well. The fake accepts that value in these three
    // calls without recording a violation, so TearDown() stays quiet.
    for (int i = 0; i < 20; ++i) append(calls, {"Init(3,921600)=-1", "Sleep(100)", "Clear(-1)"});
    append(calls, {"Msg(-1)", "Deinit(-1)", "PDeinit(101)"});
    EXPECT_THAT(callsFrom("Init("), ElementsAreArray(calls));
}

TEST_F(ConnectionTest, LateAnswerIsUsed) {
    writeImage("fw.img", pattern(100, 7));
    // One failure fewer than the limit, so the twentieth and last try finds the rule used up and
    // gets handle 1.
    fake.initResults(-1, 19);
    run();
    std::vector<std::string> got = updateLines();
    ASSERT_GE(got.size(), 21u);
    EXPECT_EQ(got[19], "VTL_InitHandle:[-1]");
    EXPECT_EQ(got[20], "VTL_InitHandle:[1]");
    EXPECT_EQ(got.back(), "handle 1:reboot!");
    EXPECT_EQ(clock.pauses(), std::vector<unsigned>(19, 100));
}

class ImageFileTest : public UpdateFixture {};

TEST_F(ImageFileTest, FileThatCannotBeOpenedTouchesNoDevice) {
    // The second path is the test folder itself: it exists, but it cannot serve as an image file.
    for (std::string path : {dir + "/missing.img", dir}) {
        // Resetting per path starts the handle numbers and the log afresh, so the parser is 101
        // both times.
        fake.reset();
        out.clear();
        job.imagePath = path;
        // With the lines noted among the calls, the sequence below shows that no Init comes
        // between the error line and the release of the parser.
        runInterleaved();
        EXPECT_THAT(updateLines(), ElementsAreArray({"Begin to update firmware: " + path,
                                                     "Open file error:" + path}));
        EXPECT_THAT(callsFrom("PCheck("),
                    ElementsAreArray(std::vector<std::string>{
                        "PCheck(101)=0", "> Begin to update firmware: " + path,
                        "> Open file error:" + path, "PDeinit(101)"}));
    }
}

TEST_F(ImageFileTest, FileLockedForWritingIsRefused) {
    std::string path = writeImage("fw.img", pattern(100, 8));
    // A flock() lock belongs to the open file description, so the lock taken through this
    // descriptor conflicts with the worker's own open of the file even though both are in the same
    // process.
    int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);
    run();
    // Closing the descriptor also drops the lock, so it has to stay open until the worker is done.
    close(writer);
    EXPECT_THAT(updateLines(), Contains("Open file error:" + path));
    EXPECT_THAT(fake.calls(), Not(Contains("Init(3,921600)=1")));
}

TEST_F(ImageFileTest, ImageLongerThanTheFileIsRefusedBeforeConnecting) {
    std::string path = writeImage("fw.img", pattern(0x18000, 9));
    fake.parser().combinedCheck = 1;
    fake.parser().otaAddress = 0x100000;
    fake.parser().otaSize = 0x1000;
    // The image ends at 0x1000 + 0x18000 = 0x19000, which is 102400 bytes, while the file holds
    // 0x18000, which is 98304. These are the two numbers in the expected message.
    fake.parser().images[0] = {0, 0x1000, 0x18000};  // ends 4 KiB past the file
    // The second image ends at 0x11000, inside the file, so the message can only be about the
    // first.
    fake.parser().images[1] = {0, 0x10000, 0x1000};
    run();
    EXPECT_THAT(
        updateLines(),
        ElementsAreArray({"Begin to update firmware: " + path,
                          "Image file too short:" + path +
                              ": the main image needs 102400 bytes, the file holds 98304"}));
    // No device has been opened at this point, so the teardown runs with handle -1. The message
    // for that handle is empty here and adds no output line.
    EXPECT_THAT(callsFrom("PImgInfo(101,1)"),
                ElementsAreArray({"PImgInfo(101,1)=0,0x00010000,0x00001000", "Msg(-1)",
                                  "Deinit(-1)", "PDeinit(101)"}));
}

// ---- boot selection data ----------------------------------------------------

class BootSelectionTest : public UpdateFixture {
  protected:
    // The base SetUp() has to run first, because it resets the fake and would wipe the OTA values
    // set here.
    void SetUp() override {
        UpdateFixture::SetUp();
        fake.parser().otaAddress = 0x3F0000;
        fake.parser().otaSize = 0x1000;
        writeImage("fw.img", pattern(100, 10));
    }
    // Drops the "Begin" line, the handle line and the single step of the 100-byte image. That step
    // has four lines with verify and two without, so 6 or 4 lines are skipped; the flag must still
    // have the value used for the run.
    std::vector<std::string> afterMainImage() {
        std::vector<std::string> got = updateLines();
        size_t skip = 2 + (job.verifyFlag ? 4 : 2);
        return std::vector<std::string>(got.begin() + long(skip), got.end());
    }
};

TEST_F(BootSelectionTest, PlainImageAlwaysBootsImageZero) {
    // A plain image has no second image to start, so this index must have no influence: the line
    // and the GenOTA call both show 0.
    job.bootImageIndex = 1;
    run();
    EXPECT_THAT(afterMainImage(),
                ElementsAreArray({"handle 1:boot from image 0", "handle 1:Update OTA data",
                                  "handle 1:Erase OTA data", "handle 1:Write OTA data",
                                  "handle 1:Read OTA data", "handle 1:Compare OTA data",
                                  "handle 1:Update OK!", "handle 1:reboot!"}));
    // The generator gets the buffer size 4096 and the OTA size 0x1000 as separate arguments. The
    // erase goes through the 4 KiB call, unlike the steps of the main image.
    EXPECT_THAT(callsFrom("GenOTA("),
                ElementsAreArray({"GenOTA(4096,0x00001000,0)=0", "Erase4K(1,0x003F0000,4096)=0",
                                  "Write(1,0x003F0000,4096)=0", "Read(1,0x003F0000,4096)=0",
                                  "Reboot(1)=0", "Msg(1)", "Deinit(1)", "PDeinit(101)"}));
    // The flash is compared with the fake's own formula for index 0, so data generated for another
    // index would be noticed.
    EXPECT_EQ(fake.flashBytes(3, 0x3F0000, 4096), fakevtl::FakeVtl::otaBuffer(0x1000, 0));
}

TEST_F(BootSelectionTest, WithoutVerifyOnlyFourLines) {
    job.verifyFlag = 0;
    run();
    EXPECT_THAT(afterMainImage(),
                ElementsAreArray({"handle 1:boot from image 0", "handle 1:Update OTA data",
                                  "handle 1:Erase OTA data", "handle 1:Write OTA data",
                                  "handle 1:Update OK!", "handle 1:reboot!"}));
}

TEST_F(BootSelectionTest, GenerationFailingFiveTimesAborts) {
    fake.fail(Op::GenOTA).always();
    run();
    std::vector<std::string> lines;
    // Both lines are printed before the buffer is generated, so they appear in each of the five
    // attempts.
    for (int i = 0; i < 5; ++i)
        append(lines, {"handle 1:boot from image 0", "handle 1:Update OTA data"});
    EXPECT_THAT(afterMainImage(), ElementsAreArray(lines));
    std::vector<std::string> calls;
    for (int i = 0; i < 5; ++i)
        append(calls, {"GenOTA(4096,0x00001000,0)=-1", "Sleep(1000)", "Clear(1)"});
    // After the fifth failure the run ends without Erase4K and without Reboot, so the flash at the
    // OTA address is not touched.
    append(calls, {"Msg(1)", "Deinit(1)", "PDeinit(101)"});
    EXPECT_THAT(callsFrom("GenOTA("), ElementsAreArray(calls));
}

TEST_F(BootSelectionTest, MismatchRepeatsFromTheFirstLine) {
    job.verifyFlag = 1;
    // The address keeps the corruption away from the read-back of the main image, which happens at
    // address 0.
    fake.corruptRead().at(0x3F0000).times(1);
    run();
    std::vector<std::string> got = afterMainImage();
    // Six lines of the failed attempt, six of the repeat and the two closing lines make 14.
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[5], "handle 1:Compare OTA data");
    EXPECT_EQ(got[6], "handle 1:boot from image 0");
    EXPECT_EQ(fake.flashBytes(3, 0x3F0000, 4096), fakevtl::FakeVtl::otaBuffer(0x1000, 0));
}

TEST_F(BootSelectionTest, NoOtaAddressOrSizeSkipsThePhase) {
    // 0xFFFFFFFF in one of the two values is enough to skip the phase, so each pair sets just one
    // of them.
    for (auto [address, size] : {std::pair{0xFFFFFFFFu, 0x1000u}, {0x3F0000u, 0xFFFFFFFFu}}) {
        // The reset wipes what SetUp() scripted in the fake, so the section is set again below.
        // The job and the image file belong to the fixture and survive.
        fake.reset();
        out.clear();
        fake.parser().sections = {{.nextSection = 0x140}};
        fake.parser().otaAddress = address;
        fake.parser().otaSize = size;
        run();
        EXPECT_THAT(afterMainImage(),
                    ElementsAreArray({"handle 1:Update OK!", "handle 1:reboot!"}));
    }
}

// ---- boot verification and completion --------------------------------------

class BootVerifyTest : public UpdateFixture {
  protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        job.verifyFlag = 0;  // the only reads at address 0 are the verification's
        job.verifyBootFlag = 1;
    }
};

TEST_F(BootVerifyTest, PassesOnTheThirdTryAndRebootsAtTheSlowerSpeed) {
    writeImage("fw.img", pattern(70000, 11));
    // The first two boot reads fail and the third passes, which is the try that comes after the
    // change of speed.
    fake.fail(Op::Read).at(0).times(2);
    run();
    // 70000 - 65536 = 4464 is the last programming step. A read that fails prints no Compare line,
    // so only the third try shows one.
    EXPECT_THAT(
        linesAfter("handle 1:Write rest of 64K:4464"),
        ElementsAreArray({"handle 1:Read Boot", "handle 1:Read Boot", "handle 1:Read Boot",
                          "handle 1:Compare Boot", "handle 1:Update OK!", "handle 1:reboot!"}));
    // The check starts at 1500000 and goes back to 921600 after two failures. No further Sync
    // follows the successful read, so the reboot is sent at the lower speed.
    EXPECT_THAT(callsFrom("Sync("),
                ElementsAreArray({"Sync(1,1500000)", "Read(1,0x00000000,65536)=-1", "Sleep(20)",
                                  "Clear(1)", "Read(1,0x00000000,65536)=-1", "Sleep(20)",
                                  "Clear(1)", "Sync(1,921600)", "Read(1,0x00000000,65536)=0",
                                  "Reboot(1)=0", "Msg(1)", "Deinit(1)", "PDeinit(101)"}));
}

TEST_F(BootVerifyTest, NeverMatchingEndsWithoutReboot) {
    writeImage("fw.img", pattern(70000, 12));
    // The reads succeed but never match, so each of the five tries prints both the Read and the
    // Compare line.
    fake.corruptRead().at(0).always();
    runInterleaved();
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) append(lines, {"handle 1:Read Boot", "handle 1:Compare Boot"});
    lines.push_back("handle 1:Verify boot error!");
    EXPECT_THAT(linesAfter("handle 1:Write rest of 64K:4464"), ElementsAreArray(lines));
    std::vector<std::string> tail = callsFrom("Sync(");
    EXPECT_THAT(tail, Not(Contains("Reboot(1)=0")));
    // The error line follows the fifth try's pause; the teardown follows it.
    ASSERT_GE(tail.size(), 8u);
    // Eight entries cover the end of the fifth try and the teardown, which shows the order of
    // pause, error line and release.
    EXPECT_THAT(std::vector<std::string>(tail.end() - 8, tail.end()),
                ElementsAreArray({"Read(1,0x00000000,65536)=0", "> handle 1:Compare Boot",
                                  "Sleep(20)", "Clear(1)", "> handle 1:Verify boot error!",
                                  "Msg(1)", "Deinit(1)", "PDeinit(101)"}));
    // Nothing but the boot check pauses here: five times 20 ms, with no 1000 ms pause of a
    // programming step among them.
    EXPECT_EQ(clock.pauses(), std::vector<unsigned>(5, 20));
}

// A main image shorter than 64 KiB is compared over its own bytes only.
TEST_F(BootVerifyTest, ShortImageIsComparedOverItsOwnBytes) {
    struct Case {
        uint32_t corruptByte;
        int reads;
    };
    // Byte 4999 is the last one of the 5000-byte image, so damage there forces a second read. Byte
    // 5000 lies just behind the image and must make no difference, so one read is enough.
    for (Case c : {Case{4999, 2}, Case{5000, 1}}) {
        fake.reset();
        out.clear();
        fake.parser().sections = {{.nextSection = 0x140}};
        writeImage("fw.img", pattern(5000, 13));
        fake.corruptRead().at(0).byte(c.corruptByte).times(1);
        run();
        std::vector<std::string> lines;
        for (int i = 0; i < c.reads; ++i)
            append(lines, {"handle 1:Read Boot", "handle 1:Compare Boot"});
        append(lines, {"handle 1:Update OK!", "handle 1:reboot!"});
        EXPECT_THAT(linesAfter("handle 1:Write rest of 64K:5000"), ElementsAreArray(lines))
            << "corrupt byte " << c.corruptByte;
    }
}

TEST_F(BootVerifyTest, FailedRebootIsReportedAfterUpdateOk) {
    // Undoes the flag from SetUp(), so the run goes from the last write straight to the reboot.
    job.verifyBootFlag = 0;
    writeImage("fw.img", pattern(10, 15));
    fake.fail(Op::Reboot);
    fake.setDeviceMessage(3, "no reply to reboot");
    run();
    // "Update OK!" is printed before the reboot is tried, so it stays in the output when the
    // reboot fails; the device's message comes last.
    EXPECT_THAT(linesAfter("handle 1:Write rest of 64K:10"),
                ElementsAreArray({"handle 1:Update OK!", "handle 1:reboot failed!",
                                  "handle 1:no reply to reboot"}));
    // The change to 1500000 belongs to the boot check and must not happen without it.
    EXPECT_THAT(fake.calls(), Not(Contains("Sync(1,1500000)")));
}

}  // namespace
}  // namespace updatetest
