// The update engine as a library: what its caller is told (identity,
// outcome), the hooks around the device work, and the refusal of an image
// that does not fit the device's flash before anything is erased.
#include "engine/update_engine.h"

#include <atomic>
#include <csignal>

#include "update_fixture.h"

namespace updatetest {
namespace {

using testing::HasSubstr;

// Keeps what the engine tells, and notes the lines in the fake's call log
// so that they show in their place among the library calls.
class RecordingReporter final : public vtlflash::UpdateReporter {
  public:
    void line(std::string_view text) override {
        std::string line(text);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        fakevtl::fakeVtl().note("> " + line);
        lines += text;
        // A signal that arrives while the library call after this line runs.
        if (stop && !stopAt.empty() && line.find(stopAt) != std::string::npos) stop->store(SIGINT);
    }
    void device(const VTL_DeviceInfo &info) override { devices.push_back(info); }
    void finished(const vtlflash::UpdateOutcome &outcome) override {
        ++finishedCalls;
        last = outcome;
    }

    std::string lines;
    std::string stopAt;
    std::atomic<int> *stop = nullptr;  // set to SIGINT after the line holding stopAt
    std::vector<VTL_DeviceInfo> devices;
    int finishedCalls = 0;
    vtlflash::UpdateOutcome last;
};

class EngineTest : public UpdateFixture {
  protected:
    vtlflash::UpdateOutcome runEngine(const vtlflash::UpdateHooks &hooks = {}) {
        vtlflash::UpdateOutcome outcome = vtlflash::runUpdate(job, reporter, clock, hooks);
        EXPECT_EQ(reporter.finishedCalls, 1);
        EXPECT_EQ(reporter.last.summary, outcome.summary);
        return outcome;
    }
    RecordingReporter reporter;
};

// An image that ends beyond the device's flash is refused right after the
// connection, with one line; the flash is untouched and the device is not
// rebooted. A library that cannot tell the flash size (an older one) lets
// the update go on as it always did.
struct SizeCase {
    const char *name;
    bool combined;
    bool infoKnown;
    const char *refusal;  // the line after "handle 1:", null: no refusal
};

void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.name;
}

class FlashSizeTest : public EngineTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(FlashSizeTest, RefusesBeforeTheFirstErase) {
    const SizeCase &c = GetParam();
    fake.setFlashSize(0x40000);
    const Bytes old = pattern(0x40000, 7);
    fake.presetFlash(3, 0, old);
    if (!c.infoKnown) fake.fail(Op::Info).always();
    if (c.combined) {
        // Main image of 0x1000 bytes, boot selection data at 0x30000, the
        // second image from 0x31000 on: 0x10000 + 0x20 bytes, 0x20 too many.
        fake.parser().combinedCheck = 1;
        fake.parser().sections = {{.nextSection = 0x40}};
        fake.parser().otaAddress = 0x30000;
        fake.parser().otaSize = 0x1000;
        fake.parser().images[0] = {0, 0, 0x1000};
        fake.parser().images[1] = {0, 0x1000, 0x10060};
        writeImage("fw.img", pattern(0x1040 + 0xF000 + 0x20, 3));
    } else {
        writeImage("fw.img", pattern(0x40001, 3));
    }
    const vtlflash::UpdateOutcome outcome = runEngine();

