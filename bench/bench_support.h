// What the benchmark programs share: the block they time, data that no
// compression shrinks, the timed transfer rounds through libvtl, and the
// median of repeated runs. Not thread-safe (it sets VTL_PORT_<n>).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench {

using std::chrono::steady_clock;

// Every benchmark times transfers of one 64 KiB block, the tool's block.
constexpr uint32_t kBlock = 65536;

// `size` bytes from a generator seeded with `seed`: neither the host's
// compressed writes nor the device's compressed read answers shrink them, so
// every byte crosses the line. Reads of a flash file filled with them measure
// the line, not the compressor.
inline std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

inline double msSince(steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

// The median of `v` (the upper one of an even count); 0 for no figures.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of the timed rounds, in milliseconds; ok when every call succeeded
// and every read gave the bytes the flash held.
struct Figures {
    double eraseMs = 0;
    double writeMs = 0;
    double readMs = 0;
    bool ok = false;
};

// Opens `target` (a port path or URL, as port number 40) at `openBaud`,
// moves the link to `baud` when that differs, and runs `rounds` rounds of a
// 64 KiB erase, a write of random data and a read of a block this handle did
// not write lately (its bytes cross the line; a read of what it just wrote
// would cost only a digest), among the first 32 blocks. `flash` is the
// device's flash as it started (at least 2 MiB), the reads are checked
// against it. Failures are reported on standard error after `program`.
// `aroundRounds`, when given, is called with true just before the first
// round and with false just after the last (after opening the link and
// before closing it), e.g. to take CPU times of the transfers alone.
Figures timeTransfers(const char *program, const std::string &target, int openBaud, int baud,
                      int rounds, const std::vector<uint8_t> &flash,
                      const std::function<void(bool)> &aroundRounds = nullptr);

}  // namespace bench
