// vtl_link_bench: how close the device link comes to its line.
//
// Starts the built emulator (vtl-devsim) with --line-timing, opens it through
// libvtl at 115200 baud, moves the link to 921600 baud as the flashing tool
// does, and times 64 KiB writes and reads against the line-rate bound (baud/10
// bytes a second): random data, and reads of blocks the handle did not just
// write, so that every byte crosses the line. Then it does the same without line timing and
// compares with a plain copy of the same bytes through a pseudo-terminal, the most any protocol
// could get out of that medium. It prints figures; it checks nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "emulator.h"
#include "temp_dir.h"
#include "vtl/vtl.h"

namespace {

using namespace bench;
using testsupport::Emulator;
constexpr int kPort = 42;
constexpr int kBaud = 921600;

struct Figures {
    double writeMs = 0;
    double readMs = 0;
    bool ok = false;
};

// Times `rounds` 64 KiB writes and reads (erase not timed); medians.
Figures measureLink(const Emulator &emulator, int rounds) {
    Figures f;
    setenv(("VTL_PORT_" + std::to_string(kPort)).c_str(), emulator.link().c_str(), 1);
    const int h = VTL_InitHandle(kPort, 115200);
    if (h < 0) {
        std::fprintf(stderr, "vtl_link_bench: %s\n", VTL_GetMsgByHandle(-1));
        return f;
    }
    if (VTL_UartSynchronByHandle(h, kBaud) != 0) {
        std::fprintf(stderr, "vtl_link_bench: %s\n", VTL_GetMsgByHandle(h));
        VTL_DeinitByHandle(h);
        return f;
    }
    // Random bytes: compression cannot help, so the figures are the line's.
    const std::vector<uint8_t> data = randomBytes(kBlock, 5);
    std::vector<uint8_t> back(kBlock);
    std::vector<double> writes;
    std::vector<double> reads;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        const uint32_t address = static_cast<uint32_t>(r % 32) * kBlock;
        ok = VTL_EraseFlashByHandle(h, address, kBlock) == 0;
        auto start = Clock::now();
        ok = ok && VTL_WriteFlashByHandle(h, address, data.data(), kBlock) == 0;
        writes.push_back(msSince(start));
        // A block this handle did not write lately: its bytes cross the line
        // (a read of what it just wrote would cost only a digest).
        const uint32_t other = static_cast<uint32_t>((r + 20) % 32) * kBlock;
        start = Clock::now();
        ok = ok && VTL_ReadFlashByHandle(h, other, back.data(), kBlock) == 0;
        reads.push_back(msSince(start));
    }
    if (!ok) std::fprintf(stderr, "vtl_link_bench: transfer failed: %s\n", VTL_GetMsgByHandle(h));
    VTL_DeinitByHandle(h);
    f.ok = ok;
    f.writeMs = median(writes);
    f.readMs = median(reads);
    return f;
}

// One raw copy of `n` bytes from one end of a fresh pseudo-terminal to the
// other, in milliseconds; `toSlave` picks the direction.
double rawPtyCopy(size_t n, bool toSlave) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios modes{};
    tcgetattr(slave, &modes);
    cfmakeraw(&modes);
    tcsetattr(slave, TCSANOW, &modes);
    const int from = toSlave ? master : slave;
    const int to = toSlave ? slave : master;
    std::vector<uint8_t> data(n, 0x5A);
    std::vector<uint8_t> in(n);
    const auto start = Clock::now();
    std::thread writer([&] {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = write(from, data.data() + done, n - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    });
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(to, in.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    const double ms = msSince(start);
    writer.join();
    close(slave);
    close(master);
    return ms;
}

void printRow(const char *what, double ms, double bound) {
    const double rate = kBlock / (ms / 1000.0);
    std::printf(
        "  %-5s %6u bytes  %8.2f ms  %9.0f bytes/s  line-rate bound %6.0f bytes/s  ratio %.3f\n",
        what, kBlock, ms, rate, bound, rate / bound);
}

}  // namespace

// A flash file of random bytes (the emulator's 4 MiB): the blocks read are
// not erased flash, which compressed answers would carry in a few bytes.
std::string randomFlash(const testsupport::TempDir &dir) {
    return dir.write("flash.bin", randomBytes(4u << 20, 9));
}

int main() {
    const testsupport::TempDir dir("vtl-link-bench");
    int status = 0;
    const double bound = kBaud / 10.0;
    {
        Emulator timed(dir.path("link"), randomFlash(dir), {"--line-timing"});
        if (!timed.ready()) {
            std::fprintf(stderr, "vtl_link_bench: vtl-devsim did not start:\n%s\n",
                         timed.log().c_str());
            return 1;
        }
        const int rounds = 5;
        const Figures f = measureLink(timed, rounds);
        std::printf(
            "vtl_link_bench: 64 KiB transfers through vtl-devsim --line-timing at %d baud "
            "(median of %d)\n",
            kBaud, rounds);
        printRow("write", f.writeMs, bound);
        printRow("read", f.readMs, bound);
        if (!f.ok) status = 1;
    }
    {
        Emulator fast(dir.path("link"), randomFlash(dir));
        const int rounds = 50;
        const Figures f = fast.ready() ? measureLink(fast, rounds) : Figures{};
        std::vector<double> toDevice;
        std::vector<double> toHost;
        for (int i = 0; i < rounds; ++i) {
            toDevice.push_back(rawPtyCopy(kBlock, true));
            toHost.push_back(rawPtyCopy(kBlock, false));
        }
        const double rawIn = median(toDevice);
        const double rawOut = median(toHost);
        std::printf(
            "vtl_link_bench: without line timing (median of %d), against a raw copy of the "
            "same bytes through a pseudo-terminal\n",
            rounds);
        std::printf("  write %6u bytes  %8.2f ms  raw copy %6.2f ms  ratio %.3f\n", kBlock,
                    f.writeMs, rawIn, rawIn / f.writeMs);
        std::printf("  read  %6u bytes  %8.2f ms  raw copy %6.2f ms  ratio %.3f\n", kBlock,
                    f.readMs, rawOut, rawOut / f.readMs);
        if (!f.ok) status = 1;
    }
    return status;
}
