// The device core against a scripted board: how it drives the flash (units,
// pages, busy polling), its limits, and how it finds frames in a byte stream
// that comes in pieces. Requests are encoded and answers decoded with the
// host's own codec, so both ends are checked against each other.
#include "devcore/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "link/frame.h"
#include "link/host_protocol.h"
#include "zlib_codec.h"

namespace {

using namespace vtl::link;

struct Call {
    uint32_t address;
    uint32_t length;  // the unit for an erase
    bool operator==(const Call &) const = default;
};

class ScriptedBoard : public devcore::Board {
  public:
    explicit ScriptedBoard(uint32_t size = 1u << 20) : flash(size, 0xFF) {}

    size_t uartRead(uint8_t *buffer, size_t capacity) override {
        size_t n = 0;
        while (n < capacity && n < readPiece && !input.empty()) {
            buffer[n++] = input.front();
            input.pop_front();
        }
        return n;
    }
    void uartWrite(const uint8_t *data, size_t length) override {
        output.insert(output.end(), data, data + length);
    }
    bool uartSupports(uint32_t) override { return true; }
    void uartSetSpeed(uint32_t) override {}
    devcore::FlashInfo flashInfo() override {
        devcore::FlashInfo info{static_cast<uint32_t>(flash.size()), 100, 40, 2000};
        info.largeEraseUnit = largeUnit;
        info.smallEraseUnit = smallUnit;
        if (jedec) {
            info.jedecKnown = true;
            std::copy(jedec->begin(), jedec->end(), info.jedecId);
        }
        return info;
    }
    size_t uniqueId(uint8_t *out, size_t capacity) override {
        const size_t n = std::min(capacity, uid.size());
        std::copy_n(uid.begin(), n, out);
        return n;
    }
    bool flashRead(uint32_t address, uint8_t *out, uint32_t length) override {
        if (failReads) return false;
        std::copy_n(flash.begin() + address, length, out);
        return true;
    }
    bool flashErase(uint32_t address, uint32_t unit) override {
        erases.push_back({address, unit});
        std::fill_n(flash.begin() + address, unit, 0xFF);
        busyLeft = busyPolls;
        return true;
    }
    bool flashProgram(uint32_t address, const uint8_t *data, uint32_t length) override {
        programs.push_back({address, length});
        for (uint32_t i = 0; i < length; ++i) flash[address + i] &= data[i];
        busyLeft = busyPolls;
        return true;
    }
    // Each poll of a busy chip lets a millisecond pass.
    bool flashBusy() override {
        if (busyLeft == 0) return false;
        if (busyLeft > 0) --busyLeft;
        ++clock;
        return true;
    }
    uint32_t millis() override { return clock; }
    void reboot() override {}

