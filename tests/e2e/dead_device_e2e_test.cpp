// vtlflash -u against devices that answer the handshake and then go mute,
// announce 120 s erases and go mute, or drip their answers a byte a second
// (on a pseudo-terminal and over TCP): each update ends in an honest
// failure, with its five attempts, well within 20 s on an ordinary machine.
// The limit asserted is a loose 40 s, so a loaded machine does not flake;
// bench/dead_device_bench prints the figures.
#include <gtest/gtest.h>

#include "dead_device_update.h"
#include "e2e_support.h"

namespace {

using testsupport::MisbehavingDevice;
using Mode = MisbehavingDevice::Mode;
using Line = MisbehavingDevice::Line;

struct Case {
    const char *name;
    Mode mode;
    Line line;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class DeadDevice : public testing::TestWithParam<Case> {};

TEST_P(DeadDevice, UpdateEndsInAnHonestFailureWithinTheLimit) {
    e2e::TempDir scratch("vtl-dead-device");
    const auto boot = scratch.write("boot", e2e::firmwareBytes(4000, 1));
    const auto app = scratch.write("app", e2e::firmwareBytes(150000, 2));
    const e2e::RunResult made =
        e2e::run({e2e::binPath("vtl-mkimage"), "build", "-o", scratch.path("fw.img"), "--ota",
                  "0x40000,0x1000", "--section", "boot=" + boot + ",sram=0x20000000", "--section",
                  "app=" + app + ",sram=0x08000000"});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto r = testsupport::updateAgainst(GetParam().mode, GetParam().line,
                                              scratch.path("fw.img"), std::chrono::seconds(90));
    ASSERT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(r.updateOk) << r.output;
    EXPECT_NE(r.output.find("after 5 attempts"), std::string::npos) << r.output;
    EXPECT_LT(r.seconds, 40.0) << r.output;
    std::printf("  %-28s %5.1f s\n", GetParam().name, r.seconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadDevice,
                         testing::Values(Case{"mute", Mode::kMute, Line::kPty},
                                         Case{"boast_120s_then_mute", Mode::kBoastThenMute,
                                              Line::kPty},
                                         Case{"drip_pty", Mode::kDrip, Line::kPty},
                                         Case{"drip_tcp", Mode::kDrip, Line::kTcp}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
