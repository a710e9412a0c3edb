// vtl_net_bench: how close the device link comes to its line when the device
// sits behind a serial port server on the network.
//
// Starts the built emulator (vtl-devsim --line-timing) and Debian's ser2net
// in front of it on loopback ports, opens the device through libvtl and times
// 64 KiB writes of random data and reads of blocks it did not write (from a
// flash file of random bytes) at 921,600 baud against the line-rate bound
// (baud/10 bytes a second):
//   rfc2217  opened at 115,200 and moved to 921,600 as the flashing tool does
//            (the speed change travels to the terminal through RFC 2217);
//   tcp      a raw TCP accepter configured for 921,600.
// It prints figures; it checks nothing. Run: build/bin/vtl_net_bench
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "emulator.h"
#include "ser2net.h"
#include "temp_dir.h"

namespace {

using namespace bench;
constexpr int kBaud = 921600;
constexpr int kRounds = 5;

void printRow(const char *what, double ms) {
    const double rate = kBlock / (ms / 1000.0);
    const double bound = kBaud / 10.0;
    std::printf(
        "  %-5s %6u bytes  %8.2f ms  %9.0f bytes/s  line-rate bound %6.0f bytes/s  ratio %.3f\n",
        what, kBlock, ms, rate, bound, rate / bound);
}

// Times kRounds rounds through `url`, opened at `openBaud`, of a device whose
// flash started as `flash`; prints the medians. False when a transfer failed.
bool measure(const std::string &name, const std::string &url, int openBaud,
             const std::vector<uint8_t> &flash) {
    // Random bytes hold 0xFF (telnet's IAC, escaped on the way) as often as
    // any other value.
    const Figures f = timeTransfers("vtl_net_bench", url, openBaud, kBaud, kRounds, flash);
    std::printf("vtl_net_bench: %s, 64 KiB transfers at %d baud (median of %d)\n", name.c_str(),
                kBaud, kRounds);
    printRow("write", f.writeMs);
    printRow("read", f.readMs);
    return f.ok;
}

}  // namespace

int main() {
    if (testsupport::Ser2net::program().empty()) {
        std::fprintf(stderr, "vtl_net_bench: ser2net is not installed\n");
        return 1;
    }
    int status = 0;
    for (const bool rfc2217 : {true, false}) {
        testsupport::TempDir scratch;
        const std::vector<uint8_t> flash = randomBytes(4u << 20, 9);
        testsupport::Emulator device(scratch.path("dev"), scratch.write("flash.bin", flash),
                                     {"--line-timing"});
        if (!device.ready()) {
            std::fprintf(stderr, "vtl_net_bench: vtl-devsim did not start:\n%s\n",
                         device.log().c_str());
            return 1;
        }
        const int lineBaud = rfc2217 ? 115200 : kBaud;
        testsupport::Ser2net server(scratch.path(),
                                    {{rfc2217, device.link(), static_cast<unsigned>(lineBaud)}});
        if (!server.ready()) {
            std::fprintf(stderr, "vtl_net_bench: ser2net did not start:\n%s\n",
                         server.log().c_str());
            return 1;
        }
        const std::string name = rfc2217 ? "ser2net telnet(rfc2217) " + server.url(0)
                                         : "ser2net raw tcp " + server.url(0);
        if (!measure(name, server.url(0), lineBaud, flash)) status = 1;
    }
    return status;
}
