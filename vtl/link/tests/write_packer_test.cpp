// The write packer on its own: what it packs inflates to exactly the bytes
// it says it covers and fits a request; random data goes plain; data that
// shrinks again after a long random stretch is found by the probes; and
// packers on many threads at once share the pool's deflate states safely.
#include "link/write_packer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>
#include <vector>

namespace {

using vtl::link::WritePacker;

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kMaxInflated = 32768;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> p(n);
    for (auto &b : p) b = static_cast<uint8_t>(random());
    return p;
}

// Repeats of short earlier stretches among a small alphabet: shrinks to
// about half, like code.
std::vector<uint8_t> compressible(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = i >= 64 && random() % 2 ? p[i - 64 + random() % 8]
                                       : static_cast<uint8_t>(random() % 24);
    return p;
}

std::vector<uint8_t> inflateRaw(const std::vector<uint8_t> &in, size_t expected) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<uint8_t> out(expected + 1);
    z.next_in = const_cast<uint8_t *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    EXPECT_EQ(r, Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

struct Walk {
    size_t packedPieces = 0;
    size_t plainPieces = 0;
    size_t firstPackedAt = SIZE_MAX;  // byte offset of the first packed piece
    bool allRight = true;
};

// Packs `data` piece after piece as a link would, checking every packed
// piece against the bytes it claims.
Walk walk(WritePacker &packer, const std::vector<uint8_t> &data, size_t from = 0) {
    Walk w;
    std::vector<uint8_t> packed;
    for (size_t at = from; at < data.size();) {
        const auto available = static_cast<uint32_t>(data.size() - at);
        const uint32_t took = packer.pack(data.data() + at, available, kChunk, packed);
        if (took == 0 || took > available) {
            w.allRight = false;
            break;
        }
        if (packed.empty()) {
            ++w.plainPieces;
            w.allRight &= took <= kChunk;
        } else {
            ++w.packedPieces;
            if (w.firstPackedAt == SIZE_MAX) w.firstPackedAt = at;
            w.allRight &= packed.size() <= kChunk && took <= kMaxInflated;
            w.allRight &= inflateRaw(packed, took) ==
                          std::vector<uint8_t>(data.begin() + at, data.begin() + at + took);
        }
        at += took;
    }
    return w;
}

TEST(WritePacker, PacksWhatShrinksAndSendsRandomDataPlain) {
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        bool packed;
    } cases[] = {
        {"random", randomBytes(256 * 1024, 1), false},
        {"compressible", compressible(256 * 1024, 2), true},
        {"all 0xFF", std::vector<uint8_t>(256 * 1024, 0xFF), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WritePacker packer(15, kMaxInflated);
        const Walk w = walk(packer, c.data);
        EXPECT_TRUE(w.allRight);
        EXPECT_EQ(w.packedPieces > 0, c.packed);
        if (c.packed) {
            EXPECT_LT(w.packedPieces * kChunk, c.data.size());
        }
    }
}

// After long random data, compressible data is packed again within the
// probing interval: the probes' samples do not miss it.
TEST(WritePacker, FindsShrinkingDataAgainAfterARandomStretch) {
    std::vector<uint8_t> data = randomBytes(512 * 1024, 3);
    const std::vector<uint8_t> tail = compressible(256 * 1024, 4);
    const size_t randomEnd = data.size();
    data.insert(data.end(), tail.begin(), tail.end());
    WritePacker packer(15, kMaxInflated);
    const Walk w = walk(packer, data);
    EXPECT_TRUE(w.allRight);
    ASSERT_NE(w.firstPackedAt, SIZE_MAX);
    EXPECT_GE(w.firstPackedAt, randomEnd);
    EXPECT_LE(w.firstPackedAt, randomEnd + 9 * kChunk);
}

// Links on many threads pack at once through the shared pool of states.
TEST(WritePacker, ManyLinksPackAtOnce) {
    const std::vector<uint8_t> data = compressible(128 * 1024, 5);
    std::vector<int> right(16, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < right.size(); ++i) {
        threads.emplace_back([&, i] {
            // Windows differ between devices: states of two sizes in the pool.
            WritePacker packer(i % 2 ? 15 : 12, kMaxInflated);
            bool all = true;
            for (int round = 0; round < 4; ++round) {
                const Walk w = walk(packer, data);
                all &= w.allRight && w.packedPieces > 0;
            }
            right[i] = all;
        });
    }
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < right.size(); ++i) EXPECT_TRUE(right[i]) << "thread " << i;
}

}  // namespace