    std::vector<uint8_t> flash;
    std::vector<uint8_t> uid;
    std::optional<std::array<uint8_t, 3>> jedec;
    uint32_t largeUnit = 0;  // 0: the usual 64 KiB and 4 KiB
    uint32_t smallUnit = 0;
    bool failReads = false;
    std::deque<uint8_t> input;
    size_t readPiece = 64;
    std::vector<uint8_t> output;
    std::vector<Call> erases;
    std::vector<Call> programs;
    int busyPolls = 0;  // per operation; -1: the chip never finishes
    int busyLeft = 0;
    uint32_t clock = 1000;
};

std::vector<Frame> framesIn(const std::vector<uint8_t> &bytes) {
    std::vector<Frame> frames;
    FrameDecoder decoder;
    decoder.push(bytes);
    while (auto f = decoder.next()) frames.push_back(std::move(*f));
    return frames;
}

std::vector<Response> answersIn(const std::vector<uint8_t> &bytes, std::vector<Frame> &frames) {
    frames = framesIn(bytes);
    std::vector<Response> responses;
    for (const Frame &f : frames) {
        auto r = decodeResponse(f);
        EXPECT_TRUE(r) << "not a response";
        if (r) responses.push_back(*r);
    }
    return responses;
}

DeviceStatus statusOf(devcore::Device &device, ScriptedBoard &board, const Request &request) {
    board.output.clear();
    const auto bytes = encodeRequest(request, 7);
    device.receive(bytes.data(), bytes.size());
    std::vector<Frame> frames;
    const auto answers = answersIn(board.output, frames);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? DeviceStatus::kUnknownCommand : answers[0].status;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

// A write is programmed page by page, never across a page boundary, every
// byte once and in order.
TEST(DeviceCore, WritesAreCutAtPageBoundaries) {
    struct Case {
        uint32_t address;
        uint32_t length;
        std::vector<Call> programs;
    };
    const Case cases[] = {
        {0x1000, 512, {{0x1000, 256}, {0x1100, 256}}},
        {0x11F0, 0x30, {{0x11F0, 0x10}, {0x1200, 0x20}}},
        {0x12FF, 1, {{0x12FF, 1}}},
        {0x13FF, 258, {{0x13FF, 1}, {0x1400, 256}, {0x1500, 1}}},
        {0xFFF00, 256, {{0xFFF00, 256}}},  // the last page of the flash
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.length);
        ScriptedBoard board;
        devcore::Device device(board);
        const auto data = pattern(c.length);
        EXPECT_EQ(statusOf(device, board, WriteRequest{c.address, data}), DeviceStatus::kOk);
        EXPECT_EQ(board.programs, c.programs);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), board.flash.begin() + c.address));
    }
}

TEST(DeviceCore, EraseTouchesEveryUnitOfItsRangeOnce) {
    struct Case {
        uint32_t address, length, unit;
        DeviceStatus status;
        std::vector<Call> erases;
    };
    const Case cases[] = {
        {0x2F000, 0x2000, 65536, DeviceStatus::kOk, {{0x20000, 65536}, {0x30000, 65536}}},
        {0x1FFF, 2, 4096, DeviceStatus::kOk, {{0x1000, 4096}, {0x2000, 4096}}},
        {0x5000, 0, 4096, DeviceStatus::kOk, {}},
        {0xF0000, 0x10000, 65536, DeviceStatus::kOk, {{0xF0000, 65536}}},
        {0xFF000, 0x1001, 4096, DeviceStatus::kOutOfRange, {}},
        {0xFFFFF000, 0x2000, 4096, DeviceStatus::kOutOfRange, {}},  // the end wraps around 2^32
        {0, 4096, 8192, DeviceStatus::kBadRequest, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.length);
        ScriptedBoard board;
        std::fill(board.flash.begin(), board.flash.end(), 0x00);  // nothing blank
        devcore::Device device(board);
        EXPECT_EQ(statusOf(device, board, EraseRequest{c.address, c.length, c.unit}), c.status);
        EXPECT_EQ(board.erases, c.erases);
    }
}

