// The device firmware on QEMU's sifive_u board (vtl-qemu-device), driven by
// vtlflash as a user would: an update of a combined image, direct commands,
// a noisy line, and the launcher's own rules for its flash file. Skipped
// when QEMU or the firmware (the RISC-V cross compiler) is missing.
//
// The board's UART moves only 10-20 KiB/s whatever its rate; the tool runs
// at its usual 921600 baud all the same, so these tests also show that the
// library's time-outs follow the answer times it measures, not the rate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "image_fixtures.h"
#include "link_listener.h"
#include "vtl/vtl.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kFlashSize = 32u << 20;

bool onPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

class QemuDeviceE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!onPath("qemu-system-riscv64"))
            GTEST_SKIP() << "qemu-system-riscv64 is not installed (package qemu-system-misc)";
        if (!std::filesystem::exists(VTL_FIRMWARE_PATH))
            GTEST_SKIP() << "the device firmware was not built: riscv64-unknown-elf-g++ is not "
                            "installed (package gcc-riscv64-unknown-elf)";
    }

    std::unique_ptr<Emulator> device(std::vector<std::string> extra = {}) {
        return startDevice(scratch_.path("dev"), scratch_.path("flash.bin"), std::move(extra),
                           "vtl-qemu-device");
    }

    RunResult tool(const Emulator &dev, std::vector<std::string> args) {
        return vtlflashOn(dev, std::move(args));
    }

    TempDir scratch_;
};

// A combined file whose second image starts 0x1800 into its 64 KiB block,
// flashed with three attempts and the second image selected: the flash must
// then hold exactly what the tool planned, and the board boots image 1. The
// second image runs on into the next blocks, or ends inside its head block
// (erased bytes after it, no further blocks).
TEST_F(QemuDeviceE2e, UpdateOfCombinedImageLeavesThePlannedFlash) {
    for (const uint32_t appSize : {0x10000u, 0x2000u}) {
        SCOPED_TRACE(appSize);
        fixtures::ImageInput second = fixtures::secondImage();
        second.sections[1] = fixtures::section(1, appSize, 5);
        const fixtures::Bytes file = fixtures::combine(
            fixtures::build(fixtures::mainImage(0x40000, 0x1800)), fixtures::build(second), false);
        const std::string path = scratch_.write("fw" + std::to_string(appSize) + ".cimg", file);
        fixtures::ApiParser parser(path);
        ASSERT_EQ(parser.result, 0) << parser.message();
        const auto plan = fixtures::toolPlan(parser, path, static_cast<uint32_t>(file.size()));
        const auto expected = fixtures::programFlash(file, plan, 1, kFlashSize);
        const bool small = 0x41800 + (file.size() - plan.secondImageOffset) < 0x50000;
        EXPECT_EQ(small, appSize == 0x2000u);

        std::filesystem::remove(scratch_.path("flash.bin"));  // each case on an erased chip
        auto dev = device();
        const auto r = tool(*dev, {"-u", "-k", "3", "-s", "1", "-i", path});
        EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(":reboot!\n"));
        EXPECT_EQ(dev->stop(), 0);
        EXPECT_THAT(dev->log(), HasSubstr("reboot: boot: image 1 OK (3 sections)"));
        EXPECT_TRUE(dev->flash(0, kFlashSize) == expected) << "the flash differs from the plan";
    }
}

