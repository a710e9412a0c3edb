// The link client against an emulated device, joined by an in-memory line
// that can lose chosen frames either way (loopback_port.h). No pty, no
// thread, no real waiting: every loss is placed exactly, so each retry path
// is shown on purpose, and time passes on a virtual clock only when the
// client waits for bytes that do not come.
#include "link/link_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <regex>

#include "emulated_device.h"
#include "loopback_port.h"
#include "virtual_clock.h"
#include "zlib_codec.h"

namespace vtl::link {
namespace {

// A call's Status as a test result, so that a failure shows its message.
::testing::AssertionResult succeeded(const Status &status) {
    if (status.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status.message();
}

using testsupport::EmulatedDevice;
using testsupport::LoopbackPort;

// A device and a client joined by a LoopbackPort.
struct Rig {
    explicit Rig(const std::vector<std::string> &faults = {}, uint16_t version = kProtocolVersion,
                 uint8_t window = kWindow)
        : device(options(faults, version, window)), client(makePort(), 115200, "test", clock) {}

    static EmulatedDevice::Options options(const std::vector<std::string> &faults, uint16_t version,
                                           uint8_t window) {
        EmulatedDevice::Options o;
        o.faults = faults;
        o.protocolVersion = version;
        o.window = window;
        return o;
    }
    std::unique_ptr<SerialPort> makePort() {
        auto p = std::make_unique<LoopbackPort>(device, clock);
        port = p.get();
        return p;
    }

    VirtualClock clock;
    EmulatedDevice device;
    LoopbackPort *port = nullptr;
    LinkClient client;
};

// Bytes that do not compress (the line carries them as they are), and
// bytes shaped like firmware.
const auto pattern = &testsupport::incompressibleBytes;
const auto compressible = &testsupport::compressibleBytes;

bool isCommand(const Frame &f, Command c) {
    return (f.command & ~kResponseBit) == static_cast<uint8_t>(c);
}

// Counts frames of one command and picks some of them by number (from 1).
LoopbackPort::Filter nth(Command c, std::vector<int> which) {
    auto count = std::make_shared<int>(0);
    return [=](const Frame &f) {
        if (!isCommand(f, c)) return false;
        ++*count;
        return std::find(which.begin(), which.end(), *count) != which.end();
    };
}

TEST(LinkClient, MovesEverySizeClassBothWaysWithRequestsInFlight) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    EXPECT_EQ(rig.device.logged("connection 1 at 115200 baud"), 1);
    EXPECT_EQ(rig.client.identity().flashSize, rig.device.flashSize());
    uint32_t address = 0x10003;  // unaligned on purpose
    for (uint32_t n : {1u, 4096u, 65535u, 65536u}) {
        SCOPED_TRACE(n);
        const auto data = pattern(n, n);
        ASSERT_TRUE(succeeded(rig.client.erase(address, n, 65536)));
        rig.port->maxAhead = 0;
        ASSERT_TRUE(succeeded(rig.client.write(address, data.data(), n)));
        if (n == 65536) {
            EXPECT_GE(rig.port->maxAhead, 4) << "writes are not pipelined";
        }
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + address));
        // A read of bytes the client did not write crosses the line.
        const uint32_t elsewhere = address + 0x200000;
        ASSERT_TRUE(rig.device.plant(elsewhere, data));
        std::vector<uint8_t> back(n);
        rig.port->maxAhead = 0;
        ASSERT_TRUE(succeeded(rig.client.read(elsewhere, back.data(), n)));
        if (n == 65536) {
            EXPECT_GE(rig.port->maxAhead, 4) << "reads are not pipelined";
        }
        EXPECT_EQ(back, data);
        address += 0x20000;
    }
    EXPECT_EQ(rig.client.stats().framesRepeated, 0u);
}

TEST(LinkClient, RequestsInFlightCoverTheRoundTripUpToWhatTheDeviceAnnounced) {
    struct Case {
        const char *what;
        uint8_t announced;
        int roundTripMs;
        int window;
    };
    // 4 KiB writes at 921,600 baud: a frame's line time is 44.6 ms.
    const Case cases[] = {
        {"a local line", 16, 0, 8},
        {"300 ms", 16, 300, 9},
        {"600 ms", 16, 600, 16},
        {"600 ms to a device that announces 8", 8, 600, 8},
        {"a device that announces 3", 3, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({}, kProtocolVersion, c.announced);
        rig.port->latency = std::chrono::milliseconds(c.roundTripMs);
        ASSERT_TRUE(succeeded(rig.client.connect()));
        EXPECT_EQ(rig.client.identity().window, c.announced);
        ASSERT_TRUE(succeeded(rig.client.changeSpeed(921600)));
        const auto data = pattern(65536, 3);
        ASSERT_TRUE(succeeded(rig.client.erase(0x30000, 65536, 65536)));
        rig.port->maxWritesAhead = 0;
        ASSERT_TRUE(succeeded(rig.client.write(0x30000, data.data(), 65536)));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + 0x30000));
        EXPECT_EQ(rig.port->maxWritesAhead, c.window);
    }
}

