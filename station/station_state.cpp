// The station's state object.
#include "station_state.h"

#include <algorithm>

namespace station {

const char *phaseName(ChannelPhase phase) {
    switch (phase) {
        case ChannelPhase::kQueued:
            return "queued";
        case ChannelPhase::kWaiting:
            return "waiting";
        case ChannelPhase::kFlashing:
            return "flashing";
        case ChannelPhase::kRemove:
            return "remove";
        case ChannelPhase::kGood:
            return "good";
        case ChannelPhase::kFailed:
            return "failed";
        case ChannelPhase::kStopped:
            return "stopped";
    }
    return "?";
}

StationState::StationState(const std::vector<ChannelConfig> &channels, std::string host,
                           std::string imagePath, std::string imageSha256, SteadyNow now)
    : now_(std::move(now)),
      startedAt_(now_()),
      host_(std::move(host)),
      imagePath_(std::move(imagePath)),
      imageSha256_(std::move(imageSha256)),
      started_(vtlrecord::utcNow()) {
    for (const ChannelConfig &c : channels) {
        ChannelStatus status;
        status.name = c.name;
        status.port = c.port;
        channels_.push_back(std::move(status));
    }
}

void StationState::changed() {
    ++version_;
    wake_.notify_all();
}

StationSnapshot StationState::snapshot(size_t lastRecords) const {
    StationSnapshot s;
    std::lock_guard lock(mutex_);
    s.version = version_;
    s.host = host_;
    s.imagePath = imagePath_;
    s.imageSha256 = imageSha256_;
    s.started = started_;
    s.elapsedSeconds = std::chrono::duration<double>(now_() - startedAt_).count();
    s.channels = channels_;
    s.totals = totals_;
    s.recordCount = records_.size();
    const size_t first = records_.size() - std::min(lastRecords, records_.size());
    s.lastRecords.assign(records_.begin() + long(first), records_.end());
    s.stop = stop_;
    s.finished = finished_;
    return s;
}

std::vector<vtlrecord::UnitRecord> StationState::records(size_t since, size_t limit) const {
    std::lock_guard lock(mutex_);
    if (since >= records_.size()) return {};
    const size_t count = std::min(limit, records_.size() - since);
    return {records_.begin() + long(since), records_.begin() + long(since + count)};
}

uint64_t StationState::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

uint64_t StationState::waitForChange(uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [&] { return version_ != seen; });
    return version_;
}

void StationState::updateChannel(size_t index, const std::function<void(ChannelStatus &)> &change) {
    std::lock_guard lock(mutex_);
    if (index >= channels_.size()) return;
    change(channels_[index]);
    changed();
}

void StationState::addRecord(size_t index, vtlrecord::UnitRecord record, bool finalAttempt) {
    std::lock_guard lock(mutex_);
    if (index < channels_.size()) {
        ChannelStatus &c = channels_[index];
        c.bytesTotal += record.bytes;
        totals_.bytes += record.bytes;
        if (record.result == "ok") {
            ++c.good;
            ++totals_.good;
        } else if (record.result == "failed" && finalAttempt) {
            ++c.failed;
            ++totals_.failed;
        } else if (record.result == "failed") {
            ++c.retries;
            ++totals_.retries;
        } else {
            ++totals_.interrupted;
        }
        if (record.result != "ok")
            c.lastError = record.failedStep.empty() ? record.message
                                                    : record.failedStep + ": " + record.message;
    }
    records_.push_back(std::move(record));
    changed();
}

void StationState::setFinished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed();
}

void StationState::requestStop(StopRequest request) {
    std::lock_guard lock(mutex_);
    if (int(request) <= int(stop_)) return;
    stop_ = request;
    changed();
}

StopRequest StationState::stopRequest() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

bool StationState::waitForStop(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [&] { return stop_ != StopRequest::kNone; });
}

}  // namespace station
