// An update's outcome on record: the one rule that turns what the update
// engine says of an update (engine/update_engine.h) into the fields of a
// unit's record, for every front end that keeps records (vtl-station per
// unit attempt, vtlflash with VTLFLASH_RECORD).
//
// Pure function over plain values; safe from any thread.
#pragma once

#include <string>

#include "engine/update_engine.h"
#include "unit_record.h"

namespace vtlrecord {

// The step a failed update names on record: the engine's step with its
// numbers ("main image block 3, total 16"), "image" when it ended before
// any device was contacted, "connection" when no step had begun.
std::string failedStepOnRecord(const vtlflash::UpdateOutcome &outcome);

// Sets the fields the outcome decides: result ("ok", "failed",
// "interrupted" for a stop that was asked for), failedStep, bytes (written,
// and checked when asked), rate (over `record.seconds`, set it first),
// message (the library's last message; the summary when a failed update
// left none) and the --skip-unchanged figures or why they are missing.
// The front end's own fields (times, host, channel, port, image, unit,
// serial number, attempt) are its own to set.
void recordOutcome(UnitRecord &record, const vtlflash::UpdateOutcome &outcome);

}  // namespace vtlrecord
