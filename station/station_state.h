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
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "unit_record.h"

namespace station {

// Where a channel (a bay) is.
enum class ChannelPhase {
    kQueued,    // waiting for a free job slot (--jobs)
    kWaiting,   // --loop: waiting for a unit to be put on the bay
    kFlashing,  // a unit attempt in flight (step and percent say where)
    kRemove,    // --loop: unit done (lastResult says how), waiting for it to be taken away
    kBlocked,   // flashes nothing until a person resumes the bay (blockedReason says why)
    kDone,      // the channel's run is over (lastResult says how its unit ended)
    kStopped,   // stopped by a signal or a stop request
};
// "queued", "waiting", "flashing", "remove", "blocked", "done", "stopped".
const char *phaseName(ChannelPhase phase);

struct ChannelStatus {
    std::string name;
    std::string port;
    ChannelPhase phase = ChannelPhase::kQueued;
    std::string waitNote;    // kWaiting: why no unit is seen ("no such port", an open error)
    std::string step;        // the update step in flight ("erase", "write", ...)
    double percent = 0;      // of the attempt's planned bytes
    double rate = 0;         // bytes per second of the attempt so far
    uint64_t bytesDone = 0;  // of the attempt in flight
    uint64_t bytesPlanned = 0;
    // The unit on the bay now (or the one that just ended).
    std::string unitId;  // hex
    std::optional<uint64_t> serial;
    int attempt = 0;        // of the unit in flight (1 = first)
    std::string lastError;  // the unit's last failed attempt ("step: message"); cleared
                            // when the next unit starts
    // The last unit that ended on the bay; lastResult is empty before the first.
    std::string lastResult;  // "ok", "failed" or "interrupted"
    std::string lastUnitId;
    std::optional<uint64_t> lastSerial;
    std::string lastFailedStep;
    std::string lastMessage;
    // Counters over the run.
    uint64_t good = 0;          // units that ended ok
    uint64_t failed = 0;        // units that failed after all their retries
    uint64_t retries = 0;       // attempts that were retried
    uint64_t bytesTotal = 0;    // bytes programmed over all attempts
    uint64_t failedInARow = 0;  // failed units since the last good one (or resume)
    // Set by the blocking rules, cleared by resume(); a worker starts no unit
    // while it is set.
    std::string blockedReason;   // "3 failures in a row: write", ...
    bool blockedByRate = false;  // by the line's failure rate (every bay at once)
};

// The failed step of a unit taken off its bay (or swapped for another)
// before it ended. Such a unit says nothing about the bay, so it does not
// count towards the blocking rules.
constexpr const char *kUnitRemovedStep = "unit removed";

// What a person reads for the bay's state: "GOOD - remove", "FAILED -
// remove", "BLOCKED - 3 failures in a row: write", "waiting - no such port",
// "flashing", ... (the table, the page and the API use the same words).
std::string stateText(const ChannelStatus &channel);

// When bays stop themselves. Both rules count units, not attempts: a unit
// that ended failed after all its retries (interrupted units do not count).
struct BlockRules {
    int maxFailures =
        0;  // --max-failures: block a bay after this many failed units in a row (0: never)
    // --max-failure-rate: block every bay when more than `rateLimit` of the
    // last `rateWindow` units failed (0: off). With `ratePercent` the limit
    // is a percentage of a full window; else a count.
    uint64_t rateWindow = 0;
    double rateLimit = 0;
    bool ratePercent = false;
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
                 SteadyNow now = std::chrono::steady_clock::now, BlockRules rules = {});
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
    // an "interrupted" one as interrupted. A final record becomes the bay's
    // last unit (lastResult...) and is weighed by the blocking rules.
    void addRecord(size_t index, vtlrecord::UnitRecord record, bool finalAttempt);
    // A unit starts on the bay: what the last one left on show (its error,
    // id, serial) is cleared.
    void unitStarts(size_t index);
    void setFinished();

    // ---- blocking
    // Whether the bay is blocked now.
    bool blocked(size_t index) const;
    // Resumes a blocked bay, by index or by name: false when there is no
    // such bay or it is not blocked. A bay blocked by the line rate rule
    // resumes with the rate's window emptied (a person has looked).
    bool resume(size_t index);
    std::optional<size_t> indexOf(const std::string &name) const;

    // ---- stopping
    // Asks the run to stop; a stronger request replaces a weaker one.
    void requestStop(StopRequest request);
    StopRequest stopRequest() const;
    // Waits up to `limit` for a stop request; whether there is one. Workers
    // use it for their pauses, so a stop cuts a pause short.
    bool waitForStop(std::chrono::milliseconds limit) const;

  private:
    void changed();                         // with mutex_ held
    void weigh(size_t index, bool failed);  // the blocking rules, with mutex_ held

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    SteadyNow now_;
    std::chrono::steady_clock::time_point startedAt_;
    uint64_t version_ = 1;
    std::string host_, imagePath_, imageSha256_, started_;
    std::vector<ChannelStatus> channels_;
    StationTotals totals_;
    std::vector<vtlrecord::UnitRecord> records_;
    BlockRules rules_;
    std::deque<bool> window_;  // the last units' outcomes (true: failed), for the rate rule
    StopRequest stop_ = StopRequest::kNone;
    bool finished_ = false;
};

}  // namespace station
