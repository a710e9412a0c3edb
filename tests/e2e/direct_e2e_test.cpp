// The direct flash commands through the real library and link against the
// emulated device.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "e2e_support.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class DirectE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        device_ =
            std::make_unique<Emulator>(scratch_.path("dev"), scratch_.path("flash.bin"), extra());
        ASSERT_TRUE(device_->ready()) << device_->log();
    }
    virtual std::vector<std::string> extra() const { return {}; }

    RunResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), binPath("vtlflash"));
        return run(args, {{"VTL_PORT_7", device_->link()}});
    }

    TempDir scratch_;
    std::unique_ptr<Emulator> device_;
};

TEST_F(DirectE2e, WriteThenReadBackGivesTheSameBytes) {
    auto data = firmwareBytes(3 * 65536 + 1234, 11);
    auto in = scratch_.write("in.bin", data);
    auto w = tool(
        {"-c", "7", "-w", "64kb", "-a", "0x10000", "-l", std::to_string(data.size()), "-f", in});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_THAT(w.out, HasSubstr("Write block 2 , total 3\nWrite rest of 64K:1234\nwrite flash\n"));

    auto out = scratch_.path("out.bin");
    auto r = tool({"-c", "7", "-r", "-a", "0x10000", "-l", std::to_string(data.size()), "-f", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, EndsWith("Operation OK\n"));
    EXPECT_EQ(readFile(out), data);
    EXPECT_EQ(device_->flash(0x10000, static_cast<uint32_t>(data.size())), data);
}

TEST_F(DirectE2e, EraseThenReadBackGivesErasedBytes) {
    auto data = firmwareBytes(3 * 4096, 12);
    auto in = scratch_.write("in.bin", data);
    ASSERT_EQ(tool({"-c", "7", "-w", "4kb", "-a", "0x3000", "-l", "12288", "-f", in}).status, 0);

    auto e = tool({"-c", "7", "-e", "4kb", "-a", "0x4000", "-l", "4096"});
    ASSERT_EQ(e.status, 0) << e.out;
    auto out = scratch_.path("out.bin");
    ASSERT_EQ(tool({"-c", "7", "-r", "-a", "0x3000", "-l", "12288", "-f", out}).status, 0);
    auto back = readFile(out);
    ASSERT_EQ(back.size(), 12288u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4096, data.begin()));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4096, back.begin() + 8192),
              std::vector<uint8_t>(4096, 0xFF));
    EXPECT_TRUE(std::equal(back.begin() + 8192, back.end(), data.begin() + 8192));
}

TEST_F(DirectE2e, NoDeviceBehindThePortFailsWithTheLibraryMessage) {
    auto r = run({binPath("vtlflash"), "-c", "7", "-e", "64kb", "-a", "0", "-l", "4096"},
                 {{"VTL_PORT_7", scratch_.path("nothing-here")}});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("handle:-1\n"));
    EXPECT_THAT(r.out, HasSubstr("nothing-here"));
    EXPECT_THAT(r.out, EndsWith("Operation error\n"));
}

class DirectE2eFaulty : public DirectE2e {
    std::vector<std::string> extra() const override { return {"--fault", "write@0x20000:1"}; }
};

TEST_F(DirectE2eFaulty, DeviceErrorFailsTheCommandWithItsMessage) {
    auto data = firmwareBytes(2 * 65536, 13);
    auto in = scratch_.write("in.bin", data);
    auto w = tool({"-c", "7", "-w", "64kb", "-a", "0x10000", "-l", "131072", "-f", in});
    EXPECT_EQ(w.status, 255);
    EXPECT_THAT(w.out, HasSubstr("Write block 1 , total 2\nwrite flash\n"));
    EXPECT_THAT(w.out, HasSubstr("0x00020000"));  // the message names the address
    EXPECT_THAT(w.out, EndsWith("Operation error\n"));
}

