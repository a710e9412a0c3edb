// vtl_qemu_device_bench: what the device firmware on QEMU's sifive_u board
// moves through libvtl. Starts the built launcher (vtl-qemu-device) with a
// flash file of random bytes, opens it at 57600 baud (QEMU ignores the UART's
// divisor; the rate only sets the library's time-outs) and times 64 KiB
// erases, writes of random data and reads of blocks it did not write. It
// prints figures; it checks nothing but that the reads gave the file's bytes.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "emulator.h"
#include "temp_dir.h"
#include "vtl/vtl.h"

namespace {

using namespace bench;
constexpr int kPort = 43;
constexpr int kRounds = 3;

}  // namespace

int main() {
    const testsupport::TempDir dir("vtl-qemu-bench");
    const auto bootStart = Clock::now();
    // The board's 32 MiB flash, random, so that reads measure the line.
    const std::vector<uint8_t> flash = randomBytes(32u << 20, 9);
    testsupport::Emulator device(dir.path("link"), dir.write("flash.bin", flash), {},
                                 "vtl-qemu-device");
    const double bootMs = msSince(bootStart);
    if (!device.ready()) {
        std::fprintf(stderr, "vtl_qemu_device_bench: vtl-qemu-device did not start:\n%s\n",
                     device.log().c_str());
        return 1;
    }

    int status = 1;
    setenv(("VTL_PORT_" + std::to_string(kPort)).c_str(), device.link().c_str(), 1);
    const int h = VTL_InitHandle(kPort, 57600);
    if (h < 0) {
        std::fprintf(stderr, "vtl_qemu_device_bench: %s\n", VTL_GetMsgByHandle(-1));
    } else {
        const std::vector<uint8_t> data = randomBytes(kBlock, 5);
        std::vector<uint8_t> back(kBlock);
        std::vector<double> erases, writes, reads;
        bool ok = true;
        for (int r = 0; r < kRounds && ok; ++r) {
            const uint32_t address = static_cast<uint32_t>(r) * kBlock;
            auto start = Clock::now();
            ok = VTL_EraseFlashByHandle(h, address, kBlock) == 0;
            erases.push_back(msSince(start));
            start = Clock::now();
            ok = ok && VTL_WriteFlashByHandle(h, address, data.data(), kBlock) == 0;
            writes.push_back(msSince(start));
            start = Clock::now();
            // A block this handle did not write, so its bytes cross the line.
            const uint32_t other = static_cast<uint32_t>(r + 20) * kBlock;
            ok = ok && VTL_ReadFlashByHandle(h, other, back.data(), kBlock) == 0;
            reads.push_back(msSince(start));
            ok = ok && std::equal(back.begin(), back.end(), flash.begin() + other);
        }
        if (ok) {
            std::printf("QEMU sifive_u device, median of %d rounds (launch to ready %.0f ms)\n",
                        kRounds, bootMs);
            std::printf("  erase  65536 bytes  %8.2f ms\n", median(erases));
            for (auto [name, ms] : {std::pair{"write", median(writes)}, {"read ", median(reads)}})
                std::printf("  %s  65536 bytes  %8.2f ms  %8.0f bytes/s\n", name, ms,
                            kBlock / (ms / 1000.0));
            status = 0;
        } else {
            std::fprintf(stderr, "vtl_qemu_device_bench: %s\n", VTL_GetMsgByHandle(h));
        }
        VTL_DeinitByHandle(h);
    }
    return status;
}
