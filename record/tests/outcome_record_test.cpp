// An update's outcome on record: the fields each kind of ending sets, the
// same for every front end that keeps records.
#include "outcome_record.h"

#include <gtest/gtest.h>

namespace {

using vtlflash::FailureReason;
using vtlflash::UpdateOutcome;

// The common part of the outcomes below. With the 2 seconds that the first test sets, the 4096
// bytes here make the rate of 2048 it expects.
UpdateOutcome ended(UpdateOutcome::Result result, FailureReason why) {
    UpdateOutcome o;
    o.result = result;
    o.failure = why;
    o.bytesDone = 4096;
    return o;
}

TEST(OutcomeRecord, EachEndingOnRecord) {
    struct Case {
        const char *name;
        UpdateOutcome outcome;
        const char *result, *failedStep, *message;
    };
    UpdateOutcome ok = ended(UpdateOutcome::Result::Updated, FailureReason::None);
    // A summary without a library message: on success it must stay out of the record, so the
    // expected message is empty.
    ok.summary = "updated";
    UpdateOutcome exhausted = ended(UpdateOutcome::Result::Failed, FailureReason::StepExhausted);
    // The expected text shows how the numbers come out: {2, 3, 16} reads "block 3, total 16", with
    // the 2 not showing.
    exhausted.failedStep = {"main image block", {2, 3, 16}};
    exhausted.summary = "failed at main image block 3, total 16 after 5 attempts";
    // With both texts set, the library's message must win over the summary.
    exhausted.libraryMessage = "handle 1: write: no answer";
    UpdateOutcome image = ended(UpdateOutcome::Result::Failed, FailureReason::ImageUnusable);
    // No step is set, so this flag alone leads to "image". The connect case below sets neither and
    // must name "connection".
    image.beforeDevice = true;
    image.summary = "failed: fw.img is not a valid image for an update";
    UpdateOutcome connect = ended(UpdateOutcome::Result::Failed, FailureReason::ConnectFailed);
    connect.summary = "failed to connect after 20 tries";
    // The result is Failed here as well; only the reason makes the record say "interrupted".
    UpdateOutcome stopped = ended(UpdateOutcome::Result::Failed, FailureReason::Interrupted);
    stopped.failedStep = {"main image rest"};
    stopped.summary = "interrupted at main image rest; ...";
    const Case cases[] = {
        {"ok: the library's message only", ok, "ok", "", ""},
        {"exhausted step with its numbers", exhausted, "failed", "main image block 3, total 16",
         "handle 1: write: no answer"},
        {"before the device: the summary", image, "failed", "image",
         "failed: fw.img is not a valid image for an update"},
        {"no step begun", connect, "failed", "connection", "failed to connect after 20 tries"},
        {"stopped", stopped, "interrupted", "main image rest",
         "interrupted at main image rest; ..."},
    };
    // Each case starts from a fresh record, so a failure under one name cannot come from the case
    // before it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vtlrecord::UnitRecord r;
        r.seconds = 2;
        // A note already in the record must be gone afterwards, since none of these outcomes
        // carries one.
        r.skipNote = "left from before";
        vtlrecord::recordOutcome(r, c.outcome);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.failedStep, c.failedStep);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.bytes, 4096u);
        EXPECT_DOUBLE_EQ(r.rate, 2048);
        EXPECT_EQ(r.skipNote, "");
        EXPECT_FALSE(r.skippedBlocks.has_value());
    }
}

TEST(OutcomeRecord, SkipFiguresOrWhyThereAreNone) {
    UpdateOutcome used = ended(UpdateOutcome::Result::Updated, FailureReason::None);
    // The three figures reach the record only with this flag set; they differ from each other, so
    // a mix-up between fields would show.
    used.skipUsed = true;
    used.blocksTotal = 40;
    used.blocksSkipped = 37;
    used.sectorsRewritten = 2;
    vtlrecord::UnitRecord r;
    vtlrecord::recordOutcome(r, used);
    EXPECT_EQ(r.skippedBlocks, 37u);
    EXPECT_EQ(r.totalBlocks, 40u);
    EXPECT_EQ(r.rewrittenSectors, 2u);
    EXPECT_EQ(r.rate, 0);  // no duration given

    UpdateOutcome full = ended(UpdateOutcome::Result::Updated, FailureReason::None);
    full.skipNote = "the device computes no flash digests (link protocol 2)";
    // The same record again: the counts 37, 40 and 2 from the first outcome must be cleared, not
    // kept beside the note.
    vtlrecord::recordOutcome(r, full);
    EXPECT_FALSE(r.skippedBlocks.has_value());
    EXPECT_FALSE(r.rewrittenSectors.has_value());
    EXPECT_EQ(r.skipNote,
              "--skip-unchanged fell back to a full update: the device computes no flash digests "
              "(link protocol 2)");
}

}  // namespace
