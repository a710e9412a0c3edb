// JSON and Prometheus forms of the station's state.
#include "render.h"

#include <charconv>
#include <cmath>

namespace station::web {

namespace {

// Renders one station snapshot as a JSON document or as Prometheus text. stateJson builds the
// document from channelJson and the record library's toJson, while metricsText writes the
// channels' counters sample by sample and takes interrupted units and the duration histogram from
// RecordTally. The tally holds only what add was given, so records must be fed to it before the
// text is rendered, and it must not change meanwhile because its buckets are read by reference.
const char *stopName(StopRequest stop) {
    switch (stop) {
        case StopRequest::kNone:
            return "none";
        case StopRequest::kFinishInFlight:
            return "finish";
        case StopRequest::kAtOnce:
            return "now";
    }
    // Reached only by a value that no case names; it then reads the same as kNone.
    return "none";
}

// metricsText writes one sample per entry for each channel, so a phase missing here would leave a
// channel in that phase with 0 in all its state samples.
constexpr ChannelPhase kPhases[] = {
    ChannelPhase::kQueued,  ChannelPhase::kWaiting, ChannelPhase::kFlashing, ChannelPhase::kRemove,
    ChannelPhase::kBlocked, ChannelPhase::kDone,    ChannelPhase::kStopped};

nlohmann::json textOrNull(const std::string &text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Tests whether a serial is present, not its value, so serial 0 is written as 0 and not as null.
nlohmann::json serialOrNull(const std::optional<uint64_t> &serial) {
    return serial ? nlohmann::json(*serial) : nlohmann::json(nullptr);
}

// A sample value in the shortest form that reads back the same.
std::string number(double value) {
    // to_chars would write "inf", while the Prometheus text format spells it +Inf and -Inf.
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // to_chars adds no terminating zero, so the string is cut at `end`. The bucket bound 1800
    // comes out as "1800", where std::to_string would give "1800.000000".
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

}  // namespace

nlohmann::json channelJson(const ChannelStatus &c) {
    // nlohmann::json makes an object of a brace list only if every element is a pair that starts
    // with a string; one entry of another shape would turn the whole result into an array.
    return {
        {"name", c.name},
        {"port", c.port},
        {"state", phaseName(c.phase)},
        {"state_text", stateText(c)},
        {"wait_note", c.waitNote},
        {"step", c.step},
        {"percent", c.percent},
        {"rate", c.rate},
        {"bytes_done", c.bytesDone},
        {"bytes_planned", c.bytesPlanned},
        {"unit_id", c.unitId},
        {"serial", serialOrNull(c.serial)},
        {"attempt", c.attempt},
        {"last_result", textOrNull(c.lastResult)},
        {"last_unit_id", textOrNull(c.lastUnitId)},
        {"last_serial", serialOrNull(c.lastSerial)},
        {"last_failed_step", textOrNull(c.lastFailedStep)},
        {"last_message", textOrNull(c.lastMessage)},
        {"blocked_reason", textOrNull(c.blockedReason)},
        {"failed_in_a_row", c.failedInARow},
        {"ok", c.good},
        {"failed", c.failed},
        {"retries", c.retries},
        {"bytes", c.bytesTotal},
        {"last_error", c.lastError},
    };
}

nlohmann::json stateJson(const StationSnapshot &s) {
    // Starting from array() makes a station without channels send [] instead of null.
    nlohmann::json channels = nlohmann::json::array();
    for (const ChannelStatus &c : s.channels) channels.push_back(channelJson(c));
    nlohmann::json records = nlohmann::json::array();
    for (const vtlrecord::UnitRecord &r : s.lastRecords) records.push_back(vtlrecord::toJson(r));
    // Interrupted units count towards neither yield nor rate. With 45 good, 5 failed and 3
    // interrupted in 1800 s, `ended` is 50, the yield 90 % and the rate 50 * 3600 / 1800 = 100
    // units per hour.
    const uint64_t ended = s.totals.good + s.totals.failed;
    return {
        {"version", s.version},
        {"host", s.host},
        {"image", s.imagePath},
        {"image_sha256", s.imageSha256},
        {"started", s.started},
        {"elapsed_seconds", s.elapsedSeconds},
        {"channels", std::move(channels)},
        {"totals",
         {
             {"ok", s.totals.good},
             {"failed", s.totals.failed},
             {"interrupted", s.totals.interrupted},
             {"retries", s.totals.retries},
             {"bytes", s.totals.bytes},
             // No units ended yet: no yield to show rather than 0 %.
             {"yield_percent", ended ? nlohmann::json(100.0 * double(s.totals.good) / double(ended))
                                     : nlohmann::json(nullptr)},
             {"units_per_hour",
              s.elapsedSeconds > 0 ? double(ended) * 3600.0 / s.elapsedSeconds : 0.0},
         }},
        {"record_count", s.recordCount},
        {"records", std::move(records)},
        {"stop", stopName(s.stop)},
        {"finished", s.finished},
    };
}

void RecordTally::add(const vtlrecord::UnitRecord &record) {
    ++seen_;
    if (record.result == "interrupted") ++interrupted_[record.channel];
    // Raises every bucket whose bound is not below the duration, which keeps the counts
    // cumulative: 7 s raises the buckets from 10 to 1800, exactly 10 s does the same, and 2000 s
    // raises none of them.
    for (size_t i = 0; i < kBuckets.size(); ++i)
        if (record.seconds <= kBuckets[i]) ++buckets_[i];
    // The extra last slot counts every record whatever its duration. metricsText uses it for both
    // the +Inf bucket and _count, which a histogram needs to be equal.
    ++buckets_[kBuckets.size()];
    sum_ += record.seconds;
}

uint64_t RecordTally::interrupted(const std::string &channel) const {
    // Uses find because operator[] would insert an entry and cannot be called on a const map. A
    // channel without interrupted units gives 0, so its sample is still written.
    const auto it = interrupted_.find(channel);
    return it == interrupted_.end() ? 0 : it->second;
}

std::string escapeLabel(const std::string &value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Each metric family has its own loop over the channels, because the text format wants all samples
// of a family together under its header lines.
std::string metricsText(const StationSnapshot &s, const RecordTally &tally,
                        const std::string &version) {
    std::string out;
    const auto header = [&](const char *name, const char *type, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // The name is the only thing that tells channels apart in the samples, so two channels with
    // one name would produce duplicate series.
    const auto channelLabel = [](const ChannelStatus &c) {
        return "channel=\"" + escapeLabel(c.name) + "\"";
    };

    header("vtl_station_units_total", "counter",
           "Units that ended on the channel: ok, failed after their retries, or interrupted.");
    for (const ChannelStatus &c : s.channels) {
        const std::string label = channelLabel(c);
        out +=
            "vtl_station_units_total{" + label + ",result=\"ok\"} " + std::to_string(c.good) + "\n";
        out += "vtl_station_units_total{" + label + ",result=\"failed\"} " +
               std::to_string(c.failed) + "\n";
        // Unlike the two counts above, this one comes from the tally, which finds it by an exact
        // match of the record's channel with c.name.
        out += "vtl_station_units_total{" + label + ",result=\"interrupted\"} " +
               std::to_string(tally.interrupted(c.name)) + "\n";
    }

    header("vtl_station_bytes_total", "counter", "Bytes programmed on the channel, all attempts.");
    for (const ChannelStatus &c : s.channels)
        out += "vtl_station_bytes_total{" + channelLabel(c) + "} " + std::to_string(c.bytesTotal) +
               "\n";

    header("vtl_station_retries_total", "counter", "Unit attempts that failed and were retried.");
    for (const ChannelStatus &c : s.channels)
        out += "vtl_station_retries_total{" + channelLabel(c) + "} " + std::to_string(c.retries) +
               "\n";

    header("vtl_station_unit_seconds", "histogram", "Duration of unit attempts.");
    const auto &buckets = tally.buckets();
    // The counts are already cumulative, so they are written as they stand; adding them up here
    // would count attempts twice.
    for (size_t i = 0; i < RecordTally::kBuckets.size(); ++i)
        out += "vtl_station_unit_seconds_bucket{le=\"" + number(RecordTally::kBuckets[i]) + "\"} " +
               std::to_string(buckets[i]) + "\n";
    out += "vtl_station_unit_seconds_bucket{le=\"+Inf\"} " +
           std::to_string(buckets[RecordTally::kBuckets.size()]) + "\n";
    out += "vtl_station_unit_seconds_sum " + number(tally.sumSeconds()) + "\n";
    out += "vtl_station_unit_seconds_count " +
           std::to_string(buckets[RecordTally::kBuckets.size()]) + "\n";

    header("vtl_station_channel_state", "gauge", "1 for the state the channel is in, else 0.");
    // The zeros are written too, so a state the channel has left drops to 0 instead of vanishing.
    for (const ChannelStatus &c : s.channels)
        for (ChannelPhase phase : kPhases)
            out += "vtl_station_channel_state{" + channelLabel(c) + ",state=\"" + phaseName(phase) +
                   "\"} " + (phase == c.phase ? "1" : "0") + "\n";

    header("vtl_station_info", "gauge", "The station's image and program version.");
    out += "vtl_station_info{image_sha256=\"" + escapeLabel(s.imageSha256) + "\",version=\"" +
           escapeLabel(version) + "\"} 1\n";
    return out;
}

}  // namespace station::web
