#include "devcore/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "zlib_codec.h"

namespace devcore {
namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::deflateRaw;

struct Collected {
    Bytes bytes;
    size_t runs = 0;
    size_t refuseAfter = SIZE_MAX;
};

bool collect(void *context, const uint8_t *data, size_t length) {
    auto *c = static_cast<Collected *>(context);
    c->bytes.insert(c->bytes.end(), data, data + length);
    return ++c->runs < c->refuseAfter;
}

Inflater::Result inflateAll(const Bytes &stream, Collected &out, size_t maxOutput = 1 << 20) {
    static uint8_t window[Inflater::kWindowSize];
    static Inflater inflater(window);
    size_t produced = 0;
    const auto r = inflater.run(stream.data(), stream.size(), maxOutput, collect, &out, produced);
    EXPECT_EQ(produced, out.bytes.size());
    return r;
}

// Data shaped like firmware: runs of instructions with repeats and tables.
Bytes firmwareLike(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data;
    while (data.size() < n) {
        if (random() % 3 == 0 && data.size() > 64) {
            const size_t from = random() % (data.size() - 32);
            const size_t len = 4 + random() % 28;
            for (size_t i = 0; i < len; ++i) data.push_back(data[from + i]);
        } else {
            data.push_back(static_cast<uint8_t>(random() % 40));
        }
    }
    data.resize(n);
    return data;
}

// What zlib makes with a window the decoder affords, every block type and
// level, comes back byte for byte, including outputs spanning many windows.
TEST(Inflate, DecodesZlibStreams) {
    std::mt19937 random(7);
    Bytes noise(20000);
    for (auto &b : noise) b = static_cast<uint8_t>(random());
    const struct {
        const char *name;
        Bytes data;
        int level;
        int strategy;
    } cases[] = {
        {"firmware-like, dynamic codes", firmwareLike(40000, 1), 6, Z_DEFAULT_STRATEGY},
        {"firmware-like, best", firmwareLike(9000, 2), 9, Z_DEFAULT_STRATEGY},
        {"fixed codes", firmwareLike(5000, 3), 6, Z_FIXED},
        {"stored blocks", firmwareLike(70000, 4), 0, Z_DEFAULT_STRATEGY},
        {"random bytes", noise, 6, Z_DEFAULT_STRATEGY},
        {"all 0xFF, long matches", Bytes(32768, 0xFF), 6, Z_DEFAULT_STRATEGY},
        {"run-length only", firmwareLike(8000, 5), 6, Z_RLE},
        {"one byte", Bytes{0x42}, 6, Z_DEFAULT_STRATEGY},
        {"empty", Bytes{}, 6, Z_DEFAULT_STRATEGY},
    };
    for (const auto &c : cases) {
        Collected out;
        EXPECT_EQ(inflateAll(deflateRaw(c.data, c.level, 12, c.strategy), out),
                  Inflater::Result::kOk)
            << c.name;
        EXPECT_EQ(out.bytes, c.data) << c.name;
    }
}

// Every way a stream can be wrong ends in a failure, never in a crash or in
// output past the limit.
TEST(Inflate, RefusesWhatItCannotDecode) {
    const Bytes data = firmwareLike(30000, 9);
    const Bytes good = deflateRaw(data, 6, 12);

    // A window larger than the decoder's: references reach too far back.
    Bytes repeatedFar(20000);
    std::mt19937 random(11);
    for (size_t i = 0; i < 8000; ++i) repeatedFar[i] = static_cast<uint8_t>(random());
    for (size_t i = 8000; i < repeatedFar.size(); ++i) repeatedFar[i] = repeatedFar[i - 8000];

    const struct {
        const char *name;
        Bytes stream;
        size_t maxOutput;
        Inflater::Result expected;
    } cases[] = {
        {"cut in the middle", Bytes(good.begin(), good.begin() + good.size() / 2), 1 << 20,
         Inflater::Result::kTruncated},
        {"no input", Bytes{}, 1 << 20, Inflater::Result::kTruncated},
        {"reserved block type", Bytes{0x07}, 1 << 20, Inflater::Result::kBadData},
        {"stored length without its complement", Bytes{0x01, 0x05, 0x00, 0x00, 0x00}, 1 << 20,
         Inflater::Result::kBadData},
        {"window of 32 KiB", deflateRaw(repeatedFar, 6, 15), 1 << 20, Inflater::Result::kTooFar},
        {"more output than allowed", good, data.size() - 1, Inflater::Result::kTooLong},
    };
    for (const auto &c : cases) {
        Collected out;
        EXPECT_EQ(inflateAll(c.stream, out, c.maxOutput), c.expected) << c.name;
        EXPECT_LE(out.bytes.size(), c.maxOutput) << c.name;
    }

    // A sink that refuses stops the decoder at once.
    Collected refusing;
    refusing.refuseAfter = 1;
    EXPECT_EQ(inflateAll(good, refusing), Inflater::Result::kSinkRefused);
    EXPECT_EQ(refusing.bytes, Bytes(data.begin(), data.begin() + Inflater::kWindowSize));

    // Flipped bits anywhere: any result but never a crash, and whatever is
    // called success decodes within the limit.
    for (size_t i = 0; i < good.size(); i += 37) {
        Bytes damaged = good;
        damaged[i] ^= static_cast<uint8_t>(1u << (i % 8));
        Collected out;
        inflateAll(damaged, out, data.size());
        EXPECT_LE(out.bytes.size(), data.size());
    }
}

}  // namespace
}  // namespace devcore