// A unit that reads all 0xFF is not erased; one byte that is not, even the
// unit's very last, makes it erased. A unit whose check cannot read the
// flash fails the request before anything is erased.
TEST(DeviceCore, BlankUnitsAreNotErased) {
    struct Case {
        const char *name;
        uint32_t dirty;  // the one byte that is not 0xFF; 0: none
        bool failReads;
        uint32_t address, length, unit;
        DeviceStatus status;
        std::vector<Call> erases;
    };
    const Case cases[] = {
        {"all blank", 0, false, 0x20000, 0x20000, 65536, DeviceStatus::kOk, {}},
        {"last byte of a 64 KiB unit",
         0x2FFFF,
         false,
         0x20000,
         0x20000,
         65536,
         DeviceStatus::kOk,
         {{0x20000, 65536}}},
        {"first byte of a 64 KiB unit",
         0x30000,
         false,
         0x20000,
         0x20000,
         65536,
         DeviceStatus::kOk,
         {{0x30000, 65536}}},
        {"last byte of a 4 KiB unit",
         0x21FFF,
         false,
         0x21000,
         0x2000,
         4096,
         DeviceStatus::kOk,
         {{0x21000, 4096}}},
        {"just past the range", 0x23000, false, 0x21000, 0x2000, 4096, DeviceStatus::kOk, {}},
        {"unreadable", 0x20000, true, 0x20000, 0x10000, 65536, DeviceStatus::kFlashFailed, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBoard board;
        if (c.dirty != 0) board.flash[c.dirty] = 0x7F;
        board.failReads = c.failReads;
        devcore::Device device(board);
        EXPECT_EQ(statusOf(device, board, EraseRequest{c.address, c.length, c.unit}), c.status);
        EXPECT_EQ(board.erases, c.erases);
        EXPECT_EQ(std::count(board.flash.begin(), board.flash.end(), 0xFF),
                  static_cast<long>(board.flash.size()) -
                      (c.dirty != 0 && (c.erases.empty() || c.failReads) ? 1 : 0));
    }
}

// A chip with other erase units announces them and is asked for no other.
TEST(DeviceCore, EraseUnitsAreTheChipsOwn) {
    ScriptedBoard board;
    std::fill(board.flash.begin(), board.flash.end(), 0x00);
    board.largeUnit = 256 * 1024;
    board.smallUnit = 8192;
    devcore::Device device(board);
    board.output.clear();
    const auto sync = encodeRequest(SyncRequest{1, 2}, 1);
    device.receive(sync.data(), sync.size());
    std::vector<Frame> frames;
    const auto answers = answersIn(board.output, frames);
    ASSERT_EQ(answers.size(), 1u);
    const auto body = decodeSyncBody(answers[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->identity.largeEraseUnit, 256u * 1024);
    EXPECT_EQ(body->identity.smallEraseUnit, 8192u);

    EXPECT_EQ(statusOf(device, board, EraseRequest{0, 65536, 65536}), DeviceStatus::kBadRequest);
    EXPECT_EQ(statusOf(device, board, EraseRequest{0, 4096, 4096}), DeviceStatus::kBadRequest);
    EXPECT_TRUE(board.erases.empty());
    EXPECT_EQ(statusOf(device, board, EraseRequest{0x41000, 0x1000, 8192}), DeviceStatus::kOk);
    EXPECT_EQ(statusOf(device, board, EraseRequest{0x40000, 1, 256 * 1024}), DeviceStatus::kOk);
    EXPECT_EQ(board.erases, (std::vector<Call>{{0x40000, 8192}, {0x40000, 256 * 1024}}));
}

// The core waits for a busy chip as long as its worst case allows, then
// gives up and reports the failure instead of hanging.
TEST(DeviceCore, BusyChipIsAwaitedThenGivenUpOn) {
    ScriptedBoard board;
    std::fill(board.flash.begin(), board.flash.end(), 0x00);  // every unit needs its erase
    devcore::Device device(board);
    board.busyPolls = 150;  // longer than the 100 ms worst case, within twice it
    EXPECT_EQ(statusOf(device, board, EraseRequest{0, 65536, 65536}), DeviceStatus::kOk);

    board.busyPolls = -1;
    const uint32_t before = board.clock;
    EXPECT_EQ(statusOf(device, board, EraseRequest{0x10000, 4096, 4096}),
              DeviceStatus::kFlashFailed);
    EXPECT_GE(board.clock - before, 80u);
    EXPECT_EQ(statusOf(device, board, WriteRequest{0x20000, pattern(300)}),
              DeviceStatus::kFlashFailed);
    EXPECT_EQ(board.programs.size(), 1u) << "programming went on after a page failed";
}

// Requests that cannot be carried out as sent are answered with the status
// that says why, and change nothing; answers sent back at the device are
// ignored.
TEST(DeviceCore, MalformedRequestsGetTheirStatus) {
    struct Case {
        const char *what;
        uint8_t command;
        std::vector<uint8_t> payload;
        std::optional<DeviceStatus> expected;  // nothing: no answer at all
    };
    const std::vector<uint8_t> tooMuch(4 + kMaxData + 1, 0);
    const Case cases[] = {
        {"unknown command", 0x33, {}, DeviceStatus::kUnknownCommand},
        {"command 0", 0x00, {}, DeviceStatus::kUnknownCommand},
        {"an answer sent back", 0x84, {0}, std::nullopt},
        {"short SYNC", 0x01, {1, 2, 3, 4, 5, 6, 7, 8, 9}, DeviceStatus::kBadRequest},
        {"long SET_SPEED", 0x02, {0, 0, 0, 0, 0}, DeviceStatus::kBadRequest},
        {"ERASE without unit", 0x03, {0, 0, 0, 0, 1, 0, 0, 0}, DeviceStatus::kBadRequest},
        {"WRITE without data", 0x04, {0, 0, 0, 0}, DeviceStatus::kBadRequest},
        {"WRITE over 4 KiB", 0x04, tooMuch, DeviceStatus::kBadRequest},
        {"READ of 0 bytes", 0x05, {0, 0, 0, 0, 0, 0, 0, 0}, DeviceStatus::kBadRequest},
        {"READ over 4 KiB", 0x05, {0, 0, 0, 0, 0x01, 0x10, 0, 0}, DeviceStatus::kBadRequest},
        {"READ_Z of 0 bytes", 0x0A, {0, 0, 0, 0, 0, 0, 0, 0}, DeviceStatus::kBadRequest},
        {"READ_Z over 4 KiB", 0x0A, {0, 0, 0, 0, 0x01, 0x10, 0, 0}, DeviceStatus::kBadRequest},
        {"READ_Z without length", 0x0A, {0, 0, 0, 0}, DeviceStatus::kBadRequest},
        {"REBOOT with payload", 0x06, {1}, DeviceStatus::kBadRequest},
        {"SET_SPEED below 300 baud", 0x02, {0x2B, 0x01, 0, 0}, DeviceStatus::kBadSpeed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBoard board;
        devcore::Device device(board);
        const auto bytes = encodeFrame(c.command, 9, c.payload);
        device.receive(bytes.data(), bytes.size());
        const auto frames = framesIn(board.output);
        if (!c.expected) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].command, c.command | kResponseBit);
        EXPECT_EQ(frames[0].sequence, 9);
        ASSERT_EQ(frames[0].payload.size(), 1u);
        EXPECT_EQ(frames[0].payload[0], static_cast<uint8_t>(*c.expected));
        EXPECT_TRUE(board.erases.empty() && board.programs.empty());
    }
}

// A board with a small receive buffer announces smaller limits and the core
// keeps to them.
TEST(DeviceCore, AnnouncedLimitsAreKept) {
    ScriptedBoard board;
    devcore::Device device(board, devcore::DeviceConfig{.maxData = 1024, .window = 2});
    board.output.clear();
    const auto sync = encodeRequest(SyncRequest{42, 9}, 1);
    device.receive(sync.data(), sync.size());
    std::vector<Frame> frames;
    const auto answers = answersIn(board.output, frames);
    ASSERT_EQ(answers.size(), 1u);
    const auto body = decodeSyncBody(answers[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->token, 42u);
    // A board that names no hashing speed gets the core's cautious 256 KiB/s;
    // one without ids reports none.
    EXPECT_EQ(body->identity,
              (Identity{3, 1u << 20, 65536, 4096, 100, 40, 2000, 1024, 2,
                        kCapDigest | kCapWriteDeflate | kCapReadDeflate, kMaxInflated, 12, 256}));

    EXPECT_EQ(statusOf(device, board, WriteRequest{0, pattern(1024)}), DeviceStatus::kOk);
    EXPECT_EQ(statusOf(device, board, WriteRequest{0x1000, pattern(1025)}),
              DeviceStatus::kBadRequest);
    EXPECT_EQ(statusOf(device, board, ReadRequest{0, 1025}), DeviceStatus::kBadRequest);
    EXPECT_EQ(statusOf(device, board, ReadRequest{0, 1024}), DeviceStatus::kOk);
    EXPECT_EQ(statusOf(device, board, ReadDeflateRequest{0, 1025}), DeviceStatus::kBadRequest);
    EXPECT_EQ(statusOf(device, board, ReadDeflateRequest{0, 1024}), DeviceStatus::kOk);
}

// The ids the board has reach the host from version 3 on; a core configured
// for an older version answers with that version's identity, which the host
// reads without them.
TEST(DeviceCore, IdentityOfEachVersionCarriesWhatTheBoardHas) {
    ScriptedBoard board;
    board.uid = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};
    board.jedec = std::array<uint8_t, 3>{0x9D, 0x70, 0x19};
    const size_t identitySizes[] = {devcore::kIdentitySizeVersion1, devcore::kIdentitySizeVersion2,
                                    devcore::kIdentitySize};
    for (uint16_t version = 1; version <= 3; ++version) {
        SCOPED_TRACE(version);
        devcore::Device device(board, devcore::DeviceConfig{.protocolVersion = version});
        board.output.clear();
        const auto sync = encodeRequest(SyncRequest{7, version}, 1);
        device.receive(sync.data(), sync.size());
        std::vector<Frame> frames;
        const auto answers = answersIn(board.output, frames);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].body.size(), 4 + identitySizes[version - 1]);
        const auto body = decodeSyncBody(answers[0].body);
        ASSERT_TRUE(body);
        const Identity &id = body->identity;
        EXPECT_EQ(id.version, version);
        EXPECT_EQ(id.uniqueIdLength, version >= 3 ? 16 : 0);
        EXPECT_EQ(std::vector<uint8_t>(id.uniqueId.begin(), id.uniqueId.end()),
                  version >= 3 ? board.uid : std::vector<uint8_t>(16, 0));
        EXPECT_EQ(id.jedecKnown, version >= 3);
        EXPECT_EQ(id.jedecId[0], version >= 3 ? 0x9D : 0);
    }
}

