// The device end of the link driven with encoded requests, no line between.
#include "server/device_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>

#include "devcore/sha256.h"
#include "device_options.h"
#include "image/image_builder.h"
#include "line_faults.h"
#include "link/frame.h"
#include "link/host_protocol.h"
#include "temp_dir.h"
#include "zlib_codec.h"

namespace devsim {
namespace {

using namespace vtl::link;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using testsupport::TempDir;

// Shrinks the flash to 1 MiB, so 0x100000 is the first address beyond it and 0xFFFFF the last
// byte. The range tests below rest on that size.
DeviceOptions optionsFor(const TempDir &dir, const std::vector<std::string> &faults) {
    DeviceOptions o = testsupport::deviceOptions(dir.path() + "/flash.bin", faults);
    o.flashSize = 1u << 20;
    return o;
}

// Keeps the frame next to its decoded response because the response only points into the frame's
// payload. Using the response after its frame is gone would read freed memory.
struct Answer {
    Frame frame;
    Response response;  // views frame.payload
};

// Feeds encoded requests straight into a DeviceSession and decodes what it hands back. Of the
// planned line faults only the muted syncs reach the session, through its constructor; noise and
// drops have no line to act on here. Times are passed in as arguments, so tests reach time-outs by
// naming a later moment rather than by sleeping.
class SessionTest : public testing::Test {
  protected:
    explicit SessionTest(const std::vector<std::string> &faults = {},
                         uint16_t version = kProtocolVersion)
        : model_(optionsFor(dir_, faults)),
          session_(
              model_, [this](const std::string &line) { log_.push_back(line); }, 115200, version,
              planLineFaults(optionsFor(dir_, faults).faults).mutedSyncs) {}

    // Sends one request and returns the session's answers to it.
    std::vector<Answer> send(const Request &request, uint8_t sequence,
                             steady_clock::time_point now = steady_clock::now()) {
        return sendBytes(encodeRequest(request, sequence), now);
    }
    // Runs one full exchange: bytes in, output taken, answers decoded. The raw output stays in
    // last_ until the next exchange, so a test can still check speedAfter and discardQueued, which
    // are not part of any frame.
    std::vector<Answer> sendBytes(const std::vector<uint8_t> &bytes,
                                  steady_clock::time_point now = steady_clock::now()) {
        session_.receive(bytes.data(), bytes.size(), now);
        last_ = session_.takeOutput();
        std::vector<Answer> answers;
        FrameDecoder d;
        d.push(last_.bytes);
        while (auto f = d.next()) answers.push_back({std::move(*f), {}});
        // Decoding waits until every frame sits in the vector, so each response views the payload
        // at its final owner and no later growth of the vector can disturb it.
        for (auto &a : answers) {
            auto r = decodeResponse(a.frame);
            EXPECT_TRUE(r) << "not a response";
            if (r) a.response = *r;
        }
        return answers;
    }
    // For requests that must get exactly one answer carrying their own sequence number. Without an
    // answer it returns kBadRequest, but the size check has failed by then, so a test that expects
    // kBadRequest cannot pass on silence.
    DeviceStatus statusOf(const Request &request, uint8_t sequence) {
        const auto answers = send(request, sequence);
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers.empty() || answers[0].frame.sequence == sequence);
        return answers.empty() ? DeviceStatus::kBadRequest : answers[0].response.status;
    }
    // Counts the lines that contain the text, not its occurrences, and matches anywhere in a line.
    // A short text may therefore also match longer messages.
    int logged(const std::string &text) const {
        return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        }));
    }

    // The declaration order matters: the model opens its flash file inside dir_, and the session
    // uses the model and logs into log_. Members are built top to bottom and destroyed in reverse,
    // so the session goes before everything it refers to.
    TempDir dir_;
    DeviceModel model_;
    std::vector<std::string> log_;
    DeviceSession session_;
    SessionOutput last_;
};

