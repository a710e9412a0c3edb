// The station's state object: counting, copies for readers, news of changes
// and stop requests.
#include "station_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace station {
namespace {

std::vector<ChannelConfig> twoChannels() {
    return {{"bay1", "/dev/ttyUSB0", {}, 0}, {"bay2", "/dev/ttyUSB1", {}, 0}};
}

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
    state.addRecord(0, record("failed", 10), false);  // retried
    state.addRecord(0, record("ok", 100), true);
    state.addRecord(1, record("failed", 20), true);
    state.addRecord(1, record("interrupted", 5), true);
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
    EXPECT_EQ(s.totals.bytes, 135u);
    EXPECT_EQ(s.recordCount, 4u);
    ASSERT_EQ(s.lastRecords.size(), 2u);  // the newest two, oldest first
    EXPECT_EQ(s.lastRecords[0].bytes, 20u);
    EXPECT_EQ(s.lastRecords[1].bytes, 5u);
    EXPECT_EQ(state.records(3).size(), 1u);
    EXPECT_TRUE(state.records(4).empty());
}

TEST(StationState, ReaderIsWokenByAChangeAndSeesIt) {
    StationState state(twoChannels(), "host", "fw.vimg", "ab");
    const uint64_t seen = state.version();
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.updateChannel(1, [](ChannelStatus &c) {
            c.phase = ChannelPhase::kFlashing;
            c.percent = 42;
        });
    });
    const uint64_t now = state.waitForChange(seen, std::chrono::seconds(10));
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
    EXPECT_FALSE(state.waitForStop(std::chrono::milliseconds(1)));
    state.requestStop(StopRequest::kAtOnce);
    state.requestStop(StopRequest::kFinishInFlight);
    EXPECT_EQ(state.stopRequest(), StopRequest::kAtOnce);
    EXPECT_TRUE(state.waitForStop(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace station