// Every answer of the device has the size the command table gives it: the
// host's time-outs and window arithmetic are computed from that table.
TEST(DeviceCore, AnswersHaveTheSizesOfTheCommandTable) {
    ScriptedBoard board;
    devcore::Device device(board);
    // Bytes that do not shrink: READ_Z answers at its longest.
    std::mt19937 random(5);
    std::vector<uint8_t> noise(4096);
    for (auto &b : noise) b = static_cast<uint8_t>(random());
    const struct {
        Request request;
        uint32_t data;  // bytes asked for
    } cases[] = {
        {SyncRequest{1, 2}, 0},
        {EraseRequest{0x10000, 4096, 4096}, 0},
        {WriteRequest{0x10000, noise}, 0},
        {ReadRequest{0x10000, 4096}, 4096},
        {ReadDeflateRequest{0x10000, 4096}, 4096},
        {DigestRequest{0x10000, 4096}, 0},
        {RebootRequest{}, 0},
        {SetSpeedRequest{115200}, 0},
        {ByeRequest{}, 0},
    };
    uint8_t sequence = 1;
    for (const auto &c : cases) {
        const Command command = commandOf(c.request);
        SCOPED_TRACE(commandName(command));
        board.output.clear();
        const auto bytes = encodeRequest(c.request, sequence++);
        device.receive(bytes.data(), bytes.size());
        std::vector<Frame> frames;
        const auto answers = answersIn(board.output, frames);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, DeviceStatus::kOk);
        EXPECT_EQ(board.output.size(), answerSize(command, c.data));
    }
}

