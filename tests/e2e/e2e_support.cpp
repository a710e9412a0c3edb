/*
 * Starts emulated devices, points vtlflash at them through an environment variable, and makes
 * repeatable firmware-like test data.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <random>

namespace e2e {

std::unique_ptr<Emulator> startDevice(const std::string &linkPath, const std::string &flashPath,
                                      std::vector<std::string> extra, const std::string &program) {
    auto device = std::make_unique<Emulator>(linkPath, flashPath, std::move(extra), program);
    // A failure here does not end the test, so a device that is not ready is still returned.
    EXPECT_TRUE(device->ready()) << device->log();
    return device;
}

RunResult vtlflashOn(const Emulator &device, std::vector<std::string> args) {
    args.insert(args.begin(), {binPath("vtlflash"), "-c", "1", "-b", "921600"});
    return run(args, {{"VTL_PORT_1", device.link()}});
}

std::vector<uint8_t> firmwareBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size, 0xFF);
    // Sizes below 8 get no padding, since size / 8 is then 0.
    size_t code = size - size / 8;  // the last eighth is 0xFF padding
    static const uint8_t opcodes[] = {0x2D, 0xE9, 0xF0, 0x41, 0x00, 0x20,
                                      0x70, 0x47, 0x08, 0xB5, 0xBD, 0xE8};
    for (size_t i = 0; i < code; ++i) {
        // Every fourth byte is random; the others are table entries 0 to 2 places on, so i = 4
        // takes opcodes[4], [5] or [6].
        bytes[i] = (i % 4 == 3) ? static_cast<uint8_t>(rng() & 0xFF)
                                : opcodes[(i + rng() % 3) % sizeof opcodes];
    }
    return bytes;
}

}  // namespace e2e
