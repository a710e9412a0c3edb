// vtl_qemu_device_bench: what the device firmware on QEMU's sifive_u board
// moves through libvtl. Starts the built launcher (vtl-qemu-device) with a
// flash file of random bytes, opens it at 57600 baud (QEMU ignores the UART's
// divisor; the rate only sets the library's time-outs) and times 64 KiB
// erases, writes of random data and reads of blocks it did not write. It
// prints figures; it checks nothing but that the reads gave the file's bytes.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "emulator.h"
#include "temp_dir.h"

namespace {

using namespace bench;
constexpr int kRounds = 3;

}  // namespace

int main() {
    const testsupport::TempDir dir("vtl-qemu-bench");
    const auto bootStart = steady_clock::now();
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

    const Figures f =
        timeTransfers("vtl_qemu_device_bench", device.link(), 57600, 57600, kRounds, flash);
    if (!f.ok) return 1;
    std::printf("QEMU sifive_u device, median of %d rounds (launch to ready %.0f ms)\n", kRounds,
                bootMs);
    std::printf("  erase  65536 bytes  %8.2f ms\n", f.eraseMs);
    for (auto [name, ms] : {std::pair{"write", f.writeMs}, {"read ", f.readMs}})
        std::printf("  %s  65536 bytes  %8.2f ms  %8.0f bytes/s\n", name, ms,
                    kBlock / (ms / 1000.0));
    return 0;
}
