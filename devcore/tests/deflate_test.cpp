/*
 * Checks a raw deflate encoder by decoding its streams with zlib and comparing the result with the
 * input. Generated buffers, from empty up to the largest accepted size, go through run(), which
 * hands its output to a callback or, given none, only counts it. The returned size ties the checks
 * together: it must equal both the collected and the counted bytes, while 0 reports a refusal.
 */
#include "devcore/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "zlib_codec.h"

namespace devcore {
namespace {

using Bytes = std::vector<uint8_t>;

// zlib's raw inflate of a whole stream; false unless the stream ends exactly
// at the end of the input.
bool inflateRaw(const Bytes &stream, Bytes &out) {
    return testsupport::inflateRaw(stream.data(), stream.size(), 70000, out);
}

// Appends, so output may come in several pieces; context must point to a Bytes that is empty when
// the run starts.
void collect(void *context, const uint8_t *data, size_t length) {
    auto *out = static_cast<Bytes *>(context);
    out->insert(out->end(), data, data + length);
}

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(n);
    for (auto &b : data) b = static_cast<uint8_t>(random());
    return data;
}

// Text and code of a firmware image: strings, instruction-like words with
// repeats, and a tail of erased flash.
Bytes firmwareLike(size_t n) {
    std::mt19937 random(7);
    Bytes data;
    const std::string words[] = {"uart: ", "flash erase failed at 0x", "ready\n",
                                 "boot ",  "version 2.4.1 ",           "error: "};
    while (data.size() < n * 3 / 4) {
        if (random() % 2 == 0) {
            const auto &w = words[random() % 6];
            data.insert(data.end(), w.begin(), w.end());
        } else {
            // Only bits 7 to 11 and 15 to 16 vary, giving 128 possible words, so repeats are
            // frequent. Drawing 1 and 2 gives 0x00010093, stored low byte first as 93 00 01 00.
            const uint32_t insn = 0x00000013u | (random() % 32) << 7 | (random() % 4) << 15;
            for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(insn >> (8 * i)));
        }
    }
    // The last piece may overshoot, so cut to exactly three quarters before filling: 4096 gives
    // 3072 bytes of content and 1024 of 0xFF.
    data.resize(n * 3 / 4);
    data.resize(n, 0xFF);
    return data;
}

Bytes pattern(size_t n, size_t period) {
    Bytes data(n);
    // Period 3 repeats 0x90, 0xB5, 0xDA.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0x90 + i % period * 37);
    return data;
}

struct Case {
    const char *name;
    Bytes data;
    bool shrinks;  // whether the stream is shorter than the data
};

std::vector<Case> cases() {
    Bytes mixed = randomBytes(Deflater::kMaxInput, 3);
    for (size_t i = 0; i < mixed.size(); i += 4096) {
        // Sources lie in the first 1000 bytes, which are copied onto themselves and so stay
        // intact; k = 4096 takes byte 96. The loop has no end check: kMaxInput modulo 4096 must be
        // 0 or at least 2048.
        for (size_t k = i; k < i + 2048; ++k) mixed[k] = mixed[k % 1000];
    }
    Bytes runAfterHigh = randomBytes(300, 5);
    runAfterHigh.resize(4096, 0xA5);
    return {
        {"empty", {}, false},
        {"one byte below 144", {0x41}, false},
        {"one byte of 144 on", {0xFF}, false},
        {"three equal bytes", {7, 7, 7}, false},
        {"all 0xFF, largest read", Bytes(4096, 0xFF), true},
        {"random", randomBytes(4096, 1), false},
        {"firmware-like text", firmwareLike(4096), true},
        {"pattern of period 3", pattern(4096, 3), true},
        {"pattern of period 300 (beyond one match)", pattern(4096, 300), true},
        {"random then a long run", runAfterHigh, true},
        {"largest input, halves repeated", mixed, true},
    };
}

TEST(DeflaterTest, StreamsInflateToTheInputAndShrinkOnlyWhenTheDataAllows) {
    uint16_t table[Deflater::kHashSize];
    // One deflater serves every case over a table never initialised here, so results must not
    // depend on its earlier contents.
    Deflater deflater(table);
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.name);
        Bytes stream;
        const size_t size = deflater.run(c.data.data(), c.data.size(), SIZE_MAX, collect, &stream);
        ASSERT_EQ(size, stream.size());
        Bytes back;
        ASSERT_TRUE(inflateRaw(stream, back));
        EXPECT_EQ(back, c.data);
        // Counting alone gives the same size; with the data's size as the
        // limit, it is refused exactly when it does not shrink.
        EXPECT_EQ(deflater.run(c.data.data(), c.data.size(), SIZE_MAX, nullptr, nullptr), size);
        const size_t limited =
            deflater.run(c.data.data(), c.data.size(), c.data.size(), nullptr, nullptr);
        EXPECT_EQ(limited != 0, c.shrinks) << size << " bytes from " << c.data.size();
        if (limited != 0) {
            EXPECT_EQ(limited, size);
        }
    }
}

TEST(DeflaterTest, ErasedFlashShrinksToAFewBytes) {
    uint16_t table[Deflater::kHashSize];
    Deflater deflater(table);
    // After the literal, 4095 bytes need 16 matches, about 32 bytes, which leaves a little room
    // for the block's overhead.
    const Bytes erased(4096, 0xFF);
    // One literal, then matches of 258 bytes: about 2 bytes per match.
    EXPECT_LT(deflater.run(erased.data(), erased.size(), SIZE_MAX, nullptr, nullptr), 40u);
}

TEST(DeflaterTest, AStreamReachingTheLimitStopsThereAndReportsNothing) {
    uint16_t table[Deflater::kHashSize];
    Deflater deflater(table);
    const Bytes data = randomBytes(4096, 9);
    Bytes stream;
    EXPECT_EQ(deflater.run(data.data(), data.size(), 1000, collect, &stream), 0u);
    // Output may already have been delivered before the refusal, so a caller must discard it when
    // run() returns 0.
    EXPECT_LT(stream.size(), 1000u);
    // Zeros compress well and no limit is set, so only the length can cause this refusal.
    const Bytes tooLong(Deflater::kMaxInput + 1, 0);
    EXPECT_EQ(deflater.run(tooLong.data(), tooLong.size(), SIZE_MAX, nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace devcore
