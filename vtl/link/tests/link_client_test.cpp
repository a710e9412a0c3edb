// The link client against the emulator's device session, joined by an
// in-memory line that can lose chosen frames either way. No pty, no thread:
// every loss is placed exactly, so each retry path is shown on purpose.
#include "link/link_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "server/device_session.h"

namespace vtl::link {
namespace {

using Clock = std::chrono::steady_clock;

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/vtl-link-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The line: each request frame the client writes reaches the session at
// once, and the session's answers queue up for the client to read. A host
// at another speed than the device sends and receives garbage.
class LoopbackPort final : public SerialPort {
  public:
    using Filter = std::function<bool(const Frame &)>;  // true: the frame is lost

    explicit LoopbackPort(devsim::DeviceSession &session) : session_(session) {}

    Filter loseRequest;
    Filter loseAnswer;
    Filter repeatAnswer;  // true: the answer arrives twice
    bool followSpeedChanges = true;
    uint32_t speed = 0;
    int maxAhead = 0;  // most answers waiting unread: requests in flight

    bool open(const std::string &, uint32_t baud, std::string &) override {
        speed = baud;
        return true;
    }
    void close() override {}

    IoResult readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) override {
        session_.tick(Clock::now());
        if (rx_.size() < n) {
            // Nothing more can come: the device only answers requests.
            std::this_thread::sleep_for(timeout);
            session_.tick(Clock::now());
            const size_t got = rx_.size();
            take(data, got);
            return {IoStatus::kTimeout, got, 0};
        }
        take(data, n);
        return {IoStatus::kOk, n, 0};
    }

    IoResult write(const uint8_t *data, size_t n, std::chrono::microseconds) override {
        const auto now = Clock::now();
        session_.tick(now);
        std::vector<uint8_t> bytes(data, data + n);
        FrameDecoder d;
        d.push(bytes);
        const auto request = d.next();  // the client writes one frame per call
        if (request && loseRequest && loseRequest(*request)) return {IoStatus::kOk, n, 0};
        garbleIfMismatched(bytes);
        session_.receive(bytes.data(), bytes.size(), now);
        const devsim::SessionOutput out = session_.takeOutput();
        FrameDecoder answers;
        answers.push(out.bytes);
        while (auto a = answers.next()) {
            if (loseAnswer && loseAnswer(*a)) continue;
            auto encoded = encodeFrame(a->command, a->sequence, a->payload);
            garbleIfMismatched(encoded);
            const int copies = repeatAnswer && repeatAnswer(*a) ? 2 : 1;
            for (int i = 0; i < copies; ++i) {
                rx_.insert(rx_.end(), encoded.begin(), encoded.end());
                ends_.push_back(consumed_ + rx_.size());
            }
        }
        if (out.speedAfter != 0) session_.speedSwitched(now);
        maxAhead = std::max(maxAhead, static_cast<int>(ends_.size()));
        return {IoStatus::kOk, n, 0};
    }

    void flush() override {
        consumed_ += rx_.size();
        rx_.clear();
        ends_.clear();
    }

    bool setSpeed(uint32_t baud, std::string &) override {
        if (followSpeedChanges) speed = baud;
        return true;
    }

  private:
    void take(uint8_t *data, size_t n) {
        std::copy(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n), data);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
        consumed_ += n;
        while (!ends_.empty() && ends_.front() <= consumed_) ends_.pop_front();
    }
    void garbleIfMismatched(std::vector<uint8_t> &bytes) const {
        if (speed == session_.speed()) return;
        for (auto &b : bytes) b ^= 0x55;
    }

    devsim::DeviceSession &session_;
    std::deque<uint8_t> rx_;
    std::deque<size_t> ends_;  // where each queued answer ends, in bytes read so far
    size_t consumed_ = 0;
};

devsim::DeviceOptions deviceOptions(const TempDir &dir, const std::vector<std::string> &faults) {
    devsim::DeviceOptions o;
    o.flashPath = dir.path() + "/flash.bin";
    for (const auto &text : faults) {
        std::string error;
        auto spec = devsim::parseFaultSpec(text, error);
        EXPECT_TRUE(spec) << error;
        if (spec) o.faults.push_back(*spec);
    }
    return o;
}

// A device and a client joined by a LoopbackPort.
struct Rig {
    explicit Rig(const std::vector<std::string> &faults = {})
        : model(deviceOptions(dir, faults)),
          session(model, [this](const std::string &line) { log.push_back(line); }),
          client(makePort(), 115200, "test") {}

