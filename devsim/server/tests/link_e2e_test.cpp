// The device-link functions of libvtl against emulated devices on
// pseudo-terminals: the whole path from the C interface through the serial
// port, the line (with its faults) and the link server to the device model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pty_device.h"
#include "vtl/vtl.h"

namespace {

using devsim::testing::PtyDevice;
using std::chrono::steady_clock;

// Bytes that do not compress, so that the line carries every one of them.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> p(n);
    for (auto &b : p) b = static_cast<uint8_t>(random());
    return p;
}

std::string message(int handle) {
    return VTL_GetMsgByHandle(handle);
}

// Erase, write and read back one stretch; the read must give the data.
void roundTrip(int h, uint32_t address, const std::vector<uint8_t> &data) {
    const auto n = static_cast<uint32_t>(data.size());
    ASSERT_EQ(VTL_EraseFlashByHandle(h, address, n), 0) << message(h);
    ASSERT_EQ(VTL_WriteFlashByHandle(h, address, data.data(), n), 0) << message(h);
    std::vector<uint8_t> back(n);
    ASSERT_EQ(VTL_ReadFlashByHandle(h, address, back.data(), n), 0) << message(h);
    EXPECT_EQ(back, data);
}

TEST(LinkEndToEnd, MovesEverySizeClassAtEverySpeedTheToolUses) {
    PtyDevice device(701);
    const int h = VTL_InitHandle(701, 115200);
    ASSERT_GE(h, 0) << message(-1);
    uint32_t address = 0x10000;
    for (int baud : {115200, 1500000, 921600, 115200}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(VTL_UartSynchronByHandle(h, baud), 0) << message(h);
        for (size_t n : {size_t{1}, size_t{4096}, size_t{65535}, size_t{65536}}) {
            SCOPED_TRACE(n);
            roundTrip(h, address, pattern(n, static_cast<uint32_t>(address)));
            address += 0x20000;
        }
    }
    EXPECT_EQ(device.logged("speed 1500000 baud"), 1) << device.log();
    EXPECT_EQ(device.logged("speed 921600 baud"), 1);
    EXPECT_EQ(device.logged("connection 1 at 115200 baud"), 1);
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
}

TEST(LinkEndToEnd, EraseCoversEveryUnitTheRangeTouches) {
    PtyDevice device(702);
    const int h = VTL_InitHandle(702, 921600);
    ASSERT_GE(h, 0) << message(-1);
    const auto data = pattern(65536, 9);
    for (uint32_t a : {0x20000u, 0x30000u, 0x40000u}) {
        ASSERT_EQ(VTL_WriteFlashByHandle(h, a, data.data(), 65536), 0) << message(h);
    }
    std::vector<uint8_t> flash(0x30000);
    auto readAll = [&] {
        for (uint32_t off = 0; off < flash.size(); off += 65536) {
            ASSERT_EQ(VTL_ReadFlashByHandle(h, 0x20000 + off, flash.data() + off, 65536), 0);
        }
    };
    auto erasedExactly = [&](uint32_t from, uint32_t to) {  // flash offsets from 0x20000
        for (uint32_t i = 0; i < flash.size(); ++i) {
            const uint8_t expected = i >= from && i < to ? 0xFF : data[i % 65536];
            if (flash[i] != expected)
                return testing::AssertionFailure() << "at 0x" << std::hex << 0x20000 + i;
        }
        return testing::AssertionSuccess();
    };
    // 16 bytes inside a 4 KiB sector: the whole sector goes.
    ASSERT_EQ(VTL_EraseFlashBy4KByHandle(h, 0x21800, 16), 0) << message(h);
    readAll();
    EXPECT_TRUE(erasedExactly(0x1000, 0x2000));
    // 8 KiB across a 64 KiB boundary: both 64 KiB units go, bytes below the
    // address included.
    ASSERT_EQ(VTL_EraseFlashByHandle(h, 0x2F000, 0x2000), 0) << message(h);
    readAll();
    EXPECT_TRUE(erasedExactly(0, 0x20000));
    VTL_DeinitByHandle(h);
}

