// Firmware updates end to end: images made by vtl-mkimage, flashed by
// vtlflash through libvtl into emulated devices, judged by the emulator's
// flash file and its boot check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kBootSize = 8192;   // payload of the boot section
constexpr uint32_t kAppSize = 150000;  // payload of the app section: main image > 2 blocks

class UpdateE2e : public ::testing::Test {
  protected:
    // Builds an image of a boot and an app section; returns its path.
    std::string image(const std::string &name, unsigned seed, const std::string &ota,
                      uint32_t appSize = kAppSize) {
        auto boot = scratch_.write(name + ".boot", firmwareBytes(kBootSize, seed));
        auto app = scratch_.write(name + ".app", firmwareBytes(appSize, seed + 1));
        std::vector<std::string> args{binPath("vtl-mkimage"), "build", "-o", scratch_.path(name)};
        if (!ota.empty()) args.insert(args.end(), {"--ota", ota});
        args.insert(args.end(), {"--section", "boot=" + boot + ",sram=0x20000000", "--section",
                                 "app=" + app + ",sram=0x08000000"});
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path(name);
    }

    std::string combine(const std::string &name, const std::string &main, const std::string &second,
                        bool concat) {
        std::vector<std::string> args{binPath("vtl-mkimage"), "combine", "-o",
                                      scratch_.path(name),    main,      second};
        if (concat) args.push_back("--concat");
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path(name);
    }

    std::unique_ptr<Emulator> device(const std::string &name, std::vector<std::string> extra = {}) {
        auto emulator =
            std::make_unique<Emulator>(scratch_.path(name), scratch_.path(name + ".flash"), extra);
        EXPECT_TRUE(emulator->ready()) << emulator->log();
        return emulator;
    }

    RunResult update(const std::string &image, const Emulator &first,
                     const Emulator *second = nullptr, std::vector<std::string> more = {}) {
        std::vector<std::string> args{binPath("vtlflash"), "-u", "-c", "1", "-k", "3", "-i", image};
        std::vector<std::pair<std::string, std::string>> env{{"VTL_PORT_1", first.link()}};
        if (second) {
            args.insert(args.end(), {"-C", "2"});
            env.emplace_back("VTL_PORT_2", second->link());
        }
        args.insert(args.end(), more.begin(), more.end());
        return run(args, env);
    }

    TempDir scratch_;
};

// Ctrl-C or SIGTERM mid-update: the run stops after the library call in
// progress, releases the port (the same command run again can open it and
// completes the update), says where it stopped and ends with 128 + signal.
TEST_F(UpdateE2e, AnInterruptedUpdateReleasesThePortAndSaysWhereItStopped) {
    auto img = image("big.img", 7, "0x100000,0x1000", 600000);
    auto dev = device("dev1", {"--flash-timing"});
    const std::vector<std::string> args{binPath("vtlflash"), "-u", "-c", "1", "-k", "3", "-i", img};
    const testsupport::Environment env{{"VTL_PORT_1", dev->link()}};
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        testsupport::ChildProcess tool(args, env);
        ASSERT_TRUE(tool.waitForLine(":Write block 2, total", std::chrono::seconds(60)))
            << tool.standardOutput() << tool.standardError();
        tool.signal(sig);
        const std::optional<int> status = tool.waitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(status) << tool.standardOutput();
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 128 + sig);
        EXPECT_THAT(tool.standardError(), HasSubstr("): interrupted at main image block "));
        EXPECT_THAT(tool.standardError(),
                    HasSubstr("; the flash may hold a partial image; run the same command again"));
        // No block after the one in progress, and no completion.
        EXPECT_THAT(tool.standardOutput(), Not(HasSubstr(":Write block 4, total")));
        EXPECT_THAT(tool.standardOutput(), Not(HasSubstr(":Update OK!")));
    }
    auto again = run(args, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr(":Update OK!\n"));
    auto bytes = readFile(img);
    EXPECT_EQ(dev->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
}