TEST(LinkClient, LostRequestsAndAnswersGoOutAgainWithoutWaitingForATimeout) {
    // A local line's 8 requests in flight, and 16 over a long round trip.
    for (const int roundTripMs : {0, 600}) {
        SCOPED_TRACE(roundTripMs);
        Rig rig;
        rig.port->latency = std::chrono::milliseconds(roundTripMs);
        ASSERT_TRUE(succeeded(rig.client.connect()));
        ASSERT_TRUE(succeeded(rig.client.changeSpeed(921600)));
        rig.port->loseRequest = nth(Command::kWrite, {3, 9, 16});
        rig.port->loseAnswer = nth(Command::kWrite, {12});
        const auto data = pattern(65536, 1);
        ASSERT_TRUE(succeeded(rig.client.write(0x20000, data.data(), 65536)));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + 0x20000));
        EXPECT_EQ(rig.client.stats().lostAnswers, 4u);
        EXPECT_EQ(rig.client.stats().timeouts, 0u);
        // The write whose answer was lost is recognised when it comes again.
        EXPECT_EQ(rig.device.duplicates(), 1u);
    }
}

TEST(LinkClient, RepeatedAnswersAreIgnored) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    rig.port->repeatAnswer = nth(Command::kReadDeflate, {1, 4, 5, 9});
    const auto data = pattern(65536, 7);
    ASSERT_TRUE(rig.device.plant(0x60000, data));
    std::vector<uint8_t> back(65536);
    ASSERT_TRUE(succeeded(rig.client.read(0x60000, back.data(), 65536)));
    EXPECT_EQ(back, data);
    EXPECT_EQ(rig.client.stats().strayFrames, 4u);
    EXPECT_EQ(rig.client.stats().framesRepeated, 0u);
}

// A request whose answer was lost goes out again with its sequence number:
// the device answers from its record instead of executing it twice.
TEST(LinkClient, RepeatedRequestWhoseAnswerWasLostIsNotExecutedAgain) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    rig.port->loseAnswer = nth(Command::kReboot, {1});
    ASSERT_TRUE(succeeded(rig.client.reboot()));
    EXPECT_EQ(rig.device.logged("reboot: "), 1);
    EXPECT_EQ(rig.device.duplicates(), 1u);

    // Plain and compressed writes alike.
    uint64_t duplicates = 1;
    uint32_t address = 0x1000;
    for (const Command command : {Command::kWrite, Command::kWriteDeflate}) {
        SCOPED_TRACE(commandName(command));
        rig.port->loseAnswer = nth(command, {1});
        const auto data = command == Command::kWrite ? pattern(1000, 2) : compressible(3000, 2);
        ASSERT_TRUE(
            succeeded(rig.client.write(address, data.data(), static_cast<uint32_t>(data.size()))));
        EXPECT_EQ(rig.device.duplicates(), ++duplicates);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + address));
        address += 0x1000;
    }
}

TEST(LinkClient, SilenceLeadsToAResyncAfterWhichEverythingGoesOutAgain) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    // The next ten answers never arrive: all of the read's first window and
    // its fence, then the first SYNC of the resynchronisation.
    auto lost = std::make_shared<int>(0);
    rig.port->loseAnswer = [lost](const Frame &) { return ++*lost <= 10; };
    std::vector<uint8_t> back(65536);
    ASSERT_TRUE(succeeded(rig.client.read(0, back.data(), 65536)));
    EXPECT_EQ(back, std::vector<uint8_t>(65536, 0xFF));
    EXPECT_GE(rig.client.stats().timeouts, 1u);
    EXPECT_GE(rig.client.stats().resyncs, 1u);
}

TEST(LinkClient, GivesUpAfterBoundedAttemptsAndTheLinkStillWorks) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    rig.port->loseRequest = [](const Frame &f) { return isCommand(f, Command::kWrite); };
    const auto data = pattern(8192, 3);
    const Status failed = rig.client.write(0x30000, data.data(), 8192);
    EXPECT_NE(failed.message().find("write 0x00030000+8192: no good answer after 10 attempts"),
              std::string::npos)
        << failed.message();
    rig.port->loseRequest = nullptr;
    std::vector<uint8_t> back(16);
    EXPECT_TRUE(succeeded(rig.client.read(0x30000, back.data(), 16)));
}

