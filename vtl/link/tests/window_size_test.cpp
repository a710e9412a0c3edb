// The window a transfer keeps in flight, from the round trip, the line rate
// and what the device announced.
#include "link/window_size.h"

#include <gtest/gtest.h>

#include "link/host_protocol.h"

namespace vtl::link {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The expected windows follow one sum: the round trip in frame times, plus one frame, rounded up,
// plus one more. For 338 ms at 44.6 ms a frame that is 7.6 + 1 = 8.6, so 9, and one more makes 10.
// The result is raised to kBaseWindow if it is smaller, but what the device announced caps it even
// below that.
TEST(WindowSize, CoversTheRoundTripAndAFrameAndOneMoreWithinWhatTheDeviceAnnounced) {
    // A 4 KiB write's frame at 921,600 baud takes 44.6 ms; at 1,000,000 baud
    // a 1000-byte frame takes exactly 10 ms.
    const size_t write = requestSize(Command::kWrite, kMaxData);
    // Transfer passes the larger of request and answer size, which for a full read is the answer.
    const size_t readAnswer = answerSize(Command::kRead, kMaxData);
    struct Case {
        const char *what;
        int announced;
        microseconds roundTrip;
        size_t frameBytes;
        uint32_t baud;
        int window;
    };
    // A 64-byte write takes under 1 ms at 921,600 baud, so 300 ms would need hundreds of frames
    // and the cap decides. One hour is 3,600,000,000 microseconds, already too much for a signed
    // 32-bit integer.
    const Case cases[] = {
        {"a local port keeps the base window", 16, microseconds{0}, write, 921600, kBaseWindow},
        {"a round trip the base window covers", 16, milliseconds(150), write, 921600, kBaseWindow},
        {"300 ms: 7.7 frames cover it and a frame, so 8, and one more", 16, milliseconds(300),
         write, 921600, 9},
        {"338 ms (ser2net's own delay added)", 16, milliseconds(338), write, 921600, 10},
        {"reads size by their answers", 16, milliseconds(338), readAnswer, 921600, 10},
        {"600 ms needs 16", 16, milliseconds(600), write, 921600, 16},
        {"exactly seven frames of round trip: 8 cover it, and one more", 16, microseconds(70000),
         1000, 1000000, 9},
        {"a microsecond more needs a frame more", 16, microseconds(70001), 1000, 1000000, 10},
        {"never more than the device announced", 16, std::chrono::seconds(2), write, 921600, 16},
        {"a device that announces 8 keeps 8", 8, milliseconds(600), write, 921600, 8},
        {"a device that announces fewer than the base window keeps its own", 2, milliseconds(300),
         write, 921600, 2},
        {"a slow line needs fewer frames than the base window", 16, milliseconds(300), write,
         115200, kBaseWindow},
        {"shrunken requests over a long round trip", 16, milliseconds(300),
         requestSize(Command::kWrite, 64), 921600, 16},
        {"a long round trip over the fastest line does not wrap", 16, std::chrono::hours(1), 79,
         kMaxBaud, 16},
        {"a device announcing none is taken as 1", 0, milliseconds(300), write, 921600, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The window must be at least 1: with 0, Transfer::fillWindow() would queue nothing and
        // run() would return success without having sent a request.
        EXPECT_EQ(windowFor(c.announced, c.roundTrip, c.frameBytes, c.baud), c.window);
    }
}

}  // namespace
}  // namespace vtl::link
