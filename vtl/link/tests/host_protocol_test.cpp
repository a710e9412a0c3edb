#include "link/host_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtl::link {
namespace {

Frame frameOf(const std::vector<uint8_t> &bytes) {
    FrameDecoder d;
    d.push(bytes);
    auto f = d.next();
    EXPECT_TRUE(f);
    return f ? *f : Frame{};
}

// Each request's frame carries its command, its sequence number, and
// exactly the bytes the command table gives it: the time-outs are computed
// from those sizes. (That the device core understands what they carry is
// shown by the client's tests against it.)
TEST(Protocol, EveryRequestFrameHasItsCommandSequenceAndTableSize) {
    const std::vector<uint8_t> data(kMaxData, 0xA5);
    const std::vector<uint8_t> one = {0x42};
    const struct {
        Request request;
        size_t data;
    } cases[] = {
        {SyncRequest{0xDEADBEEF, 0x12345678, kProtocolVersion}, 0},
        {SetSpeedRequest{1500000}, 0},
        {EraseRequest{0x0003F000, 0x2001, 4096}, 0},
        {WriteRequest{0xFFFFF000, data}, kMaxData},
        {WriteRequest{7, one}, 1},
        {ReadRequest{0x00400000 - 4096, 4096}, 0},
        {ReadDeflateRequest{0x123, 1}, 0},
        {DigestRequest{0, 65536}, 0},
        {WriteDeflateRequest{0x1000, 20000, one}, 1},
        {RebootRequest{}, 0},
        {ByeRequest{}, 0},
    };
    uint8_t sequence = 250;
    for (const auto &c : cases) {
        const Command command = commandOf(c.request);
        SCOPED_TRACE(commandName(command));
        const auto bytes = encodeRequest(c.request, sequence);
        EXPECT_EQ(bytes.size(), requestSize(command, c.data));
        const Frame frame = frameOf(bytes);
        EXPECT_EQ(frame.command, static_cast<uint8_t>(command));
        EXPECT_EQ(frame.sequence, sequence);
        ++sequence;  // wraps past 255
    }
}

TEST(Protocol, ResponsesCarryStatusSequenceAndBody) {
    const std::vector<uint8_t> payload = {static_cast<uint8_t>(DeviceStatus::kFlashFailed), 1, 2,
                                          3};
    const Frame frame = frameOf(encodeFrame(0x85, 77, payload));
    const auto r = decodeResponse(frame);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, Command::kRead);
    EXPECT_EQ(r->sequence, 77);
    EXPECT_EQ(r->status, DeviceStatus::kFlashFailed);
    EXPECT_EQ(std::vector<uint8_t>(r->body.begin(), r->body.end()),
              std::vector<uint8_t>(payload.begin() + 1, payload.end()));

    // Requests, responses without a status and unknown commands are not answers.
    EXPECT_FALSE(decodeResponse(frameOf(encodeRequest(RebootRequest{}, 1))));
    EXPECT_FALSE(decodeResponse(Frame{0x86, 1, {}}));
    EXPECT_FALSE(decodeResponse(Frame{0xB3, 1, {0}}));
}

// A SYNC answer's body as a device sends it: the token, then the identity
// of `version` with every field numbered in order (1, 2, ...); from version
// 3 on a unique id of `uidLength` bytes 0xA0, 0xA1, ... (the rest of its 16
// zero) and the JEDEC flags and id.
std::vector<uint8_t> syncBody(uint32_t token, uint16_t version, uint8_t uidLength = 5,
                              uint8_t jedecFlags = 1) {
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(token, 4);
    put(version, 2);
    for (uint32_t field = 1; field <= 6; ++field) put(field, 4);
    put(7, 2);  // largest data
    put(8, 1);  // window
    if (version >= 2) {
        put(9, 4);
        put(10, 4);
        put(11, 1);
        put(12, 4);
    }
    if (version >= 3) {
        put(uidLength, 1);
        for (int i = 0; i < 16; ++i) put(i < uidLength ? 0xA0 + i : 0, 1);
        put(jedecFlags, 1);
        for (uint32_t v : {0x9Du, 0x70u, 0x19u}) put(v, 1);
    }
    return b;
}

TEST(Protocol, SyncBodyCarriesTokenAndIdentityOfEveryVersion) {
    const size_t sizes[] = {devcore::kIdentitySizeVersion1, devcore::kIdentitySizeVersion2,
                            kIdentitySize};
    for (uint16_t version = kOldestProtocolVersion; version <= kProtocolVersion; ++version) {
        SCOPED_TRACE(version);
        auto body = syncBody(0xCAFEF00D, version);
        EXPECT_EQ(body.size() + 1 + kFrameOverhead,
                  answerSize(Command::kSync) - kIdentitySize + sizes[version - 1]);
        const auto decoded = decodeSyncBody(body);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->token, 0xCAFEF00Du);
        const Identity &id = decoded->identity;
        EXPECT_EQ(id.version, version);
        EXPECT_EQ(id.flashSize, 1u);
        EXPECT_EQ(id.pageProgramUs, 6u);
        EXPECT_EQ(id.maxData, 7u);
        EXPECT_EQ(id.window, 8u);
        EXPECT_EQ(id.capabilities, version >= 2 ? 9u : 0u);
        EXPECT_EQ(id.digestKiBPerSec, version >= 2 ? 12u : 0u);
        using Uid = std::array<uint8_t, 16>;
        using Jedec = std::array<uint8_t, 3>;
        const bool ids = version >= 3;
        EXPECT_EQ(id.uniqueIdLength, ids ? 5 : 0);
        EXPECT_EQ(id.uniqueId, (ids ? Uid{{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}} : Uid{}));
        EXPECT_EQ(id.jedecKnown, ids);
        EXPECT_EQ(id.jedecId, (ids ? Jedec{{0x9D, 0x70, 0x19}} : Jedec{}));

        const std::vector<uint8_t> truncated(body.begin(), body.end() - 1);
        EXPECT_FALSE(decodeSyncBody(truncated));
        body.push_back(0x99);  // fields a later version may add are skipped
        EXPECT_TRUE(decodeSyncBody(body));
    }
}

TEST(Protocol, SyncBodyIdsAtTheirEdges) {
    struct Case {
        uint8_t uidLength;
        uint8_t jedecFlags;
        bool decodes;
        bool jedecKnown;
    } cases[] = {
        {0, 0, true, false},     // no id, the chip did not answer: the JEDEC bytes read as 0
        {16, 1, true, true},     // the whole field
        {17, 1, false, false},   // longer than the field: no identity
        {3, 0xFE, true, false},  // flag bits a later version may use are ignored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.uidLength} << "/" << int{c.jedecFlags});
        const auto decoded = decodeSyncBody(syncBody(1, 3, c.uidLength, c.jedecFlags));
        ASSERT_EQ(decoded.has_value(), c.decodes);
        if (!decoded) continue;
        EXPECT_EQ(decoded->identity.uniqueIdLength, c.uidLength);
        EXPECT_EQ(decoded->identity.jedecKnown, c.jedecKnown);
        EXPECT_EQ(decoded->identity.jedecId[0], c.jedecKnown ? 0x9D : 0);
    }
}

}  // namespace
}  // namespace vtl::link