TEST(LinkClient, DeviceErrorsEndTheOperationAtOnceWithTheirMessage) {
    struct Case {
        const char *fault;
        std::function<Status(LinkClient &)> operation;
        const char *message;
    };
    static std::vector<uint8_t> data = pattern(65536, 4);
    static std::vector<uint8_t> back(65536);
    const Case cases[] = {
        {"write@0x12345:1", [](LinkClient &c) { return c.write(0x10000, data.data(), 65536); },
         "write 0x00010000+65536: device reports flash operation failed (at 0x00012000+4096)"},
        {"erase@0x20000:1", [](LinkClient &c) { return c.erase(0x20000, 4096, 65536); },
         "erase 0x00020000+4096 in 64 KiB units: device reports flash operation failed"},
        {"erase4k@0x21000:1", [](LinkClient &c) { return c.erase(0x21000, 4096, 4096); },
         "erase 0x00021000+4096 in 4 KiB units: device reports flash operation failed"},
        {"read@0x30000:1", [](LinkClient &c) { return c.read(0x30000, back.data(), 10); },
         "read 0x00030000+10: device reports flash operation failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Rig rig({c.fault});
        ASSERT_TRUE(succeeded(rig.client.connect()));
        EXPECT_EQ(c.operation(rig.client).message(), c.message);
        EXPECT_EQ(rig.client.stats().framesRepeated, 0u) << "a device error was retried";
        EXPECT_TRUE(succeeded(c.operation(rig.client))) << "the fault was for one operation only";
    }
}

TEST(LinkClient, RangesBeyondTheFlashAreRefusedBeforeAnythingIsSent) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    const uint32_t size = rig.device.flashSize();
    const auto sent = rig.client.stats().framesSent;
    std::vector<uint8_t> buffer(65537);
    EXPECT_EQ(rig.client.write(size - 10, buffer.data(), 20).message(),
              "write 0x003FFFF6+20: address beyond flash (the device has 4194304 bytes)");
    EXPECT_FALSE(rig.client.read(0xFFFFFFF0u, buffer.data(), 0x20).ok());  // wraps past 4 GiB
    EXPECT_FALSE(rig.client.erase(size - 0x1000, 0x2000, 65536).ok());
    EXPECT_EQ(rig.client.read(0, buffer.data(), 65537).message(),
              "read 0x00000000+65537: more than 65536 bytes in one call");
    EXPECT_EQ(rig.client.stats().framesSent, sent);
    // The last unit itself is in range, and so is a length of 0 anywhere.
    EXPECT_TRUE(succeeded(rig.client.erase(size - 1, 1, 4096)));
    EXPECT_TRUE(succeeded(rig.client.write(size, buffer.data(), 0)));
}

TEST(LinkClient, SpeedChangeMovesBothEnds) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    ASSERT_TRUE(succeeded(rig.client.changeSpeed(921600)));
    EXPECT_EQ(rig.port->speed, 921600u);
    EXPECT_EQ(rig.device.speed(), 921600u);
    EXPECT_EQ(rig.device.logged("speed 921600 baud"), 1);
    const auto data = pattern(5000, 5);
    EXPECT_TRUE(succeeded(rig.client.write(0x40000, data.data(), 5000)));
    EXPECT_FALSE(rig.client.changeSpeed(kMaxBaud + 1).ok());
    EXPECT_EQ(rig.device.speed(), 921600u);
}

// Rates up to 12 Mbaud (USB serial bridges) go through; a rate the port's
// driver refuses fails with a message naming the port and the rate, and the
// link is back at its old speed.
TEST(LinkClient, SpeedChangeUpToTwelveMegabaudOrAClearRefusal) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    ASSERT_TRUE(succeeded(rig.client.changeSpeed(12000000)));
    EXPECT_EQ(rig.device.speed(), 12000000u);
    ASSERT_TRUE(succeeded(rig.client.changeSpeed(115200)));

    rig.port->refuseAbove = 3000000;
    ASSERT_TRUE(succeeded(rig.client.changeSpeed(3000000)));
    ASSERT_TRUE(succeeded(rig.client.changeSpeed(115200)));
    EXPECT_EQ(rig.client.changeSpeed(6000000).message(),
              "speed change to 6000000 baud: this port: cannot set 6000000 baud on /dev/ttyUSB7: "
              "the port's driver does not take this rate (or would run it more than 2 % off); "
              "link back at 115200 baud");
    EXPECT_EQ(rig.client.speed(), 115200u);
    const auto data = pattern(3000, 9);
    EXPECT_TRUE(succeeded(rig.client.write(0x50000, data.data(), 3000)));
}