    std::unique_ptr<SerialPort> makePort() {
        auto p = std::make_unique<LoopbackPort>(session);
        port = p.get();
        port->speed = 115200;
        return p;
    }
    int logged(const std::string &text) const {
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        }));
    }

    TempDir dir;
    devsim::DeviceModel model;
    std::vector<std::string> log;
    devsim::DeviceSession session;
    LoopbackPort *port = nullptr;
    LinkClient client;
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    return p;
}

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
    ASSERT_TRUE(rig.client.connect()) << rig.client.error();
    EXPECT_EQ(rig.logged("connection 1 at 115200 baud"), 1);
    EXPECT_EQ(rig.client.identity().flashSize, rig.model.flashSize());
    uint32_t address = 0x10003;  // unaligned on purpose
    for (uint32_t n : {1u, 4096u, 65535u, 65536u}) {
        SCOPED_TRACE(n);
        const auto data = pattern(n, n);
        ASSERT_TRUE(rig.client.erase(address, n, 65536)) << rig.client.error();
        rig.port->maxAhead = 0;
        ASSERT_TRUE(rig.client.write(address, data.data(), n)) << rig.client.error();
        if (n == 65536) {
            EXPECT_GE(rig.port->maxAhead, 4) << "writes are not pipelined";
        }
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.model.flash() + address));
        std::vector<uint8_t> back(n);
        rig.port->maxAhead = 0;
        ASSERT_TRUE(rig.client.read(address, back.data(), n)) << rig.client.error();
        if (n == 65536) {
            EXPECT_GE(rig.port->maxAhead, 4) << "reads are not pipelined";
        }
        EXPECT_EQ(back, data);
        address += 0x20000;
    }
    EXPECT_EQ(rig.client.stats().framesRepeated, 0u);
}

TEST(LinkClient, LostRequestsGoOutAgainWithoutWaitingForATimeout) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    rig.port->loseRequest = nth(Command::kWrite, {3, 9, 16});
    const auto data = pattern(65536, 1);
    ASSERT_TRUE(rig.client.write(0x20000, data.data(), 65536)) << rig.client.error();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.model.flash() + 0x20000));
    EXPECT_EQ(rig.client.stats().lostAnswers, 3u);
    EXPECT_EQ(rig.client.stats().timeouts, 0u);
}

TEST(LinkClient, RepeatedAnswersAreIgnored) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    rig.port->repeatAnswer = nth(Command::kRead, {1, 4, 5, 9});
    const auto data = pattern(65536, 7);
    ASSERT_TRUE(rig.client.write(0x60000, data.data(), 65536));
    std::vector<uint8_t> back(65536);
    ASSERT_TRUE(rig.client.read(0x60000, back.data(), 65536)) << rig.client.error();
    EXPECT_EQ(back, data);
    EXPECT_EQ(rig.client.stats().strayFrames, 4u);
    EXPECT_EQ(rig.client.stats().framesRepeated, 0u);
}

// A request whose answer was lost goes out again with its sequence number:
// the device answers from its record instead of executing it twice.
TEST(LinkClient, RepeatedRequestWhoseAnswerWasLostIsNotExecutedAgain) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    rig.port->loseAnswer = nth(Command::kReboot, {1});
    ASSERT_TRUE(rig.client.reboot()) << rig.client.error();
    EXPECT_EQ(rig.logged("reboot: "), 1);
    EXPECT_EQ(rig.session.duplicates(), 1u);

    rig.port->loseAnswer = nth(Command::kWrite, {1});
    const auto data = pattern(1000, 2);
    ASSERT_TRUE(rig.client.write(0x1000, data.data(), 1000)) << rig.client.error();
    EXPECT_EQ(rig.session.duplicates(), 2u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.model.flash() + 0x1000));
}

TEST(LinkClient, SilenceLeadsToAResyncAfterWhichEverythingGoesOutAgain) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    // The next ten answers never arrive: all of the read's first window and
    // its fence, then the first SYNC of the resynchronisation.
    auto lost = std::make_shared<int>(0);
    rig.port->loseAnswer = [lost](const Frame &) { return ++*lost <= 10; };
    std::vector<uint8_t> back(65536);
    ASSERT_TRUE(rig.client.read(0, back.data(), 65536)) << rig.client.error();
    EXPECT_EQ(back, std::vector<uint8_t>(65536, 0xFF));
    EXPECT_GE(rig.client.stats().timeouts, 1u);
    EXPECT_GE(rig.client.stats().resyncs, 1u);
}