TEST_F(SessionTest, SyncAnswersWithTheIdentityAndANewSessionIsANewConnection) {
    auto answers = send(SyncRequest{0x1234, 77}, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].response.command, Command::kSync);
    const auto body = decodeSyncBody(answers[0].response.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->token, 0x1234u);
    EXPECT_EQ(body->identity.flashSize, 1u << 20);
    EXPECT_EQ(body->identity.largeEraseUnit, 65536u);
    EXPECT_EQ(body->identity.smallEraseUnit, 4096u);
    EXPECT_TRUE(last_.discardQueued);
    // Session number 77 appears in the log as eight hex digits, 0000004d.
    EXPECT_EQ(logged("connection 1 at 115200 baud (session 0000004d)"), 1);
    EXPECT_FALSE(session_.listening(steady_clock::now()));

    // The token differs but the session number is still 77, so this is no new connection and
    // queued output must not be discarded. The next sync, with number 78, is one.
    send(SyncRequest{0x5678, 77}, 2);  // a resync of the same host
    EXPECT_FALSE(last_.discardQueued);
    send(SyncRequest{0x9ABC, 78}, 3);
    EXPECT_TRUE(last_.discardQueued);
    EXPECT_EQ(logged("connection 2 at"), 1);
    EXPECT_EQ(session_.connections(), 2);
}

TEST_F(SessionTest, ByeEndsTheSessionAndSilenceDoesToo) {
    const auto t0 = steady_clock::now();
    send(SyncRequest{1, 5}, 1, t0);
    // The two checks lie 100 ms either side of the idle limit, counted from the sync at t0. The
    // session counts as busy before the limit and as open to a new host after it.
    EXPECT_FALSE(session_.listening(t0 + milliseconds(kSessionIdleMs - 100)));
    EXPECT_TRUE(session_.listening(t0 + milliseconds(kSessionIdleMs + 100)));
    EXPECT_EQ(statusOf(ByeRequest{}, 2), DeviceStatus::kOk);
    EXPECT_TRUE(session_.listening(steady_clock::now()));
    EXPECT_EQ(logged("connection 1 closed"), 1);
}

// A request that comes again with its sequence number and contents was
// answered before and only its answer got lost: it is not executed again.
TEST_F(SessionTest, RepeatedRequestIsAnsweredFromTheRecord) {
    // The two requests are byte for byte the same, so the second must be answered with the first
    // one's payload. The single log line is the proof that the reboot ran once.
    const auto first = send(RebootRequest{}, 9);
    const auto again = send(RebootRequest{}, 9);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].frame.payload, first[0].frame.payload);
    EXPECT_EQ(logged("reboot: "), 1) << "the repeated reboot was executed";
    EXPECT_EQ(session_.duplicates(), 1u);

    // Same number, other contents: a new request.
    const std::vector<uint8_t> data(16, 0x0F);
    const std::vector<uint8_t> other(16, 0x00);
    // Going from 0x0F to 0x00 only clears bits, which flash can do without an erase. Had the
    // second write been taken for a repeat because of its number 10, the byte would still read
    // 0x0F.
    EXPECT_EQ(statusOf(WriteRequest{0x100, data}, 10), DeviceStatus::kOk);
    EXPECT_EQ(statusOf(WriteRequest{0x100, other}, 10), DeviceStatus::kOk);
    EXPECT_EQ(model_.flash()[0x100], 0x00);
    EXPECT_EQ(session_.duplicates(), 1u);
}

// Only a recent repeat within one kind of work counts: the same bytes at the
// same place with the same number after an erase, or long after, are new.
TEST_F(SessionTest, RecordsDoNotOutliveOtherChangesOrTime) {
    const std::vector<uint8_t> data(16, 0x00);
    EXPECT_EQ(statusOf(WriteRequest{0x100, data}, 9), DeviceStatus::kOk);
    // One byte at address 0 with a 4096 byte unit erases 0x000 to 0xFFF, which includes the data
    // at 0x100. The write and the erase are then each sent again unchanged, and the flash contents
    // show that both were carried out.
    EXPECT_EQ(statusOf(EraseRequest{0, 1, 4096}, 10), DeviceStatus::kOk);
    ASSERT_EQ(model_.flash()[0x100], 0xFF);
    EXPECT_EQ(statusOf(WriteRequest{0x100, data}, 9), DeviceStatus::kOk);
    EXPECT_EQ(model_.flash()[0x100], 0x00) << "a write after an erase was taken for a repeat";
    EXPECT_EQ(statusOf(EraseRequest{0, 1, 4096}, 10), DeviceStatus::kOk);
    EXPECT_EQ(model_.flash()[0x100], 0xFF) << "an erase after a write was taken for a repeat";

    send(RebootRequest{}, 20);
    // The numbers run from 21 to 150, so none of them wraps round to 20 and the reboot's number is
    // not reused in between.
    for (int i = 0; i < 130; ++i) send(SyncRequest{1, 1}, static_cast<uint8_t>(21 + i));
    send(RebootRequest{}, 20);
    EXPECT_EQ(logged("reboot: "), 2);
    EXPECT_EQ(session_.duplicates(), 0u);

    // A new session forgets the record.
    send(RebootRequest{}, 30);
    send(SyncRequest{1, 1234}, 31);
    send(RebootRequest{}, 30);
    // Two reboots were logged before this part; the one before the new session and the one after
    // it make four.
    EXPECT_EQ(logged("reboot: "), 4);
}