// The loader boots what the boot selection data names, and says so on the
// link before the sample application's banner: image 1 after an update with
// -s 1; after a power cycle with image 1's app section damaged in its middle,
// image 0 with the fall-back line; with both damaged, no image, and the unit
// still takes a new flash (-s 0) and then boots image 0.
TEST_F(QemuDeviceE2e, LoaderBootsTheSelectedImageAndFallsBack) {
    using std::chrono::seconds;
    const std::string cimg = VTL_DEMO_CIMAGE;
    const std::string img = VTL_DEMO_IMAGE;
    auto damage = [&](uint32_t address) {
        std::FILE *f = std::fopen(scratch_.path("flash.bin").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, address, SEEK_SET);
        std::fputs("damage", f);
        std::fclose(f);
    };
    const std::string banner = "app vtl-demo 1.4.0 image ";
    {
        auto dev = device();
        const auto r = tool(*dev, {"-u", "-k", "3", "-s", "1", "-i", cimg});
        ASSERT_THAT(r.out, HasSubstr(":reboot!\n")) << r.out << r.err << dev->log();
        testsupport::LinkListener link(dev->link());
        EXPECT_EQ(link.waitFor("app ", seconds(10)), banner + "1 unit 00000001")
            << link.allLines() << dev->log();
        EXPECT_THAT(link.allLines(), HasSubstr("loader: starting image 1"));
        EXPECT_THAT(link.waitFor(" up ", seconds(8)), HasSubstr(banner + "1 up 3 s"));
        EXPECT_EQ(dev->stop(), 0);
    }
    // Image 1's app section starts 64 bytes into its stored part at 0x11000.
    damage(0x11000 + 64 + 10000);
    {
        auto dev = device();
        testsupport::LinkListener link(dev->link());
        EXPECT_EQ(link.waitFor("app ", seconds(10)), banner + "0 unit 00000001")
            << link.allLines() << dev->log();
        EXPECT_THAT(link.allLines(),
                    HasSubstr("loader: fall-back: image 1: data CRC mismatch in section 2 at "
                              "flash 0x00011040"));
        EXPECT_EQ(dev->stop(), 0);
    }
    damage(0x80 + 12000);  // image 0's app data
    {
        auto dev = device();
        {
            testsupport::LinkListener link(dev->link());
            EXPECT_THAT(link.waitFor("loader: ", seconds(10)),
                        HasSubstr("loader: no good image (image 1: data CRC mismatch"));
        }  // a second reader of the link would take the tool's answers
        const auto r = tool(*dev, {"-u", "-k", "1", "-i", img});
        ASSERT_THAT(r.out, HasSubstr(":reboot!\n")) << r.out << r.err << dev->log();
        testsupport::LinkListener link(dev->link());
        EXPECT_EQ(link.waitFor("app ", seconds(10)), banner + "0 unit 00000001")
            << link.allLines() << dev->log();
        EXPECT_EQ(dev->stop(), 0);
    }
}

