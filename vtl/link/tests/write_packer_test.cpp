// The write packer on its own: what it packs inflates to exactly the bytes
// it says it covers and fits a request; random data goes plain; data that
// shrinks again after a long random stretch is found by the probes; and
// packers on many threads at once share the pool's deflate states safely.
#include "link/write_packer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zlib_codec.h"

namespace {

using vtl::link::WritePacker;

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kMaxInflated = 32768;

using testsupport::compressibleBytes;
using testsupport::incompressibleBytes;

std::vector<uint8_t> inflated(const std::vector<uint8_t> &packed, size_t length) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(testsupport::inflateRaw(packed.data(), packed.size(), length, out));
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
            w.allRight &= inflated(packed, took) ==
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
        {"random", incompressibleBytes(256 * 1024, 1), false},
        {"compressible", compressibleBytes(256 * 1024, 2), true},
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
        } else {
            // Random data is told by its spread of bytes: no deflate at all.
            EXPECT_EQ(packer.deflatedBytes(), 0u);
        }
    }
}

// After long random data, compressible data is packed again within the
// probing interval: the probes' samples do not miss it.
TEST(WritePacker, FindsShrinkingDataAgainAfterARandomStretch) {
    std::vector<uint8_t> data = incompressibleBytes(512 * 1024, 3);
    const std::vector<uint8_t> tail = compressibleBytes(256 * 1024, 4);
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
    const std::vector<uint8_t> data = compressibleBytes(128 * 1024, 5);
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
