#include "link/window_size.h"

#include <algorithm>

namespace vtl::link {

int windowFor(int announced, std::chrono::microseconds roundTrip, size_t frameBytes,
              uint32_t baud) {
    const int64_t most = std::max(announced, 1);
    // In microseconds, 64 bits: a long round trip over a fast line cannot wrap.
    const int64_t frame = std::max<int64_t>(
        static_cast<int64_t>(frameBytes) * 10 * 1000000 / std::max<uint32_t>(baud, 1), 1);
    const int64_t cover = std::max<int64_t>(roundTrip.count(), 0) + frame;
    const int64_t needed = (cover + frame - 1) / frame + 1;
    return static_cast<int>(std::min(most, std::max<int64_t>(kBaseWindow, needed)));
}

}  // namespace vtl::link
