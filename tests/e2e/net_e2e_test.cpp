// Devices on another machine, end to end: vtlflash reaches emulated devices
// through Debian's ser2net on loopback ports, with RFC 2217 (speed changes
// carried to the terminal) and as raw TCP. Skipped only when ser2net is not
// installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "e2e_support.h"
#include "hostile_server.h"
#include "ser2net.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ser2net;

class NetE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed";
    }

    // An emulator (with `extra` options) and a ser2net line in front of it.
    void start(bool rfc2217, unsigned baud, std::vector<std::string> extra = {}) {
        device_ = std::make_unique<Emulator>(scratch_.path("dev"), scratch_.path("flash.bin"),
                                             std::move(extra));
        ASSERT_TRUE(device_->ready()) << device_->log();
        server_ = std::make_unique<Ser2net>(
            scratch_.path(), std::vector<Ser2net::Line>{{rfc2217, device_->link(), baud}});
        ASSERT_TRUE(server_->ready()) << server_->log();
    }

    RunResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), binPath("vtlflash"));
        return run(args, {{"VTL_PORT_1", server_->url(0)}});
    }

    // Fills the emulator's flash file before it starts.
    void prefill(const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> flash(4 << 20, 0xFF);
        std::copy(bytes.begin(), bytes.end(), flash.begin());
        scratch_.write("flash.bin", flash);
    }

    TempDir scratch_;
    std::unique_ptr<Emulator> device_;
    std::unique_ptr<Ser2net> server_;
};

// The flash ranges the tool programs from a combined file, as vtl-mkimage
// reports them ("tool plan: mainImageOffset 0x..., ...").
struct Plan {
    unsigned mainOffset = 0, mainLength = 0, secondOffset = 0, otaAddress = 0, otaSize = 0;
};

Plan toolPlan(const std::string &file) {
    const auto info = run({binPath("vtl-mkimage"), "info", file});
    Plan p;
    const size_t at = info.out.find("tool plan: ");
    EXPECT_NE(at, std::string::npos) << info.out;
    if (at == std::string::npos) return p;
    const int found =
        std::sscanf(info.out.c_str() + at,
                    "tool plan: mainImageOffset %x, mainImageLength %x, "
                    "secondImageOffset %x, otaAddress %x, otaSize %x",
                    &p.mainOffset, &p.mainLength, &p.secondOffset, &p.otaAddress, &p.otaSize);
    EXPECT_EQ(found, 5) << info.out;
    return p;
}

TEST_F(NetE2e, UpdateThroughRfc2217CarriesTheSpeedChangesToTheDevice) {
    start(true, 115200);
    auto build = [&](const std::string &name, unsigned seed, uint32_t appSize,
                     const std::string &ota) {
        auto boot = scratch_.write(name + ".boot", firmwareBytes(8192, seed));
        auto app = scratch_.write(name + ".app", firmwareBytes(appSize, seed + 1));
        std::vector<std::string> args{binPath("vtl-mkimage"), "build", "-o", scratch_.path(name)};
        if (!ota.empty()) args.insert(args.end(), {"--ota", ota});
        args.insert(args.end(), {"--section", "boot=" + boot + ",sram=0x20000000", "--section",
                                 "app=" + app + ",sram=0x08000000"});
        EXPECT_EQ(run(args).status, 0);
        return scratch_.path(name);
    };
    // A second image that starts inside its 64 KiB block: the tool reads the
    // block's head at 1,500,000 baud, goes back to 921,600 to program it,
    // and checks the boot block at 1,500,000 again (-k 3).
    const auto main = build("main.img", 3, 150000, "0x40000,0x1800");
    const auto second = build("second.img", 5, 90000, "");
    const auto cimg = scratch_.path("fw.cimg");
    ASSERT_EQ(run({binPath("vtl-mkimage"), "combine", "-o", cimg, main, second}).status, 0);

    const auto r = tool({"-u", "-c", "1", "-k", "3", "-s", "1", "-i", cimg});
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.out << r.err;

    const Plan p = toolPlan(cimg);
    const auto file = readFile(cimg);
    ASSERT_GT(file.size(), p.secondOffset);
    ASSERT_GE(file.size(), uint64_t{p.mainOffset} + p.mainLength);
    EXPECT_EQ(device_->flash(0, p.mainLength),
              std::vector<uint8_t>(file.begin() + p.mainOffset,
                                   file.begin() + p.mainOffset + p.mainLength));
    EXPECT_EQ(device_->flash(p.otaAddress + p.otaSize,
                             static_cast<uint32_t>(file.size() - p.secondOffset)),
              std::vector<uint8_t>(file.begin() + p.secondOffset, file.end()));
    device_->stop();
    // The device confirms a speed only on a good frame at the new speed, and
    // it hears the line at the terminal's speed, which only ser2net sets.
    const std::string log = device_->log();
    const size_t fast = log.find("speed 1500000 baud\n");
    ASSERT_NE(fast, std::string::npos) << log;
    const size_t back = log.find("speed 921600 baud\n", fast);
    ASSERT_NE(back, std::string::npos) << log;
    EXPECT_NE(log.find("speed 1500000 baud\n", back), std::string::npos) << log;
    EXPECT_THAT(log, Not(HasSubstr("not confirmed")));
    EXPECT_THAT(log, HasSubstr("image 1 OK"));
}