TEST(LinkEndToEnd, SilentOrMissingPortsFailSoonAndSayWhy) {
    // A terminal nobody answers on.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    ::setenv("VTL_PORT_703", ::ptsname(master), 1);
    const auto start = steady_clock::now();
    EXPECT_EQ(VTL_InitHandle(703, 115200), -1);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(message(-1).find("no answer from a device at 115200 baud"), std::string::npos)
        << message(-1);
    ::unsetenv("VTL_PORT_703");
    ::close(master);

    EXPECT_EQ(VTL_InitHandle(979, 115200), -1);
    EXPECT_EQ(message(-1).rfind("port 979: no device could be opened (/dev/ttyUSB979: missing", 0),
              0u)
        << message(-1);
    // The tool's clean-up calls with -1 leave that message alone.
    EXPECT_EQ(VTL_ClearUartByHandle(-1), -1);
    EXPECT_EQ(VTL_DeinitByHandle(-1), -1);
    EXPECT_EQ(message(-1).rfind("port 979:", 0), 0u);
    EXPECT_EQ(VTL_InitHandle(979, 0), -1);
    EXPECT_NE(message(-1).find("unsupported baud rate 0"), std::string::npos);
}

TEST(LinkEndToEnd, APortInUseIsBusyUntilReleased) {
    PtyDevice device(704);
    const int h = VTL_InitHandle(704, 115200);
    ASSERT_GE(h, 0) << message(-1);
    EXPECT_EQ(VTL_InitHandle(704, 115200), -1);
    EXPECT_NE(message(-1).find("busy"), std::string::npos) << message(-1);
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
    EXPECT_EQ(VTL_DeinitByHandle(h), -1) << "released twice";
    std::vector<uint8_t> b(4);
    EXPECT_EQ(VTL_ReadFlashByHandle(h, 0, b.data(), 4), -1);
    EXPECT_EQ(message(-1), "read: handle " + std::to_string(h) + " is not an open device link");
    // A new host, at another speed: a new connection at that speed.
    const int h2 = VTL_InitHandle(704, 921600);
    ASSERT_GE(h2, 0) << message(-1);
    EXPECT_NE(h2, h);
    EXPECT_EQ(device.logged("connection 1 closed"), 1) << device.log();
    EXPECT_EQ(device.logged("connection 2 at 921600 baud"), 1) << device.log();
    VTL_DeinitByHandle(h2);
}

TEST(LinkEndToEnd, LineNoiseAndLossAreAbsorbedByRetries) {
    PtyDevice device(705, {"noise:0.001", "drop:0.001"});
    int h = -1;
    for (int i = 0; i < 20 && h < 0; ++i) h = VTL_InitHandle(705, 115200);  // as the tool does
    ASSERT_GE(h, 0) << message(-1);
    int speed = -1;
    for (int i = 0; i < 5 && speed != 0; ++i) speed = VTL_UartSynchronByHandle(h, 921600);
    ASSERT_EQ(speed, 0) << message(h);
    for (uint32_t block = 0; block < 3; ++block) {
        roundTrip(h, block * 0x10000, pattern(65536, block));
    }
    VTL_DeinitByHandle(h);
}

TEST(LinkEndToEnd, DeviceErrorsFailAtOnceAndSayWhatAndWhere) {
    PtyDevice device(706, {"write@0x12000:1"});
    const int h = VTL_InitHandle(706, 921600);
    ASSERT_GE(h, 0) << message(-1);
    const auto data = pattern(65536, 3);
    ASSERT_EQ(VTL_EraseFlashByHandle(h, 0x10000, 65536), 0) << message(h);
    EXPECT_EQ(VTL_WriteFlashByHandle(h, 0x10000, data.data(), 65536), -1);
    EXPECT_EQ(message(h),
              "write 0x00010000+65536: device reports flash operation failed (at 0x00012000+4096)");
    // What the tool does next: clear the link, erase and write again.
    EXPECT_EQ(VTL_ClearUartByHandle(h), 0) << message(h);
    roundTrip(h, 0x10000, data);

    std::vector<uint8_t> two(2);
    EXPECT_EQ(VTL_ReadFlashByHandle(h, 0x3FFFFF, two.data(), 2), -1);
    EXPECT_EQ(message(h), "read 0x003FFFFF+2: address beyond flash (the device has 4194304 bytes)");
    EXPECT_EQ(VTL_WriteFlashByHandle(h, 0, data.data(), 65537), -1);
    EXPECT_EQ(VTL_UartSynchronByHandle(h, 12000001), -1);
    EXPECT_NE(message(h).find("unsupported baud rate"), std::string::npos) << message(h);
    roundTrip(h, 0x20000, pattern(100, 1));  // the link is still fine
    VTL_DeinitByHandle(h);
}