TEST(LinkClient, SpeedChangeTheHostCannotFollowFallsBackToTheOldSpeed) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    rig.port->followSpeedChanges = false;
    EXPECT_EQ(rig.client.changeSpeed(1500000).message(),
              "speed change to 1500000 baud: no answer at the new speed; link back at 115200 baud");
    EXPECT_EQ(rig.client.speed(), 115200u);
    EXPECT_EQ(rig.device.speed(), 115200u);
    EXPECT_EQ(rig.device.logged("speed 1500000 baud not confirmed; back at 115200 baud"), 1);
    const auto data = pattern(100, 6);
    EXPECT_TRUE(succeeded(rig.client.write(0x50000, data.data(), 100)));
}

TEST(LinkClient, ConnectFailsSoonWhenNothingAnswers) {
    Rig rig;
    rig.port->loseRequest = [](const Frame &) { return true; };
    const auto start = rig.clock.now();
    const Status failed = rig.client.connect();
    EXPECT_LT(rig.clock.now() - start, std::chrono::seconds(2));
    // It keeps trying for the connection's patience, and says how often.
    EXPECT_GE(rig.clock.now() - start, std::chrono::milliseconds(kConnectPatienceMs));
    EXPECT_TRUE(std::regex_match(
        failed.message(),
        std::regex(
            R"(no answer from a device at 115200 baud \(([4-9]|1[0-9]) SYNC attempts in \d+ ms\))")))
        << failed.message();
}

TEST(LinkClient, MutedSyncAttemptsAreRetriedWithinOneConnect) {
    {
        Rig rig({"mute:2"});
        EXPECT_TRUE(succeeded(rig.client.connect()));
    }
    {
        // More than the three attempts the connection makes at least: it
        // keeps trying for its patience, so the fourth is answered.
        Rig rig({"mute:3"});
        EXPECT_TRUE(succeeded(rig.client.connect()));
    }
    {
        // A device muted for longer than that fails the connection.
        Rig rig({"mute:1000"});
        EXPECT_FALSE(rig.client.connect().ok());
    }
}

}  // namespace
}  // namespace vtl::link

namespace vtl::link {
namespace {

// Commands the device received, by name, for checks of what crossed.
struct Seen {
    std::map<Command, int> count;
    LoopbackPort::Filter filter() {
        return [this](const Frame &f) {
            ++count[static_cast<Command>(f.command)];
            return false;
        };
    }
};

// A write ends with the device's word on what the flash holds: a digest, or
// from an older device the range read back. Onto bytes that were not erased
// it fails and says why, whichever way the device is checked.
TEST(CheckedTransfers, AWriteOntoUnerasedFlashFailsAndSaysWhy) {
    for (const uint16_t version : {kProtocolVersion, kOldestProtocolVersion}) {
        SCOPED_TRACE(version);
        Seen seen;  // outlives the rig, whose client still talks as it closes
        Rig rig({}, version);
        rig.port->seeRequest = seen.filter();
        ASSERT_TRUE(succeeded(rig.client.connect()));
        ASSERT_TRUE(rig.device.plant(0x10000, pattern(4096, 1)));
        const auto data = pattern(4096, 2);
        const Status failed = rig.client.write(0x10000, data.data(), 4096);
        EXPECT_NE(failed.message().find("write 0x00010000+4096: the flash does not hold the data "
                                        "written"),
                  std::string::npos)
            << failed.message();
        EXPECT_NE(failed.message().find("probably not erased"), std::string::npos);

        ASSERT_TRUE(succeeded(rig.client.erase(0x10000, 4096, 4096)));
        EXPECT_TRUE(succeeded(rig.client.write(0x10000, data.data(), 4096)));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + 0x10000));
        if (version == kOldestProtocolVersion) {
            EXPECT_EQ(seen.count[Command::kDigest] + seen.count[Command::kWriteDeflate], 0)
                << "an older device was sent commands it does not know";
            EXPECT_GE(seen.count[Command::kRead], 2) << "writes were not read back";
        } else {
            // The failed write: its trailing digest, then a fresh one that
            // decides; the good write: its trailing digest alone.
            EXPECT_EQ(seen.count[Command::kDigest], 3);
        }
    }
}