// Behind a network with a round trip of 300 ms the device must hear the
// first SYNC at a new speed within its confirmation time (500 ms) of its
// own switch: the host sends it right behind the server's speed request.
// The update's boot area check runs at 1,500,000 baud, and the device
// confirms that speed.
TEST_F(NetE2e, ASpeedChangeOverALongRoundTripIsConfirmedByTheDevice) {
    start(true, 921600);
    auto boot = scratch_.write("boot", firmwareBytes(8192, 3));
    auto app = scratch_.write("app", firmwareBytes(40000, 4));
    const auto img = scratch_.path("fw.img");
    ASSERT_EQ(
        run({binPath("vtl-mkimage"), "build", "-o", img, "--section",
             "boot=" + boot + ",sram=0x20000000", "--section", "app=" + app + ",sram=0x08000000"})
            .status,
        0);
    testsupport::DelayProxy proxy("127.0.0.1", static_cast<uint16_t>(server_->port(0)),
                                  std::chrono::milliseconds(150));
    const auto r = run({binPath("vtlflash"), "-u", "-c", "1", "-k", "3", "-i", img},
                       {{"VTL_PORT_1", "rfc2217://127.0.0.1:" + std::to_string(proxy.port())}});
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.out << r.err;
    device_->stop();
    const std::string log = device_->log();
    EXPECT_THAT(log, HasSubstr("speed 1500000 baud\n"));
    EXPECT_THAT(log, Not(HasSubstr("not confirmed")));
}

// A raw TCP port cannot change the line's speed: each speed change of the
// update fails cleanly, the link stays at 921,600 and the update completes.
TEST_F(NetE2e, UpdateThroughARawTcpPortStaysAtTheServersSpeed) {
    start(false, 921600);
    auto boot = scratch_.write("boot", firmwareBytes(8192, 31));
    auto app = scratch_.write("app", firmwareBytes(100000, 32));
    const auto img = scratch_.path("plain.img");
    ASSERT_EQ(
        run({binPath("vtl-mkimage"), "build", "-o", img, "--ota", "0x40000,0x1000", "--section",
             "boot=" + boot + ",sram=0x20000000", "--section", "app=" + app + ",sram=0x08000000"})
            .status,
        0);
    const auto r = tool({"-u", "-c", "1", "-k", "3", "-i", img});
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.out << r.err;
    // The refused speed change is not the last word: the reads and the
    // reboot after it succeeded, so the worker ends without a library
    // message.
    EXPECT_THAT(r.out, EndsWith(":reboot!\n"));
    const auto bytes = readFile(img);
    EXPECT_EQ(device_->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
    device_->stop();
    EXPECT_THAT(device_->log(), HasSubstr("image 0 OK"));
}

TEST_F(NetE2e, DirectReadThroughARawTcpPort) {
    const auto data = firmwareBytes(2 * 65536 + 777, 21);
    prefill(data);
    start(false, 921600);
    const auto out = scratch_.path("out.bin");
    const auto r = tool({"-c", "1", "-r", "-a", "0", "-l", std::to_string(data.size()), "-f", out});
    EXPECT_THAT(r.out, EndsWith("Operation OK\n")) << r.out << r.err;
    EXPECT_EQ(readFile(out), data);
}

TEST_F(NetE2e, AServerKilledInTheMiddleOfATransferEndsTheCommandWithAnError) {
    // 256 KiB of random bytes (no compressed answer shrinks them) at
    // 115,200 baud take over 20 s on the emulated line.
    std::mt19937 rng(5);
    std::vector<uint8_t> noise(262144);
    for (auto &b : noise) b = static_cast<uint8_t>(rng());
    prefill(noise);
    start(true, 115200, {"--line-timing"});
    const auto begin = std::chrono::steady_clock::now();
    server_->killAfter(1000);
    const auto r = tool({"-c", "1", "-b", "115200", "-r", "-a", "0", "-l", "262144", "-f",
                         scratch_.path("out.bin")});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_THAT(r.out, HasSubstr("handle:1\n")) << r.out;  // it had begun
    EXPECT_THAT(r.out, HasSubstr("the server closed the connection (" + server_->url(0) + ")"))
        << r.out;
    EXPECT_THAT(r.out, EndsWith("Operation error\n"));
    EXPECT_LT(took, std::chrono::seconds(10)) << r.out;
}

TEST(NetE2eOpen, ARefusedConnectionNamesTheServer) {
    // Nobody listens on port 1 of the loopback address; no ser2net needed.
    TempDir scratch;
    for (const char *scheme : {"rfc2217", "tcp"}) {
        SCOPED_TRACE(scheme);
        const std::string target = std::string(scheme) + "://127.0.0.1:1";
        const auto r = run({binPath("vtlflash"), "-c", "4", "-r", "-a", "0", "-l", "16", "-f",
                            scratch.path("out.bin")},
                           {{"VTL_PORT_4", target}});
        EXPECT_THAT(r.out, HasSubstr("handle:-1\n"));
        EXPECT_THAT(r.out, HasSubstr("(" + target + ": connection refused)")) << r.out;
    }
}

}  // namespace
}  // namespace e2e
