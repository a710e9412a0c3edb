// The station's state in one object: every channel's state, step, progress,
// rate, unit, serial number, counters and last error, the totals, the image,
// and the unit records so far. The workers write it; the live table, the
// summary and any front end (a web dashboard) read it.
//
// Thread rules:
//  - Every member function may be called from any thread.
//  - One mutex guards the data. Writers hold it only to change a few fields;
//    readers only to copy (snapshot(), records()). No function calls out
//    (no callbacks, no I/O) while holding it, so a slow reader can never
//    hold up a worker for longer than a copy.
//  - Each change bumps version() and wakes waitForChange(), so a reader
//    waits for news instead of polling; several readers may wait at once.
//  - requestStop() is how a front end (or the signal thread) asks the run
//    to stop; the workers read stopRequest().
// Lifetime: made by the program before the workers start, outlives them and
// every reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "unit_record.h"

namespace station {

// Where a channel is.
enum class ChannelPhase {
    kQueued,    // waiting for a free job slot (--jobs)
    kWaiting,   // --loop: waiting for a unit to be put on the fixture
    kFlashing,  // a unit attempt in flight (step and percent say where)
    kRemove,    // --loop: unit done, waiting for it to be taken away
    kGood,      // the last unit ended good (the channel's run is over)
    kFailed,    // the last unit failed (the channel's run is over)
    kStopped,   // stopped by a signal or a stop request
};
// "queued", "waiting", "flashing", "remove", "good", "failed", "stopped".
const char *phaseName(ChannelPhase phase);

struct ChannelStatus {
    std::string name;
    std::string port;
    ChannelPhase phase = ChannelPhase::kQueued;
    std::string step;        // the update step in flight ("erase", "write", ...)
    double percent = 0;      // of the attempt's planned bytes
    double rate = 0;         // bytes per second of the attempt so far
    uint64_t bytesDone = 0;  // of the attempt in flight
    uint64_t bytesPlanned = 0;
    std::string unitId;  // hex, of the unit on the channel (or the last one)
    std::optional<uint64_t> serial;
    int attempt = 0;          // of the unit in flight (1 = first)
    uint64_t good = 0;        // units that ended good
    uint64_t failed = 0;      // units that failed after all their retries
    uint64_t retries = 0;     // attempts that were retried
    uint64_t bytesTotal = 0;  // bytes programmed over all attempts
    std::string lastError;    // the last failed attempt's step and message
    std::string waitingFor;   // what a waiting channel waits for besides its unit
                              // ("database unreachable"), else empty
};

struct StationTotals {
    uint64_t good = 0;
    uint64_t failed = 0;
    uint64_t interrupted = 0;
    uint64_t retries = 0;
    uint64_t bytes = 0;
};

enum class StopRequest {
    kNone,
    kFinishInFlight,  // finish the units in flight, then stop (first signal)
    kAtOnce,          // stop now, units in flight end "interrupted" (second signal)
};

struct StationSnapshot {
    uint64_t version = 0;
    std::string host;
    std::string imagePath;    // the station's image (channels may have their own)
    std::string imageSha256;  // its digest (hex)
    std::string started;      // UTC, ISO 8601
    double elapsedSeconds = 0;
    std::vector<ChannelStatus> channels;  // in the order of the configuration
    StationTotals totals;
    size_t recordCount = 0;                          // records so far
    std::vector<vtlrecord::UnitRecord> lastRecords;  // the newest ones, oldest first
    StopRequest stop = StopRequest::kNone;
    bool finished = false;  // every worker has ended
};

class StationState {
  public:
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

    StationState(const std::vector<ChannelConfig> &channels, std::string host,
                 std::string imagePath, std::string imageSha256,
                 SteadyNow now = std::chrono::steady_clock::now);
    StationState(const StationState &) = delete;
    StationState &operator=(const StationState &) = delete;

    // ---- readers
    // A copy of everything, with at most `lastRecords` of the newest records.
    StationSnapshot snapshot(size_t lastRecords = 50) const;
    // Records from index `since` on (0 = all), at most `limit` of them (a
    // page: only those are copied under the lock); their indices follow on.
    std::vector<vtlrecord::UnitRecord> records(size_t since = 0, size_t limit = SIZE_MAX) const;
    uint64_t version() const;
    // Waits until version() differs from `seen` or `limit` passed; the
    // version then.
    uint64_t waitForChange(uint64_t seen, std::chrono::milliseconds limit) const;

    // ---- writers (the workers, the program)
    // Changes channel `index` by `change` (which must be quick and must not
    // call back into this object) and tells the readers.
    void updateChannel(size_t index, const std::function<void(ChannelStatus &)> &change);
    // Adds a finished unit attempt, and counts it: an "ok" record as a good
    // unit, a "failed" one as failed when `finalAttempt` (else as a retry),
    // an "interrupted" one as interrupted.
    void addRecord(size_t index, vtlrecord::UnitRecord record, bool finalAttempt);
    void setFinished();

    // ---- stopping
    // Asks the run to stop; a stronger request replaces a weaker one.
    void requestStop(StopRequest request);
    StopRequest stopRequest() const;
    // Waits up to `limit` for a stop request; whether there is one. Workers
    // use it for their pauses, so a stop cuts a pause short.
    bool waitForStop(std::chrono::milliseconds limit) const;

  private:
    void changed();  // with mutex_ held

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    SteadyNow now_;
    std::chrono::steady_clock::time_point startedAt_;
    uint64_t version_ = 1;
    std::string host_, imagePath_, imageSha256_, started_;
    std::vector<ChannelStatus> channels_;
    StationTotals totals_;
    std::vector<vtlrecord::UnitRecord> records_;
    StopRequest stop_ = StopRequest::kNone;
    bool finished_ = false;
};

}  // namespace station
