// The station's state object.
#include "station_state.h"

#include <algorithm>

namespace station {

// Keeps one shared picture of the station's bays, totals and unit records, and turns a bay's state
// into words. Each access to the changing data takes the one mutex; a writer that changes
// something ends in changed(), which raises the version and wakes whoever waits. Finished attempts
// enter through addRecord(), which counts them and passes ended units to weigh(); that may set a
// bay's blockedReason, which blocked() reports and resume() clears. A stop request travels the
// same way, through requestStop() to waitForStop().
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
        case ChannelPhase::kBlocked:
            return "blocked";
        case ChannelPhase::kDone:
            return "done";
        case ChannelPhase::kStopped:
            return "stopped";
    }
    return "?";
}

// Any lastResult other than "ok" and "failed", the empty string included, becomes "INTERRUPTED";
// that is why kDone tests for empty first.
std::string stateText(const ChannelStatus &c) {
    std::string result = c.lastResult == "ok"       ? "GOOD"
                         : c.lastResult == "failed" ? "FAILED"
                                                    : "INTERRUPTED";
    switch (c.phase) {
        case ChannelPhase::kWaiting:
            return c.waitNote.empty() ? "waiting" : "waiting - " + c.waitNote;
        case ChannelPhase::kRemove:
            return result + " - remove";
        case ChannelPhase::kBlocked:
            return "BLOCKED - " + c.blockedReason;
        case ChannelPhase::kDone:
            return c.lastResult.empty() ? "done" : result;
        default:
            return phaseName(c.phase);
    }
}

StationState::StationState(const std::vector<ChannelConfig> &channels, std::string host,
                           std::string imagePath, std::string imageSha256, SteadyNow now,
                           BlockRules rules)
    : now_(std::move(now)),
      startedAt_(now_()),
      host_(std::move(host)),
      imagePath_(std::move(imagePath)),
      imageSha256_(std::move(imageSha256)),
      started_(vtlrecord::utcNow()),
      rules_(rules) {
    // The bays are added only here, so an index stays valid for the object's life.
    for (const ChannelConfig &c : channels) {
        ChannelStatus status;
        status.name = c.name;
        status.port = c.port;
        channels_.push_back(std::move(status));
    }
}

// Waiters for a version and waiters for a stop share wake_, so all are woken and each tests its
// own condition; waking just one could pick the wrong waiter.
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
    // The min() keeps the unsigned subtraction from wrapping: 120 records with 50 asked for start
    // at 70, 3 records start at 0.
    const size_t first = records_.size() - std::min(lastRecords, records_.size());
    s.lastRecords.assign(records_.begin() + long(first), records_.end());
    s.stop = stop_;
    s.finished = finished_;
    return s;
}

std::vector<vtlrecord::UnitRecord> StationState::records(size_t since, size_t limit) const {
    std::lock_guard lock(mutex_);
    // Must come before the subtraction below, which would wrap. With 12 records, since 10 and
    // limit 5 give a count of 2.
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
    // The condition is tested before sleeping, so a change made between a reader's snapshot and
    // this call returns at once. After a timeout the result equals `seen`.
    wake_.wait_for(lock, limit, [&] { return version_ != seen; });
    return version_;
}

void StationState::updateChannel(size_t index, const std::function<void(ChannelStatus &)> &change) {
    std::lock_guard lock(mutex_);
    if (index >= channels_.size()) return;
    change(channels_[index]);
    changed();
}