// A read whose bytes differ from the device's digest of its flash is read
// again; when they keep differing the read fails, and the buffer holds none
// of the wrong bytes.
TEST(CheckedTransfers, AWrongReadIsReadAgainAndNeverReturnedAsGood) {
    const struct {
        int corruptReads;
        bool succeeds;
    } cases[] = {{1, true}, {kReadAttempts - 1, true}, {kReadAttempts, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.corruptReads);
        Rig rig({"corrupt-read@0x20800:" + std::to_string(c.corruptReads)});
        ASSERT_TRUE(succeeded(rig.client.connect()));
        const auto data = pattern(8192, 3);
        ASSERT_TRUE(rig.device.plant(0x20000, data));
        std::vector<uint8_t> back(8192);
        const Status read = rig.client.read(0x20000, back.data(), 8192);
        EXPECT_EQ(read.ok(), c.succeeds) << read.message();
        EXPECT_EQ(rig.client.stats().readMismatches, static_cast<uint64_t>(c.corruptReads));
        if (c.succeeds) {
            EXPECT_EQ(back, data);
        } else {
            EXPECT_EQ(read.message(),
                      "read 0x00020000+8192: the bytes received differ from the device's digest of "
                      "its flash in 3 reads: the device reads its flash unreliably");
            EXPECT_EQ(back, std::vector<uint8_t>(8192, 0));
            EXPECT_TRUE(succeeded(rig.client.read(0x20000, back.data(), 8192)))
                << "the fault is spent";
            EXPECT_EQ(back, data);
        }
    }
}

// A read of what this handle just wrote and verified costs nothing on the
// line; of what it only erased, a digest, not the bytes, as long as the
// digest confirms it; flash that changed behind the handle's back there is
// read over the line. Only the last writes are kept.
TEST(CheckedTransfers, ReadBackComesFromMemoryOnlyWhenADigestConfirmsIt) {
    Seen seen;
    Rig rig;
    rig.port->seeRequest = seen.filter();
    ASSERT_TRUE(succeeded(rig.client.connect()));
    ASSERT_TRUE(succeeded(rig.client.erase(0x40000, 4 * 65536, 65536)));
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < 3; ++i) {
        blocks.push_back(pattern(65536, 10 + i));
        ASSERT_TRUE(succeeded(rig.client.write(0x40000 + i * 65536, blocks[i].data(), 65536)));
    }
    std::vector<uint8_t> back(65536);
    const auto readsBefore = seen.count[Command::kReadDeflate];
    const auto digestsBefore = seen.count[Command::kDigest];

    ASSERT_TRUE(succeeded(rig.client.read(0x60000, back.data(), 65536)));  // the last block: kept
    EXPECT_EQ(back, blocks[2]);
    ASSERT_TRUE(succeeded(rig.client.read(0x68000, back.data(), 4096)));  // a part of it
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4096, blocks[2].begin() + 0x8000));
    EXPECT_EQ(seen.count[Command::kDigest], digestsBefore) << "a verified write was asked again";
    ASSERT_TRUE(succeeded(rig.client.read(0x70000, back.data(), 65536)));  // erased, never written
    EXPECT_EQ(back, std::vector<uint8_t>(65536, 0xFF));
    EXPECT_EQ(seen.count[Command::kDigest], digestsBefore + 1);
    EXPECT_EQ(seen.count[Command::kReadDeflate], readsBefore);
    EXPECT_EQ(rig.client.stats().readsFromMemory, 3u);

    ASSERT_TRUE(
        succeeded(rig.client.read(0x50000, back.data(), 65536)));  // the second block: forgotten
    EXPECT_EQ(back, blocks[1]);
    EXPECT_GT(seen.count[Command::kReadDeflate], readsBefore);

    // Another party clears bits in the erased block: the digest differs, the
    // truth comes over the line.
    const std::vector<uint8_t> zeros(16, 0);
    ASSERT_TRUE(rig.device.plant(0x70100, zeros));
    ASSERT_TRUE(succeeded(rig.client.read(0x70000, back.data(), 65536)));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), rig.device.flash() + 0x70000));
    EXPECT_NE(back, std::vector<uint8_t>(65536, 0xFF));
    EXPECT_EQ(rig.client.stats().readsFromMemory, 3u);
}

// All-0xFF pages of a write into a range this handle erased cost nothing;
// the same write where the handle knows of no erase sends every byte. Either
// way the flash ends up right.
TEST(CheckedTransfers, ErasedPagesAreNotSent) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    auto data = pattern(65536, 5);
    size_t blank = 0;
    for (size_t page = 0; page < 256; page += 3) {  // scattered blank pages
        std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(page * 256), 256, 0xFF);
        ++blank;
    }
    // A page blank only in part is sent.
    std::fill_n(data.begin() + 256 + 10, 200, 0xFF);

    ASSERT_TRUE(succeeded(rig.client.erase(0x80000, 65536, 65536)));
    ASSERT_TRUE(succeeded(rig.client.write(0x80000, data.data(), 65536)));
    EXPECT_EQ(rig.client.stats().bytesSkipped, blank * 256);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + 0x80000));

    ASSERT_TRUE(succeeded(rig.client.write(0x90000, data.data(), 65536)));
    EXPECT_EQ(rig.client.stats().bytesSkipped, blank * 256) << "skipped without a known erase";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + 0x90000));
}

