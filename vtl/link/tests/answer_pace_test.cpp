// When a write looks for its answers: no pause until the device's pace is
// measured, pauses that leave requests queued, and the corrections a
// pause's outcome makes.
#include "link/answer_pace.h"

#include <gtest/gtest.h>

namespace vtl::link {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(AnswerPace, NoPauseUntilThePaceIsMeasuredOrWhenItIsTooFast) {
    AnswerPace pace;
    EXPECT_EQ(pace.pauseFor(15), microseconds{0});
    EXPECT_EQ(pace.pauseFor(4), microseconds{0});
    // A device far faster than its line (a USB device, an emulator without
    // line timing): waking per answer costs nothing worth a pause.
    pace.noteGap(microseconds(200));
    EXPECT_EQ(pace.pauseFor(7), microseconds{0});
}

TEST(AnswerPace, PausesForAllButTheLastTwo) {
    AnswerPace pace;
    pace.noteGap(milliseconds(40));
    const struct {
        int outstanding;
        microseconds pause;
    } cases[] = {
        {7, microseconds(180000)},  // 4.5 intervals: two stay queued
        {15, microseconds(500000)},
        {4, microseconds(60000)},
        {3, microseconds{0}},  // one answer is not worth a pause
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outstanding);
        EXPECT_EQ(pace.pauseFor(c.outstanding), c.pause);
    }
}

TEST(AnswerPace, APauseCorrectsThePaceByWhatItFound) {
    const struct {
        const char *name;
        int answered;            // of 7 outstanding, after a pause of 180 ms
        double lowest, highest;  // the interval after, in ms
    } cases[] = {
        {"as expected", 4, 39, 41},
        {"fewer: slower", 2, 45, 60},
        {"every one: the device may have idled", 7, 0, 21},
        {"none: a stall, pauses stop", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerPace pace;
        pace.noteGap(milliseconds(40));
        pace.notePause(milliseconds(180), 7, c.answered);
        EXPECT_GE(pace.interval() / 1000, c.lowest);
        EXPECT_LE(pace.interval() / 1000, c.highest);
    }
}

TEST(AnswerPace, AStallIsNotThePaceButAMeasuredGapStartsPausesAgain) {
    AnswerPace pace;
    pace.noteGap(milliseconds(40));
    pace.noteGap(milliseconds(3000));  // the device stalled between two answers
    EXPECT_EQ(pace.pauseFor(7), microseconds(180000));
    pace.notePause(milliseconds(180), 7, 0);
    EXPECT_EQ(pace.pauseFor(7), microseconds{0});
    pace.noteGap(milliseconds(50));
    EXPECT_EQ(pace.pauseFor(7), microseconds(225000));
}

}  // namespace
}  // namespace vtl::link