// READ_Z carries the flash bytes compressed when that is shorter and plain
// otherwise, marked by the encoding byte; zlib decodes what the core encoded.
// A core configured for the first protocol version does not know it.
TEST(DeviceCore, ReadDeflateAnswersCompressedOnlyWhenItShrinks) {
    std::mt19937 random(11);
    std::vector<uint8_t> noise(4096);
    for (auto &b : noise) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> code = pattern(4096);
    std::copy_n(noise.begin(), 1000, code.begin() + 2000);
    struct Case {
        const char *what;
        uint32_t address;
        std::vector<uint8_t> data;  // planted at the address; read whole
        bool packed;
    };
    const Case cases[] = {
        {"erased flash", 0x1000, std::vector<uint8_t>(4096, 0xFF), true},
        {"repeats around noise", 0x2000, code, true},
        {"random", 0x3000, noise, false},
        {"one byte", 0x4000, {0x5A}, false},
        {"the last bytes of the flash", (1u << 20) - 100, std::vector<uint8_t>(100, 0), true},
    };
    ScriptedBoard board;
    devcore::Device device(board);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::copy(c.data.begin(), c.data.end(), board.flash.begin() + c.address);
        board.output.clear();
        const auto bytes =
            encodeRequest(ReadDeflateRequest{c.address, static_cast<uint32_t>(c.data.size())}, 3);
        device.receive(bytes.data(), bytes.size());
        std::vector<Frame> frames;
        const auto answers = answersIn(board.output, frames);
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].status, DeviceStatus::kOk);
        const auto body = answers[0].body;
        ASSERT_GE(body.size(), 2u);
        const auto data = body.subspan(1);
        EXPECT_EQ(body[0] == static_cast<uint8_t>(ReadEncoding::kDeflate), c.packed);
        if (body[0] == static_cast<uint8_t>(ReadEncoding::kPlain)) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), c.data.begin(), c.data.end()));
            continue;
        }
        ASSERT_EQ(body[0], static_cast<uint8_t>(ReadEncoding::kDeflate));
        EXPECT_LT(data.size(), c.data.size());
        std::vector<uint8_t> back;
        EXPECT_TRUE(testsupport::inflateRaw(data.data(), data.size(), c.data.size() + 1, back));
        EXPECT_EQ(back, c.data);
    }
    EXPECT_EQ(statusOf(device, board, ReadDeflateRequest{(1u << 20) - 100, 101}),
              DeviceStatus::kOutOfRange);

    devcore::Device older(board, devcore::DeviceConfig{.protocolVersion = 1});
    EXPECT_EQ(statusOf(older, board, ReadDeflateRequest{0, 16}), DeviceStatus::kUnknownCommand);
}