    ASSERT_EQ(reporter.devices.size(), c.infoKnown ? 1u : 0u);
    if (!c.refusal) {
        EXPECT_THAT(fake.calls(), Contains(testing::StartsWith("Erase(1,0x00000000")));
        return;
    }
    EXPECT_EQ(reporter.devices[0].flash_size, 0x40000u);
    EXPECT_THAT(callsFrom("Init("), ElementsAreArray(std::vector<std::string>{
                                        "Init(3,921600)=1", "> VTL_InitHandle:[1]", "Info(1)=0",
                                        "> handle 1:" + std::string(c.refusal), "Msg(1)",
                                        "Deinit(1)", "PDeinit(101)"}));
    EXPECT_EQ(fake.flashBytes(3, 0, 0x40000), old);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_STREQ(outcome.failedStep.what, "flash size check");
    EXPECT_EQ(outcome.failedKind, vtlflash::StepKind::FlashSizeCheck);
    EXPECT_EQ(outcome.failure, vtlflash::FailureReason::ImageTooLarge);
    EXPECT_FALSE(outcome.worthRetrying());  // it stays too large
    EXPECT_THAT(outcome.summary, HasSubstr("nothing was erased"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashSizeTest,
    testing::Values(SizeCase{"main_image_one_byte_over", false, true,
                             "Image too large for the flash: the main image ends at 0x00040000, "
                             "the device has 262144 bytes"},
                    SizeCase{"second_image_over", true, true,
                             "Image too large for the flash: the second image ends at "
                             "0x0004001F, the device has 262144 bytes"},
                    SizeCase{"size_unknown_goes_on", false, false, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineTest, RefusedUnitIsNeitherErasedNorRebooted) {
    writeImage("fw.img", pattern(100, 1));
    uint32_t seenFlashSize = 0;
    vtlflash::UpdateHooks hooks;
    hooks.afterConnect = [&](int handle, const VTL_DeviceInfo *info) {
        EXPECT_EQ(handle, 1);
        seenFlashSize = info ? info->flash_size : 0;
        return false;
    };
    const vtlflash::UpdateOutcome outcome = runEngine(hooks);
    EXPECT_EQ(seenFlashSize, 4u << 20);
    EXPECT_THAT(callsFrom("Init("),
                ElementsAreArray({"Init(3,921600)=1", "> VTL_InitHandle:[1]", "Info(1)=0", "Msg(1)",
                                  "Deinit(1)", "PDeinit(101)"}));
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.failedKind, vtlflash::StepKind::Connection);
    EXPECT_EQ(outcome.failure, vtlflash::FailureReason::UnitRefused);
    EXPECT_FALSE(outcome.worthRetrying());
    EXPECT_EQ(outcome.bytesDone, 0u);
}

// The last hook runs after every write and before ":Update OK!"; when it
// fails, the update fails there and the device is not rebooted.
TEST_F(EngineTest, CompletionHookComesLastAndCanFailTheUpdate) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        fake.reset();
        fake.parser().sections = {{.version = 3, .id = 1, .dataSize = 0x100, .nextSection = 0x140}};
        reporter = RecordingReporter();
        writeImage("fw.img", pattern(100, 1));
        vtlflash::UpdateHooks hooks;
        hooks.beforeCompletion = [&](int handle) {
            fake.note("hook(" + std::to_string(handle) + ")");
            return accept;
        };
        const vtlflash::UpdateOutcome outcome = runEngine(hooks);
        std::vector<std::string> tail{"Read(1,0x00000000,100)=0",
                                      "> handle 1:Compare rest of 64K:100", "hook(1)"};
        if (accept) append(tail, {"> handle 1:Update OK!", "Reboot(1)=0", "> handle 1:reboot!"});
        append(tail, {"Msg(1)", "Deinit(1)", "PDeinit(101)"});
        EXPECT_THAT(callsFrom("Read(1,0x00000000,100)"), ElementsAreArray(tail));
        EXPECT_EQ(outcome.succeeded(), accept);
        EXPECT_EQ(outcome.rebooted, accept);
        EXPECT_EQ(outcome.bytesDone, 100u);
        if (!accept) {
            EXPECT_STREQ(outcome.failedStep.what, "completion");
            EXPECT_EQ(outcome.failedKind, vtlflash::StepKind::Completion);
            EXPECT_EQ(outcome.failure, vtlflash::FailureReason::CompletionRefused);
        }
    }
}

// With the boot selection data last, it is written after the whole second
// image, and the flash ends as with the documented order.
TEST_F(EngineTest, SelectionLastWritesTheBootSelectionDataAfterTheSecondImage) {
    std::vector<uint8_t> flashes[2];
    std::vector<std::string> writes[2];
    for (bool last : {false, true}) {
        SCOPED_TRACE(last);
        fake.reset();
        reporter = RecordingReporter();
        fake.setFlashSize(0x40000);
        fake.parser().combinedCheck = 1;
        fake.parser().sections = {{.nextSection = 0x40}};
        fake.parser().otaAddress = 0x30000;
        fake.parser().otaSize = 0x1000;
        fake.parser().images[0] = {0, 0, 0x1000};
        fake.parser().images[1] = {0, 0x1000, 0x2000};
        writeImage("fw.cimg", pattern(0x3000, 3));
        vtlflash::UpdateHooks hooks;
        hooks.selectionLast = last;
        EXPECT_TRUE(runEngine(hooks).succeeded());
        for (const std::string &call : fake.calls())
            if (call.rfind("Write(", 0) == 0) writes[last].push_back(call.substr(0, 19));
        flashes[last] = fake.flashBytes(3, 0, 0x40000);
    }
    // Main image, boot selection data, second image; or the data moved last.
    ASSERT_EQ(writes[0].size(), 3u);
    EXPECT_EQ(writes[0][1], "Write(1,0x00030000,");
    EXPECT_EQ(writes[1], (std::vector<std::string>{writes[0][0], writes[0][2], writes[0][1]}));
    EXPECT_EQ(flashes[1], flashes[0]);
}

// An exhausted step is named in the outcome with its attempts and reason,
// as the closing summary says it.
TEST_F(EngineTest, ExhaustedStepIsNamedInTheOutcome) {
    writeImage("fw.img", pattern(2 * 65536, 1));
    fake.fail(Op::Write).at(0x10000).always();
    fake.setDeviceMessage(3, "write refused");
    const vtlflash::UpdateOutcome outcome = runEngine();
    EXPECT_EQ(outcome.summary,
              "failed at main image block 1, total 2 after 5 attempts (write failed)");
    EXPECT_EQ(outcome.attempts, 5);
    EXPECT_STREQ(outcome.reason, "write failed");
    EXPECT_EQ(outcome.failedKind, vtlflash::StepKind::Programming);
    EXPECT_EQ(outcome.failure, vtlflash::FailureReason::StepExhausted);
    EXPECT_TRUE(outcome.worthRetrying());
    EXPECT_EQ(outcome.libraryMessage, "write refused");
    EXPECT_EQ(outcome.bytesDone, 65536u);
    EXPECT_EQ(outcome.bytesTotal, 2u * 65536);
    EXPECT_EQ(outcome.handle, 1);
}

// A stop asked for while a library call runs takes effect when it returns:
// no further erase, write, read, retry or reboot, the teardown releases the
// link and the parser, and the outcome names the step. A step that had just
// failed is not retried and its failure is not the outcome.
TEST_F(EngineTest, AStopEndsTheUpdateAfterTheLibraryCallRunning) {
    struct Case {
        const char *name;
        const char *stopAt;     // the device line after which the signal comes
        bool writeFails;        // block 1's writes fail
        const char *callAfter;  // the one library call between that line and the teardown
        const char *summary;
    };
    const Case cases[] = {
        {"during an erase", "Erase block 1, total 2", false, "Erase(1,0x00010000",
         "interrupted at main image block 1, total 2"},
        {"during a write", "Write block 0, total 2", false, "Write(1,0x00000000",
         "interrupted at main image block 0, total 2"},
        {"during a failing write", "Write block 1, total 2", true, "Write(1,0x00010000",
         "interrupted at main image block 1, total 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        reporter.finishedCalls = 0;
        reporter.stopAt = c.stopAt;
        std::atomic<int> stop{0};
        reporter.stop = &stop;
        writeImage("fw.img", pattern(2 * 65536, 1));
        if (c.writeFails) fake.fail(Op::Write).at(0x10000).always();
        vtlflash::UpdateHooks hooks;
        hooks.interrupt = &stop;
        const vtlflash::UpdateOutcome outcome = runEngine(hooks);
        const std::vector<std::string> tail = callsFrom(std::string("> handle 1:") + c.stopAt);
        ASSERT_EQ(tail.size(), 5u) << testing::PrintToString(tail);
        EXPECT_THAT(tail[1], testing::StartsWith(c.callAfter));
        EXPECT_THAT(std::vector<std::string>(tail.begin() + 2, tail.end()),
                    ElementsAreArray({"Msg(1)", "Deinit(1)", "PDeinit(101)"}));
        EXPECT_FALSE(outcome.succeeded());
        EXPECT_EQ(outcome.interruptedBy, SIGINT);
        EXPECT_EQ(outcome.failure, vtlflash::FailureReason::Interrupted);
        EXPECT_FALSE(outcome.worthRetrying());
        EXPECT_EQ(outcome.summary, std::string(c.summary) +
                                       "; the flash may hold a partial image; run the same "
                                       "command again");
        EXPECT_EQ(outcome.handle, 1);
    }
}

// Asked for after the last check, the stop still keeps the device from
// ":Update OK!" and the reboot.
TEST_F(EngineTest, AStopAfterTheLastWriteKeepsTheDeviceFromTheReboot) {
    writeImage("fw.img", pattern(100, 1));
    std::atomic<int> stop{0};
    vtlflash::UpdateHooks hooks;
    hooks.interrupt = &stop;
    reporter.stop = &stop;
    reporter.stopAt = "Compare rest of 64K";
    const vtlflash::UpdateOutcome outcome = runEngine(hooks);
    EXPECT_THAT(callsFrom("> handle 1:Compare rest of 64K"),
                ElementsAreArray(
                    {"> handle 1:Compare rest of 64K:100", "Msg(1)", "Deinit(1)", "PDeinit(101)"}));
    EXPECT_EQ(outcome.interruptedBy, SIGINT);
    EXPECT_THAT(outcome.summary, HasSubstr("interrupted at main image rest"));
}

// The bytes written are one version of the file, the one the parser read:
// a file changed in place or replaced by a rename while the update runs
// leaves the flash holding the old version whole; one changed between the
// parse and the open is refused before the device is touched.
TEST_F(EngineTest, TheBytesWrittenAreTheVersionTheParserRead) {
    const Bytes older = pattern(3 * 65536, 1), newer = pattern(3 * 65536, 2);
    struct Case {
        const char *name;
        bool renamed;      // a new file moved over the path (else written in place)
        bool duringParse;  // changed while the parser reads (else after the connection)
    };
    for (const Case c :
         {Case{"in place, mid update", false, false}, Case{"renamed over, mid update", true, false},
          Case{"in place, at the parse", false, true},
          Case{"renamed over, at the parse", true, true}}) {
        SCOPED_TRACE(c.name);
        fake.reset();
        reporter = RecordingReporter();
        const std::string path = writeImage("fw.img", older);
        auto change = [&] {
            const std::string target = c.renamed ? dir + "/new.img" : path;
            std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary |
                                          (c.renamed ? std::ios::trunc : std::ios::openmode{}));
            file.write(reinterpret_cast<const char *>(newer.data()), std::streamsize(newer.size()));
            file.close();
            if (c.renamed) {
                ASSERT_EQ(std::rename(target.c_str(), path.c_str()), 0);
            }
        };
        vtlflash::UpdateHooks hooks;
        if (c.duringParse)
            fake.parser().duringParse = change;
        else
            hooks.afterConnect = [&](int, const VTL_DeviceInfo *) {
                change();
                return true;
            };
        const vtlflash::UpdateOutcome outcome = runEngine(hooks);
        if (c.duringParse) {
            EXPECT_FALSE(outcome.succeeded());
            EXPECT_THAT(outcome.summary, HasSubstr("changed after it was parsed"));
            EXPECT_EQ(outcome.failure, vtlflash::FailureReason::ImageUnreadable);
            EXPECT_FALSE(outcome.worthRetrying());
            EXPECT_THAT(fake.calls(), Not(Contains(testing::StartsWith("Init("))));
            EXPECT_THAT(reporter.lines, HasSubstr("Open file error:" + path));
        } else {
            EXPECT_TRUE(outcome.succeeded()) << outcome.summary;
            EXPECT_EQ(fake.flashBytes(3, 0, uint32_t(older.size())), older);
        }
    }
}

}  // namespace
}  // namespace updatetest

namespace {

// The -k bits as every front end reads them.
TEST(CheckBits, ReadBackAndBootArea) {
    const struct {
        int32_t bits;
        int32_t readBack, bootArea;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}};
    for (const auto &c : cases) {
        vtlflash::PortJob job;
        vtlflash::setChecks(job, c.bits);
        EXPECT_EQ(job.verifyFlag, c.readBack) << c.bits;
        EXPECT_EQ(job.verifyBootFlag, c.bootArea) << c.bits;
    }
}

}  // namespace
