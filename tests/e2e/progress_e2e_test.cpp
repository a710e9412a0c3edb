// The built vtlflash with progress asked for, against an emulated device:
// standard output is byte for byte what it is without progress, and
// standard error carries the progress lines and the closing summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST(ProgressE2e, StandardOutputIsTheSameWithProgressAndTheSummaryTellsTheOutcome) {
    TempDir scratch;
    const auto boot = scratch.write("boot.bin", firmwareBytes(4096, 1));
    const auto app = scratch.write("app.bin", firmwareBytes(100000, 2));
    const std::string image = scratch.path("app.img");
    auto built = run({binPath("vtl-mkimage"), "build", "-o", image, "--ota", "0x40000,0x1000",
                      "--section", "boot=" + boot, "--section", "app=" + app});
    ASSERT_EQ(built.status, 0) << built.err;
    Emulator device(scratch.path("dev"), scratch.path("dev.flash"));
    ASSERT_TRUE(device.ready()) << device.log();

    const std::vector<std::string> args{
        binPath("vtlflash"), "-u", "-c", "1", "-k", "1", "-i", image};
    auto quiet = run(args, {{"VTL_PORT_1", device.link()}, {"VTLFLASH_PROGRESS", "0"}});
    auto shown = run(args, {{"VTL_PORT_1", device.link()}, {"VTLFLASH_PROGRESS", "1"}});
    ASSERT_EQ(quiet.status, 0);
    ASSERT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, quiet.out);
    EXPECT_THAT(shown.out, ::testing::HasSubstr(":Update OK!\n"));

    // Both end with the same summary; only the one that asked shows progress.
    const std::regex summary(
        "vtlflash: port 1 \\(handle [0-9]+\\): updated [0-9]+ bytes in [0-9.]+ s \\(([0-9.]+ KB/s, "
        ")?read back and "
        "compared\\)\n$");
    EXPECT_TRUE(std::regex_search(quiet.err, summary)) << quiet.err;
    EXPECT_TRUE(std::regex_search(shown.err, summary)) << shown.err;
    EXPECT_THAT(quiet.err, ::testing::Not(::testing::HasSubstr(" bytes   0%")));
    EXPECT_THAT(shown.err, ::testing::HasSubstr("vtlflash: port 1: 0/"));

    // Strict exit: a port with no device fails the run; the default does not.
    const std::vector<std::string> nowhere{binPath("vtlflash"), "-u", "-c", "7", "-i", image};
    const std::pair<std::string, std::string> noDevice{"VTL_PORT_7", scratch.path("none")};
    EXPECT_EQ(run(nowhere, {noDevice}).status, 0);
    auto strict = run(nowhere, {noDevice, {"VTLFLASH_STRICT_EXIT", "1"}});
    EXPECT_EQ(strict.status, 255);
    EXPECT_THAT(strict.err,
                ::testing::HasSubstr("vtlflash: port 7: failed to connect after 20 tries"));
}

}  // namespace
}  // namespace e2e