// With flash timing the emulated device goes on receiving while its flash
// programs or erases, so several requests wait in its buffer at once. Under
// line noise, lost bytes and a failing write nothing is lost or programmed
// twice wrongly: the update ends with the image in flash.
TEST_F(UpdateE2e, ReceivingWhileTheFlashWorksLosesNothingUnderFaults) {
    auto img = image("timed.img", 11, "0x100000,0x1000", 300000);
    auto dev =
        device("dev1", {"--line-timing", "--flash-timing", "--seed", "5", "--fault",
                        "noise:0.00002", "--fault", "drop:0.00002", "--fault", "write@0x21000:1"});
    auto r = update(img, *dev, nullptr, {"-k", "1", "-b", "3000000"});
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.err;
    auto bytes = readFile(img);
    EXPECT_EQ(dev->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
}

TEST_F(UpdateE2e, PlainImageIsFlashedVerifiedAndBoots) {
    auto img = image("plain.img", 1, "0x40000,0x1000");
    auto dev = device("dev1");
    auto r = update(img, *dev);
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n"));
    EXPECT_THAT(r.out, HasSubstr(":reboot!\n"));
    auto bytes = readFile(img);
    EXPECT_EQ(dev->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
    dev->stop();
    EXPECT_THAT(dev->log(), HasSubstr("image 0 OK"));
}

// A combined file whose second image starts 0x1800 into its 64 KiB block:
// the block's bytes below it (the boot selection data) must survive.
TEST_F(UpdateE2e, ContainerWithUnalignedSecondImageBootsImageOne) {
    auto main = image("main.img", 3, "0x40000,0x1800");
    auto second = image("second.img", 5, "0x40000,0x1800", 90000);
    auto cimg = combine("fw.cimg", main, second, false);
    auto dev = device("dev1");
    auto r = update(cimg, *dev, nullptr, {"-s", "1"});
    EXPECT_THAT(r.out, HasSubstr("Start the ETF image programing...\n"));
    EXPECT_THAT(r.out, HasSubstr(":Read ETF old data1\n"));
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n"));
    dev->stop();
    EXPECT_THAT(dev->log(), HasSubstr("image 1 OK"));
}

// The same, with the head's first write failing after its erase: the next
// attempt must write back the bytes the block held before, not erased ones.
TEST_F(UpdateE2e, UnalignedHeadRetryKeepsTheBytesBelowTheSecondImage) {
    auto main = image("main.img", 3, "0x40000,0x1800");
    auto second = image("second.img", 5, "0x40000,0x1800", 90000);
    auto cimg = combine("fw.cimg", main, second, false);
    auto dev = device("dev1", {"--fault", "write@0x41000:1"});
    auto r = update(cimg, *dev, nullptr, {"-s", "1"});
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n"));
    dev->stop();
    EXPECT_THAT(dev->log(), HasSubstr("image 1 OK"));
}

// The bytes below an unaligned second image are read and written back; a
// flash that answers that read wrongly must not get the wrong copy. The
// flash after the update equals that of an update without the fault.
TEST_F(UpdateE2e, ACorruptReadOfTheOldBytesLeavesNoWrongCopy) {
    auto main = image("main.img", 3, "0x40000,0x1800");
    auto second = image("second.img", 5, "0x40000,0x1800", 90000);
    auto cimg = combine("fw.cimg", main, second, false);
    auto clean = device("clean");
    ASSERT_THAT(update(cimg, *clean, nullptr, {"-s", "1"}).out, HasSubstr(":Update OK!\n"));
    const auto expected = clean->flash(0, 0x80000);
    for (const char *fault : {"corrupt-read@0x40000:1", "corrupt-read@0x41700:2"}) {
        SCOPED_TRACE(fault);
        auto dev = device(std::string("dev-") + fault, {"--fault", fault});
        auto r = update(cimg, *dev, nullptr, {"-s", "1", "-k", "1"});
        EXPECT_THAT(r.out, HasSubstr(":Update OK!\n"));
        EXPECT_EQ(dev->flash(0, 0x80000), expected);
    }
}

TEST_F(UpdateE2e, ConcatenatedFormWithAlignedSecondImageBootsImageOne) {
    auto main = image("main.img", 7, "0x4F000,0x1000");
    auto second = image("second.img", 9, "0x4F000,0x1000", 70000);
    auto cimg = combine("old.cimg", main, second, true);
    auto dev = device("dev1");
    auto r = update(cimg, *dev, nullptr, {"-s", "1"});
    EXPECT_THAT(r.out, HasSubstr(":Erase ETF 4k block 15, total 16\n"));
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n"));
    dev->stop();
    EXPECT_THAT(dev->log(), HasSubstr("image 1 OK"));
}

// A second image whose bytes end inside its head block, at an unaligned and
// at a 64 KiB-aligned start: `vtl-mkimage info` accepts the file, the tool
// programs it, and the block holds the image and erased bytes after it even
// where a larger second image was before.
TEST_F(UpdateE2e, SmallSecondImagesEndInsideTheirHeadBlock) {
    struct Case {
        const char *ota;
        uint32_t start;
    } cases[] = {{"0x20000,0x1800", 0x21800}, {"0x1F000,0x1000", 0x20000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ota);
        const std::string tag = std::to_string(c.start);
        auto main = image("main" + tag, 3, c.ota, 100000);
        auto large =
            combine("large" + tag + ".cimg", main, image("large2" + tag, 5, c.ota, 90000), false);
        auto second = image("small2" + tag, 7, c.ota, 14000);
        auto small = combine("small" + tag + ".cimg", main, second, false);
        auto info = run({binPath("vtl-mkimage"), "info", small});
        EXPECT_THAT(info.out, HasSubstr("result: OK")) << info.out << info.err;

        auto dev = device("dev" + tag);
        ASSERT_THAT(update(large, *dev, nullptr, {"-s", "1"}).out, HasSubstr(":Update OK!\n"));
        auto r = update(small, *dev, nullptr, {"-s", "1"});
        EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.out;
        const std::string secondLines = r.out.substr(r.out.find("Start the ETF"));
        EXPECT_THAT(secondLines, Not(HasSubstr(":Write block"))) << r.out;        // no blocks after
        EXPECT_THAT(secondLines, Not(HasSubstr(":Write rest of 64K"))) << r.out;  // the head
        // The second image is programmed from behind its boot section on.
        const std::vector<uint8_t> bytes = readFile(second);
        const uint32_t bootSection =
            bytes[0x20] | bytes[0x21] << 8 | bytes[0x22] << 16 | uint32_t(bytes[0x23]) << 24;
        const std::vector<uint8_t> programmed(bytes.begin() + bootSection, bytes.end());
        const uint32_t end = c.start + uint32_t(programmed.size());
        const uint32_t blockEnd = (c.start & ~0xFFFFu) + 0x10000;
        ASSERT_LT(end, blockEnd);
        EXPECT_EQ(dev->flash(c.start, uint32_t(programmed.size())), programmed);
        EXPECT_EQ(dev->flash(end, blockEnd - end), std::vector<uint8_t>(blockEnd - end, 0xFF));
        dev->stop();
        EXPECT_THAT(dev->log(), HasSubstr("image 1 OK"));
    }
}

// An image larger than the device's flash is refused right after the
// connection: the flash keeps the old firmware and the device is not
// rebooted. (1 MiB of flash; the image's app section alone is 1.3 MB.)
TEST_F(UpdateE2e, ImageLargerThanTheFlashLeavesItUnchanged) {
    auto old = image("old.img", 17, "0x40000,0x1000");
    auto big = image("big.img", 19, "", 1300000);
    auto dev = device("dev1", {"--size", "1048576"});
    ASSERT_THAT(update(old, *dev).out, HasSubstr(":Update OK!\n"));
    const auto before = dev->flash(0, 0x100000);
    auto r = update(big, *dev);
    EXPECT_THAT(r.out, HasSubstr(":Image too large for the flash: the main image ends at "
                                 "0x0013F"));
    EXPECT_THAT(r.out, HasSubstr("the device has 1048576 bytes\n"));
    EXPECT_THAT(r.out, Not(HasSubstr(":Erase")));
    EXPECT_THAT(r.out, Not(HasSubstr("reboot")));
    EXPECT_THAT(r.err, HasSubstr("nothing was erased"));
    EXPECT_EQ(dev->flash(0, 0x100000), before);
}

TEST_F(UpdateE2e, FaultsThatTheAttemptsOvercome) {
    auto img = image("plain.img", 11, "0x40000,0x1000");
    auto dev = device("dev1", {"--seed", "4", "--fault", "erase@0x10000:2", "--fault",
                               "corrupt-read@0x20000:1", "--fault", "write@0x40000:1"});
    auto r = update(img, *dev);
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n"));
    auto bytes = readFile(img);
    EXPECT_EQ(dev->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
    dev->stop();
    EXPECT_THAT(dev->log(), HasSubstr("image 0 OK"));
}

TEST_F(UpdateE2e, FaultsThatExhaustTheAttemptsStopTheUpdate) {
    auto img = image("plain.img", 13, "0x40000,0x1000");
    auto dev = device("dev1", {"--fault", "write@0x10000:5"});
    auto r = update(img, *dev);
    EXPECT_THAT(r.out, Not(HasSubstr("Update OK!")));
    EXPECT_THAT(r.out, Not(HasSubstr("Write rest of 64K")));
    EXPECT_THAT(r.out, Not(HasSubstr("reboot")));
    EXPECT_EQ(r.status, 0);
    dev->stop();
    EXPECT_THAT(dev->log(), Not(HasSubstr("image 0 OK")));
}

TEST_F(UpdateE2e, TwoDevicesAtOnce) {
    auto img = image("plain.img", 15, "0x40000,0x1000");
    auto dev1 = device("dev1");
    auto dev2 = device("dev2");
    auto r = update(img, *dev1, dev2.get());
    // Each worker's lines are whole: two "Update OK!" lines.
    size_t first = r.out.find(":Update OK!\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(":Update OK!\n", first + 1), std::string::npos) << r.out;
    auto bytes = readFile(img);
    EXPECT_EQ(dev1->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
    EXPECT_EQ(dev2->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
}

}  // namespace
}  // namespace e2e
