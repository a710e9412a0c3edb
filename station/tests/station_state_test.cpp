// The station's state object: counting, copies for readers, news of changes
// and stop requests.
#include "station_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace station {
namespace {

// Positions in this list are the channel indices the tests pass around: 0 is bay1, 1 is bay2.
std::vector<ChannelConfig> twoChannels() {
    return {{"bay1", "/dev/ttyUSB0", {}, 0}, {"bay2", "/dev/ttyUSB1", {}, 0}};
}

// Any result but "ok" gets the failed step "write", "interrupted" included. The message is
// "timeout" even for a good record, so a test expecting an empty lastError after one also shows
// that this text does not leak into it.
vtlrecord::UnitRecord record(const std::string &result, uint64_t bytes) {
    vtlrecord::UnitRecord r;
    r.result = result;
    r.bytes = bytes;
    r.failedStep = result == "ok" ? "" : "write";
    r.message = "timeout";
    return r;
}

TEST(StationState, RecordsAreCountedPerChannelAndInTotal) {
    StationState state(twoChannels(), "host", "fw.vimg", "ab");
    // The last argument tells whether this attempt settles the unit. With false the failure counts
    // as a retry and not as a failed unit, but its 10 bytes still go into the channel's total: 10
    // + 100 = 110.
    state.addRecord(0, record("failed", 10), false);  // retried
    state.addRecord(0, record("ok", 100), true);
    state.addRecord(1, record("failed", 20), true);
    state.addRecord(1, record("interrupted", 5), true);
    // The argument limits only the copied records; recordCount below still gives all four.
    const StationSnapshot s = state.snapshot(2);
    EXPECT_EQ(s.channels[0].good, 1u);
    EXPECT_EQ(s.channels[0].retries, 1u);
    EXPECT_EQ(s.channels[0].failed, 0u);
    EXPECT_EQ(s.channels[0].bytesTotal, 110u);
    EXPECT_EQ(s.channels[1].failed, 1u);
    EXPECT_EQ(s.channels[1].lastError, "write: timeout");
    EXPECT_EQ(s.totals.good, 1u);
    EXPECT_EQ(s.totals.failed, 1u);
    EXPECT_EQ(s.totals.retries, 1u);
    EXPECT_EQ(s.totals.interrupted, 1u);
    // Bytes of every attempt count, however it ended: 10 + 100 + 20 + 5.
    EXPECT_EQ(s.totals.bytes, 135u);
    EXPECT_EQ(s.recordCount, 4u);
    ASSERT_EQ(s.lastRecords.size(), 2u);  // the newest two, oldest first
    EXPECT_EQ(s.lastRecords[0].bytes, 20u);
    EXPECT_EQ(s.lastRecords[1].bytes, 5u);
    // The argument is a starting position: from 3, one of the four records is left, and from 4,
    // the end, none.
    EXPECT_EQ(state.records(3).size(), 1u);
    EXPECT_TRUE(state.records(4).empty());
}

// The last unit stays on show until the next one starts; a good unit
// clears the error the one before left.
TEST(StationState, LastUnitIsKeptUntilTheNextStarts) {
    StationState state(twoChannels(), "host", "fw.vimg", "ab");
    EXPECT_EQ(state.snapshot().channels[0].lastResult, "") << "nothing before the first unit";
    vtlrecord::UnitRecord failed = record("failed", 10);
    failed.unitId = "aa";
    failed.serial = 7;
    state.addRecord(0, failed, true);
    // A copy of the channel's status, so each later change needs a fresh snapshot to be seen.
    ChannelStatus c = state.snapshot().channels[0];
    EXPECT_EQ(c.lastResult, "failed");
    EXPECT_EQ(c.lastUnitId, "aa");
    EXPECT_EQ(c.lastSerial, 7u);
    EXPECT_EQ(c.lastFailedStep, "write");
    EXPECT_EQ(c.lastMessage, "timeout");
    EXPECT_EQ(c.lastError, "write: timeout");
    state.unitStarts(0);
    c = state.snapshot().channels[0];
    EXPECT_EQ(c.lastError, "");
    EXPECT_EQ(c.lastResult, "failed") << "the last unit's result stays while the next runs";
    // unitStarts() has already emptied lastError, so the check after this record shows that a good
    // result leaves it empty.
    state.addRecord(0, record("ok", 10), true);
    c = state.snapshot().channels[0];
    EXPECT_EQ(c.lastResult, "ok");
    EXPECT_EQ(c.lastFailedStep, "");
    EXPECT_EQ(c.lastError, "");
}

// Which sequences of units block a bay (or the line), and what resumes it.
TEST(StationState, BlockingRules) {
    // Differs from an ordinary failure only in its failedStep; the result is "failed" in both.
    const auto removed = [] {
        vtlrecord::UnitRecord r = record("failed", 0);
        r.failedStep = kUnitRemovedStep;
        return r;
    }();
    const struct {
        const char *name;
        // Filled by position: the limit of failures in a row (0 turns it off), the window in
        // units, the failures allowed in it, and whether that number is a percentage. {3} sets the
        // first alone.
        BlockRules rules;
        // The order matters across bays too, since the rate rule looks at the units of both
        // together.
        std::vector<std::pair<size_t, std::string>> units;  // bay, result ("removed" too)
        std::vector<bool> blocked;
        std::string reason;
    } cases[] = {
        {"three in a row",
         {3},
         {{0, "failed"}, {0, "failed"}, {0, "failed"}},
         {true, false},
         "3 failures in a row: write"},
        {"a good unit between",
         {3},
         {{0, "failed"}, {0, "failed"}, {0, "ok"}, {0, "failed"}},
         {false, false},
         ""},
        {"removed units say nothing",
         {2},
         {{0, "failed"}, {0, "removed"}, {0, "removed"}},
         {false, false},
         ""},
        {"interrupted units say nothing",
         {2},
         {{0, "failed"}, {0, "interrupted"}},
         {false, false},
         ""},
        {"never with 0", {0}, {{0, "failed"}, {0, "failed"}, {0, "failed"}}, {false, false}, ""},
        {"rate: more than 1 of 4, a count",
         {0, 4, 1, false},
         {{0, "failed"}, {1, "ok"}, {1, "failed"}},
         {true, true},
         "line: 2 of the last 3 units failed"},
        {"rate: 50 % needs a full window",
         {0, 4, 50, true},
         {{0, "failed"}, {1, "failed"}, {1, "failed"}},
         {false, false},
         ""},
        {"rate: more than 50 % of 4",
         {0, 4, 50, true},
         {{0, "failed"}, {1, "ok"}, {1, "failed"}, {0, "failed"}},
         {true, true},
         "line: 3 of the last 4 units failed"},
        {"rate: exactly 50 % is not more",
         {0, 4, 50, true},
         {{0, "failed"}, {1, "ok"}, {1, "ok"}, {0, "failed"}},
         {false, false},
         ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The clock is spelled out only because the rules come after it in the argument list.
        StationState state(twoChannels(), "host", "fw.vimg", "ab", std::chrono::steady_clock::now,
                           k.rules);
        for (const auto &[bay, result] : k.units)
            state.addRecord(bay, result == "removed" ? removed : record(result, 0), true);
        for (size_t bay : {0, 1}) EXPECT_EQ(state.blocked(bay), k.blocked[bay]) << bay;
        // The reason is compared for bay 0 alone, and must be empty when that bay is not blocked.
        EXPECT_EQ(state.snapshot().channels[0].blockedReason, k.reason);
        if (!k.blocked[0]) {
            EXPECT_FALSE(state.resume(0)) << "not blocked: nothing to resume";
            continue;
        }
        EXPECT_TRUE(state.resume(0));
        EXPECT_FALSE(state.blocked(0));
        EXPECT_EQ(state.snapshot().channels[0].failedInARow, 0u);
        // Resumed, the bay starts counting again from nothing.
        state.addRecord(0, record("failed", 0), true);
        // One new failure must not block again, as no case has a limit of 1. This also needs the
        // rate window to start over: in the case allowing 1 of 4, keeping the old units would make
        // it 3 failures of 4.
        EXPECT_EQ(state.blocked(0), k.rules.maxFailures == 1);
    }
    StationState named(twoChannels(), "host", "fw.vimg", "ab");
    EXPECT_EQ(named.indexOf("bay2"), 1u);
    EXPECT_FALSE(named.indexOf("bay3"));
}

TEST(StationState, ReaderIsWokenByAChangeAndSeesIt) {
    StationState state(twoChannels(), "host", "fw.vimg", "ab");
    // Read before the worker starts; otherwise its change could already be in this number and the
    // wait would find nothing newer.
    const uint64_t seen = state.version();
    std::thread worker([&] {
        // Gives the reader time to be waiting when the change comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.updateChannel(1, [](ChannelStatus &c) {
            c.phase = ChannelPhase::kFlashing;
            c.percent = 42;
        });
    });
    const uint64_t now = state.waitForChange(seen, std::chrono::seconds(10));
    // Joined before any check, since the thread uses the local state by reference and a
    // std::thread destroyed while joinable ends the program.
    worker.join();
    EXPECT_GT(now, seen);
    const StationSnapshot s = state.snapshot();
    EXPECT_EQ(s.channels[1].phase, ChannelPhase::kFlashing);
    EXPECT_EQ(s.channels[1].percent, 42);
    // With no change the wait ends at its limit with the same version.
    EXPECT_EQ(state.waitForChange(now, std::chrono::milliseconds(1)), now);
}

TEST(StationState, StopRequestOnlyGetsStronger) {
    StationState state(twoChannels(), "host", "fw.vimg", "ab");
    // With no request the wait runs out its limit and returns false.
    EXPECT_FALSE(state.waitForStop(std::chrono::milliseconds(1)));
    state.requestStop(StopRequest::kAtOnce);
    // The weaker request comes second on purpose: it must not replace kAtOnce.
    state.requestStop(StopRequest::kFinishInFlight);
    EXPECT_EQ(state.stopRequest(), StopRequest::kAtOnce);
    EXPECT_TRUE(state.waitForStop(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace station