// A host that flushes its queue can cut a frame short; the start of that
// frame must not swallow the requests that follow it.
TEST_F(SessionTest, FrameCutShortIsDroppedWhenTheLineFallsSilent) {
    const std::vector<uint8_t> data(4096, 0);
    const auto cut = encodeRequest(WriteRequest{0, data}, 1);
    const auto t0 = steady_clock::now();
    // Only the first 100 bytes of a write frame with 4096 data bytes arrive. The decoder is left
    // waiting for the rest and takes the following sync for write data, which is why that sync
    // gets no answer at first.
    session_.receive(cut.data(), 100, t0);
    EXPECT_TRUE(send(SyncRequest{7, 9}, 2, t0 + milliseconds(5)).empty());
    ASSERT_TRUE(session_.nextDeadline());
    session_.tick(t0 + milliseconds(5 + kFrameGapMs / 2));
    EXPECT_TRUE(session_.takeOutput().bytes.empty()) << "dropped while bytes were still due";
    // The silence is measured from the last bytes received, at 5 ms, not from the start of the cut
    // frame. Once it exceeds kFrameGapMs the unfinished frame is given up and the bytes held
    // behind it are searched again, which brings out the sync's answer.
    session_.tick(t0 + milliseconds(5 + kFrameGapMs + 1));
    FrameDecoder d;
    d.push(session_.takeOutput().bytes);
    const auto answer = d.next();
    ASSERT_TRUE(answer);
    // An answer carries the request's command with the top bit set, so 0x81 answers command 0x01.
    // The write's zeros never reached address 0, which still reads 0xFF.
    EXPECT_EQ(answer->command, 0x81);
    EXPECT_EQ(answer->sequence, 2);
    EXPECT_EQ(model_.flash()[0], 0xFF);
}

TEST_F(SessionTest, ReadReturnsTheFlashBytes) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    // Five bytes from 0xFFFFB end exactly on the last byte of the flash, so this also checks that
    // a range touching the end is accepted. The read starts one byte earlier and finds that byte
    // blank.
    ASSERT_EQ(statusOf(WriteRequest{0xFFFFB, data}, 1), DeviceStatus::kOk);
    const auto answers = send(ReadRequest{0xFFFFA, 6}, 2);
    ASSERT_EQ(answers.size(), 1u);
    const std::vector<uint8_t> expected = {0xFF, 1, 2, 3, 4, 5};
    EXPECT_EQ(
        std::vector<uint8_t>(answers[0].response.body.begin(), answers[0].response.body.end()),
        expected);
}

TEST_F(SessionTest, BadRequestsAndRangesGetTheirStatus) {
    const std::vector<uint8_t> data(8, 0);
    // Starts four bytes before the end and asks for eight, so the start is valid and only the end
    // is not. The write after it starts at the first address beyond the flash.
    EXPECT_EQ(statusOf(ReadRequest{(1u << 20) - 4, 8}, 1), DeviceStatus::kOutOfRange);
    EXPECT_EQ(statusOf(WriteRequest{1u << 20, data}, 2), DeviceStatus::kOutOfRange);
    EXPECT_EQ(statusOf(EraseRequest{0, 4096, 1234}, 3), DeviceStatus::kBadRequest);
    EXPECT_EQ(statusOf(SetSpeedRequest{kMaxBaud + 1}, 4), DeviceStatus::kBadSpeed);
    // Zero means no speed change is to follow the answer; a refused speed must not make the caller
    // switch.
    EXPECT_EQ(last_.speedAfter, 0u);
    // Sent as a raw frame because no request type has this command. The answer is command 0x33
    // with the top bit set, 0xB3, and its payload is the status byte alone.
    const auto unknown = encodeFrame(0x33, 5, {});
    session_.receive(unknown.data(), unknown.size(), steady_clock::now());
    FrameDecoder d;
    d.push(session_.takeOutput().bytes);
    const auto raw = d.next();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->command, 0xB3);
    EXPECT_EQ(raw->payload,
              std::vector<uint8_t>{static_cast<uint8_t>(DeviceStatus::kUnknownCommand)});
}

