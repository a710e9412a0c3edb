// One attempt at one unit on one channel: the update through the engine
// (vtlflash -u's update, with its fixed lines kept in the unit's log file),
// the station's checks right after the link is made (identity, flash size),
// the serial number before completion, the progress into the state object,
// the watch for the unit's boot after its reboot (--expect-boot), and the
// record of how it went.
//
// Thread-safety: runAttempt() runs on its channel's worker thread; what it
// shares (state, journal) is thread-safe; everything else is its own.
#pragma once

#include <optional>
#include <string>

#include "config.h"
#include "image_check.h"
#include "serial_journal.h"
#include "station_db.h"
#include "station_state.h"
#include "unit_record.h"

namespace station {

struct AttemptSetup {
    size_t channelIndex = 0;
    const ChannelConfig *channel = nullptr;
    const ImageFacts *image = nullptr;
    int attempt = 1;  // 1 = the first
    int retries = 0;  // the station's --retries, for the record
    // A retry's unit: another id answering is refused before anything is
    // erased (empty: any unit).
    std::string expectedUnitId;
    StationState *state = nullptr;
    SerialJournal *journal = nullptr;  // with --serial-at and a journal
    StationDb *db = nullptr;           // with --db: the numbers and the attempt rows
    const SerialConfig *serial = nullptr;
    std::string logDir;  // empty: no log files
    std::string host;
    const BootExpectation *boot = nullptr;  // with --expect-boot
};

struct AttemptResult {
    vtlrecord::UnitRecord record;          // result "ok" or "failed"
    bool retryable = true;                 // false: a retry cannot help (the unit was refused)
    std::string unitId;                    // hex, empty when unknown
    std::string otherUnitId;               // set when a unit other than expectedUnitId answered
    std::optional<uint64_t> serial;        // issued to the unit in this attempt
    std::string logPath;                   // the attempt's log file, if any
    std::optional<linedb::Attempt> dbRow;  // with --db: the row written when it started
};

AttemptResult runAttempt(const AttemptSetup &setup);

// The unit's identity from the library, for a device handle; false when the
// library cannot tell it.
struct UnitIdentity {
    std::string unitId;   // hex
    std::string jedecId;  // hex
    uint64_t flashSize = 0;
};
bool readIdentity(int handle, UnitIdentity &identity);

// A channel name made safe for a file name.
// Names longer than kLogNamePartMax (a log's name adds the unit id, the
// time and the attempt, and a file name holds 255 bytes) are shortened to
// their start and 16 hex digits of their SHA-256.
inline constexpr size_t kLogNamePartMax = 64;
std::string fileNamePart(const std::string &text);

}  // namespace station
