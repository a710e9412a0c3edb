// The progress reporter alone: when it shows progress, how it words the
// summaries, the pace of plain lines, lines updated in place on a terminal
// and standard output kept out of them.
#include "report/progress_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_time.h"
#include "test_platform.h"

namespace vtlflash {
namespace {

using fakevtl::CapturingConsole;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ManualTime;

// Where there is no terminal, "1" asks for progress and gets plain lines; "0" silences even a
// terminal. On a terminal an empty value acts like an unset one, and without one "yes" and "10"
// turn nothing on: the whole value is compared, not its first character.
TEST(ProgressChoice, VariableAndTerminalDecide) {
    struct Case {
        const char *variable;
        bool terminal;
        ProgressDisplay display;
    } cases[] = {
        {nullptr, false, ProgressDisplay::Off}, {nullptr, true, ProgressDisplay::Terminal},
        {"1", false, ProgressDisplay::Lines},   {"1", true, ProgressDisplay::Terminal},
        {"0", true, ProgressDisplay::Off},      {"", true, ProgressDisplay::Terminal},
        {"yes", false, ProgressDisplay::Off},   {"10", false, ProgressDisplay::Off},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(progressDisplayFor(c.variable, c.terminal), c.display)
            << (c.variable ? c.variable : "(unset)") << " terminal " << c.terminal;
    }
    // Strict exit takes the exact value "1": "11" and "true" leave it off, as do an unset and an
    // empty variable.
    EXPECT_TRUE(strictExitFor("1"));
    for (const char *other : {(const char *)nullptr, "", "0", "true", "11"})
        EXPECT_FALSE(strictExitFor(other)) << (other ? other : "(unset)");
}

// One device's run from start to summary, with time set by the test.
struct SummaryCase {
    const char *name;
    // False leaves out start(), as for a device that failed before its work began; the expected
    // text then has no byte count or time.
    bool start;
    uint64_t total;
    uint64_t done;
    double seconds;
    std::function<void(ProgressReporter &, int)> outcome;
    // Handed to finish(): it follows the reason in a failure's line and is left out of a
    // successful one.
    const char *libraryMessage;
    std::string expected;
};

// Rates count 1000 bytes to the KB: 1048576 bytes in 11.6 s are 90394 bytes a second, shown as
// 90.4 KB/s. The erase that took 0.01 s gets no rate, and as its note is empty too, the
// parentheses go as well.
TEST(ProgressSummary, WordsEachOutcome) {
    const SummaryCase cases[] = {
        {"updated, with rate and checks", true, 1048576, 1048576, 11.6,
         [](ProgressReporter &r, int d) { r.succeeded(d, "updated", "read back and compared"); },
         "an earlier retry's message",
         "vtlflash: port 3: updated 1048576 bytes in 11.6 s (90.4 KB/s, read back and compared)\n"},
        {"updated on the link's handle after failed attempts of two steps", true, 131072, 131072,
         2.0,
         [](ProgressReporter &r, int d) {
             r.linkHandle(d, 7);
             // Attempt numbers start again at 1 in the second step, so the 3 in the summary spans
             // both steps: one failure in the first, two in the second.
             r.step(d, {"main image block", 2, 0, 2});
             r.attemptFailed(d, 1, "write failed");
             r.step(d, {"main image block", 2, 1, 2});
             r.attemptFailed(d, 1, "erase failed");
             r.attemptFailed(d, 2, "erase failed");
             r.succeeded(d, "updated", "not read back");
         },
         nullptr,
         "vtlflash: port 3 (handle 7): updated 131072 bytes in 2.0 s after 3 failed attempts "
         "(65.5 KB/s, not read back)\n"},
        {"too quick for a rate", true, 4096, 4096, 0.01,
         [](ProgressReporter &r, int d) { r.succeeded(d, "erased", ""); }, "",
         "vtlflash: port 3: erased 4096 bytes in 0.0 s\n"},
        {"failed at a step, with the last reason and the library's message", true, 200000, 65536,
         4.0,
         [](ProgressReporter &r, int d) {
             // The last two numbers are the ones shown, as "block 1, total 3". Of the two reasons
             // told below, the later "write failed" is kept.
             r.step(d, {"main image block", 2, 1, 3});
             r.attemptFailed(d, 4, "erase failed");
             r.attemptFailed(d, 5, "write failed");
             r.failedAtStep(d, 5);
         },
         "write at 0x10000: device error 3",
         "vtlflash: port 3: failed at main image block 1, total 3 after 5 attempts (write failed): "
         "write at 0x10000: device error 3; 65536 of 200000 bytes done in 4.0 s\n"},
        {"failed before any work", false, 0, 0, 1.0,
         [](ProgressReporter &r, int d) {
             r.failed(d, "failed: cannot open the image file x.img");
         },
         nullptr, "vtlflash: port 3: failed: cannot open the image file x.img\n"},
        {"no outcome told is a failure", true, 10, 0, 1.0, [](ProgressReporter &, int) {},
         "link lost", "vtlflash: port 3: failed: link lost; 0 of 10 bytes done in 1.0 s\n"},
        {"plain text", false, 0, 0, 0,
         [](ProgressReporter &r, int d) { r.plainOutcome(d, true, "listed 2 sections of a.img"); },
         "ignored", "vtlflash: port 3: listed 2 sections of a.img\n"},
    };
    for (const SummaryCase &c : cases) {
        CapturingConsole err;
        ManualTime time;
        ProgressReporter reporter(err, time, ProgressDisplay::Off);
        const int d = reporter.addDevice(3);
        if (c.start) reporter.start(d, c.total);
        if (c.done) reporter.advance(d, c.done);
        c.outcome(reporter, d);
        // The clock moves after the outcome is told, so the duration has to be taken in finish().
        // It starts at 100.0, so 111.6 here makes 11.6 s.
        time.set(100.0 + c.seconds);
        reporter.finish(d, c.libraryMessage);
        EXPECT_THAT(err.text(), IsEmpty()) << c.name << ": nothing before the summaries";
        reporter.printSummaries();
        EXPECT_EQ(err.text(), c.expected) << c.name;
    }
}

// Ports 7, 8 and 1 are added in that order and the last finishes first, so the expected 7 before 1
// fits neither port order nor finishing order.
TEST(ProgressSummary, OnlyFinishedDevicesInTheOrderTheyWereAdded) {
    CapturingConsole err;
    ManualTime time;
    ProgressReporter reporter(err, time, ProgressDisplay::Off);
    const int first = reporter.addDevice(7);
    // Not finished in this test: it gets no summary line and counts as not succeeded.
    const int never = reporter.addDevice(8);
    const int second = reporter.addDevice(1);
    reporter.plainOutcome(second, false, "b");
    reporter.finish(second, nullptr);
    reporter.plainOutcome(first, true, "a");
    reporter.finish(first, nullptr);
    reporter.printSummaries();
    EXPECT_EQ(err.text(), "vtlflash: port 7: a\nvtlflash: port 1: b\n");
    EXPECT_TRUE(reporter.succeededOn(first));
    EXPECT_FALSE(reporter.succeededOn(second));
    EXPECT_FALSE(reporter.succeededOn(never));
}

TEST(ProgressLines, AtMostOneLineASecondPerDeviceAndNoneAfterTheEnd) {
    CapturingConsole err;
    ManualTime time(0.0);
    ProgressReporter reporter(err, time, ProgressDisplay::Lines);
    const int d = reporter.addDevice(1);
    reporter.start(d, 262144);
    time.set(0.5);
    reporter.advance(d, 65536);  // too soon after the start line
    time.set(1.0);
    // The bytes held back at 0.5 s appear here: 65536 in 1.0 s is 65.5 KB/s.
    reporter.step(d, {"main image block", 2, 2, 4});  // a second on: drawn
    reporter.advance(d, 65536);                       // at the same moment: not drawn
    time.set(1.5);
    // This line comes half a second after the last and includes the bytes not drawn at 1.0 s:
    // 131072 in 1.5 s is 87.4 KB/s.
    reporter.attemptFailed(d, 1, "write failed");  // a failure shows at once
    time.set(2.0);
    reporter.succeeded(d, "updated", "");
    reporter.finish(d, nullptr);
    EXPECT_EQ(err.text(),
              "vtlflash: port 1: 0/262144 bytes   0%\n"
              "vtlflash: port 1: 65536/262144 bytes  25%    65.5 KB/s  main image block 2, "
              "total 4\n"
              "vtlflash: port 1: 131072/262144 bytes  50%    87.4 KB/s  main image block 2, "
              "total 4 (attempt 1 failed: write failed)\n");
}

TEST(ProgressTerminal, TwoDevicesOnTwoLinesRedrawnInPlaceAroundStandardOutput) {
    CapturingConsole err, out;
    ManualTime time(0.0);
    ProgressReporter reporter(err, time, ProgressDisplay::Terminal);
    // Writes through this wrapper reach `out` unchanged, but the live lines are cleared before and
    // drawn again after.
    Console &guarded = reporter.standardOutput(out);
    const int a = reporter.addDevice(1);
    const int b = reporter.addDevice(2);
    reporter.start(a, 100);
    reporter.start(b, 200);
    err.clear();

    time.set(1.0);
    // One device's advance redraws both lines in a single write: up two lines, then each line
    // cleared and written afresh. Port 2 moved 100 bytes in 1.0 s, hence 0.1 KB/s.
    reporter.advance(b, 100);
    EXPECT_EQ(err.text(),
              "\033[2A"
              "\r\033[Kport 1: 0/100 bytes   0%     0.0 KB/s\n"
              "\r\033[Kport 2: 100/200 bytes  50%     0.1 KB/s\n");
    time.set(1.05);
    reporter.advance(a, 50);  // within a tenth of a second: not drawn
    EXPECT_EQ(err.chunks().size(), 1u);

    err.clear();
    guarded.write("handle 1:Write block 0, total 1\n");
    EXPECT_EQ(out.text(), "handle 1:Write block 0, total 1\n") << "standard output unchanged";
    const auto chunks = err.chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "\033[2A\r\033[J") << "live lines taken away first";
    // The redraw carries the 50 bytes whose own drawing was skipped at 1.05 s, so skipping a
    // drawing loses no count.
    EXPECT_THAT(chunks[1].text, HasSubstr("port 1: 50/100 bytes  50%"));

    err.clear();
    reporter.plainOutcome(a, true, "done a");
    reporter.finish(a, nullptr);
    reporter.plainOutcome(b, true, "done b");
    reporter.finish(b, nullptr);
    reporter.printSummaries();
    // Only the end is compared, as finishing the devices may redraw the lines first. The live
    // lines must be gone before the summaries take their place.
    EXPECT_THAT(err.text(), ::testing::EndsWith("\033[2A\r\033[Jvtlflash: port 1: done a\n"
                                                "vtlflash: port 2: done b\n"));
}

TEST(ProgressTerminal, OffAndPlainLinesLeaveStandardOutputAsItIs) {
    for (ProgressDisplay display : {ProgressDisplay::Off, ProgressDisplay::Lines}) {
        CapturingConsole err, out;
        ManualTime time;
        ProgressReporter reporter(err, time, display);
        // Addresses are compared: with no live lines to protect, the caller gets its own console
        // back and not a wrapper.
        EXPECT_EQ(&reporter.standardOutput(out), &out);
    }
}

}  // namespace
}  // namespace vtlflash
