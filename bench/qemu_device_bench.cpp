// vtl_qemu_device_bench: what the device firmware on QEMU's sifive_u board
// moves through libvtl. Starts the built launcher (vtl-qemu-device) with a
// fresh flash file, opens it at 57600 baud (QEMU ignores the UART's divisor;
// the rate only sets the library's time-outs) and times 64 KiB erases,
// writes and reads. It prints figures; it checks nothing but that the data
// came back.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vtl/vtl.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 43;
constexpr uint32_t kBlock = 65536;
constexpr int kRounds = 3;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char pattern[] = "/tmp/vtl-qemu-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    const std::string program = std::string(VTL_BIN_DIR) + "/vtl-qemu-device";
    std::vector<std::string> args = {program, "--link", dir + "/link", "--flash",
                                     dir + "/flash.bin"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const auto bootStart = Clock::now();
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "vtl_qemu_device_bench: cannot start %s\n", program.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string seen;
    while (seen.find("listening on") == std::string::npos && msSince(bootStart) < 20000) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    const double bootMs = msSince(bootStart);
    std::thread drain([fd = out[0]] {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });

    int status = 1;
    setenv(("VTL_PORT_" + std::to_string(kPort)).c_str(), (dir + "/link").c_str(), 1);
    const int h = VTL_InitHandle(kPort, 57600);
    if (h < 0) {
        std::fprintf(stderr, "vtl_qemu_device_bench: %s\n", VTL_GetMsgByHandle(-1));
    } else {
        std::vector<uint8_t> data(kBlock), back(kBlock);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 167 + 13);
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
            ok = ok && VTL_ReadFlashByHandle(h, address, back.data(), kBlock) == 0;
            reads.push_back(msSince(start));
            ok = ok && back == data;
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
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    drain.join();
    close(out[0]);
    std::filesystem::remove_all(dir);
    return status;
}
