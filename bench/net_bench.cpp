// vtl_net_bench: how close the device link comes to its line when the device
// sits behind a serial port server on the network, and what TLS costs.
//
// Starts the built emulator (vtl-devsim --line-timing) and Debian's ser2net
// in front of it on loopback ports, opens the device through libvtl and times
// 64 KiB writes of random data and reads of blocks it did not write (from a
// flash file of random bytes) at 921,600 baud against the line-rate bound
// (baud/10 bytes a second):
//   rfc2217      opened at 115,200 and moved to 921,600 as the flashing tool
//                does (the speed change travels to the terminal through
//                RFC 2217);
//   tcp          a raw TCP accepter configured for 921,600;
//   rfc2217+tls, tcp+tls
//                the same inside TLS (ser2net's ssl layer requiring a client
//                certificate; CA and certificates made by the openssl
//                command in a scratch folder).
// For each it also prints the CPU time per MB of payload (written plus
// read; erases move no payload but are in the rounds) that this process
// (libvtl: link, compression attempts, digests, TLS) and ser2net spent in
// the transfer rounds, so the TLS rows show what encryption costs on both
// ends. It prints figures; it checks nothing. Run: build/bin/vtl_net_bench
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "emulator.h"
#include "ser2net.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using namespace bench;
constexpr int kBaud = 921600;
constexpr int kRounds = 5;
constexpr int kPort = 40;  // the port number timeTransfers opens

void printRow(const char *what, double ms) {
    const double rate = kBlock / (ms / 1000.0);
    const double bound = kBaud / 10.0;
    std::printf(
        "  %-5s %6u bytes  %8.2f ms  %9.0f bytes/s  line-rate bound %6.0f bytes/s  ratio %.3f\n",
        what, kBlock, ms, rate, bound, rate / bound);
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User plus system time of another process, from /proc (0 when unknown).
double childCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Kind {
    bool rfc2217;
    bool tls;
};

// The certificates of the TLS rows.
struct Pki {
    explicit Pki(const std::string &dir)
        : ca(dir + "/ca", "Bench CA"),
          server(ca.issue("server", "localhost", {"DNS:localhost", "IP:127.0.0.1"},
                          testsupport::TestPki::Use::kServer)),
          client(ca.issue("client", "bench", {}, testsupport::TestPki::Use::kClient)),
          authdir(dir + "/auth") {
        const std::string allowed = authdir + "/bench/allowed_certs";
        std::filesystem::create_directories(allowed);
        std::filesystem::copy_file(ca.caCert(), allowed + "/ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        rehashed =
            testsupport::run({testsupport::TestPki::program(), "rehash", allowed}).status == 0;
    }
    testsupport::TestPki ca;
    testsupport::TestPki::Issued server, client;
    std::string authdir;
    bool rehashed = false;
};

// Times kRounds rounds of `kind` through a fresh emulator and ser2net;
// prints the medians and the CPU per MB. False when something failed.
bool measure(const Kind &kind, const Pki *pki) {
    testsupport::TempDir scratch;
    const std::vector<uint8_t> flash = randomBytes(4u << 20, 9);
    testsupport::Emulator device(scratch.path("dev"), scratch.write("flash.bin", flash),
                                 {"--line-timing"});
    if (!device.ready()) {
        std::fprintf(stderr, "vtl_net_bench: vtl-devsim did not start:\n%s\n",
                     device.log().c_str());
        return false;
    }
    const int lineBaud = kind.rfc2217 ? 115200 : kBaud;
    testsupport::Ser2net::Line line{kind.rfc2217, device.link(), static_cast<unsigned>(lineBaud)};
    if (kind.tls) {
        line.ssl = "key=" + pki->server.key + ",cert=" + pki->server.cert + ",clientauth";
        line.authdir = pki->authdir;
    }
    testsupport::Ser2net server(scratch.path(), {line});
    if (!server.ready()) {
        std::fprintf(stderr, "vtl_net_bench: ser2net did not start:\n%s\n", server.log().c_str());
        return false;
    }
    // CPU time of the transfer rounds alone (not the open, the handshake,
    // the speed change).
    double own = 0;
    double serverCpu = 0;
    const auto cpu = [&](bool start) {
        const double sign = start ? -1 : 1;
        own += sign * processCpuSeconds();
        serverCpu += sign * childCpuSeconds(server.pid());
    };
    // Random bytes hold 0xFF (telnet's IAC, escaped on the way) as often as
    // any other value.
    const Figures f =
        timeTransfers("vtl_net_bench", server.url(0), lineBaud, kBaud, kRounds, flash, cpu);
    std::string name = std::string("ser2net ") + (kind.rfc2217 ? "telnet(rfc2217)" : "raw tcp") +
                       (kind.tls ? " in TLS " : " ") + server.url(0);
    std::printf("vtl_net_bench: %s, 64 KiB transfers at %d baud (median of %d)\n", name.c_str(),
                kBaud, kRounds);
    printRow("write", f.writeMs);
    printRow("read", f.readMs);
    // Payload: a 64 KiB write and a 64 KiB read a round.
    const double mb = 2.0 * kBlock * kRounds / 1e6;
    std::printf("  cpu   this process %6.1f ms per MB, ser2net %6.1f ms per MB\n", own * 1000 / mb,
                serverCpu * 1000 / mb);
    return f.ok;
}

}  // namespace

int main() {
    if (testsupport::Ser2net::program().empty()) {
        std::fprintf(stderr, "vtl_net_bench: ser2net is not installed\n");
        return 1;
    }
    testsupport::TempDir keys("vtl-bench-pki");
    std::unique_ptr<Pki> pki;
    if (!testsupport::TestPki::program().empty()) {
        pki = std::make_unique<Pki>(keys.path());
        if (!pki->ca.ok() || !pki->rehashed) {
            std::fprintf(stderr, "vtl_net_bench: cannot make certificates: %s\n",
                         pki->ca.error().c_str());
            pki.reset();
        } else {
            const std::string n = std::to_string(kPort);
            setenv(("VTL_TLS_CA_" + n).c_str(), pki->ca.caCert().c_str(), 1);
            setenv(("VTL_TLS_CERT_" + n).c_str(), pki->client.cert.c_str(), 1);
            setenv(("VTL_TLS_KEY_" + n).c_str(), pki->client.key.c_str(), 1);
        }
    } else {
        std::fprintf(stderr, "vtl_net_bench: openssl is not installed: no TLS rows\n");
    }
    int status = 0;
    for (const Kind kind :
         {Kind{true, false}, Kind{false, false}, Kind{true, true}, Kind{false, true}}) {
        if (kind.tls && !pki) continue;
        if (!measure(kind, pki.get())) status = 1;
    }
    return status;
}
