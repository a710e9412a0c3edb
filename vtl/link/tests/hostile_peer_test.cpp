// The link against peers that misbehave for real: a device that speaks the
// protocol badly on a pseudo-terminal or a loopback TCP port, and servers
// that misuse the connection. Every row runs the host in a child process
// under a memory limit and must end, within a bounded time and memory, in a
// good transfer or a failure that says what went wrong. The bounds are
// generous (the machine may be loaded); what they catch is a wait without
// end or a buffer without bound.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "bounded_run.h"
#include "common/trace.h"
#include "hostile_server.h"
#include "link/link_client.h"
#include "misbehaving_device.h"
#include "port/net_port.h"
#include "port/tty_port.h"

namespace vtl::link {
namespace {

using testsupport::HostileServer;
using testsupport::MisbehavingDevice;
using Mode = MisbehavingDevice::Mode;
using Line = MisbehavingDevice::Line;

constexpr size_t kMemoryLimit = size_t{1} << 30;
constexpr long kMostPeakKiB = 128 * 1024;
constexpr auto kTimeLimit = std::chrono::seconds(90);
constexpr uint32_t kLength = 16384;

// Firmware-like bytes, so that a device offering compressed writes gets them.
std::vector<uint8_t> firmwareLike() {
    std::mt19937 random(5);
    std::vector<uint8_t> p(kLength);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = i >= 64 && random() % 2 ? p[i - 64 + random() % 8]
                                       : static_cast<uint8_t>(random() % 24);
    }
    return p;
}

// Opens `path`, connects, erases, writes and reads back a range: "ok", or
// the first failure's message.
std::string exercise(const std::string &path) {
    if (const char *level = std::getenv("VTL_TEST_TRACE")) setTraceLevel(std::atoi(level));
    std::unique_ptr<SerialPort> port;
    if (isNetworkPath(path)) {
        port = std::make_unique<NetPort>();
    } else {
        port = std::make_unique<TtyPort>();
    }
    if (Status s = port->open(path, 115200); !s.ok()) return "open: " + s.message();
    LinkClient client(std::move(port), 115200, "test");
    if (Status s = client.connect(); !s.ok()) return s.message();
    const auto data = firmwareLike();
    if (Status s = client.erase(0x10000, kLength, 4096); !s.ok()) return s.message();
    if (Status s = client.write(0x10000, data.data(), kLength); !s.ok()) return s.message();
    std::vector<uint8_t> back(kLength);
    if (Status s = client.read(0x10000, back.data(), kLength); !s.ok()) return s.message();
    return back == data ? "ok" : "read back other bytes";
}

void expectBoundedEnd(const std::string &path, const std::string &expected) {
    const auto run =
        testsupport::runBounded([&] { return exercise(path); }, kMemoryLimit, kTimeLimit);
    ASSERT_TRUE(run.finished) << "no end within " << kTimeLimit.count() << " s: " << run.text;
    EXPECT_NE(run.text.find(expected), std::string::npos) << run.text;
    EXPECT_LT(run.peakKiB, kMostPeakKiB);
    std::printf("  %-60.60s %6lld ms %6ld KiB\n", run.text.c_str(),
                static_cast<long long>(run.took.count()), run.peakKiB);
}

struct DeviceCase {
    const char *what;
    Mode mode;
    Line line;
    const char *expected;
};

void runDeviceCases(const std::vector<DeviceCase> &cases) {
    for (const DeviceCase &c : cases) {
        SCOPED_TRACE(c.what);
        MisbehavingDevice::Options o;
        o.mode = c.mode;
        o.line = c.line;
        o.drip = std::chrono::milliseconds(200);
        MisbehavingDevice device(o);
        expectBoundedEnd(device.path(), c.expected);
    }
}

TEST(HostilePeer, DevicesOnAPseudoTerminal) {
    runDeviceCases({
        {"good", Mode::kGood, Line::kPty, "ok"},
        {"refuses compressed writes it announced", Mode::kRefuseWriteZ, Line::kPty, "ok"},
        {"mute after the handshake", Mode::kMute, Line::kPty,
         "erase 0x00010000+16384 in 4 KiB units: no answer from the device (link lost)"},
        {"announces a 120 s erase, then mute", Mode::kBoastThenMute, Line::kPty,
         "no answer from the device (link lost)"},
        {"drips its answers", Mode::kDrip, Line::kPty, "(the device answers too slowly)"},
        {"floods after the handshake", Mode::kFlood, Line::kPty,
         "the device sends more than the protocol allows"},
    });
}

TEST(HostilePeer, DevicesOverTheNetwork) {
    runDeviceCases({
        {"good, raw TCP", Mode::kGood, Line::kTcp, "ok"},
        {"good, telnet", Mode::kGood, Line::kTelnet, "ok"},
        {"floods after the handshake, raw TCP", Mode::kFlood, Line::kTcp, "more than"},
        {"floods after the handshake, telnet", Mode::kFlood, Line::kTelnet, "more than"},
        {"drips its answers, telnet", Mode::kDrip, Line::kTelnet,
         "(the device answers too slowly)"},
    });
}

TEST(HostilePeer, ServersThatMisuseTheConnection) {
    using S = HostileServer::Mode;
    const struct {
        const char *what;
        S mode;
        const char *scheme;
        const char *expected;
    } cases[] = {
        {"endless WILL", S::kWillFlood, "rfc2217",
         "open: the server's telnet negotiation did not agree on the serial port option within "
         "2000 ms"},
        {"endless NOP", S::kNopFlood, "rfc2217", "did not agree on the serial port option"},
        {"subnegotiation without its end", S::kOpenSubnegotiation, "rfc2217",
         "did not agree on the serial port option"},
        {"data flood before the session", S::kDataFlood, "tcp",
         "open: the server sent more than the link asked for"},
        {"NOP flood after the agreement", S::kAgreeThenNopFlood, "rfc2217",
         "no answer from a device at 115200 baud"},
        {"data flood after the agreement", S::kAgreeThenDataFlood, "rfc2217",
         "the server sent more than the link asked for"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostileServer server(c.mode);
        expectBoundedEnd(server.url(c.scheme), c.expected);
    }
}

}  // namespace
}  // namespace vtl::link