// The change takes two steps: the answer names the new speed in speedAfter, and the caller reports
// through speedSwitched once it has switched. From then on a good frame must arrive within
// kSpeedConfirmMs, or tick restores the previous speed.
TEST_F(SessionTest, SpeedChangeTakesEffectAfterItsAnswerAndNeedsConfirmation) {
    const auto t0 = steady_clock::now();
    send(SyncRequest{1, 5}, 1, t0);
    auto answers = send(SetSpeedRequest{921600}, 2, t0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].response.status, DeviceStatus::kOk);
    EXPECT_EQ(last_.speedAfter, 921600u);
    EXPECT_EQ(session_.speed(), 115200u) << "the answer goes out at the old speed";
    session_.speedSwitched(t0);
    EXPECT_EQ(session_.speed(), 921600u);
    EXPECT_EQ(logged("speed 921600 baud"), 1);

    // A good frame confirms the new speed.
    send(SyncRequest{2, 5}, 3, t0 + milliseconds(100));
    session_.tick(t0 + milliseconds(kSpeedConfirmMs + 100));
    EXPECT_EQ(session_.speed(), 921600u);

    // No good frame after the next change: back to the old speed.
    send(SetSpeedRequest{1500000}, 4, t0 + milliseconds(200));
    session_.speedSwitched(t0 + milliseconds(200));
    ASSERT_TRUE(session_.nextDeadline());
    session_.tick(t0 + milliseconds(200 + kSpeedConfirmMs - 10));
    EXPECT_EQ(session_.speed(), 1500000u);
    session_.tick(t0 + milliseconds(200 + kSpeedConfirmMs + 10));
    EXPECT_EQ(session_.speed(), 921600u);
    EXPECT_EQ(logged("speed 1500000 baud not confirmed; back at 921600 baud"), 1);
}

class FaultySessionTest : public SessionTest {
  protected:
    FaultySessionTest() : SessionTest({"write@0x2000:1", "mute:1"}) {}
};

TEST_F(FaultySessionTest, MutedSyncGetsNoAnswerAndFlashFaultsAreReported) {
    EXPECT_TRUE(send(SyncRequest{1, 5}, 1).empty());
    EXPECT_EQ(send(SyncRequest{2, 5}, 2).size(), 1u);
    const std::vector<uint8_t> data(4096, 0);
    EXPECT_EQ(statusOf(WriteRequest{0x2000, data}, 3), DeviceStatus::kFlashFailed);
    // The same write succeeds now because the fault's count of one is used up. It has a new
    // sequence number, so it cannot be mistaken for a repeat of the failed one.
    EXPECT_EQ(statusOf(WriteRequest{0x2000, data}, 4), DeviceStatus::kOk);
}

TEST_F(SessionTest, RebootIsLoggedWithTheBootCheckVerdict) {
    EXPECT_EQ(statusOf(RebootRequest{}, 1), DeviceStatus::kOk);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("reboot: ", 0), 0u);
    EXPECT_GT(log_[0].size(), std::string("reboot: ").size());
}

// Window bits of 12 limit back references to 4096 bytes, which is what the device can decode. A
// test that needs a stream the device must refuse passes a larger value.
std::vector<uint8_t> deflateRaw(const std::vector<uint8_t> &in, int windowBits = 12) {
    return testsupport::deflateRaw(in, 9, windowBits);
}

// The bytes repeat every 388 positions (97 times 4), so they compress well and their matches stay
// well inside a 4 KiB window. The largest value is 96 + 3 = 99, so no byte looks like erased
// flash.
std::vector<uint8_t> firmwareLike(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i / 4) % 97 + i % 4);
    return p;
}