// Data goes compressed where it shrinks and plain where it does not.
TEST(CheckedTransfers, WritesAreCompressedOnlyWhereThatShrinksThem) {
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        bool packed;
        int mostRequests;
    } cases[] = {
        {"random", pattern(65536, 6), false, 16},
        {"all 0xFF, not known erased", std::vector<uint8_t>(65536, 0xFF), true, 3},
        {"firmware-like", compressible(65536, 7), true, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        Rig rig;
        rig.port->seeRequest = seen.filter();
        ASSERT_TRUE(succeeded(rig.client.connect()));
        ASSERT_TRUE(succeeded(rig.client.write(0x30000, c.data.data(), 65536)));
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), rig.device.flash() + 0x30000));
        EXPECT_EQ(seen.count[Command::kWriteDeflate] > 0, c.packed);
        EXPECT_EQ(seen.count[Command::kWrite] > 0, !c.packed);
        EXPECT_LE(seen.count[Command::kWriteDeflate] + seen.count[Command::kWrite], c.mostRequests);
    }
}

// A device that stops for seconds with a window of answers queued, then
// goes on, costs time but no operation.
TEST(CheckedTransfers, ADeviceThatStallsForSecondsLosesNoOperation) {
    Rig rig;
    ASSERT_TRUE(succeeded(rig.client.connect()));
    const auto data = pattern(65536, 8);
    ASSERT_TRUE(rig.device.plant(0xA0000, data));
    rig.port->seeRequest = [&rig, n = 0](const Frame &f) mutable {
        if (isCommand(f, Command::kReadDeflate) && ++n == 3) {
            rig.port->stallUntil = rig.clock.now() + std::chrono::milliseconds(2500);
        }
        return false;
    };
    std::vector<uint8_t> back(65536);
    const auto start = rig.clock.now();
    ASSERT_TRUE(succeeded(rig.client.read(0xA0000, back.data(), 65536)));
    EXPECT_EQ(back, data);
    EXPECT_GE(rig.client.stats().timeouts, 1u);
    // The client waited the stall out on its clock (a virtual one here).
    EXPECT_GE(rig.clock.now() - start, std::chrono::milliseconds(2500));
}

// Reads of data that shrinks come back compressed from a device that offers
// READ_Z, random data comes plain, and an older device is read with READ;
// every way gives the flash's bytes.
TEST(CheckedTransfers, ReadsAreCompressedWhereTheDeviceOffersItAndTheDataShrinks) {
    auto padded = compressible(40000, 3);
    padded.resize(65536, 0xFF);
    struct Case {
        const char *what;
        uint16_t version;
        std::vector<uint8_t> data;
        bool packed;
    };
    const Case cases[] = {
        {"padded firmware", kProtocolVersion, padded, true},
        {"random", kProtocolVersion, pattern(65536, 4), false},
        {"padded firmware, older device", kOldestProtocolVersion, padded, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        Rig rig({}, c.version);
        rig.port->seeRequest = seen.filter();
        ASSERT_TRUE(succeeded(rig.client.connect()));
        ASSERT_TRUE(rig.device.plant(0x30000, c.data));
        std::vector<uint8_t> back(c.data.size());
        ASSERT_TRUE(
            succeeded(rig.client.read(0x30000, back.data(), static_cast<uint32_t>(back.size()))));
        EXPECT_EQ(back, c.data);
        const bool newer = c.version >= 2;
        EXPECT_EQ(seen.count[Command::kReadDeflate] > 0, newer);
        EXPECT_EQ(seen.count[Command::kRead] > 0, !newer);
        EXPECT_EQ(rig.client.stats().packedAnswers > 0, c.packed);
        if (c.packed) {
            // Erased pages always shrink: at least the padding came packed.
            EXPECT_GE(rig.client.stats().packedAnswerBytes, 65536u - 40000u);
        }
    }
}

// A compressed answer that arrives whole but does not decode to the bytes
// asked for (a device fault the frame's CRC cannot show) is not taken: the
// request goes out again and the read still gives the flash.
TEST(CheckedTransfers, AMalformedCompressedAnswerIsReadAgain) {
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;  // the body after the status
    };
    const Case cases[] = {
        {"stream cut short", [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); }},
        {"unknown encoding", [](std::vector<uint8_t> &b) { b[0] = 7; }},
        {"decodes to fewer bytes",
         [](std::vector<uint8_t> &b) {
             // A stored block of one byte: whole, but short.
             b = {static_cast<uint8_t>(ReadEncoding::kDeflate), 0x01, 0x01, 0x00, 0xFE, 0xFF, 0xFF};
         }},
        {"plain but short",
         [](std::vector<uint8_t> &b) {
             b = {0, 0xFF, 0xFF};
         }},
    };
    auto padded = compressible(10000, 9);
    padded.resize(16384, 0xFF);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(succeeded(rig.client.connect()));
        ASSERT_TRUE(rig.device.plant(0x30000, padded));
        rig.port->alterAnswer = [&c, done = false](Frame &f) mutable {
            if (done || !isCommand(f, Command::kReadDeflate)) return;
            done = true;
            std::vector<uint8_t> body(f.payload.begin() + 1, f.payload.end());
            c.damage(body);
            f.payload.resize(1);
            f.payload.insert(f.payload.end(), body.begin(), body.end());
        };
        std::vector<uint8_t> back(padded.size());
        ASSERT_TRUE(
            succeeded(rig.client.read(0x30000, back.data(), static_cast<uint32_t>(back.size()))));
        EXPECT_EQ(back, padded);
        EXPECT_EQ(rig.client.stats().strayFrames, 1u);
        EXPECT_EQ(rig.client.stats().readMismatches, 0u);
    }
}

}  // namespace
}  // namespace vtl::link

