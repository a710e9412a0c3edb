// The link server's terminal as clients see it: they come and go on the one
// pseudo-terminal, whose own slave descriptor keeps it open in between, and
// a client's exclusive mode does not outlive its session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "link/frame.h"
#include "link/host_protocol.h"
#include "pty_device.h"

namespace {

using namespace vtl::link;
using devsim::testing::PtyDevice;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// A host on the terminal speaking raw frames at the device's first speed.
class Client {
  public:
    explicit Client(int port)
        : fd_(::open(std::getenv(("VTL_PORT_" + std::to_string(port)).c_str()),
                     O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        termios modes{};
        ::tcgetattr(fd_, &modes);
        ::cfmakeraw(&modes);
        ::cfsetspeed(&modes, B115200);
        ::tcsetattr(fd_, TCSANOW, &modes);
        ::tcflush(fd_, TCIOFLUSH);  // whatever an earlier client left unread
    }
    ~Client() { ::close(fd_); }

    void send(const Request &request, uint8_t sequence) {
        const auto bytes = encodeRequest(request, sequence);
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The device's next answer, or nothing within two seconds.
    std::optional<Response> answer() {
        const auto deadline = steady_clock::now() + 2s;
        while (steady_clock::now() < deadline) {
            if (auto frame = decoder_.next()) {
                frame_ = std::move(*frame);
                return decodeResponse(frame_);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[512];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) decoder_.push(buffer, static_cast<size_t>(n));
        }
        return std::nullopt;
    }

    std::optional<Response> ask(const Request &request, uint8_t sequence) {
        send(request, sequence);
        return answer();
    }

    int fd() const { return fd_; }

    // Whether the terminal is in exclusive mode, once it has settled for a
    // while (the server lifts it on its next turn after a session ends).
    bool exclusiveAfterAWhile() const {
        int exclusive = 1;
        for (int i = 0; i < 40; ++i) {
            if (::ioctl(fd_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) break;
            std::this_thread::sleep_for(25ms);
        }
        return exclusive != 0;
    }

  private:
    int fd_;
    FrameDecoder decoder_;
    Frame frame_;
};

TEST(LinkServer, ClientsComeAndGoAndNoneIsLockedOutByAnEarlierOne) {
    PtyDevice device(720);
    {
        Client first(720);
        ASSERT_EQ(::ioctl(first.fd(), TIOCEXCL), 0);
        const auto sync = first.ask(SyncRequest{1, 0x101}, 1);
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync->command, Command::kSync);
        const auto bye = first.ask(ByeRequest{}, 2);
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->command, Command::kBye);
    }
    {
        // The first client's exclusive mode went with its session.
        Client second(720);
        EXPECT_FALSE(second.exclusiveAfterAWhile());
        // A client that leaves before its answer arrives: the answer goes
        // into the terminal nobody has open, and the server carries on.
        second.send(SyncRequest{2, 0x202}, 1);
    }
    std::this_thread::sleep_for(100ms);
    Client third(720);
    const auto sync = third.ask(SyncRequest{3, 0x303}, 1);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->command, Command::kSync);
    EXPECT_EQ(sync->status, DeviceStatus::kOk);
    EXPECT_EQ(device.logged("connection 1 closed"), 1) << device.log();
    EXPECT_EQ(device.logged("connection 3 at"), 1) << device.log();
}

}  // namespace