TEST(LinkEndToEnd, RebootIsLoggedWithItsVerdictAndTheLinkStaysOpen) {
    PtyDevice device(707);
    const int h = VTL_InitHandle(707, 115200);
    ASSERT_GE(h, 0) << message(-1);
    EXPECT_EQ(VTL_SysRebootByHandle(h), 0) << message(h);
    EXPECT_EQ(device.logged("reboot: "), 1) << device.log();
    roundTrip(h, 0, pattern(16, 0));
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
}

TEST(LinkEndToEnd, PacedLineStillCarriesDataAtItsSpeed) {
    PtyDevice device(708, {}, /*lineTiming=*/true);
    const int h = VTL_InitHandle(708, 921600);
    ASSERT_GE(h, 0) << message(-1);
    roundTrip(h, 0x50000, pattern(20000, 8));
    // 20000 bytes at 92160 bytes/s cannot cross in less than about 217 ms.
    const auto data = pattern(20000, 9);
    const auto start = steady_clock::now();
    ASSERT_EQ(VTL_WriteFlashByHandle(h, 0x60000, data.data(), 20000), 0) << message(h);
    EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(200));
    VTL_DeinitByHandle(h);
}

// The message of a handle describes the last operation: a failing one sets
// it, one that succeeds clears it; clearing the line and changing its speed
// succeed without hiding an earlier failure's reason.
TEST(LinkEndToEnd, TheMessageFollowsTheLastOperation) {
    // Counts high enough that the library's own retries of an operation
    // cannot outlast them.
    PtyDevice device(
        716, {"erase@0x0:100", "erase4k@0x1000:100", "write@0x2000:100", "read@0x3000:100"});
    const int h = VTL_InitHandle(716, 115200);
    ASSERT_GE(h, 0) << message(-1);
    EXPECT_EQ(message(-1), "");
    EXPECT_EQ(message(h), "");
    std::vector<uint8_t> data = pattern(256, 3);
    std::vector<uint8_t> back(256);
    struct Case {
        const char *name;
        uint32_t address;  // holds the fault; 64 KiB above it holds none
        std::function<int(uint32_t)> call;
    };
    const Case failing[] = {
        {"erase", 0x0, [&](uint32_t a) { return VTL_EraseFlashByHandle(h, a, 256); }},
        {"erase 4k", 0x1000, [&](uint32_t a) { return VTL_EraseFlashBy4KByHandle(h, a, 256); }},
        {"write", 0x2000,
         [&](uint32_t a) { return VTL_WriteFlashByHandle(h, a, data.data(), 256); }},
        {"read", 0x3000, [&](uint32_t a) { return VTL_ReadFlashByHandle(h, a, back.data(), 256); }},
    };
    for (const Case &c : failing) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(c.address), -1);
        EXPECT_NE(message(h).find("flash operation failed"), std::string::npos) << message(h);
        EXPECT_EQ(VTL_ClearUartByHandle(h), 0);
        EXPECT_EQ(VTL_UartSynchronByHandle(h, 115200), 0);
        EXPECT_NE(message(h).find("flash operation failed"), std::string::npos)
            << "upkeep hid the reason: " << message(h);
        EXPECT_EQ(c.call(c.address + 0x10000), 0) << message(h);
        EXPECT_EQ(message(h), "");
    }
    // A failing speed change says so; the next operation that succeeds clears it.
    EXPECT_EQ(VTL_UartSynchronByHandle(h, 1), -1);
    EXPECT_NE(message(h), "");
    EXPECT_EQ(VTL_ReadFlashByHandle(h, 0, back.data(), 16), 0);
    EXPECT_EQ(message(h), "");
    // A failed open sets the message of -1; a good open clears it.
    EXPECT_EQ(VTL_InitHandle(98765, 115200), -1);
    EXPECT_NE(message(-1), "");
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
    const int again = VTL_InitHandle(716, 115200);
    ASSERT_GE(again, 0) << message(-1);
    EXPECT_EQ(message(-1), "");
    EXPECT_EQ(VTL_DeinitByHandle(again), 0);
}

