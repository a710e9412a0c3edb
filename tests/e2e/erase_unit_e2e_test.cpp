// Devices whose erase units are not the usual 64 KiB and 4 KiB, driven by
// vtlflash: an erase never touches a byte outside what it was asked for, so
// an update leaves the planned flash, and where no unit of the device fits
// the command fails saying so, with the flash untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kFlashSize = 4u << 20;

class EraseUnitE2e : public ::testing::Test {
  protected:
    // A two-section image whose main image spans several 64 KiB blocks.
    std::string image() {
        auto boot = scratch_.write("boot.bin", firmwareBytes(8192, 21));
        auto app = scratch_.write("app.bin", firmwareBytes(300000, 22));
        auto r = run({binPath("vtl-mkimage"), "build", "-o", scratch_.path("fw.img"), "--ota",
                      "0x60000,0x1000", "--section", "boot=" + boot + ",sram=0x20000000",
                      "--section", "app=" + app + ",sram=0x08000000"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path("fw.img");
    }

    // A device of `units` (vtl-devsim --erase-unit) on a flash file holding
    // `fill` everywhere.
    std::unique_ptr<Emulator> device(const std::string &name, const std::string &units,
                                     uint8_t fill = 0xFF) {
        const std::string flash =
            scratch_.write(name + ".flash", std::vector<uint8_t>(kFlashSize, fill));
        std::vector<std::string> extra;
        if (!units.empty()) extra = {"--erase-unit", units};
        return startDevice(scratch_.path(name), flash, extra);
    }

    RunResult tool(const Emulator &dev, std::vector<std::string> args) {
        return vtlflashOn(dev, std::move(args));
    }

    TempDir scratch_;
};

// The update that said ":Update OK!" over a wiped main image: each device
// whose units can erase the image's blocks exactly is left with the flash
// an update with the usual units leaves (on flash that held other data, so
// a byte erased too many shows); one whose units cannot fails saying why.
TEST_F(EraseUnitE2e, UpdateLeavesThePlannedFlashOrFailsClearly) {
    const std::string img = image();
    auto usual = device("usual", "", 0x00);
    ASSERT_THAT(tool(*usual, {"-u", "-k", "1", "-i", img}).out, HasSubstr(":Update OK!\n"));
    const auto planned = usual->flash(0, 0x100000);
    struct Case {
        const char *name;
        const char *units;
        bool fits;
    } cases[] = {{"u128", "128k", true}, {"u256", "256k", true}, {"u256s32", "256k/32k", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        auto dev = device(c.name, c.units, 0x00);
        const auto r = tool(*dev, {"-u", "-k", "1", "-i", img});
        if (c.fits) {
            EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.out << r.err;
            EXPECT_TRUE(dev->flash(0, 0x100000) == planned) << "the flash differs from the plan";
        } else {
            EXPECT_THAT(r.out, Not(HasSubstr("Update OK!")));
            EXPECT_THAT(r.out, Not(HasSubstr("reboot")));
            EXPECT_THAT(r.out, HasSubstr("units of 256 KiB and 32 KiB")) << r.out;
        }
    }
}

// A 64 KiB write at 0x10000: exactly that block changes, on a device whose
// large unit would have taken its neighbours with it; a device none of whose
// units fits refuses before erasing anything.
TEST_F(EraseUnitE2e, DirectWriteChangesOnlyItsBlockOrFailsNamingTheUnits) {
    const auto data = firmwareBytes(0x10000, 23);
    const std::string in = scratch_.write("in.bin", data);
    struct Case {
        const char *units;
        bool fits;
    } cases[] = {{"128k", true}, {"256k/128k", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        auto dev = device(c.fits ? "fits" : "nofit", c.units, 0x00);
        const auto r = tool(*dev, {"-w", "64kb", "-a", "0x10000", "-l", "65536", "-f", in});
        auto expected = std::vector<uint8_t>(0x40000, 0x00);
        if (c.fits) {
            EXPECT_THAT(r.out, HasSubstr("Operation OK")) << r.out << r.err;
            std::copy(data.begin(), data.end(), expected.begin() + 0x10000);
        } else {
            EXPECT_THAT(r.out, Not(HasSubstr("Operation OK")));
            EXPECT_THAT(r.out + r.err, HasSubstr("units of 256 KiB and 128 KiB")) << r.out << r.err;
        }
        EXPECT_TRUE(dev->flash(0, 0x40000) == expected) << "bytes outside the block changed";
    }
}

}  // namespace
}  // namespace e2e