// With an unknown index the record is still stored and announced, but nothing is counted.
void StationState::addRecord(size_t index, vtlrecord::UnitRecord record, bool finalAttempt) {
    std::lock_guard lock(mutex_);
    if (index < channels_.size()) {
        ChannelStatus &c = channels_[index];
        c.bytesTotal += record.bytes;
        totals_.bytes += record.bytes;
        const bool ok = record.result == "ok";
        const bool failed = record.result == "failed";
        if (ok) {
            ++c.good;
            ++totals_.good;
        } else if (failed && finalAttempt) {
            ++c.failed;
            ++totals_.failed;
        } else if (failed) {
            ++c.retries;
            ++totals_.retries;
        } else {
            ++totals_.interrupted;
        }
        // Set for attempts that will be retried too, so the error shows during the retry: step
        // "write" and message "timeout" give "write: timeout".
        c.lastError = ok                          ? ""
                      : record.failedStep.empty() ? record.message
                                                  : record.failedStep + ": " + record.message;
        // A failed attempt with retries left does not end the unit, so the last unit's fields
        // stay. An ok or interrupted one ends it whatever `finalAttempt` says.
        if (finalAttempt || !failed) {
            c.lastResult = record.result;
            c.lastUnitId = record.unitId;
            c.lastSerial = record.serial;
            c.lastFailedStep = ok ? "" : record.failedStep;
            c.lastMessage = record.message;
            // Interrupted and removed units neither extend nor reset the run of failures: failed,
            // removed, failed is still 2 in a row. The fields above must be set first, as weigh()
            // builds its reason from them.
            if (ok || (failed && record.failedStep != kUnitRemovedStep)) weigh(index, failed);
        }
    }
    records_.push_back(std::move(record));
    changed();
}

void StationState::weigh(size_t index, bool failed) {
    ChannelStatus &c = channels_[index];
    c.failedInARow = failed ? c.failedInARow + 1 : 0;
    // With maxFailures 2, the first failure gives 1 and passes; the second gives 2 and blocks. An
    // existing reason is kept.
    if (failed && rules_.maxFailures > 0 && c.failedInARow >= uint64_t(rules_.maxFailures) &&
        c.blockedReason.empty())
        c.blockedReason = std::to_string(c.failedInARow) +
                          (c.failedInARow == 1 ? " failure in a row: " : " failures in a row: ") +
                          (c.lastFailedStep.empty() ? c.lastMessage : c.lastFailedStep);
    if (rules_.rateWindow == 0) return;
    // One window serves all bays, in the order their units ended.
    window_.push_back(failed);
    while (window_.size() > rules_.rateWindow) window_.pop_front();
    const auto failures = uint64_t(std::count(window_.begin(), window_.end(), true));
    // A percentage needs a full window: the first unit of a shift failing is
    // not 100 % of anything yet.
    const bool over = rules_.ratePercent
                          ? window_.size() == rules_.rateWindow &&
                                100.0 * double(failures) > rules_.rateLimit * double(window_.size())
                          : double(failures) > rules_.rateLimit;
    if (!over) return;
    const std::string reason = "line: " + std::to_string(failures) + " of the last " +
                               std::to_string(window_.size()) + " units failed";
    for (ChannelStatus &other : channels_) {
        // A bay that is already blocked keeps its first reason, and blockedByRate as it was.
        if (!other.blockedReason.empty()) continue;
        other.blockedReason = reason;
        other.blockedByRate = true;
    }
}

void StationState::unitStarts(size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= channels_.size()) return;
    ChannelStatus &c = channels_[index];
    c.lastError.clear();
    c.unitId.clear();
    c.serial.reset();
    c.attempt = 0;
    changed();
}

bool StationState::blocked(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < channels_.size() && !channels_[index].blockedReason.empty();
}

bool StationState::resume(size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= channels_.size() || channels_[index].blockedReason.empty()) return false;
    ChannelStatus &c = channels_[index];
    // Without this the old failures could put the next weighed unit over the limit and block every
    // bay again. Other blocked bays still need their own resume.
    if (c.blockedByRate) window_.clear();
    c.blockedReason.clear();
    c.blockedByRate = false;
    c.failedInARow = 0;
    changed();
    return true;
}

std::optional<size_t> StationState::indexOf(const std::string &name) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].name == name) return i;
    return std::nullopt;
}

void StationState::setFinished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed();
}

void StationState::requestStop(StopRequest request) {
    std::lock_guard lock(mutex_);
    // Relies on the enumerators being declared from weakest to strongest. A repeated or weaker
    // request changes nothing and wakes nobody.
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
    // Any change wakes this wait, but the condition sends it back to sleep for the rest of `limit`
    // unless a stop is set.
    return wake_.wait_for(lock, limit, [&] { return stop_ != StopRequest::kNone; });
}

}  // namespace station
