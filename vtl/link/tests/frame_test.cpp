#include "link/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vtl::link {
namespace {

std::vector<uint8_t> payloadOf(size_t n, uint8_t seed) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 31);
    return p;
}

std::vector<Frame> decodeAll(const std::vector<uint8_t> &stream) {
    FrameDecoder d;
    d.push(stream);
    std::vector<Frame> frames;
    while (auto f = d.next()) frames.push_back(std::move(*f));
    return frames;
}

void expectFrame(const Frame &f, uint8_t command, uint8_t sequence,
                 const std::vector<uint8_t> &payload) {
    EXPECT_EQ(f.command, command);
    EXPECT_EQ(f.sequence, sequence);
    EXPECT_EQ(f.payload, payload);
}

TEST(FrameCodec, RoundTripsEveryPayloadSize) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{4096}, kMaxPayload}) {
        SCOPED_TRACE(n);
        const auto payload = payloadOf(n, static_cast<uint8_t>(n));
        const auto bytes = encodeFrame(0x84, 0xFE, payload);
        ASSERT_EQ(bytes.size(), n + kFrameOverhead);
        const auto frames = decodeAll(bytes);
        ASSERT_EQ(frames.size(), 1u);
        expectFrame(frames[0], 0x84, 0xFE, payload);
    }
}

// Any single corrupted byte of a frame must make the decoder drop that frame,
// never hand out a wrong one, and still find the good frame behind it.
TEST(FrameCodec, NeverAcceptsAFrameWithACorruptedByte) {
    const auto payloadA = payloadOf(40, 7);
    const auto payloadB = payloadOf(12, 99);
    const auto a = encodeFrame(0x04, 1, payloadA);
    const auto b = encodeFrame(0x05, 2, payloadB);
    for (size_t i = 0; i < a.size(); ++i) {
        for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF, 0x5A}) {
            SCOPED_TRACE(testing::Message() << "byte " << i << " xor " << int{flip});
            auto stream = a;
            stream[i] ^= flip;
            stream.insert(stream.end(), b.begin(), b.end());
            const auto frames = decodeAll(stream);
            ASSERT_EQ(frames.size(), 1u);
            expectFrame(frames[0], 0x05, 2, payloadB);
        }
    }
}

// A lost byte costs the frame it was in, not the one after it, even though
// the damaged frame's length reaches into the next one.
TEST(FrameCodec, LostByteCostsOnlyItsOwnFrame) {
    const auto a = encodeFrame(0x04, 1, payloadOf(100, 1));
    const auto b = encodeFrame(0x84, 2, payloadOf(3, 2));
    const auto c = encodeFrame(0x05, 3, payloadOf(0, 3));
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        auto stream = a;
        stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(i));
        stream.insert(stream.end(), b.begin(), b.end());
        stream.insert(stream.end(), c.begin(), c.end());
        const auto frames = decodeAll(stream);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].sequence, 2);
        EXPECT_EQ(frames[1].sequence, 3);
    }
}

TEST(FrameCodec, FindsFramesAmongGarbageThatLooksLikeFrames) {
    std::mt19937 random(5);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 200; ++i) {
        // Garbage rich in marker bytes and truncated frame starts.
        const int junk = static_cast<int>(random() % 40);
        for (int j = 0; j < junk; ++j) {
            const uint32_t r = random() % 4;
            stream.push_back(r == 0   ? kMarker0
                             : r == 1 ? kMarker1
                                      : static_cast<uint8_t>(random()));
        }
        if (i % 7 == 0) {
            auto cut = encodeFrame(0x03, 0xEE, payloadOf(20, 0));
            stream.insert(stream.end(), cut.begin(), cut.begin() + 9);
        }
        encodeFrame(0x05, static_cast<uint8_t>(i), payloadOf(static_cast<size_t>(i % 50), 3),
                    stream);
    }
    const auto frames = decodeAll(stream);
    ASSERT_EQ(frames.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        expectFrame(frames[i], 0x05, static_cast<uint8_t>(i),
                    payloadOf(static_cast<size_t>(i % 50), 3));
    }
}

// The host pulls exactly bytesWanted() bytes at a time from the port; it
// must get each frame as soon as its last byte is in, never later.
TEST(FrameCodec, PullingBytesWantedEndsExactlyAtEachFrame) {
    std::vector<uint8_t> stream = {0x00, kMarker0, 0x13, kMarker0, kMarker1, 0x40};
    std::vector<size_t> ends;
    for (size_t n : {size_t{0}, size_t{5}, size_t{4096}, size_t{1}}) {
        encodeFrame(0x85, static_cast<uint8_t>(n), payloadOf(n, 0), stream);
        ends.push_back(stream.size());
        stream.push_back(0x77);  // a stray byte between frames
    }
    FrameDecoder d;
    size_t pos = 0;
    std::vector<size_t> seenAt;
    while (pos < stream.size()) {
        const size_t want = d.bytesWanted();
        ASSERT_GT(want, 0u);
        const size_t n = std::min(want, stream.size() - pos);
        d.push(stream.data() + pos, n);
        pos += n;
        while (auto f = d.next()) seenAt.push_back(pos);
    }
    EXPECT_EQ(seenAt, ends);
}

TEST(FrameCodec, RejectsALengthBeyondTheLimitAtOnce) {
    // A header whose check is right but whose length is too large: the
    // decoder must not wait for 60 KiB that will never come.
    std::vector<uint8_t> header = {kMarker0, kMarker1, 0x00, 0xF0, 0x04, 0x01, 0};
    header[6] = headerCheck(header.data() + 2);
    FrameDecoder d;
    d.push(header);
    EXPECT_FALSE(d.next());
    EXPECT_LE(d.bytesWanted(), kHeaderSize);
    d.push(encodeFrame(0x04, 9, payloadOf(2, 0)));
    auto f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sequence, 9);
}

}  // namespace
}  // namespace vtl::link