std::array<uint8_t, 32> sha256(const uint8_t *data, size_t n) {
    std::array<uint8_t, 32> d;
    devcore::Sha256::digest(data, n, d.data());
    return d;
}

// A compressed write programs what the stream decodes to, and the digest
// hashes the flash itself.
TEST_F(SessionTest, CompressedWriteProgramsTheDataAndTheDigestHashesTheFlash) {
    const auto data = firmwareLike(20000);
    const auto packed = deflateRaw(data);
    ASSERT_LE(packed.size(), kMaxData);
    EXPECT_EQ(statusOf(WriteDeflateRequest{0x3003, 20000, packed}, 1), DeviceStatus::kOk);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), model_.flash() + 0x3003));

    // The range takes in 3 blank bytes before the data and 7 after it: 3 + 20000 + 7 = 20010. A
    // digest of the decoded data alone would not match.
    const auto answers = send(DigestRequest{0x3000, 20010}, 2);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].response.status, DeviceStatus::kOk);
    const auto expected = sha256(model_.flash() + 0x3000, 20010);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answers[0].response.body.begin(),
                           answers[0].response.body.end()));
}

TEST_F(SessionTest, CompressedWritesThatCannotBeDoneAreRefused) {
    const auto data = firmwareLike(8192);
    const auto packed = deflateRaw(data);
    // Random bytes, a blank stretch, and the random bytes again 4500 back.
    std::vector<uint8_t> far(7000, 0);
    std::mt19937 random(1);
    for (size_t i = 0; i < 2500; ++i) far[i] = static_cast<uint8_t>(random());
    std::copy_n(far.begin(), 2500, far.begin() + 4500);
    // Encoded with a 32 KiB window, the second copy of the random bytes can refer 4500 bytes back,
    // farther than the 4096 the device keeps. Random bytes hardly compress otherwise, so the
    // encoder has good reason to use that reference.
    const auto farPacked = deflateRaw(far, 15);
    const std::vector<uint8_t> garbage(50, 0xFF);
    const struct {
        const char *what;
        Request request;
        DeviceStatus expected;
    } cases[] = {
        {"beyond the flash", WriteDeflateRequest{(1u << 20) - 4096, 8192, packed},
         DeviceStatus::kOutOfRange},
        {"decodes to more than announced", WriteDeflateRequest{0x10000, 8191, packed},
         DeviceStatus::kBadRequest},
        {"decodes to less than announced", WriteDeflateRequest{0x10000, 8193, packed},
         DeviceStatus::kBadRequest},
        {"not deflate", WriteDeflateRequest{0x10000, 100, garbage}, DeviceStatus::kBadRequest},
        {"a window larger than the device's", WriteDeflateRequest{0x10000, 7000, farPacked},
         DeviceStatus::kBadRequest},
        {"digest beyond the flash", DigestRequest{(1u << 20) - 1, 2}, DeviceStatus::kOutOfRange},
    };
    uint8_t sequence = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(statusOf(c.request, sequence++), c.expected);
    }
    // Nothing of the refused writes beyond the flash reached it.
    EXPECT_EQ(model_.flash()[(1u << 20) - 1], 0xFF);
}

class WriteFaultSessionTest : public SessionTest {
  protected:
    // The fault lies 256 bytes into the write that starts at 0x4000, so it is met in the middle of
    // the decoded data rather than at the request's own address.
    WriteFaultSessionTest() : SessionTest({"write@0x4100:1"}) {}
};

TEST_F(WriteFaultSessionTest, AFlashFaultInACompressedWriteIsReported) {
    const auto data = firmwareLike(10000);
    EXPECT_EQ(statusOf(WriteDeflateRequest{0x4000, 10000, deflateRaw(data)}, 1),
              DeviceStatus::kFlashFailed);
}

// A version 1 device announces no capabilities and knows none of the later
// commands.
class OldSessionTest : public SessionTest {
  protected:
    OldSessionTest() : SessionTest({}, 1) {}
};

