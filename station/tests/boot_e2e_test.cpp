// vtl-station --expect-boot end to end: the unit is good once its banner
// came. The QEMU device's loader boots the image -s selected and the sample
// application names it; the emulator plays the loader for any image with a
// banner mark; a silent or wrong unit fails at the step "boot"; a power cut
// in the middle of the flash ends in a good unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e_support.h"
#include "unit_record.h"

namespace {

using namespace e2e;
using testing::HasSubstr;
using vtlrecord::UnitRecord;

bool onPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

class BootE2e : public ::testing::Test {
  protected:
    // An image of a boot section and an app section that carries the banner
    // mark of `nameVersion`; with `second`, a container of two such images,
    // the second one's app section without the mark or, with `appless`,
    // replaced by a section of another kind.
    std::string image(const std::string &name, const std::string &nameVersion, bool second = false,
                      bool appless = false) {
        std::vector<uint8_t> app = firmwareBytes(30000, 2);
        const std::string mark = "VTLAPP1 " + nameVersion;
        std::copy(mark.begin(), mark.end(), app.begin() + 1000);
        app[1000 + mark.size()] = 0;
        const auto boot = scratch_.write(name + ".boot", firmwareBytes(500, 1));
        const auto appFile = scratch_.write(name + ".app", app);
        auto build = [&](const std::string &out, const std::string &ota, const std::string &kind) {
            std::vector<std::string> args{binPath("vtl-mkimage"), "build", "-o", out};
            if (!ota.empty()) args.insert(args.end(), {"--ota", ota});
            args.insert(args.end(), {"--section", "boot=" + boot, "--section",
                                     kind + "=" + appFile + ",sram=0x80400000"});
            const auto r = run(args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        };
        build(scratch_.path(name + ".0"), "0x10000,0x1000", "app");
        if (!second) return scratch_.path(name + ".0");
        build(scratch_.path(name + ".1"), "", appless ? "net" : "app");
        const auto r = run({binPath("vtl-mkimage"), "combine", "-o", scratch_.path(name),
                            scratch_.path(name + ".0"), scratch_.path(name + ".1")});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path(name);
    }

    std::vector<UnitRecord> records(const std::string &path) {
        std::vector<UnitRecord> out;
        std::istringstream lines(testsupport::readText(path));
        for (std::string line; std::getline(lines, line);)
            out.push_back(vtlrecord::fromJson(nlohmann::json::parse(line)));
        return out;
    }

    RunResult station(std::vector<std::string> args) {
        args.insert(args.begin(), binPath("vtl-station"));
        args.insert(args.end(), {"--record", scratch_.path("rec.jsonl"), "--plain"});
        std::filesystem::remove(scratch_.path("rec.jsonl"));
        return run(args, {}, std::chrono::seconds(120));
    }

    TempDir scratch_{"vtl-station-boot"};
};

// The QEMU device boots image 0 and image 1 as -s selects them, and the
// records carry the sample application's banner.
TEST_F(BootE2e, QemuDeviceBootsTheSelectedImageAndTheRecordCarriesItsBanner) {
    if (!onPath("qemu-system-riscv64"))
        GTEST_SKIP() << "qemu-system-riscv64 is not installed (package qemu-system-misc)";
    if (!std::filesystem::exists(VTL_DEMO_CIMAGE))
        GTEST_SKIP() << "the firmware and its sample application were not built (package "
                        "gcc-riscv64-unknown-elf)";
    Emulator qemu(scratch_.path("qemu"), scratch_.path("qemu.flash"), {"--serial", "0x2a"},
                  "vtl-qemu-device");
    ASSERT_TRUE(qemu.ready()) << qemu.log();
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        const RunResult r = station({"--image", VTL_DEMO_CIMAGE, "-k", "1", "-s",
                                     std::to_string(index), "--port", qemu.link(), "--expect-boot",
                                     "^app vtl-demo 1\\.4\\.0 ", "--expect-boot-image", "auto"});
        EXPECT_EQ(r.status, 0) << r.err << qemu.log();
        const auto recs = records(scratch_.path("rec.jsonl"));
        ASSERT_EQ(recs.size(), 1u) << r.err;
        EXPECT_EQ(recs[0].result, "ok") << recs[0].message;
        EXPECT_EQ(recs[0].bootLine,
                  "app vtl-demo 1.4.0 image " + std::to_string(index) + " unit 0000002a");
        EXPECT_EQ(recs[0].bootImage, index);
        ASSERT_TRUE(recs[0].bootSeconds);
        EXPECT_GT(*recs[0].bootSeconds, 0.4) << "before the loader's listen window ended";
        EXPECT_LT(*recs[0].bootSeconds, 10.0);
    }
}

// The emulator's banner proves the boot; a banner that does not match in
// time, an image the loader falls back from, and an image other than the
// one -s selected fail the unit at "boot", with the lines seen.
TEST_F(BootE2e, EmulatorBannerProvesTheBootOrTheUnitFailsAtBoot) {
    const std::string plain = image("plain.img", "demo 2.0.1");
    const std::string appless = image("appless.cimg", "demo 2.0.1", true, true);
    const std::string unit = "unit 0a0b0c0d";
    const struct {
        const char *name;
        std::string image;
        std::vector<std::string> options;
        const char *result;
        std::string bootLine;
        std::string message;  // a part of it
    } cases[] = {
        {"banner",
         plain,
         {"--expect-boot", "^app demo 2\\.0\\.1 "},
         "ok",
         "app demo 2.0.1 image 0 " + unit,
         ""},
        {"wrong version",
         plain,
         {"--expect-boot", "^app demo 2\\.0\\.2 ", "--boot-timeout", "1.5"},
         "failed",
         "",
         "no line matched /^app demo 2\\.0\\.2 / within 1.5 s; last lines: loader: starting "
         "image 0 | app demo 2.0.1 image 0 " +
             unit},
        {"fall-back",
         appless,
         {"-s", "1", "--expect-boot", "^app demo", "--boot-timeout", "5"},
         "failed",
         "loader: fall-back: image 1: no app section; starting image 0",
         "the unit did not boot the image it was given: loader: fall-back: image 1: no app "
         "section; starting image 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string flash = scratch_.path(std::string(c.name) + ".flash");
        Emulator sim(scratch_.path("sim"), flash, {"--uid", "0a0b0c0d"});
        ASSERT_TRUE(sim.ready()) << sim.log();
        std::vector<std::string> args{"--image", c.image, "-k", "1", "--port", sim.link()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--retries", "0"});
        const RunResult r = station(args);
        const auto recs = records(scratch_.path("rec.jsonl"));
        ASSERT_EQ(recs.size(), 1u) << r.err;
        EXPECT_EQ(recs[0].result, c.result) << recs[0].message;
        EXPECT_EQ(recs[0].bootLine, c.bootLine);
        if (std::string(c.result) == "failed") {
            EXPECT_EQ(recs[0].failedStep, "boot");
            EXPECT_THAT(recs[0].message, HasSubstr(c.message));
            EXPECT_NE(r.status, 0);
        } else {
            EXPECT_EQ(recs[0].bootImage, 0);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_THAT(r.err, testing::ContainsRegex(", booted in [0-9.]+ s: app demo 2\\.0\\.1 "
                                                      "image 0 unit 0a0b0c0d"));
        }
    }
}

// Power cuts in the middle of the flash (an erase of the main image, a
// write of the second image): the unit comes back with the same id, the
// update flashes it again, it boots the image -s selected, and the flash
// holds the image.
TEST_F(BootE2e, PowerCutsMidFlashEndInAGoodUnit) {
    const std::string cimg = image("fw.cimg", "demo 3.1.0", true);
    Emulator sim(
        scratch_.path("sim"), scratch_.path("sim.flash"),
        {"--uid", "0a0b", "--fault", "power@erase:0x4000:1", "--fault", "power@write:0x12345:1"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // Something to erase: the unit holds an image already.
    const RunResult first = station({"--image", image("old.img", "demo 3.0.9"), "-k", "1", "--port",
                                     sim.link(), "--retries", "0"});
    ASSERT_EQ(first.status, 0) << first.err << sim.log();
    const RunResult r =
        station({"--image", cimg, "-k", "1", "-s", "1", "--port", sim.link(), "--retries", "2",
                 "--expect-boot", "^app demo 3\\.1\\.0 ", "--expect-boot-image", "auto"});
    EXPECT_EQ(r.status, 0) << r.err << sim.log();
    EXPECT_THAT(sim.log(), HasSubstr("power cut in the middle of the erase at 0x00004000"));
    EXPECT_THAT(sim.log(), HasSubstr("power cut in the middle of the write at 0x00012345"));
    const auto recs = records(scratch_.path("rec.jsonl"));
    ASSERT_FALSE(recs.empty());
    for (const UnitRecord &u : recs) EXPECT_EQ(u.unitId, "0a0b");
    EXPECT_EQ(recs.back().result, "ok") << recs.back().message;
    EXPECT_EQ(recs.back().bootLine, "app demo 3.1.0 image 1 unit 0a0b");
}

}  // namespace