// Direct commands reach the whole chip (the upper 16 MiB needs 4-byte
// addresses), erase whole units only, and the flash file keeps the result
// for the next run.
TEST_F(QemuDeviceE2e, DirectWriteReadAndEraseAcrossTheChip) {
    const auto data = firmwareBytes(20000, 3);
    const std::string in = scratch_.write("in.bin", data);
    const std::string out = scratch_.path("out.bin");
    struct Case {
        uint32_t address;
    } cases[] = {{0x00030100}, {0x01FF0123}};
    {
        auto dev = device();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.address);
            const std::string at = std::to_string(c.address);
            const RunResult w = tool(*dev, {"-w", "4kb", "-a", at, "-l", "20000", "-f", in});
            ASSERT_EQ(w.status, 0) << w.out << w.err << dev->log();
            const RunResult r = tool(*dev, {"-r", "-a", at, "-l", "20000", "-f", out});
            ASSERT_EQ(r.status, 0) << r.out << r.err << dev->log();
            EXPECT_EQ(readFile(out), data);
        }
        // The 4 KiB unit holding 0x01FF2000..0x01FF2FFF goes, its neighbours stay.
        const RunResult e = tool(*dev, {"-e", "4kb", "-a", "0x01FF2800", "-l", "16"});
        ASSERT_EQ(e.status, 0) << e.out << e.err << dev->log();
        EXPECT_EQ(dev->stop(), 0);
        EXPECT_FALSE(std::filesystem::is_symlink(dev->link())) << "the link outlived the device";
    }
    auto dev = device();
    const RunResult r = tool(*dev, {"-r", "-a", "0x01FF0123", "-l", "20000", "-f", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err << dev->log();
    auto expected = data;
    std::fill(expected.begin() + (0x01FF2000 - 0x01FF0123),
              expected.begin() + (0x01FF3000 - 0x01FF0123), 0xFF);
    EXPECT_EQ(readFile(out), expected);
}

// The board's serial number (OTP fuses, set through the launcher) and the
// SPI NOR's answer to its JEDEC id command reach a caller of the library.
TEST_F(QemuDeviceE2e, IdentityCarriesTheBoardSerialAndTheChipsJedecId) {
    auto dev = device({"--serial", "0x12345678"});
    EXPECT_THAT(dev->log(), HasSubstr("serial 305419896"));
    ::setenv("VTL_PORT_41", dev->link().c_str(), 1);
    const int h = VTL_InitHandle(41, 115200);
    ASSERT_GE(h, 0) << VTL_GetMsgByHandle(-1);
    VTL_DeviceInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(VTL_GetDeviceInfoByHandle(h, &info), 0) << VTL_GetMsgByHandle(h);
    EXPECT_EQ(info.protocol_version, 3u);
    EXPECT_EQ(info.flash_size, kFlashSize);
    EXPECT_EQ(info.have_jedec_id, 1u);
    EXPECT_EQ(std::vector<uint8_t>(info.jedec_id, info.jedec_id + 3),
              (std::vector<uint8_t>{0x9D, 0x70, 0x19}));
    EXPECT_EQ(std::vector<uint8_t>(info.uid, info.uid + info.uid_length),
              (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
    ::unsetenv("VTL_PORT_41");
}

// Corrupted and lost bytes on the line are retried away.
TEST_F(QemuDeviceE2e, NoisyLineStillCarriesAWriteAndARead) {
    const auto data = firmwareBytes(12000, 5);
    const std::string in = scratch_.write("in.bin", data);
    const std::string out = scratch_.path("out.bin");
    auto dev = device({"--seed", "7", "--fault", "noise:0.0005", "--fault", "drop:0.0005"});
    ASSERT_EQ(tool(*dev, {"-w", "4kb", "-a", "0x5000", "-l", "12000", "-f", in}).status, 0);
    ASSERT_EQ(tool(*dev, {"-r", "-a", "0x5000", "-l", "12000", "-f", out}).status, 0);
    EXPECT_EQ(readFile(out), data);
}

// The flash file: created erased at the chip's size, refused at another
// size, and never shared by two running devices; a QEMU that cannot run is
// reported and leaves no link.
TEST_F(QemuDeviceE2e, FlashFileIsCreatedErasedAndNeverShared) {
    auto dev = device();
    const auto flash = dev->flash(0, kFlashSize);
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));

    const auto second = run({binPath("vtl-qemu-device"), "--link", scratch_.path("dev2"), "--flash",
                             scratch_.path("flash.bin")});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("is in use by another device"));

    const std::string small = scratch_.write("small.bin", std::vector<uint8_t>(4096, 0xFF));
    const auto wrong =
        run({binPath("vtl-qemu-device"), "--link", scratch_.path("dev3"), "--flash", small});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.err, HasSubstr("holds 4096 bytes, not the board's 33554432"));

    const auto noQemu = run({binPath("vtl-qemu-device"), "--link", scratch_.path("dev4"), "--flash",
                             scratch_.path("other.bin"), "--qemu", "/nonexistent/qemu"});
    EXPECT_EQ(noQemu.status, 1);
    EXPECT_THAT(noQemu.err, HasSubstr("cannot run /nonexistent/qemu"));
    EXPECT_FALSE(std::filesystem::exists(scratch_.path("dev4")));
}

}  // namespace
}  // namespace e2e