namespace vtl::link {
namespace {

// Misbehaving devices, each placed exactly on the in-memory line: every row
// ends in good data or in a failure that says what the device did wrong.

// The SYNC answer's worst-case large erase (after token, version, flash
// size and the two units), little-endian.
constexpr size_t kLargeEraseMsAt = 1 + 4 + 2 + 4 + 4 + 4;

TEST(MisbehavingDevice, ASilentOrBoastfulDeviceFailsInSeconds) {
    struct Case {
        const char *what;
        uint32_t announcedEraseMs;  // 0: as the device says
        std::function<Status(Rig &)> operation;
        const char *message;
    };
    static const auto data = pattern(65536, 11);
    static std::vector<uint8_t> back(65536);
    const Case cases[] = {
        {"mute during an erase", 0, [](Rig &r) { return r.client.erase(0x10000, 65536, 65536); },
         "erase 0x00010000+65536 in 64 KiB units: no answer from the device (link lost)"},
        {"mute during a write", 0,
         [](Rig &r) { return r.client.write(0x10000, data.data(), 65536); },
         "write 0x00010000+65536: no answer from the device (link lost)"},
        {"mute during a read", 0, [](Rig &r) { return r.client.read(0x10000, back.data(), 65536); },
         "no answer from the device (link lost)"},
        {"announces a 120 s erase, then mute", 120000,
         [](Rig &r) { return r.client.erase(0x10000, 65536, 65536); },
         "erase 0x00010000+65536 in 64 KiB units: no answer from the device (link lost)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.announcedEraseMs != 0) {
            rig.port->alterAnswer = [ms = c.announcedEraseMs](Frame &f) {
                if (!isCommand(f, Command::kSync)) return;
                for (int i = 0; i < 4; ++i) f.payload[kLargeEraseMsAt + i] = uint8_t(ms >> (8 * i));
            };
        }
        ASSERT_TRUE(succeeded(rig.client.connect()));
        ASSERT_EQ(rig.client.identity().largeEraseMs,
                  c.announcedEraseMs ? c.announcedEraseMs : rig.client.identity().largeEraseMs);
        rig.port->loseAnswer = [](const Frame &) { return true; };
        const auto start = rig.clock.now();
        const Status failed = c.operation(rig);
        EXPECT_NE(failed.message().find(c.message), std::string::npos) << failed.message();
        EXPECT_LT(rig.clock.now() - start, std::chrono::seconds(12));
    }
}

// A whole answer of the wrong shape is asked for again; when the device
// keeps sending it, the failure names what was wrong instead of blaming the
// line.
TEST(MisbehavingDevice, MalformedAnswersAreNamed) {
    struct Case {
        const char *what;
        Command answered;
        std::function<void(Frame &)> damage;
        const char *cause;
    };
    const Case cases[] = {
        {"plain read answer too long", Command::kReadDeflate,
         [](Frame &f) {
             f.payload.resize(1);  // the status
             f.payload.push_back(static_cast<uint8_t>(ReadEncoding::kPlain));
             f.payload.resize(2 + 4097, 0xAB);
         },
         "(malformed answers: a read answer longer than asked)"},
        {"compressed read answer decoding to more than asked", Command::kReadDeflate,
         [](Frame &f) {
             const auto stream = testsupport::deflateRaw(std::vector<uint8_t>(8192, 0xFF), 9, 15);
             f.payload.resize(1);
             f.payload.push_back(static_cast<uint8_t>(ReadEncoding::kDeflate));
             f.payload.insert(f.payload.end(), stream.begin(), stream.end());
         },
         "(malformed answers: a compressed read answer longer than asked)"},
        {"digest of the wrong length", Command::kDigest, [](Frame &f) { f.payload.resize(9); },
         "(malformed answers: a digest answer of the wrong length)"},
        {"wrong sequence numbers", Command::kReadDeflate, [](Frame &f) { f.sequence ^= 0x80; },
         "(answers with a sequence number no request had)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(succeeded(rig.client.connect()));
        rig.port->alterAnswer = [&c](Frame &f) {
            if (isCommand(f, c.answered)) c.damage(f);
        };
        std::vector<uint8_t> back(4096);
        const Status failed = rig.client.read(0x10000, back.data(), 4096);
        EXPECT_NE(failed.message().find("read 0x00010000+4096: "), std::string::npos);
        EXPECT_NE(failed.message().find(c.cause), std::string::npos) << failed.message();
        EXPECT_EQ(failed.message().find("line errors"), std::string::npos) << failed.message();
        rig.port->alterAnswer = nullptr;
        EXPECT_TRUE(succeeded(rig.client.read(0x10000, back.data(), 4096)));
    }
}

// A device that announces compressed writes but answers them "unknown
// command": the write still lands, plain, and the rest of the session
// writes plain without asking again.
TEST(MisbehavingDevice, RefusedCompressedWritesFallBackToPlainForTheSession) {
    Seen seen;
    Rig rig;
    rig.port->seeRequest = seen.filter();
    ASSERT_TRUE(succeeded(rig.client.connect()));
    rig.port->alterAnswer = [](Frame &f) {
        if (isCommand(f, Command::kWriteDeflate)) {
            f.payload = {static_cast<uint8_t>(DeviceStatus::kUnknownCommand)};
        }
    };
    const auto first = compressible(65536, 12);
    const auto second = compressible(65536, 13);
    ASSERT_TRUE(succeeded(rig.client.erase(0x20000, 0x20000, 65536)));
    ASSERT_TRUE(succeeded(rig.client.write(0x20000, first.data(), 65536)));
    const int refused = seen.count[Command::kWriteDeflate];
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, kWindow) << "compressed writes went on after the refusal";
    ASSERT_TRUE(succeeded(rig.client.write(0x30000, second.data(), 65536)));
    EXPECT_EQ(seen.count[Command::kWriteDeflate], refused);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), rig.device.flash() + 0x20000));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), rig.device.flash() + 0x30000));
}

