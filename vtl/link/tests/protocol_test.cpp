/*
 * Checks the link's wire format in both directions: requests and responses are encoded, their
 * bytes go through a FrameDecoder, and what comes out is compared with what went in. frameOf()
 * leads from bytes to a Frame, and sameRequest() compares the two request variants. Malformed
 * requests are built by hand as a Frame instead, so that they reach decodeRequest() without an
 * encoder. The last test holds the size constants against the lengths of really encoded frames.
 */
#include "link/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtl::link {
namespace {

// Uses a fresh decoder per call, so no bytes are left over from an earlier frame. A missing frame
// fails the test but does not stop it: the caller goes on with an empty Frame.
Frame frameOf(const std::vector<uint8_t> &bytes) {
    FrameDecoder d;
    d.push(bytes);
    auto f = d.next();
    EXPECT_TRUE(f);
    return f ? *f : Frame{};
}

// Compares two requests field by field (write data by content).
bool sameRequest(const Request &a, const Request &b) {
    // Must come first: std::get<T>(b) below throws when b holds another type than a.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            const T &y = std::get<T>(b);
            if constexpr (std::is_same_v<T, SyncRequest>) {
                return x.token == y.token && x.session == y.session && x.version == y.version;
            } else if constexpr (std::is_same_v<T, SetSpeedRequest>) {
                return x.baud == y.baud;
            } else if constexpr (std::is_same_v<T, EraseRequest>) {
                return x.address == y.address && x.length == y.length && x.unit == y.unit;
            } else if constexpr (std::is_same_v<T, WriteRequest>) {
                // The four-iterator form of std::equal compares the lengths too, so data cut short
                // or too long does not pass as equal.
                return x.address == y.address &&
                       std::equal(x.data.begin(), x.data.end(), y.data.begin(), y.data.end());
            } else if constexpr (std::is_same_v<T, ReadRequest> ||
                                 std::is_same_v<T, ReadDeflateRequest>) {
                return x.address == y.address && x.length == y.length;
            } else {
                // RebootRequest and ByeRequest end here, equal once their types match. A request
                // type with fields needs a branch of its own before it joins the table below, or a
                // field lost on the way would go unnoticed.
                return true;
            }
        },
        a);
}

TEST(Protocol, EveryRequestRoundTripsThroughItsFrame) {
    const std::vector<uint8_t> data(kMaxData, 0xA5);
    const std::vector<uint8_t> one = {0x42};
    // Includes edges of the ranges: the full write at 0xFFFFF000 ends exactly at 2^32, where a
    // 32-bit end address wraps to 0. The erase length 0x2001 is no multiple of its unit 4096 and
    // must still decode.
    const Request requests[] = {
        SyncRequest{0xDEADBEEF, 0x12345678, kProtocolVersion},
        SetSpeedRequest{1500000},
        EraseRequest{0x0003F000, 0x2001, 4096},
        WriteRequest{0xFFFFF000, data},
        WriteRequest{7, one},
        ReadRequest{0x00400000 - 4096, 4096},
        ReadDeflateRequest{0x00400000 - 4096, 4096},
        ReadDeflateRequest{0x123, 1},
        RebootRequest{},
        ByeRequest{},
    };
    // Ten requests starting at 250 use the numbers 250 to 255 and then 0 to 3.
    uint8_t sequence = 250;
    for (const Request &request : requests) {
        SCOPED_TRACE(commandName(commandOf(request)));
        const Frame frame = frameOf(encodeRequest(request, sequence));
        EXPECT_EQ(frame.command, static_cast<uint8_t>(commandOf(request)));
        EXPECT_EQ(frame.sequence, sequence);
        Request decoded;
        // Stops the test on failure, since `decoded` would then hold nothing worth comparing.
        ASSERT_EQ(decodeRequest(frame, decoded), Status::kOk);
        EXPECT_TRUE(sameRequest(request, decoded));
        ++sequence;  // wraps past 255
    }
}

