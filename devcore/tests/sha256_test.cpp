#include "devcore/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace devcore {
namespace {

std::string hex(const uint8_t *d) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < kSha256Size; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string digestOf(const std::string &text) {
    uint8_t d[kSha256Size];
    Sha256::digest(reinterpret_cast<const uint8_t *>(text.data()), text.size(), d);
    return hex(d);
}

// The test vectors of FIPS 180-4's examples: empty, one block, a message whose
// padding needs a second block, and a long one.
TEST(Sha256, PublishedVectors) {
    EXPECT_EQ(digestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digestOf(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Fed in pieces of every awkward size, the digest equals the one-shot one.
TEST(Sha256, PiecesEqualWhole) {
    std::vector<uint8_t> data(1000);
    std::mt19937 random(3);
    for (auto &b : data) b = static_cast<uint8_t>(random());
    uint8_t whole[kSha256Size];
    Sha256::digest(data.data(), data.size(), whole);
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 129u}) {
        Sha256 s;
        for (size_t at = 0; at < data.size(); at += piece) {
            s.update(data.data() + at, std::min(piece, data.size() - at));
        }
        uint8_t d[kSha256Size];
        s.finish(d);
        EXPECT_EQ(hex(d), hex(whole)) << "pieces of " << piece;
    }
}

}  // namespace
}  // namespace devcore