// A device without digests is read twice; on a mismatch a third read
// decides, and three different contents fail the read.
TEST(MisbehavingDevice, ReadsFromAnOlderDeviceAreReadAgainAndCompared) {
    const struct {
        int corruptReads;
        bool succeeds;
    } cases[] = {{0, true}, {1, true}, {2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.corruptReads);
        Seen seen;
        std::vector<std::string> faults;
        if (c.corruptReads > 0)
            faults.push_back("corrupt-read@0x20100:" + std::to_string(c.corruptReads));
        Rig rig(faults, kOldestProtocolVersion);
        rig.port->seeRequest = seen.filter();
        ASSERT_TRUE(succeeded(rig.client.connect()));
        const auto data = pattern(4096, 14);
        ASSERT_TRUE(rig.device.plant(0x20000, data));
        std::vector<uint8_t> back(4096);
        const Status read = rig.client.read(0x20000, back.data(), 4096);
        EXPECT_EQ(read.ok(), c.succeeds) << read.message();
        EXPECT_EQ(seen.count[Command::kRead], c.corruptReads == 0 ? 2 : 3);
        if (c.succeeds) {
            EXPECT_EQ(back, data);
        } else {
            EXPECT_EQ(read.message(),
                      "read 0x00020000+4096: 3 reads of the range gave 3 different contents: the "
                      "device reads its flash unreliably");
            EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));
        }
    }
}

}  // namespace
}  // namespace vtl::link

namespace vtl::link {
namespace {

// The digest that checks a write travels behind its last request; when a
// request had to go again after it (a lost one), that digest may predate the
// repeat and a fresh one is asked for instead of failing the write.
TEST(CheckedTransfers, TheWritesDigestTravelsBehindItAndIsAskedAgainWhenStale) {
    const struct {
        const char *what;
        std::vector<int> lostWrites;
        int digests;
    } cases[] = {{"nothing lost", {}, 1}, {"the last write lost", {16}, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        Rig rig;
        ASSERT_TRUE(succeeded(rig.client.connect()));
        ASSERT_TRUE(succeeded(rig.client.erase(0x20000, 65536, 65536)));
        rig.port->seeRequest = seen.filter();
        rig.port->loseRequest = nth(Command::kWrite, c.lostWrites);
        const auto data = pattern(65536, 21);
        ASSERT_TRUE(succeeded(rig.client.write(0x20000, data.data(), 65536)));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.device.flash() + 0x20000));
        EXPECT_EQ(seen.count[Command::kDigest], c.digests);
    }
}

}  // namespace
}  // namespace vtl::link
