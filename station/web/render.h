// What the front end sends: the station's state as JSON (the page, the API)
// and as Prometheus text.
//
// The JSON uses the records file's field names and style (snake_case keys,
// records exactly as the records file writes them).
//
// Thread-safety: the free functions work on their arguments only.
// RecordTally is not thread-safe; its owner serialises the calls.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station_state.h"

namespace station::web {

// One channel: name, port, state (and the words a person reads for it),
// step, percent, rate, bytes, unit, serial, the last unit's result, id,
// serial, failed step and message (null before the first unit), why it is
// blocked, counters.
nlohmann::json channelJson(const ChannelStatus &channel);

// The whole snapshot: channels, totals (with yield and units per hour), the
// image, the newest records, and whether the run stops or has ended. The
// page renders this; each live update is one of these.
nlohmann::json stateJson(const StationSnapshot &snapshot);

// Counts made over the records as they come, for what the channels'
// counters do not hold: units interrupted per channel and the histogram of
// attempt durations. Feed it each record once, in order.
class RecordTally {
  public:
    // Upper bounds of the duration buckets, in seconds (then +Inf).
    static constexpr std::array<double, 11> kBuckets = {1,  2,   5,   10,  20,  30,
                                                        60, 120, 300, 600, 1800};
    void add(const vtlrecord::UnitRecord &record);
    size_t seen() const { return seen_; }

    uint64_t interrupted(const std::string &channel) const;
    // Attempts with seconds <= kBuckets[i] (cumulative), then all of them.
    const std::array<uint64_t, kBuckets.size() + 1> &buckets() const { return buckets_; }
    double sumSeconds() const { return sum_; }

  private:
    size_t seen_ = 0;
    std::map<std::string, uint64_t> interrupted_;
    std::array<uint64_t, kBuckets.size() + 1> buckets_{};
    double sum_ = 0;
};

// The Prometheus text exposition (format 0.0.4) of the snapshot and tally:
//   vtl_station_units_total{channel,result}   counter, result ok|failed|interrupted
//   vtl_station_bytes_total{channel}          counter
//   vtl_station_retries_total{channel}        counter
//   vtl_station_unit_seconds                  histogram of unit attempts
//   vtl_station_channel_state{channel,state}  gauge, 1 for the channel's state
//   vtl_station_info{image_sha256,version}    gauge, always 1
std::string metricsText(const StationSnapshot &snapshot, const RecordTally &tally,
                        const std::string &version);

// A label value with \, " and line ends escaped as the text format wants.
std::string escapeLabel(const std::string &value);

}  // namespace station::web
