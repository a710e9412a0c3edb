// The frames' CRC-32 against zlib's, which the other end of a link may use:
// every length around the eight-byte steps, at every alignment, and in
// pieces continued from one call to the next.
#include "devcore/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

uint32_t zlibCrc(const uint8_t *data, size_t length) {
    return static_cast<uint32_t>(::crc32(0L, data, static_cast<uInt>(length)));
}

TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(4096 + 64);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096 + 39}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
            EXPECT_EQ(devcore::crc32(bytes.data() + offset, length),
                      zlibCrc(bytes.data() + offset, length));
        }
    }
}

TEST(Crc32, ContinuesAcrossCalls) {
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint32_t whole = zlibCrc(bytes.data(), bytes.size());
    for (size_t cut : {0, 1, 5, 8, 13, 150, 299, 300}) {
        const uint32_t first = devcore::crc32(bytes.data(), cut);
        EXPECT_EQ(devcore::crc32(bytes.data() + cut, bytes.size() - cut, first), whole) << cut;
    }
}

TEST(Crc32, CheckValue) {
    // The CRC-32 of "123456789" that every description of this CRC gives.
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(devcore::crc32(text, sizeof text), 0xCBF43926u);
}

}  // namespace
