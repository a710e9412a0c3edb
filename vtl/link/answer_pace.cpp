#include "link/answer_pace.h"

#include <algorithm>

namespace vtl::link {
namespace {

// The weight of a new figure in the smoothed interval.
constexpr double kWeight = 0.3;
// No interval is taken as longer than this (a line at its slowest rate
// answers a full frame in well under it).
constexpr double kMaxIntervalUs = 2e6;
// A gap this many times the interval is not the device's pace.
constexpr double kStallFactor = 4;

}  // namespace

void AnswerPace::noteGap(microseconds gap) {
    const double g = static_cast<double>(gap.count());
    if (interval_ == 0) {
        interval_ = std::min(g, kMaxIntervalUs);
    } else if (g <= kStallFactor * interval_) {
        interval_ = (1 - kWeight) * interval_ + kWeight * g;
    }
    // A gap far longer than the pace is a stall or a request sent again,
    // not the pace: it would make every later pause too long.
}

AnswerPace::microseconds AnswerPace::pauseFor(int outstanding) const {
    // The two last requests in flight are left out: while more are to be
    // sent, one keeps the device busy through the pause and the other
    // covers an interval longer than measured and the host's own delays;
    // at the end of a write they are often shorter (the rest of a block,
    // the digest) and would come before a pause that waited for them.
    const int waitFor = outstanding - 2;
    if (interval_ == 0 || waitFor < 2) return microseconds{0};
    // Half an interval short, so that the pause mostly ends just before the
    // last answer it waits for rather than after it.
    const microseconds pause(static_cast<int64_t>((waitFor - 0.5) * interval_));
    return pause < kMinPause ? microseconds{0} : pause;
}

void AnswerPace::notePause(microseconds pause, int outstanding, int answered) {
    const double p = static_cast<double>(pause.count());
    if (answered >= outstanding) {
        // Everything answered: the device may have been idle for part of
        // the pause, so the interval is at most this, and likely less.
        interval_ = std::min(interval_, p / std::max(outstanding, 1)) * 0.8;
    } else if (answered == 0) {
        // Nothing came: the device stalls, or its pace changed. Pauses stop
        // until answers taken as they come show the pace again.
        interval_ = 0;
    } else {
        // The pause ended between the answered-th answer and the next.
        const double sample = p / (answered + 0.5);
        interval_ = (1 - kWeight) * interval_ + kWeight * sample;
    }
}

}  // namespace vtl::link
