// The state as JSON and as Prometheus text.
#include "render.h"

#include <gtest/gtest.h>

#include "metrics_parse.h"

namespace station::web {
namespace {

using testing::parseMetrics;

// Feeds made-up unit records into a StationState and a RecordTally, then checks what metricsText
// and stateJson make of them. record() builds one attempt, and Fixture::add passes it to both
// places. Metrics are read back with parseMetrics, which also fails the test on a malformed or
// repeated sample. A result other than "ok" gets a failed step and a message, which later appear
// as the channel's last error.
vtlrecord::UnitRecord record(const std::string &channel, const std::string &result, double seconds,
                             uint64_t bytes) {
    vtlrecord::UnitRecord r;
    r.channel = channel;
    r.result = result;
    r.seconds = seconds;
    r.bytes = bytes;
    r.failedStep = result == "ok" ? "" : "write";
    r.message = result == "ok" ? "" : "no answer";
    return r;
}

// Two channels, one named with the characters a label must escape.
struct Fixture {
    // add() picks a channel by its position here, but the tally goes by the name in the record, so
    // the two must match in each call.
    StationState state{{{"bay1", "/dev/ttyUSB0", {}, 0}, {"bay \"2\"\\", "/dev/ttyUSB1", {}, 0}},
                       "host",
                       "fw.vimg",
                       "abc123"};
    RecordTally tally;

    // Both must get every record: the state supplies good, failed, retries and bytes, the tally
    // interruptions and durations. `final` is false for a failed attempt that will be tried again.
    void add(size_t channel, const vtlrecord::UnitRecord &r, bool final) {
        state.addRecord(channel, r, final);
        tally.add(r);
    }
};

TEST(Metrics, CountersFollowTheRecords) {
    Fixture f;
    f.add(0, record("bay1", "ok", 0.5, 100), true);
    f.add(0, record("bay1", "failed", 1.5, 30), false);  // retried
    f.add(0, record("bay1", "ok", 2.0, 100), true);
    f.add(1, record("bay \"2\"\\", "failed", 30.0, 10), true);
    f.add(1, record("bay \"2\"\\", "interrupted", 4000, 5), true);
    f.state.updateChannel(0, [](ChannelStatus &c) { c.phase = ChannelPhase::kFlashing; });
    f.state.updateChannel(1, [](ChannelStatus &c) { c.phase = ChannelPhase::kStopped; });

    const auto m = parseMetrics(metricsText(f.state.snapshot(), f.tally, "1.2.3"));
    const std::string b1 = "channel=\"bay1\"", b2 = R"(channel="bay \"2\"\\")";
    const std::pair<std::string, double> expected[] = {
        {"vtl_station_units_total{" + b1 + ",result=\"ok\"}", 2},
        {"vtl_station_units_total{" + b1 + ",result=\"failed\"}", 0},
        {"vtl_station_units_total{" + b1 + ",result=\"interrupted\"}", 0},
        {"vtl_station_units_total{" + b2 + ",result=\"ok\"}", 0},
        {"vtl_station_units_total{" + b2 + ",result=\"failed\"}", 1},
        {"vtl_station_units_total{" + b2 + ",result=\"interrupted\"}", 1},
        {"vtl_station_bytes_total{" + b1 + "}", 230},
        {"vtl_station_bytes_total{" + b2 + "}", 15},
        {"vtl_station_retries_total{" + b1 + "}", 1},
        {"vtl_station_retries_total{" + b2 + "}", 0},
        // Cumulative: 0.5 | 1.5 2.0 | 30 | 4000 beyond the last bound.
        {"vtl_station_unit_seconds_bucket{le=\"1\"}", 1},
        {"vtl_station_unit_seconds_bucket{le=\"2\"}", 3},
        {"vtl_station_unit_seconds_bucket{le=\"20\"}", 3},
        {"vtl_station_unit_seconds_bucket{le=\"30\"}", 4},
        {"vtl_station_unit_seconds_bucket{le=\"1800\"}", 4},
        {"vtl_station_unit_seconds_bucket{le=\"+Inf\"}", 5},
        {"vtl_station_unit_seconds_count", 5},
        {"vtl_station_unit_seconds_sum", 4034},
        {"vtl_station_channel_state{" + b1 + ",state=\"flashing\"}", 1},
        {"vtl_station_channel_state{" + b2 + ",state=\"stopped\"}", 1},
        {"vtl_station_info{image_sha256=\"abc123\",version=\"1.2.3\"}", 1},
    };
    for (const auto &[series, value] : expected) {
        ASSERT_TRUE(m.count(series)) << series;
        EXPECT_EQ(m.at(series), value) << series;
    }
    // Exactly one state per channel is 1, and every state is listed.
    for (const std::string &label : {b1, b2}) {
        int states = 0, on = 0;
        for (const auto &[series, value] : m)
            if (series.rfind("vtl_station_channel_state{" + label + ",", 0) == 0) {
                ++states;
                on += value == 1;
            }
        EXPECT_EQ(states, 7) << label;
        EXPECT_EQ(on, 1) << label;
    }
}

TEST(StateJson, YieldAndRateOnlyOnceUnitsEnded) {
    Fixture f;
    // A fresh state has no ended units, the case where the yield would divide by zero.
    nlohmann::json j = stateJson(f.state.snapshot());
    EXPECT_TRUE(j["totals"]["yield_percent"].is_null());
    EXPECT_EQ(j["totals"]["units_per_hour"], 0.0);

    f.add(0, record("bay1", "ok", 1, 100), true);
    f.add(0, record("bay1", "ok", 1, 100), true);
    f.add(0, record("bay1", "failed", 1, 100), false);  // a retry is no unit
    f.add(1, record("bay \"2\"\\", "failed", 1, 100), true);
    // One snapshot serves both the JSON and the expected rate, since elapsedSeconds enters both
    // and a second snapshot could hold a later time. The argument limits the records carried to
    // two.
    const StationSnapshot s = f.state.snapshot(2);
    j = stateJson(s);
    // Two good units out of three ended.
    EXPECT_NEAR(j["totals"]["yield_percent"].get<double>(), 200.0 / 3, 1e-9);
    EXPECT_NEAR(j["totals"]["units_per_hour"].get<double>(), 3 * 3600 / s.elapsedSeconds, 1e-6);
    // Counts all attempts, the retried one too, although only two records are carried and three
    // units ended.
    EXPECT_EQ(j["record_count"], 4);
    // The newest records, each exactly as the records file has it.
    ASSERT_EQ(j["records"].size(), 2u);
    EXPECT_EQ(j["records"][1], vtlrecord::toJson(s.lastRecords[1]));
    EXPECT_EQ(j["channels"][1]["name"], "bay \"2\"\\");
    // Still the initial phase, even after a final failure, as no updateChannel call was made.
    EXPECT_EQ(j["channels"][1]["state"], "queued");
    // The failed step and the message of the record, joined by a colon.
    EXPECT_EQ(j["channels"][1]["last_error"], "write: no answer");
}

}  // namespace
}  // namespace station::web