TEST(Protocol, MalformedRequestsGetTheirStatus) {
    struct Case {
        const char *what;
        uint8_t command;
        std::vector<uint8_t> payload;
        Status expected;
    };
    // Four address bytes, then one data byte more than a write may carry.
    const std::vector<uint8_t> tooMuch(4 + kMaxData + 1, 0);
    // 0x84 is WRITE (0x04) with the top bit that marks a response. In the over-long reads the
    // length bytes 01 10 00 00, low byte first, are 0x1001 = 4097, one more than allowed.
    const Case cases[] = {
        {"unknown command", 0x33, {}, Status::kUnknownCommand},
        {"command 0", 0x00, {}, Status::kUnknownCommand},
        {"a response sent as request", 0x84, {0}, Status::kUnknownCommand},
        {"short SYNC", 0x01, {1, 2, 3, 4, 5, 6, 7, 8, 9}, Status::kBadRequest},
        {"long SET_SPEED", 0x02, {0, 0, 0, 0, 0}, Status::kBadRequest},
        {"ERASE without unit", 0x03, {0, 0, 0, 0, 1, 0, 0, 0}, Status::kBadRequest},
        {"WRITE without data", 0x04, {0, 0, 0, 0}, Status::kBadRequest},
        {"WRITE over 4 KiB", 0x04, tooMuch, Status::kBadRequest},
        {"READ of 0 bytes", 0x05, {0, 0, 0, 0, 0, 0, 0, 0}, Status::kBadRequest},
        {"READ over 4 KiB", 0x05, {0, 0, 0, 0, 0x01, 0x10, 0, 0}, Status::kBadRequest},
        {"READ_Z of 0 bytes", 0x0A, {0, 0, 0, 0, 0, 0, 0, 0}, Status::kBadRequest},
        {"READ_Z over 4 KiB", 0x0A, {0, 0, 0, 0, 0x01, 0x10, 0, 0}, Status::kBadRequest},
        {"REBOOT with payload", 0x06, {1}, Status::kBadRequest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Frame frame{c.command, 1, c.payload};
        Request out;
        EXPECT_EQ(decodeRequest(frame, out), c.expected);
    }
}

TEST(Protocol, ResponsesCarryStatusSequenceAndBody) {
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t> body = {1, 2, 3};
    // A failure status together with a body: the body must come through whatever the status is.
    encodeResponse(Command::kRead, 77, Status::kFlashFailed, body, bytes);
    const Frame frame = frameOf(bytes);
    // READ is 0x05, and its response sets the top bit: 0x05 | 0x80 = 0x85.
    EXPECT_EQ(frame.command, 0x85);
    const auto r = decodeResponse(frame);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, Command::kRead);
    EXPECT_EQ(r->sequence, 77);
    EXPECT_EQ(r->status, Status::kFlashFailed);
    EXPECT_EQ(std::vector<uint8_t>(r->body.begin(), r->body.end()), body);

    // Requests, responses without a status and unknown commands are not answers.
    EXPECT_FALSE(decodeResponse(frameOf(encodeRequest(RebootRequest{}, 1))));
    // 0x86 answers REBOOT but lacks the status byte. 0xB3 has one, so only its unknown command,
    // 0x33, can be the reason to refuse it.
    EXPECT_FALSE(decodeResponse(Frame{0x86, 1, {}}));
    EXPECT_FALSE(decodeResponse(Frame{0xB3, 1, {0}}));
}

TEST(Protocol, SyncBodyCarriesTokenAndIdentity) {
    // Each field set here gets a different value, so two fields swapped between encoder and
    // decoder would show.
    Identity id;
    id.flashSize = 8u << 20;
    id.largeEraseMs = 150;
    id.smallEraseMs = 45;
    id.pageProgramUs = 700;
    id.maxData = 2048;
    id.window = 3;
    auto body = encodeSyncBody(0xCAFEF00D, id);
    auto decoded = decodeSyncBody(body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->token, 0xCAFEF00Du);
    EXPECT_EQ(decoded->identity, id);

    const std::vector<uint8_t> truncated(body.begin(), body.end() - 1);
    EXPECT_FALSE(decodeSyncBody(truncated));
    body.push_back(0x99);  // fields a later version may add are skipped
    EXPECT_TRUE(decodeSyncBody(body));
}

// The time-outs are computed from these sizes: they must be the real ones.
TEST(Protocol, FrameSizeConstantsMatchTheEncoding) {
    const std::vector<uint8_t> data(100);
    EXPECT_EQ(encodeRequest(SyncRequest{}, 0).size(), kSyncRequestSize);
    EXPECT_EQ(encodeRequest(EraseRequest{}, 0).size(), kEraseRequestSize);
    EXPECT_EQ(encodeRequest(ReadRequest{}, 0).size(), kReadRequestSize);
    EXPECT_EQ(encodeRequest(WriteRequest{0, data}, 0).size(), writeRequestSize(100));
    std::vector<uint8_t> out;
    // `out` is cleared before each further response, so that every size measured is that of a
    // single frame.
    encodeResponse(Command::kSync, 0, Status::kOk, encodeSyncBody(0, Identity{}), out);
    EXPECT_EQ(out.size(), kSyncResponseSize);
    out.clear();
    encodeResponse(Command::kRead, 0, Status::kOk, data, out);
    EXPECT_EQ(out.size(), readResponseSize(100));
    out.clear();
    // The answer to a deflate read starts with a byte naming its encoding, so 100 bytes of data
    // make a body of 101.
    std::vector<uint8_t> plainAnswer = {static_cast<uint8_t>(ReadEncoding::kPlain)};
    plainAnswer.insert(plainAnswer.end(), data.begin(), data.end());
    encodeResponse(Command::kReadDeflate, 0, Status::kOk, plainAnswer, out);
    EXPECT_EQ(out.size(), readDeflateResponseSize(100));
    out.clear();
    encodeResponse(Command::kWrite, 0, Status::kOk, {}, out);
    EXPECT_EQ(out.size(), kStatusResponseSize);
}

}  // namespace
}  // namespace vtl::link
