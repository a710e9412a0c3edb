// The README's quick start, run as written: its vtl commands, in its order,
// on a machine where one USB serial device is attached (the emulator behind
// a /dev/serial/by-id link) and fw.img is at hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_support.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The commands of the first sh block under "## Quick start" that run vtl,
// each split into words, a trailing "# comment" left out.
std::vector<std::vector<std::string>> quickStartCommands(const std::string &readme) {
    std::ifstream in(readme);
    std::vector<std::vector<std::string>> commands;
    bool inSection = false, inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            if (inSection && !commands.empty()) break;
            inSection = line == "## Quick start";
            continue;
        }
        if (!inSection) continue;
        if (line.rfind("```", 0) == 0) {
            if (inBlock && !commands.empty()) break;
            inBlock = !inBlock;
            continue;
        }
        if (!inBlock) continue;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> command;
        for (std::string word; words >> word;) command.push_back(word);
        if (!command.empty() && command[0] == "vtl") commands.push_back(command);
    }
    return commands;
}

TEST(VtlQuickStart, RunsAsWritten) {
    const auto commands = quickStartCommands(std::string(VTL_SOURCE_DIR) + "/README.md");
    ASSERT_GE(commands.size(), 4u) << "the README's quick start lost its vtl commands";

    TempDir scratch("vtl-quick-start");
    auto device = startDevice(scratch.path("dev"), scratch.path("flash.bin"));
    const fs::path devices = scratch / "dev-folder";
    fs::create_directories(devices / "serial/by-id");
    fs::create_symlink(device->link(), devices / "serial/by-id/usb-Vantrel_Bench_Adapter-if00");
    const std::string work = scratch.path("work");
    fs::create_directories(work);
    const std::string boot = scratch.write("boot.bin", firmwareBytes(3000, 1));
    const std::string app = scratch.write("app.bin", firmwareBytes(60000, 2));
    ASSERT_EQ(run({binPath("vtl-mkimage"), "build", "-o", work + "/fw.img", "--ota",
                   "0x100000,0x10000", "--section", "boot=" + boot, "--section", "app=" + app})
                  .status,
              0);

    // As on a machine with one adapter plugged in and nothing configured.
    const testsupport::Environment env = {{"VTL_PORT", ""}, {"VTL_DEV_DIR", devices.string()}};
    for (std::vector<std::string> command : commands) {
        SCOPED_TRACE(::testing::PrintToString(command));
        command[0] = binPath("vtl");
        // Relative file names are the reader's: the folder with fw.img.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work};
        argv.insert(argv.end(), command.begin(), command.end());
        if (std::find(command.begin(), command.end(), "monitor") != command.end()) {
            testsupport::ChildProcess monitor(argv, env,
                                              testsupport::ChildProcess::Output::kMerged);
            ASSERT_TRUE(monitor.waitForLine("Ctrl-C ends")) << monitor.standardOutput();
            monitor.signal(SIGINT);
            const std::optional<int> status = monitor.waitForExit();
            ASSERT_TRUE(status);
            EXPECT_EQ(testsupport::exitCode(*status), 0) << monitor.standardOutput();
            continue;
        }
        const RunResult r = run(argv, env, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // The update reached the device and rebooted it.
    EXPECT_EQ(device->flash(0, uint32_t(readFile(work + "/fw.img").size())),
              readFile(work + "/fw.img"));
    EXPECT_THAT(device->log(), HasSubstr("reboot: boot: image 0 OK"));
}

}  // namespace
}  // namespace e2e