TEST(LinkClient, GivesUpAfterBoundedAttemptsAndTheLinkStillWorks) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    rig.port->loseRequest = [](const Frame &f) { return isCommand(f, Command::kWrite); };
    const auto data = pattern(8192, 3);
    EXPECT_FALSE(rig.client.write(0x30000, data.data(), 8192));
    EXPECT_NE(rig.client.error().find("write 0x00030000+8192: no good answer after 10 attempts"),
              std::string::npos)
        << rig.client.error();
    rig.port->loseRequest = nullptr;
    std::vector<uint8_t> back(16);
    EXPECT_TRUE(rig.client.read(0x30000, back.data(), 16)) << rig.client.error();
}

TEST(LinkClient, DeviceErrorsEndTheOperationAtOnceWithTheirMessage) {
    struct Case {
        const char *fault;
        std::function<bool(LinkClient &)> operation;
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
        ASSERT_TRUE(rig.client.connect());
        EXPECT_FALSE(c.operation(rig.client));
        EXPECT_EQ(rig.client.error(), c.message);
        EXPECT_EQ(rig.client.stats().framesRepeated, 0u) << "a device error was retried";
        EXPECT_TRUE(c.operation(rig.client)) << "the fault was for one operation only";
    }
}

TEST(LinkClient, RangesBeyondTheFlashAreRefusedBeforeAnythingIsSent) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    const uint32_t size = rig.model.flashSize();
    const auto sent = rig.client.stats().framesSent;
    std::vector<uint8_t> buffer(65537);
    EXPECT_FALSE(rig.client.write(size - 10, buffer.data(), 20));
    EXPECT_EQ(rig.client.error(),
              "write 0x003FFFF6+20: address beyond flash (the device has 4194304 bytes)");
    EXPECT_FALSE(rig.client.read(0xFFFFFFF0u, buffer.data(), 0x20));  // wraps past 4 GiB
    EXPECT_FALSE(rig.client.erase(size - 0x1000, 0x2000, 65536));
    EXPECT_FALSE(rig.client.read(0, buffer.data(), 65537));
    EXPECT_EQ(rig.client.error(), "read 0x00000000+65537: more than 65536 bytes in one call");
    EXPECT_EQ(rig.client.stats().framesSent, sent);
    // The last unit itself is in range, and so is a length of 0 anywhere.
    EXPECT_TRUE(rig.client.erase(size - 1, 1, 4096)) << rig.client.error();
    EXPECT_TRUE(rig.client.write(size, buffer.data(), 0));
}

TEST(LinkClient, SpeedChangeMovesBothEnds) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    ASSERT_TRUE(rig.client.changeSpeed(921600)) << rig.client.error();
    EXPECT_EQ(rig.port->speed, 921600u);
    EXPECT_EQ(rig.session.speed(), 921600u);
    EXPECT_EQ(rig.logged("speed 921600 baud"), 1);
    const auto data = pattern(5000, 5);
    EXPECT_TRUE(rig.client.write(0x40000, data.data(), 5000)) << rig.client.error();
    EXPECT_FALSE(rig.client.changeSpeed(kMaxBaud + 1));
    EXPECT_EQ(rig.session.speed(), 921600u);
}

TEST(LinkClient, SpeedChangeTheHostCannotFollowFallsBackToTheOldSpeed) {
    Rig rig;
    ASSERT_TRUE(rig.client.connect());
    rig.port->followSpeedChanges = false;
    EXPECT_FALSE(rig.client.changeSpeed(1500000));
    EXPECT_EQ(rig.client.error(),
              "speed change to 1500000 baud: no answer at the new speed; link back at 115200 baud");
    EXPECT_EQ(rig.client.speed(), 115200u);
    EXPECT_EQ(rig.session.speed(), 115200u);
    EXPECT_EQ(rig.logged("speed 1500000 baud not confirmed; back at 115200 baud"), 1);
    const auto data = pattern(100, 6);
    EXPECT_TRUE(rig.client.write(0x50000, data.data(), 100)) << rig.client.error();
}

TEST(LinkClient, ConnectFailsSoonWhenNothingAnswers) {
    Rig rig;
    rig.port->loseRequest = [](const Frame &) { return true; };
    const auto start = Clock::now();
    EXPECT_FALSE(rig.client.connect());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(rig.client.error().find("no answer from a device at 115200 baud (3 SYNC attempts"),
              std::string::npos)
        << rig.client.error();
}

TEST(LinkClient, MutedSyncAttemptsAreRetriedWithinOneConnect) {
    {
        Rig rig({"mute:2"});
        EXPECT_TRUE(rig.client.connect()) << rig.client.error();
    }
    {
        Rig rig({"mute:3"});
        EXPECT_FALSE(rig.client.connect());
        EXPECT_TRUE(rig.client.connect()) << "the fourth attempt is answered";
    }
}

}  // namespace
}  // namespace vtl::link
