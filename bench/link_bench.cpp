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

#include "bench_support.h"
#include "emulator.h"
#include "temp_dir.h"

namespace {

using namespace bench;
using testsupport::Emulator;
constexpr int kBaud = 921600;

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
    const auto start = steady_clock::now();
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

// Times `rounds` rounds through the emulator, opened at 115200 baud and moved
// to kBaud as the tool does.
Figures measureLink(const Emulator &emulator, const std::vector<uint8_t> &flash, int rounds) {
    return timeTransfers("vtl_link_bench", emulator.link(), 115200, kBaud, rounds, flash);
}

int main() {
    const testsupport::TempDir dir("vtl-link-bench");
    // The emulator's 4 MiB of random bytes: the blocks read are not erased
    // flash, which compressed answers would carry in a few bytes.
    const std::vector<uint8_t> flash = randomBytes(4u << 20, 9);
    int status = 0;
    const double bound = kBaud / 10.0;
    {
        Emulator timed(dir.path("link"), dir.write("flash.bin", flash), {"--line-timing"});
        if (!timed.ready()) {
            std::fprintf(stderr, "vtl_link_bench: vtl-devsim did not start:\n%s\n",
                         timed.log().c_str());
            return 1;
        }
        const int rounds = 5;
        const Figures f = measureLink(timed, flash, rounds);
        std::printf(
            "vtl_link_bench: 64 KiB transfers through vtl-devsim --line-timing at %d baud "
            "(median of %d)\n",
            kBaud, rounds);
        printRow("write", f.writeMs, bound);
        printRow("read", f.readMs, bound);
        if (!f.ok) status = 1;
    }
    {
        Emulator fast(dir.path("link"), dir.write("flash.bin", flash));
        const int rounds = 50;
        const Figures f = fast.ready() ? measureLink(fast, flash, rounds) : Figures{};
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