TEST_F(OldSessionTest, AnOlderDeviceKnowsNoneOfTheLaterCommands) {
    const auto answers = send(SyncRequest{7, 9}, 1);
    ASSERT_EQ(answers.size(), 1u);
    const auto body = decodeSyncBody(answers[0].response.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->identity.version, 1u);
    EXPECT_EQ(body->identity.capabilities, 0u);
    EXPECT_EQ(statusOf(DigestRequest{0, 16}, 2), DeviceStatus::kUnknownCommand);
    const auto packed = deflateRaw(firmwareLike(100));
    EXPECT_EQ(statusOf(WriteDeflateRequest{0, 100, packed}, 3), DeviceStatus::kUnknownCommand);
    // The first byte of the packed data decodes to 0, so a write carried out despite the refusal
    // would show here.
    EXPECT_EQ(model_.flash()[0], 0xFF);
}

// An ERASE of a blank unit costs the device's read of it, not the erase; a
// unit with one byte written at its very end costs both. An erase fault
// armed for a blank unit still fails its ERASE once, as it did before
// blank units were skipped.
TEST(SessionFlashTiming, BlankUnitsCostTheirReadNotTheErase) {
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    TempDir dir;
    DeviceOptions options = optionsFor(dir, {"erase@0x30000:1"});
    options.flashTiming = true;
    nanoseconds slept{0};
    DeviceModel model(options, [&](nanoseconds d) { slept += d; });
    DeviceSession session(model, nullptr);
    uint8_t sequence = 1;
    auto status = [&](const Request &request) {
        const auto bytes = encodeRequest(request, sequence++);
        session.receive(bytes.data(), bytes.size(), steady_clock::now());
        FrameDecoder d;
        d.push(session.takeOutput().bytes);
        const auto frame = d.next();
        const auto r = frame ? decodeResponse(*frame) : std::nullopt;
        EXPECT_TRUE(r);
        return r ? r->status : DeviceStatus::kBadRequest;
    };
    // Reading 4 KiB for the device's own use at the typical 8 MiB/s.
    const auto chunk = microseconds(4096LL * 1000000 / (8192 * 1024));
    const uint8_t zero = 0;
    ASSERT_EQ(status(WriteRequest{0x1FFFF, {&zero, 1}}), DeviceStatus::kOk);

    struct Case {
        const char *name;
        uint32_t address;
        DeviceStatus status;
        nanoseconds cost;
    } cases[] = {
        {"blank", 0x20000, DeviceStatus::kOk, 16 * chunk},
        {"last byte written", 0x10000, DeviceStatus::kOk, 16 * chunk + microseconds(150000)},
        {"blank, erase fault", 0x30000, DeviceStatus::kFlashFailed, chunk},
        {"blank, fault used up", 0x30000, DeviceStatus::kOk, 16 * chunk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        slept = nanoseconds(0);
        EXPECT_EQ(status(EraseRequest{c.address, 65536, 65536}), c.status);
        EXPECT_EQ(slept, c.cost);
    }
    EXPECT_EQ(model.flash()[0x1FFFF], 0xFF);
}

// An image of a boot section and an app section whose data carries the
// application's banner mark, at flash 0.
void flashMarkedImage(DeviceModel &model) {
    vtl::image::ImageInput in;
    vtl::image::SectionInput boot{0, 0x80000000, 0, std::vector<uint8_t>(64, 0x11)};
    std::string app = std::string(300, 'c') + "VTLAPP1 demo 2.0.1" + '\0' + std::string(40, 'd');
    vtl::image::SectionInput appSection{1, 0x80400000, 0, {app.begin(), app.end()}};
    in.sections = {boot, appSection};
    const auto built = vtl::image::buildImage(in);
    ASSERT_TRUE(built.status.ok()) << built.status.message();
    ASSERT_EQ(model.write(0, built.bytes.data(), uint32_t(built.bytes.size())), FlashStatus::kOk);
}

std::string hexOf(const std::vector<uint8_t> &bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        static const char digits[] = "0123456789abcdef";
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::string textOf(const SessionOutput &out) {
    return std::string(out.bytes.begin(), out.bytes.end());
}

// After a reboot the device plays its loader: once its listen window has
// passed and no host holds a session, the loader's line and the banner of
// the image it starts go on the link.
TEST_F(SessionTest, AfterARebootTheLoadersLineAndTheBannerGoOnTheLink) {
    flashMarkedImage(model_);
    const auto t0 = steady_clock::now();
    ASSERT_EQ(send(SyncRequest{1, 9}, 1, t0).size(), 1u);
    ASSERT_EQ(send(RebootRequest{}, 2, t0).size(), 1u);
    session_.tick(t0 + DeviceSession::kListenMs + milliseconds(10));
    EXPECT_TRUE(session_.takeOutput().bytes.empty()) << "written while the host holds its session";
    ASSERT_EQ(send(ByeRequest{}, 3, t0 + milliseconds(600)).size(), 1u);
    session_.tick(t0 + milliseconds(610));
    EXPECT_EQ(textOf(session_.takeOutput()),
              "loader: starting image 0\r\napp demo 2.0.1 image 0 unit " +
                  hexOf(model_.identity().uniqueId) + "\r\n");
    session_.tick(t0 + milliseconds(2000));
    EXPECT_TRUE(session_.takeOutput().bytes.empty()) << "a second announcement";
}

class PowerCutSessionTest : public SessionTest {
  protected:
    PowerCutSessionTest() : SessionTest({"power@erase:0x1800:1", "power@write:0x3080:2"}) {}
};

// A cut keeps what a NOR keeps (the bytes of the cut operation below the
// cut's address changed, the rest as before); the device answers nothing
// until it powers up again a second later, as a new device that runs its
// loader.
TEST_F(PowerCutSessionTest, ACutSilencesTheDeviceAndItComesBackAsNew) {
    const std::vector<uint8_t> old(0x3000, 0x5A);
    ASSERT_EQ(model_.write(0, old.data(), uint32_t(old.size())), FlashStatus::kOk);
    const auto t0 = steady_clock::now();
    ASSERT_EQ(send(SyncRequest{1, 9}, 1, t0).size(), 1u);
    EXPECT_TRUE(send(EraseRequest{0x1000, 1, 4096}, 2, t0).empty()) << "a cut device answered";
    EXPECT_EQ(logged("power cut in the middle of the erase at 0x00001800"), 1);
    for (uint32_t a : {0x0FFFu, 0x1000u, 0x17FFu, 0x1800u, 0x1FFFu})
        EXPECT_EQ(model_.flash()[a], a >= 0x1000 && a < 0x1800 ? 0xFF : 0x5A) << std::hex << a;
    EXPECT_TRUE(send(SyncRequest{2, 9}, 3, t0 + milliseconds(500)).empty());
    session_.tick(t0 + DeviceSession::kPowerOffMs + milliseconds(1));
    EXPECT_EQ(logged("power on"), 1);
    session_.tick(t0 + DeviceSession::kPowerOffMs + DeviceSession::kListenMs + milliseconds(2));
    EXPECT_EQ(textOf(session_.takeOutput()).rfind("loader: no good image (boot section: ", 0), 0u);

    // A new device: a new connection, the cut erase runs whole now.
    const auto t1 = t0 + milliseconds(1600);
    ASSERT_EQ(send(SyncRequest{3, 9}, 4, t1).size(), 1u);
    EXPECT_EQ(session_.connections(), 1);
    EXPECT_EQ(statusOf(EraseRequest{0x1000, 1, 4096}, 5), DeviceStatus::kOk);
    EXPECT_EQ(model_.flash()[0x1800], 0xFF);

    // The second write through 0x3080 is cut there: a write is cut page by
    // page, so the page below the cut is programmed, the rest of the
    // request not at all.
    const std::vector<uint8_t> zeros(0x200, 0x00);
    EXPECT_EQ(statusOf(EraseRequest{0x3000, 1, 4096}, 6), DeviceStatus::kOk);
    EXPECT_EQ(statusOf(WriteRequest{0x3000, zeros}, 7), DeviceStatus::kOk);
    EXPECT_EQ(statusOf(EraseRequest{0x3000, 1, 4096}, 8), DeviceStatus::kOk);
    EXPECT_TRUE(send(WriteRequest{0x3000, zeros}, 9).empty());
    for (uint32_t a : {0x3000u, 0x307Fu, 0x3080u, 0x30FFu, 0x3100u, 0x31FFu})
        EXPECT_EQ(model_.flash()[a], a < 0x3080 ? 0x00 : 0xFF) << std::hex << a;
}

}  // namespace
}  // namespace devsim
