// The station's proof that a unit boots: after the update and its reboot,
// the unit's link is read as text until a line matches the expected banner
// (--expect-boot REGEX), the loader says it fell back or found no good image,
// or the time is up (--boot-timeout). docs/boot.md says what the lines are.
//
// The link is opened at kBootBaud, the rate a unit's loader and application
// start at, as soon as the update has released it: the loader listens for
// half a second before it writes its line, so nothing is lost to the open.
//
// Thread-safety: watchBoot runs on its channel's worker thread and uses only
// its own port; the other functions are pure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config.h"

namespace station {

inline constexpr uint32_t kBootBaud = 115200;

// What a line tells: the expected banner, the loader's word that the image
// meant to run is not running, or nothing yet.
enum class BootLineKind { kOther, kMatch, kLoaderFailed };
BootLineKind classifyBootLine(const std::string &line, const BootExpectation &expectation);
// The image index a line names ("image N"), if it names one.
std::optional<int> bootImageOf(const std::string &line);

struct BootWatchResult {
    bool good = false;
    std::string line;  // the matching line (good), or the loader's (not good)
    double seconds = 0;
    std::optional<int> image;
    std::string message;  // why not good, with the last lines seen
};

using BootClock = std::function<std::chrono::steady_clock::time_point()>;

// Opens `port` (a device path or URL, as the channel names it) and watches
// it; `expectedImage` is the image the unit must name with requireImage.
BootWatchResult watchBoot(const std::string &port, const BootExpectation &expectation,
                          int expectedImage,
                          const BootClock &clock = std::chrono::steady_clock::now);

}  // namespace station
