// The shared test support: scratch folders go with their owner, child
// processes are captured, stopped and reaped however they behave, and an
// emulated device takes only faults it can read.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "child_process.h"
#include "emulated_device.h"
#include "temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess shell(const std::string &script, const Environment &env = {},
                   ChildProcess::Output output = ChildProcess::Output::kSeparate) {
    return ChildProcess({"/bin/sh", "-c", script}, env, output);
}

TEST(TempDir, IsFreshAndGoesWithEverythingInItButNotBeyondALink) {
    const TempDir outside("vtl-support");
    std::ofstream(outside / "keep") << "kept";
    std::string gone;
    {
        const TempDir dir("vtl-support");
        gone = dir.path();
        EXPECT_NE(dir.path(), outside.path());
        EXPECT_EQ(fs::path(gone).filename().string().rfind("vtl-support-", 0), 0u) << gone;
        EXPECT_TRUE(fs::is_empty(gone));

        const std::vector<uint8_t> bytes = {0, 1, 0xFF, '\n', 0};
        EXPECT_EQ(dir.write("a.bin", bytes), dir.path("a.bin"));
        EXPECT_EQ(readFile(dir.path("a.bin")), bytes);
        EXPECT_EQ(readText(dir / "a.bin"), std::string("\0\1\xFF\n\0", 5));
        EXPECT_THROW(dir.write("missing/folder.bin", bytes), std::runtime_error);
        // Nested folders, a read-only file, and a link to another folder.
        fs::create_directories(dir / "deep/er");
        std::ofstream(dir / "deep/er/file") << "x";
        fs::permissions(dir / "deep/er/file", fs::perms::owner_read);
        fs::create_directory_symlink(outside.path(), dir / "link-out");
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(readText(outside.path("keep")), "kept");
}

TEST(ChildProcess, KeepsOutputAndErrorApartOrMergedAndSetsItsEnvironment) {
    ASSERT_EQ(::setenv("VTL_SUPPORT_KEPT", "parent", 1), 0);
    ChildProcess child =
        shell("echo \"out $VTL_SUPPORT_SET $VTL_SUPPORT_KEPT\"; echo err >&2; echo more; exit 3",
              {{"VTL_SUPPORT_SET", "child"}});
    const auto status = child.waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exitCode(*status), 3);
    EXPECT_EQ(child.standardOutput(), "out child parent\nmore\n");
    EXPECT_EQ(child.standardError(), "err\n");
    EXPECT_EQ(::getenv("VTL_SUPPORT_SET"), nullptr);  // set in the child only

    ChildProcess merged =
        shell("echo one; echo two >&2; echo three", {}, ChildProcess::Output::kMerged);
    ASSERT_TRUE(merged.waitForExit().has_value());
    EXPECT_EQ(merged.standardOutput(), "one\ntwo\nthree\n");
    EXPECT_EQ(merged.standardError(), "");

    ChildProcess missing({"/nonexistent/program"});
    const auto missingStatus = missing.waitForExit();
    ASSERT_TRUE(missingStatus.has_value());
    EXPECT_EQ(exitCode(*missingStatus), 127);
}

TEST(ChildProcess, WaitsForAWholeLineOrGivesUp) {
    ChildProcess child = shell("printf 'ready: hal'; sleep 0.2; echo 'f done'; sleep 5");
    EXPECT_EQ(child.waitForLine("ready: half"), "ready: half done");
    EXPECT_FALSE(child.waitForLine("never", 50ms).has_value());

    // A child that ends without the line is not waited for until the limit.
    ChildProcess quitter = shell("echo something else");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quitter.waitForLine("never", 20s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, StopsAFrozenChildAndReapsWhatItOwns) {
    pid_t pid = -1;
    {
        ChildProcess child = shell("sleep 30");
        pid = child.pid();
        child.signal(SIGSTOP);
        EXPECT_TRUE(child.running());
        const int status = child.stop();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(child.stop(), status);  // stopping again tells the same end
        EXPECT_FALSE(child.running());
    }
    {
        ChildProcess left = shell("sleep 30");
        pid = left.pid();
    }
    // Gone and reaped: no zombie is left under the pid.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Run, KillsAProgramThatOutlivesItsLimit) {
    const RunResult done = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"});
    EXPECT_EQ(done.status, 4);
    EXPECT_FALSE(done.hung);
    EXPECT_EQ(done.out, "out\n");
    EXPECT_EQ(done.err, "err\n");

    const RunResult hung = run({"/bin/sh", "-c", "echo started; exec sleep 30"}, {}, 200ms);
    EXPECT_TRUE(hung.hung);
    EXPECT_EQ(hung.status, -1);
    EXPECT_EQ(hung.out, "started\n");
}

// A misspelt fault in a test must not leave the test running against a
// device without it.
TEST(EmulatedDevice, RefusesAFaultTextItCannotRead) {
    EmulatedDevice::Options options;
    options.faults = {"mute:2", "mute-sometimes:2"};
    try {
        EmulatedDevice device(options);
        ADD_FAILURE() << "a device was made with an unreadable fault";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()).rfind("mute-sometimes:2: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace testsupport
