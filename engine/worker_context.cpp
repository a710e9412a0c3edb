/*
 * Builds the step texts and device lines, and keeps the account that an update's outcome is filled
 * from. step() records where the update is and attemptFailed() why the last try failed; failed()
 * copies both into the outcome. Once stopRequested() has seen a signal, failed() and
 * failedAtStep() leave the outcome as it stands.
 */
#include "engine/worker_context.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/programming_step.h"

namespace vtlflash {
namespace {

// Formats one line on the stack and writes it in one piece.
void printLine(Console &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void printLine(Console &out, const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text needs, not what it stored, so the count is
    // capped: a text of 300 characters goes out as its first 255.
    out.write(std::string_view(line, std::min(size_t(n), sizeof line - 1)));
}

}  // namespace

std::string describeStep(const StepName &s) {
    if (!s.what) return {};
    char numbers[64];
    formatNumbers(numbers, sizeof numbers, " ", s.numbers);
    return std::string(s.what) + numbers;
}

std::string failedAtStepText(const StepName &step, int attempts, const char *reason) {
    std::string text =
        "failed at " + describeStep(step) + formatText(" after %d attempts", attempts);
    if (reason) text += std::string(" (") + reason + ")";
    return text;
}

void UpdateAccount::start(uint64_t totalBytes) {
    outcome_.bytesTotal = totalBytes;
    outcome_.bytesDone = 0;
    reporter_.start(totalBytes);
}

bool UpdateOutcome::worthRetrying() const {
    // With no default case, a compiler that checks enum switches can point out a new reason not
    // yet sorted here; until sorted, it counts as worth retrying.
    switch (failure) {
        case FailureReason::None:
        case FailureReason::ImageUnusable:
        case FailureReason::ImageUnreadable:
        case FailureReason::ImageTooShort:
        case FailureReason::OutOfMemory:
        case FailureReason::ImageTooLarge:
        case FailureReason::UnitRefused:
        case FailureReason::Interrupted:
            return false;
        case FailureReason::ConnectFailed:
        case FailureReason::StepExhausted:
        case FailureReason::DigestMismatch:
        case FailureReason::BootCheckFailed:
        case FailureReason::CompletionRefused:
            break;
    }
    return true;
}

void UpdateAccount::step(const StepName &name, StepKind kind) {
    step_ = name;
    kind_ = kind;
    // A failure in the new step must not carry the previous step's reason.
    lastReason_ = nullptr;
    reporter_.step(name);
}

void UpdateAccount::attemptFailed(int attempt, const char *reason) {
    lastReason_ = reason;
    reporter_.attemptFailed(attempt, reason);
}

void UpdateAccount::advance(uint64_t bytes) {
    outcome_.bytesDone += bytes;
    // Bytes done mean that an earlier failed attempt was made good, so its reason is dropped.
    lastReason_ = nullptr;
    reporter_.advance(bytes);
}

void UpdateAccount::succeeded(bool rebooted, std::string detail) {
    outcome_.result = UpdateOutcome::Result::Updated;
    outcome_.summary = "updated";
    outcome_.detail = std::move(detail);
    outcome_.rebooted = rebooted;
}

bool UpdateAccount::stopRequested() {
    // Latched: later calls keep the first signal's number and the step it was seen at.
    if (interrupted_) return true;
    // Relaxed order is enough, since the number itself is all that is taken from the flag.
    const int signal = interrupt_ ? interrupt_->load(std::memory_order_relaxed) : 0;
    if (signal == 0) return false;
    interrupted_ = true;
    outcome_.result = UpdateOutcome::Result::Failed;
    outcome_.interruptedBy = signal;
    outcome_.failedStep = step_;
    outcome_.failedKind = kind_;
    outcome_.failure = FailureReason::Interrupted;
    const std::string where = step_.what ? describeStep(step_) : std::string("the start");
    outcome_.summary = "interrupted at " + where +
                       "; the flash may hold a partial image; run the same command again";
    return true;
}

void UpdateAccount::failed(std::string where, FailureReason why) {
    // The interruption is what ended the update, whatever failed after it.
    if (interrupted_) return;
    outcome_.result = UpdateOutcome::Result::Failed;
    outcome_.summary = std::move(where);
    outcome_.failedStep = step_;
    outcome_.failedKind = kind_;
    outcome_.failure = why;
    outcome_.reason = lastReason_;
}

void UpdateAccount::failedAtStep(int attempts) {
    // Checked here as well as in failed(), or the attempts would still be written into an
    // interrupted outcome.
    if (interrupted_) return;
    // A step whose last attempt could not read the image file fails for the
    // file, which a retry does not mend.
    const bool fileRead = lastReason_ && std::strcmp(lastReason_, kFileReadFailed) == 0;
    const FailureReason why =
        fileRead ? FailureReason::ImageUnreadable : FailureReason::StepExhausted;
    failed(failedAtStepText(step_, attempts, lastReason_), why);
    outcome_.attempts = attempts;
}

void UpdateAccount::endedBeforeDevice(bool listed, std::string text, FailureReason why) {
    outcome_.result = listed ? UpdateOutcome::Result::Listed : UpdateOutcome::Result::Failed;
    outcome_.summary = std::move(text);
    outcome_.beforeDevice = true;
    // A listing carries no failure code, whatever `why` was passed.
    outcome_.failure = listed ? FailureReason::None : why;
}

void printDeviceLine(WorkerContext &ctx, const char *text, const TextNumbers &numbers) {
    char tail[64];
    formatNumbers(tail, sizeof tail, "", numbers);
    // `text` brings its own separator: handle 2 with ":Update OK!" and no numbers gives "handle
    // 2:Update OK!". It is passed as an argument, so a percent sign in it prints as it is.
    printLine(ctx.out, "handle %d%s%s\n", ctx.device.handle(), text, tail);
}

}  // namespace vtlflash
