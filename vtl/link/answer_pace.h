// When a transfer looks for its answers.
//
// A device answers the requests queued at it one after another, an
// interval apart (the line time of a request, or its flash time, whichever
// is longer). Waiting on the port for each answer costs the host a wake-up
// and its system calls per request, which on a station with a hundred lines
// is most of its CPU time. With several requests in flight the host can
// instead pause for most of them and take what has come in one read: the
// requests still queued keep the device busy meanwhile, so the line loses
// nothing.
//
// The interval is learned, never assumed from the baud rate: a USB device
// that ignores its baud rate, or an emulator without line timing, answers
// far faster than the line would, and a pause sized from the line would
// leave it idle. Until two answers have come an interval apart with the
// device busy in between, there is no pause. A pause that finds fewer or
// more answers than it waited for corrects the interval; one that finds
// every request answered (the device may have sat idle) cuts it at once;
// one that finds none (a stall, or a slower pace) stops the pauses until
// the pace is measured again. A gap far longer than the interval (a stall,
// a request sent again) does not count. Pauses never change a time-out:
// the caller ends one at the wait's deadline at the latest.
//
// Plain values. Thread-safety: that of its line.
#pragma once

#include <chrono>

namespace vtl::link {

class AnswerPace {
  public:
    using microseconds = std::chrono::microseconds;

    // Pauses shorter than this are not taken: waking per answer costs
    // little there, and the interval is too short to measure well.
    static constexpr microseconds kMinPause{2000};

    // Two answers, each taken as it arrived, came `gap` apart, the device
    // having had the second request queued all along.
    void noteGap(microseconds gap);
    // How long to pause before looking for answers with `outstanding`
    // requests in flight (fences aside): for all but the last two, which
    // stay queued at the device so that it is never left without work.
    // Zero: wait for the next answer.
    microseconds pauseFor(int outstanding) const;
    // A pause of `pause` with `outstanding` requests in flight found
    // `answered` answers waiting.
    void notePause(microseconds pause, int outstanding, int answered);
    // The learned interval in microseconds; 0 while unknown.
    double interval() const { return interval_; }

  private:
    double interval_ = 0;
};

}  // namespace vtl::link