// Frames are found however the bytes are cut into pieces, behind garbage
// that looks like a frame start, and when more frames arrive at once than
// the core's frame buffer holds.
TEST(DeviceCore, FramesAreFoundInAnyPiecesOfTheStream) {
    std::vector<uint8_t> stream = {0xA5, 0xA5, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x99, 0xA5};
    std::vector<uint8_t> expected(3 * 4096);
    for (uint8_t sequence = 1; sequence <= 3; ++sequence) {
        const auto data = pattern(4096 + sequence);
        std::copy_n(data.begin(), 4096, expected.begin() + (sequence - 1) * 4096);
        encodeRequest(WriteRequest{(sequence - 1) * 4096u, {data.data(), 4096}}, sequence, stream);
    }
    encodeRequest(ReadRequest{0, 3}, 4, stream);

    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, stream.size()}) {
        SCOPED_TRACE(piece);
        ScriptedBoard board;
        devcore::Device device(board);
        if (piece == stream.size()) {
            device.receive(stream.data(), stream.size());
        } else {
            board.readPiece = piece;
            board.input.assign(stream.begin(), stream.end());
            while (!board.input.empty()) device.poll();
        }
        std::vector<Frame> frames;
        const auto answers = answersIn(board.output, frames);
        ASSERT_EQ(answers.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(frames[i].sequence, i + 1);
            EXPECT_EQ(answers[i].status, DeviceStatus::kOk);
        }
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), board.flash.begin()));
        EXPECT_EQ(std::vector<uint8_t>(answers[3].body.begin(), answers[3].body.end()),
                  std::vector<uint8_t>(expected.begin(), expected.begin() + 3));
    }
}

}  // namespace
