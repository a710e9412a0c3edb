// What the benchmark programs share: the block they time, elapsed
// milliseconds and the median of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Every benchmark times transfers of one 64 KiB block, the tool's block.
constexpr uint32_t kBlock = 65536;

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
