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
// figures; it checks nothing.
//
// Run: build/bin/vtl_rtt_bench [--device-window N] [ROUND_TRIP_MS...]
// --device-window N has the emulator announce N requests in flight (8 plays
// a device from before larger windows); round trips given replace the
// default set.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

int usage() {
    std::fprintf(stderr, "usage: vtl_rtt_bench [--device-window N] [ROUND_TRIP_MS...]\n");
    return 2;
}

double ratio(double ms) {
    return (kBlock / (ms / 1000.0)) / (kBaud / 10.0);
}

}  // namespace

int main(int argc, char **argv) {
    std::string window;
    std::vector<int> roundTrips;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        char *end = nullptr;
        if (arg == "--device-window" && i + 1 < argc) {
            window = argv[++i];
        } else if (const long ms = std::strtol(argv[i], &end, 10); *end == 0 && ms >= 0) {
            roundTrips.push_back(static_cast<int>(ms));
        } else {
            return usage();
        }
    }
    if (roundTrips.empty()) roundTrips.assign(std::begin(kRoundTripsMs), std::end(kRoundTripsMs));
    std::vector<std::string> deviceArgs = {"--line-timing"};
    if (!window.empty()) deviceArgs.insert(deviceArgs.end(), {"--window", window});
    if (testsupport::Ser2net::program().empty()) {
        std::fprintf(stderr, "vtl_rtt_bench: ser2net is not installed\n");
        return 1;
    }
    testsupport::TempDir scratch;
    const std::vector<uint8_t> flash = randomBytes(4u << 20, 9);
    testsupport::Emulator device(scratch.path("dev"), scratch.write("flash.bin", flash),
                                 deviceArgs);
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
        "and a delaying proxy, median of %d; the device announces a window of %s\n",
        kBaud, kRounds, window.empty() ? "its default" : window.c_str());
    std::printf("  %-10s %8s %8s %12s %8s %9s %8s\n", "round trip", "erase", "write", "erase+write",
                "of line", "read", "of line");
    int status = 0;
    for (const int rtt : roundTrips) {
        testsupport::DelayProxy proxy("127.0.0.1", static_cast<uint16_t>(server.port(0)),
                                      std::chrono::microseconds(rtt * 500));
        const std::string url = "rfc2217://127.0.0.1:" + std::to_string(proxy.port());
        const Figures f = timeTransfers("vtl_rtt_bench", url, kBaud, kBaud, kRounds, flash);
        if (!f.ok) status = 1;
        const double step = f.eraseMs + f.writeMs;
        std::printf("  %7d ms %5.0f ms %5.0f ms %9.0f ms %8.2f %6.0f ms %8.2f\n", rtt, f.eraseMs,
                    f.writeMs, step, ratio(step), f.readMs, ratio(f.readMs));
        std::fflush(stdout);
    }
    return status;
}
