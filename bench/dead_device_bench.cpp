// How long vtlflash -u takes to give up on a dead or hostile device: mute
// after the handshake, 120 s erases announced and then mute, answers
// dripping a byte a second on a pseudo-terminal and over TCP. The goal is an
// honest failure, with the update's five attempts, within 20 s each.
// Run: build/bin/vtl_dead_device_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "child_process.h"
#include "dead_device_update.h"
#include "temp_dir.h"

int main(int argc, char **argv) {
    using testsupport::MisbehavingDevice;
    using Mode = MisbehavingDevice::Mode;
    using Line = MisbehavingDevice::Line;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    testsupport::TempDir scratch("vtl-dead-bench");
    std::vector<uint8_t> boot(4000, 0x11), app(150000);
    for (size_t i = 0; i < app.size(); ++i) app[i] = uint8_t(i * 7 + i / 300);
    const auto bootPath = scratch.write("boot", boot), appPath = scratch.write("app", app);
    const auto made = testsupport::run({testsupport::binPath("vtl-mkimage"), "build", "-o",
                                        scratch.path("fw.img"), "--ota", "0x40000,0x1000",
                                        "--section", "boot=" + bootPath + ",sram=0x20000000",
                                        "--section", "app=" + appPath + ",sram=0x08000000"});
    if (made.status != 0) {
        std::fprintf(stderr, "vtl-mkimage failed: %s\n", made.err.c_str());
        return 1;
    }
    const struct {
        const char *name;
        Mode mode;
        Line line;
    } cases[] = {{"mute after the handshake", Mode::kMute, Line::kPty},
                 {"120 s erases announced, then mute", Mode::kBoastThenMute, Line::kPty},
                 {"drip, a byte a second (pty)", Mode::kDrip, Line::kPty},
                 {"drip, a byte a second (tcp)", Mode::kDrip, Line::kTcp}};
    std::printf("%-36s %8s %8s  %s\n", "device", "worst s", "goal s", "outcome");
    for (const auto &c : cases) {
        double worst = 0;
        bool honest = true;
        for (int i = 0; i < runs; ++i) {
            const auto r = testsupport::updateAgainst(c.mode, c.line, scratch.path("fw.img"),
                                                      std::chrono::seconds(300));
            worst = std::max(worst, r.seconds);
            honest = honest && !r.hung && !r.updateOk;
        }
        std::printf("%-36s %8.1f %8d  %s\n", c.name, worst, 20,
                    honest ? "honest failure" : "NOT an honest failure");
    }
    return 0;
}
