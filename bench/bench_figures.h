// What the benchmark programs share: the block they time, data that no
// compression shrinks, elapsed milliseconds and the median of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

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

inline double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of `v` (the upper one of an even count); 0 for no figures.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bench
