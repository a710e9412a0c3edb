/*
 * Turns what the update engine reports into the fields of a unit's record, overwriting each field
 * it decides, so a record used for an earlier outcome carries nothing over.
 */
#include "outcome_record.h"

namespace vtlrecord {

std::string failedStepOnRecord(const vtlflash::UpdateOutcome &outcome) {
    const std::string step = vtlflash::describeStep(outcome.failedStep);
    if (!step.empty()) return step;
    return outcome.beforeDevice ? "image" : "connection";
}

void recordOutcome(UnitRecord &record, const vtlflash::UpdateOutcome &outcome) {
    const bool failed = !outcome.succeeded();
    record.bytes = outcome.bytesDone;
    // Reads the bytes just stored; 4096 bytes in 2 seconds give 2048, and a duration of 0 gives 0
    // instead of a division by zero.
    record.rate = record.seconds > 0 ? double(record.bytes) / record.seconds : 0;
    record.result = !failed                                                   ? "ok"
                    : outcome.failure == vtlflash::FailureReason::Interrupted ? "interrupted"
                                                                              : "failed";
    record.failedStep = failed ? failedStepOnRecord(outcome) : "";
    record.message = outcome.libraryMessage;
    // A successful update keeps an empty message even when its summary has text.
    if (failed && record.message.empty()) record.message = outcome.summary;
    // Cleared first, because the branches below fill either the counts, the note or neither.
    record.skippedBlocks.reset();
    record.totalBlocks.reset();
    record.rewrittenSectors.reset();
    record.skipNote.clear();
    if (outcome.skipUsed) {
        record.skippedBlocks = outcome.blocksSkipped;
        record.totalBlocks = outcome.blocksTotal;
        record.rewrittenSectors = outcome.sectorsRewritten;
    } else if (!outcome.skipNote.empty()) {
        // Not a failure: the unit got a full update.
        record.skipNote = "--skip-unchanged fell back to a full update: " + outcome.skipNote;
    }
}

}  // namespace vtlrecord
