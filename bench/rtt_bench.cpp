// vtl_rtt_bench: how the device link's throughput holds up as the network's
// round trip grows.
//
// Starts the built emulator (vtl-devsim --line-timing), Debian's ser2net in
// front of it as a telnet (RFC 2217) accepter at 921,600 baud, and the test support's
// delaying proxy in front of that (tests/support/hostile_server.h), which
// delays each direction by half the round trip (the port learns the round
// trip from the server's answer to its speed setting; a raw TCP port would
// take it from the TCP handshake, which the proxy answers at once). Through
// it, it times 64 KiB
// blocks of random data as the tool's update steps them (an erase, then a
// write that ends with the device's digest; the read-back of a block just
// written and verified costs nothing) and 64 KiB reads of blocks it did not
// write, against the line-rate bound (baud/10 bytes a second). It prints
// figures; it checks nothing. Run: build/bin/vtl_rtt_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "emulator.h"
#include "hostile_server.h"
#include "ser2net.h"
#include "temp_dir.h"

namespace {

using namespace bench;
constexpr int kBaud = 921600;
constexpr int kRounds = 3;
constexpr int kRoundTripsMs[] = {0, 50, 150, 300, 600};

double ratio(double ms) {
    return (kBlock / (ms / 1000.0)) / (kBaud / 10.0);
}

}  // namespace

int main() {
    if (testsupport::Ser2net::program().empty()) {
        std::fprintf(stderr, "vtl_rtt_bench: ser2net is not installed\n");
        return 1;
    }
    testsupport::TempDir scratch;
    const std::vector<uint8_t> flash = randomBytes(4u << 20, 9);
    testsupport::Emulator device(scratch.path("dev"), scratch.write("flash.bin", flash),
                                 {"--line-timing"});
    if (!device.ready()) {
        std::fprintf(stderr, "vtl_rtt_bench: vtl-devsim did not start:\n%s\n",
                     device.log().c_str());
        return 1;
    }
    testsupport::Ser2net server(scratch.path(), {{true, device.link(), kBaud}});
    if (!server.ready()) {
        std::fprintf(stderr, "vtl_rtt_bench: ser2net did not start:\n%s\n", server.log().c_str());
        return 1;
    }
    std::printf(
        "vtl_rtt_bench: 64 KiB blocks of random data at %d baud through ser2net (RFC 2217) "
        "and a delaying proxy, median of %d\n",
        kBaud, kRounds);
    std::printf("  %-10s %12s %10s %12s %10s\n", "round trip", "erase+write", "of line", "read",
                "of line");
    int status = 0;
    for (const int rtt : kRoundTripsMs) {
        testsupport::DelayProxy proxy("127.0.0.1", static_cast<uint16_t>(server.port(0)),
                                      std::chrono::microseconds(rtt * 500));
        const std::string url = "rfc2217://127.0.0.1:" + std::to_string(proxy.port());
        const Figures f = timeTransfers("vtl_rtt_bench", url, kBaud, kBaud, kRounds, flash);
        if (!f.ok) status = 1;
        const double step = f.eraseMs + f.writeMs;
        std::printf("  %7d ms %9.0f ms %10.2f %9.0f ms %10.2f\n", rtt, step, ratio(step), f.readMs,
                    ratio(f.readMs));
        std::fflush(stdout);
    }
    return status;
}