// A device whose UART moves far fewer bytes than its baud rate allows (a
// microcontroller behind a fast USB adapter): the library's time-outs follow
// the answers it sees, so transfers take their time but never fail.
TEST(LinkEndToEnd, ADeviceSlowerThanItsLineStillCompletesEveryOperation) {
    devsim::ServerOptions slow;
    slow.uartBytesPerSecond = 16000;  // a twelfth of 1,500,000 baud
    PtyDevice device(709, {}, /*lineTiming=*/true, slow);
    const int h = VTL_InitHandle(709, 115200);
    ASSERT_GE(h, 0) << message(-1);
    ASSERT_EQ(VTL_UartSynchronByHandle(h, 1500000), 0) << message(h);
    const auto data = pattern(24576, 10);
    ASSERT_EQ(device.model().write(0x70000, data.data(), 24576), devsim::FlashStatus::kOk);
    std::vector<uint8_t> back(24576);
    ASSERT_EQ(VTL_ReadFlashByHandle(h, 0x70000, back.data(), 24576), 0) << message(h);
    EXPECT_EQ(back, data);
    roundTrip(h, 0x80000, pattern(16384, 11));
    VTL_DeinitByHandle(h);
}

// What a device announced, through the library: each protocol version
// reports what it has, and the caller's struct is filled no further than
// its size says.
TEST(LinkEndToEnd, DeviceInfoReportsWhatEachProtocolVersionHas) {
    devsim::DeviceOptions options;
    options.uniqueId = {0x01, 0x23, 0x45, 0x67, 0x89};
    options.jedecId = std::array<uint8_t, 3>{0x9D, 0x70, 0x19};
    for (uint16_t version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        devsim::ServerOptions server;
        server.protocolVersion = version;
        PtyDevice device(723, options, server);
        const int h = VTL_InitHandle(723, 115200);
        ASSERT_GE(h, 0) << message(-1);
        VTL_DeviceInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(VTL_GetDeviceInfoByHandle(h, &info), 0) << message(h);
        EXPECT_EQ(info.size, sizeof info);
        EXPECT_EQ(info.protocol_version, version);
        EXPECT_EQ(info.flash_size, 4u << 20);
        EXPECT_EQ(info.large_erase_unit, 65536u);
        EXPECT_EQ(info.small_erase_unit, 4096u);
        EXPECT_EQ(info.capabilities, version >= 2 ? 7u : 0u);
        const bool ids = version >= 3;
        EXPECT_EQ(info.have_jedec_id, ids ? 1u : 0u);
        EXPECT_EQ(std::vector<uint8_t>(info.jedec_id, info.jedec_id + 3),
                  (ids ? std::vector<uint8_t>{0x9D, 0x70, 0x19} : std::vector<uint8_t>(3, 0)));
        EXPECT_EQ(info.uid_length, ids ? 5 : 0);
        EXPECT_EQ(std::vector<uint8_t>(info.uid, info.uid + info.uid_length),
                  (ids ? options.uniqueId : std::vector<uint8_t>{}));
        EXPECT_EQ(VTL_DeinitByHandle(h), 0);
    }
}

TEST(LinkEndToEnd, DeviceInfoKeepsToTheCallersStruct) {
    PtyDevice device(724);
    const int h = VTL_InitHandle(724, 115200);
    ASSERT_GE(h, 0) << message(-1);
    // A caller built with a later, longer struct: the bytes past ours stay.
    struct Longer {
        VTL_DeviceInfo info;
        uint8_t later[8];
    } longer;
    std::memset(&longer, 0xEE, sizeof longer);
    longer.info.size = sizeof longer;
    ASSERT_EQ(VTL_GetDeviceInfoByHandle(h, &longer.info), 0) << message(h);
    EXPECT_EQ(longer.info.size, sizeof longer);
    EXPECT_EQ(longer.info.flash_size, 4u << 20);
    EXPECT_EQ(longer.info.uid_length, 8) << "the id derived from the flash file's path";
    EXPECT_EQ(std::vector<uint8_t>(longer.later, longer.later + 8), std::vector<uint8_t>(8, 0xEE));

    VTL_DeviceInfo shorter{};
    shorter.size = sizeof shorter - 1;
    EXPECT_EQ(VTL_GetDeviceInfoByHandle(h, &shorter), -1);
    EXPECT_NE(message(h).find("size"), std::string::npos) << message(h);
    EXPECT_EQ(shorter.flash_size, 0u);
    EXPECT_EQ(VTL_GetDeviceInfoByHandle(h, nullptr), -1);
    VTL_DeviceInfo any{};
    any.size = sizeof any;
    EXPECT_EQ(VTL_GetDeviceInfoByHandle(-1, &any), -1);
    EXPECT_EQ(VTL_GetDeviceInfoByHandle(h + 1000, &any), -1);
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
    EXPECT_EQ(VTL_GetDeviceInfoByHandle(h, &any), -1);
}

}  // namespace
