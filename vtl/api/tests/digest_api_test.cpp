// VTL_GetFlashDigestByHandle against an emulated device: the device's digest
// of a range is the SHA-256 of the bytes its flash file holds there; a device
// of link protocol 1 has none, and the message says so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "devcore/sha256.h"
#include "emulator.h"
#include "temp_dir.h"
#include "vtl/vtl.h"

namespace {

using testsupport::Emulator;

// Each test writes a flash image to a scratch file, has open() start an emulator on it and connect
// through the public C functions, then compares the digests with hashes computed here from the
// same bytes. The handle from open() serves the whole test, which releases it at the end.
constexpr uint32_t kFlashSize = 1 << 20;

class DigestApi : public ::testing::Test {
  protected:
    // An emulated device whose flash holds `flash`, opened as port 61.
    int open(const std::vector<uint8_t> &flash, std::vector<std::string> extra = {}) {
        const std::string file = scratch_.path("dev.flash");
        scratch_.write("dev.flash", flash);
        extra.insert(extra.end(), {"--size", std::to_string(kFlashSize)});
        device_ = std::make_unique<Emulator>(scratch_.path("dev.link"), file, extra);
        EXPECT_TRUE(device_->ready()) << device_->log();
        ::setenv("VTL_PORT_61", device_->link().c_str(), 1);
        const int handle = VTL_InitHandle(61, 921600);
        // ASSERT_GE needs a function returning void, so a failed open is only recorded here and
        // each test must stop on the handle itself.
        EXPECT_GE(handle, 0) << VTL_GetMsgByHandle(-1);
        return handle;
    }

    // Declared before device_ and so destroyed after it: the emulator goes first, then the
    // directory holding its files.
    testsupport::TempDir scratch_{"vtl-digest-api"};
    std::unique_ptr<Emulator> device_;
};

std::vector<uint8_t> sha256(const uint8_t *data, size_t length) {
    std::vector<uint8_t> out(devcore::kSha256Size);
    devcore::Sha256::digest(data, length, out.data());
    return out;
}

TEST_F(DigestApi, IsTheHashOfTheFlashRange) {
    std::vector<uint8_t> flash(kFlashSize, 0xFF);
    std::mt19937 random(5);
    // Bytes from 300000 on stay 0xFF, so the range 0x40000 + 0x30000 (262144 to 458752) covers
    // both random and blank flash.
    for (size_t i = 0; i < 300000; ++i) flash[i] = uint8_t(random());
    const int h = open(flash);
    ASSERT_GE(h, 0);
    // Includes an unaligned start, the whole flash and an empty range, which must succeed with the
    // hash of no bytes.
    const struct {
        uint32_t address, length;
    } ranges[] = {{0, 65536}, {0x1234, 5}, {0x40000, 0x30000}, {0, kFlashSize}, {0x100, 0}};
    for (const auto &r : ranges) {
        uint8_t digest[32] = {};
        ASSERT_EQ(VTL_GetFlashDigestByHandle(h, r.address, r.length, digest), 0)
            << VTL_GetMsgByHandle(h);
        EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32),
                  sha256(flash.data() + r.address, r.length))
            << r.address << "+" << r.length;
    }
    uint8_t digest[32];
    // Starts 16 bytes before the end, so the last 16 of its 32 bytes lie outside the flash.
    EXPECT_EQ(VTL_GetFlashDigestByHandle(h, kFlashSize - 16, 32, digest), -1);
    EXPECT_STRNE(VTL_GetMsgByHandle(h), "");
    EXPECT_EQ(VTL_GetFlashDigestByHandle(h, 0, 16, nullptr), -1);
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
    // The released number no longer names a device link, so the lookup fails before any link is
    // used.
    EXPECT_EQ(VTL_GetFlashDigestByHandle(h, 0, 16, digest), -1);
}

TEST_F(DigestApi, ProtocolOneDeviceFailsSayingWhy) {
    const int h = open(std::vector<uint8_t>(kFlashSize, 0xFF), {"--protocol", "1"});
    ASSERT_GE(h, 0);
    uint8_t digest[32];
    EXPECT_EQ(VTL_GetFlashDigestByHandle(h, 0, 4096, digest), -1);
    EXPECT_NE(std::string(VTL_GetMsgByHandle(h))
                  .find("does not compute flash digests (it speaks link protocol 1"),
              std::string::npos)
        << VTL_GetMsgByHandle(h);
    // The link is still good for everything else.
    uint8_t byte = 0;
    EXPECT_EQ(VTL_ReadFlashByHandle(h, 0, &byte, 1), 0) << VTL_GetMsgByHandle(h);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
}

}  // namespace
