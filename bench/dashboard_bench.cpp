// vtl_dashboard_bench: whether clients of the station's web front end slow
// the flashing.
//
// Runs vtl-station with --http over four emulated devices paced at 921,600
// baud (vtl-devsim --line-timing), a few rounds each way:
//   quiet  nobody connects to the dashboard;
//   idle   a client opens 100 connections at once and sends nothing;
//   live   the same, and 8 live pages (event streams) read along.
// Prints the units' mean time and rate from the records file, and how long
// the front end took to answer /api/state meanwhile (it serves a bounded
// number of connections, so idle ones delay it up to their read timeout).
// It prints figures; it checks nothing. Run: build/bin/vtl_dashboard_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;
using testsupport::Emulator;

constexpr int kDevices = 4;
constexpr int kRounds = 3;
constexpr int kIdleConnections = 100;
constexpr int kLivePages = 8;

// A connected TCP socket to the loopback port, or -1; `wait`: block until
// connected (else the connection may still be in the kernel's queue).
int connectTo(int port, bool wait) {
    const int fd = socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
        (wait || errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Seconds /api/state took to come back whole (or -1).
double timeStateRequest(int port) {
    const auto start = Clock::now();
    const int fd = connectTo(port, true);
    if (fd < 0) return -1;
    const std::string request =
        "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        close(fd);
        return -1;
    }
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads an event stream until the server ends it or `stop`.
void readEvents(int port, const std::atomic<bool> &stop) {
    const int fd = connectTo(port, true);
    if (fd < 0) return;
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) < 0) return;
    timeval t{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char buffer[65536];
    while (!stop) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    close(fd);
}

struct Round {
    double unitSeconds = 0;  // mean over the units
    double rate = 0;         // mean bytes per second
    double worstAnswer = 0;  // slowest /api/state during the run
    bool ok = false;
};

Round runOnce(const testsupport::TempDir &dir, const std::string &image, const std::string &mode,
              int round) {
    std::vector<std::unique_ptr<Emulator>> devices;
    std::vector<std::string> args = {
        testsupport::binPath("vtl-station"), "--image", image, "--http", "127.0.0.1:0", "--plain"};
    const std::string tag = mode + std::to_string(round);
    for (int i = 0; i < kDevices; ++i) {
        const std::string name = tag + "-dev" + std::to_string(i);
        devices.push_back(std::make_unique<Emulator>(dir.path(name), dir.path(name + ".flash"),
                                                     std::vector<std::string>{"--line-timing"}));
        if (!devices.back()->ready()) return {};
        args.insert(args.end(), {"--port", devices.back()->link()});
    }
    const std::string records = dir.path(tag + ".jsonl");
    args.insert(args.end(), {"--record", records});
    ChildProcess station(args, {}, ChildProcess::Output::kMerged);
    const auto line = station.waitForLine("dashboard on http://127.0.0.1:", 20s);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex(R"(:(\d+)/)"))) return {};
    const int port = std::stoi(m[1]);

    std::vector<int> idle;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pages;
    if (mode != "quiet")
        for (int i = 0; i < kIdleConnections; ++i) idle.push_back(connectTo(port, false));
    if (mode == "live")
        for (int i = 0; i < kLivePages; ++i) pages.emplace_back([&] { readEvents(port, stop); });

    Round r;
    while (station.running()) {
        r.worstAnswer = std::max(r.worstAnswer, timeStateRequest(port));
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    for (std::thread &t : pages) t.join();
    for (int fd : idle)
        if (fd >= 0) close(fd);
    const auto status = station.waitForExit(60s);
    if (!status || testsupport::exitCode(*status) != 0) return {};

    std::istringstream lines(testsupport::readText(records));
    int units = 0;
    for (std::string text; std::getline(lines, text);) {
        const nlohmann::json rec = nlohmann::json::parse(text);
        r.unitSeconds += rec["seconds"].get<double>();
        r.rate += rec["rate"].get<double>();
        ++units;
    }
    if (units != kDevices) return {};
    r.unitSeconds /= units;
    r.rate /= units;
    r.ok = true;
    return r;
}

}  // namespace

int main() {
    testsupport::TempDir dir("vtl-dashboard-bench");
    std::mt19937 random(7);
    std::vector<uint8_t> boot(4000), app(300000);
    for (auto *part : {&boot, &app})
        for (uint8_t &b : *part) b = uint8_t(random());
    const auto made = testsupport::run(
        {testsupport::binPath("vtl-mkimage"), "build", "-o", dir.path("fw.img"), "--ota",
         "0x200000,0x1000", "--section", "boot=" + dir.write("boot", boot) + ",sram=0x20000000",
         "--section", "app=" + dir.write("app", app) + ",sram=0x08000000"});
    if (made.status != 0) {
        std::fprintf(stderr, "vtl-mkimage failed: %s\n", made.err.c_str());
        return 1;
    }
    std::printf("vtl-station, %d units of a %zu-byte image at 921,600 baud, %d rounds each:\n",
                kDevices, boot.size() + app.size(), kRounds);
    std::printf("  %-6s %12s %14s %22s\n", "mode", "unit s", "rate B/s", "slowest /api/state s");
    for (const std::string mode : {"quiet", "idle", "live"}) {
        std::vector<Round> rounds;
        for (int i = 0; i < kRounds; ++i) {
            const Round r = runOnce(dir, dir.path("fw.img"), mode, i);
            if (!r.ok) {
                std::fprintf(stderr, "%s round %d: the run failed\n", mode.c_str(), i);
                return 1;
            }
            rounds.push_back(r);
        }
        std::sort(rounds.begin(), rounds.end(),
                  [](const Round &a, const Round &b) { return a.unitSeconds < b.unitSeconds; });
        const Round &median = rounds[rounds.size() / 2];
        double worst = 0;
        for (const Round &r : rounds) worst = std::max(worst, r.worstAnswer);
        std::printf("  %-6s %12.3f %14.0f %22.3f\n", mode.c_str(), median.unitSeconds, median.rate,
                    worst);
    }
    std::printf(
        "(idle: %d connections that send nothing; live: also %d event streams; unit "
        "figures are medians)\n",
        kIdleConnections, kLivePages);
    return 0;
}