// A FIFO named as image or data file is refused at once, whichever command
// names it, and the device is never contacted.
TEST_F(DirectE2e, AFifoIsRefusedWithoutBlockingOrContactingTheDevice) {
    const std::string fifo = scratch_.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"-p", "-i", fifo},
        {"-u", "-i", fifo, "-c", "7"},
        {"-c", "7", "-w", "64kb", "-a", "0", "-l", "4096", "-f", fifo},
        {"-c", "7", "-r", "-a", "0", "-l", "4096", "-f", fifo},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        RunResult r = tool(args);
        EXPECT_FALSE(r.hung);
        EXPECT_THAT(r.out, ::testing::AnyOf(HasSubstr("Open file error:" + fifo),
                                            HasSubstr("not a regular file")))
            << r.out;
    }
    EXPECT_EQ(device_->log().find("connection"), std::string::npos) << device_->log();
}

// A tool run that is killed leaves nothing that refuses the next run: as a
// user without privileges (whom a terminal's exclusive mode would stop),
// the next open works at once, while the port is busy only as long as a
// holder exists. Runs as root only, taking the "nobody" user through
// setpriv; elsewhere it is skipped.
TEST(KilledRun, TheNextRunOpensThePortAtOnce) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as an unprivileged user";
    const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "--"};
    TempDir scratch;
    ASSERT_EQ(::chmod(std::filesystem::path(scratch.path("x")).parent_path().c_str(), 0777), 0);
    // A slow line, so the first run is still reading when it is killed.
    Emulator device(scratch.path("dev"), scratch.path("flash.bin"), {"--line-timing"}, "vtl-devsim",
                    nobody);
    ASSERT_TRUE(device.ready()) << device.log();
    auto tool = [&](const std::string &length, const std::string &file) {
        std::vector<std::string> argv = nobody;
        argv.insert(argv.end(), {binPath("vtlflash"), "-c", "8", "-b", "115200", "-r", "-a", "0",
                                 "-l", length, "-f", scratch.path(file)});
        return argv;
    };

    const pid_t first = ::fork();
    if (first == 0) {
        ::setenv("VTL_PORT_8", device.link().c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<std::string> words = tool("0x40000", "first.bin");
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 500 && device.log().find("connection 1 ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(device.log().find("connection 1 "), std::string::npos) << device.log();

    // While it holds the port, another run finds it busy.
    RunResult busy = run(tool("16", "busy.bin"), {{"VTL_PORT_8", device.link()}});
    EXPECT_THAT(busy.out, HasSubstr("busy"));

    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
    const auto start = std::chrono::steady_clock::now();
    RunResult next = run(tool("16", "next.bin"), {{"VTL_PORT_8", device.link()}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_THAT(next.out, EndsWith("Operation OK\n"));
    std::printf("next run after the kill: %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

// Writing without an erase onto bytes that are not erased cannot give the
// file's contents (NOR writes only clear bits): the command fails and says
// so, against a device with digests and against an older one alike.
class DirectE2eUnerased : public DirectE2e, public ::testing::WithParamInterface<const char *> {
    std::vector<std::string> extra() const override { return {"--protocol", GetParam()}; }
};

TEST_P(DirectE2eUnerased, AWriteOntoUnerasedFlashIsAnErrorNotOk) {
    auto first = scratch_.write("first.bin", firmwareBytes(8192, 21));
    auto second = scratch_.write("second.bin", firmwareBytes(8192, 22));
    ASSERT_EQ(tool({"-c", "7", "-w", "4kb", "-a", "0x8000", "-l", "8192", "-f", first}).status, 0);

    auto w = tool({"-c", "7", "-w", "", "-a", "0x8000", "-l", "8192", "-f", second});
    EXPECT_EQ(w.status, 255);
    EXPECT_THAT(w.out, HasSubstr("the flash does not hold the data written"));
    EXPECT_THAT(w.out, EndsWith("Operation error\n"));

    // Onto erased flash the same command is fine.
    ASSERT_EQ(tool({"-c", "7", "-e", "4kb", "-a", "0x8000", "-l", "8192"}).status, 0);
    auto again = tool({"-c", "7", "-w", "", "-a", "0x8000", "-l", "8192", "-f", second});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(device_->flash(0x8000, 8192), readFile(second));
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, DirectE2eUnerased, ::testing::Values("2", "1"));

// A read through the tool gives the flash's bytes, whether the device
// answers compressed (padded firmware) or plain (random), and from a device
// of the first protocol version, which knows no compressed answers.
class DirectE2eRead : public DirectE2e, public ::testing::WithParamInterface<const char *> {
    std::vector<std::string> extra() const override { return {"--protocol", GetParam()}; }
};

TEST_P(DirectE2eRead, ReadGivesTheFlashWhateverItHolds) {
    auto data = firmwareBytes(3 * 65536, 31);
    std::fill(data.begin() + 65536 + 20000, data.begin() + 2 * 65536, 0xFF);
    std::mt19937 rng(32);
    for (size_t i = 2 * 65536; i < data.size(); ++i) data[i] = static_cast<uint8_t>(rng());
    auto in = scratch_.write("in.bin", data);
    ASSERT_EQ(tool({"-c", "7", "-w", "64kb", "-a", "0x10000", "-l", std::to_string(data.size()),
                    "-f", in})
                  .status,
              0);
    auto out = scratch_.path("out.bin");
    auto r = tool({"-c", "7", "-r", "-a", "0x10000", "-l", std::to_string(data.size()), "-f", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(out), data);
    EXPECT_EQ(device_->flash(0x10000, static_cast<uint32_t>(data.size())), data);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, DirectE2eRead, ::testing::Values("2", "1"));

// A device whose flash answers a read wrongly without an error: the read is
// checked against the device's digest and read again, so the file gets the
// flash's real bytes.
class DirectE2eCorruptRead : public DirectE2e {
    std::vector<std::string> extra() const override {
        return {"--fault", "corrupt-read@0x10100:2", "--fault", "corrupt-read@0x21000:1"};
    }
};

TEST_F(DirectE2eCorruptRead, TheFileGetsTheFlashContentsNotTheWrongBytes) {
    auto data = firmwareBytes(2 * 65536, 23);
    auto in = scratch_.write("in.bin", data);
    ASSERT_EQ(tool({"-c", "7", "-w", "64kb", "-a", "0x10000", "-l", "131072", "-f", in}).status, 0);
    auto out = scratch_.path("out.bin");
    auto r = tool({"-c", "7", "-r", "-a", "0x10000", "-l", "131072", "-f", out});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(out), data);
}

// A device that stops for seconds in the middle of a read, with a window of
// answers queued, and then goes on: the read takes longer, and succeeds.
class DirectE2eTimed : public DirectE2e {
  protected:
    // Runs the tool while the device stops for 2.5 s from 0.8 s on; `took`
    // is how long the tool ran.
    RunResult toolThroughAStall(std::vector<std::string> args,
                                std::chrono::steady_clock::duration &took) {
        std::thread staller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            device_->freeze(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            device_->freeze(false);
        });
        const auto start = std::chrono::steady_clock::now();
        RunResult r = tool(std::move(args));
        took = std::chrono::steady_clock::now() - start;
        staller.join();
        return r;
    }

  private:
    std::vector<std::string> extra() const override { return {"--line-timing"}; }
};

TEST_F(DirectE2eTimed, ADeviceThatStallsForSecondsDuringAReadLosesNothing) {
    auto data = firmwareBytes(4 * 65536, 24);
    auto in = scratch_.write("in.bin", data);
    ASSERT_EQ(
        tool({"-c", "7", "-b", "921600", "-w", "64kb", "-a", "0", "-l", "262144", "-f", in}).status,
        0);
    auto out = scratch_.path("out.bin");
    std::chrono::steady_clock::duration took{};
    auto r = toolThroughAStall(
        {"-c", "7", "-b", "921600", "-r", "-a", "0", "-l", "262144", "-f", out}, took);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(out), data);
    EXPECT_GT(took, std::chrono::milliseconds(3300)) << "the stall did not fall inside the read";
}

// The same in the middle of a write of random data, where the tool pauses
// for several answers at a time: pauses that find nothing stop, and every
// byte reaches the flash.
TEST_F(DirectE2eTimed, ADeviceThatStallsForSecondsDuringAWriteLosesNothing) {
    std::mt19937 rng(25);
    std::vector<uint8_t> data(4 * 65536);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    auto in = scratch_.write("in.bin", data);
    std::chrono::steady_clock::duration took{};
    auto r = toolThroughAStall(
        {"-c", "7", "-b", "921600", "-w", "64kb", "-a", "0", "-l", "262144", "-f", in}, took);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(device_->flash(0, static_cast<uint32_t>(data.size())), data);
    EXPECT_GT(took, std::chrono::milliseconds(3300)) << "the stall did not fall inside the write";
}

}  // namespace
}  // namespace e2e
