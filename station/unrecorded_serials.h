// After a station was killed (kill -9, a power loss) between issuing a
// serial number and writing its unit's record, the journal holds a number
// that no record names. At start the station finds each such number and
// puts it on record as "interrupted" (its unit, its number, the time it was
// issued), so every number in the journal is on a record of its unit; a
// second start finds that record and adds nothing.
//
// Thread-safety: a plain function, called before any worker starts.
#pragma once

#include <string>
#include <vector>

#include "serial_journal.h"
#include "unit_record.h"

namespace station {

// The "interrupted" records for the journal's numbers that the records
// file `recordPath` does not name with their unit (a missing file names
// none). False with `error` set when the file cannot be read.
bool unrecordedSerials(const SerialJournal &journal, const std::string &recordPath,
                       const std::string &host, std::vector<vtlrecord::UnitRecord> &found,
                       std::string &error);

}  // namespace station
