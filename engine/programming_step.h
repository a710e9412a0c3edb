// The retry discipline of all flash writing during an update, and the one
// step that puts a stretch of flash in place.
//
// A programming step runs in attempts, at most five. Each attempt erases
// the stretch, writes it and, with the job's verify flag, reads it back and
// compares; any refusal of the library or any difference fails the attempt.
// After every failed attempt, the last included, the worker pauses (1 s
// unless the attempt says otherwise) and clears the link; a repeated
// attempt prints its lines again. The pieces of an update differ only in
// what they tell programStep: the stretch, the erase, the lines, and what
// fills the data before or after the erase.
//
// Thread-safety: works on one worker's own context.
#pragma once

#include <cstdint>
#include <type_traits>

#include "device/device_library.h"
#include "device/flash_erase.h"
#include "engine/worker_context.h"

namespace vtlflash {

constexpr int kAttemptBudget = 5;            // attempts of each programming step
constexpr unsigned kRecoveryPauseMs = 1000;  // after a failed attempt
constexpr int kFastLinkRate = 1500000;       // first attempt of a step that reads at speed
constexpr int kSafeLinkRate = 921600;        // from its third attempt on

struct StepAttemptResult {
    bool succeeded;
    unsigned pauseMs;    // wait before the link is cleared, when the attempt failed
    const char *reason;  // why it failed, in words (static text); null: not told to the account
};

inline StepAttemptResult attemptSucceeded() {
    return {true, 0, nullptr};
}
inline StepAttemptResult attemptFailed(const char *reason, unsigned pauseMs = kRecoveryPauseMs) {
    return {false, pauseMs, reason};
}

// Why an attempt failed, as the closing summary says it.
inline constexpr const char *kEraseFailed = "erase failed";
inline constexpr const char *kWriteFailed = "write failed";
inline constexpr const char *kReadFailed = "read-back failed";
inline constexpr const char *kCompareFailed = "read-back differs from the image";
inline constexpr const char *kFileReadFailed = "image file read failed";

// The link rate of the steps that read at speed (the old bytes below an
// unaligned second image, the boot area check): attempt 1 synchronises the
// link at 1,500,000 baud, attempt 3 falls back to 921,600; the others keep
// the rate the previous attempt left.
void setLinkRateForAttempt(WorkerContext &ctx, int attempt);

// Runs attempt(number) for number 1 to `tries` until one succeeds. Every
// failed attempt, the last included, is followed by its pause and a clear
// of the link. False when all of them failed, or at once when a stop is
// asked for before an attempt or after a failed one.
template <typename Attempt>
bool runAttempts(WorkerContext &ctx, int tries, Attempt &&attempt) {
    for (int number = 1; number <= tries; ++number) {
        if (ctx.progress.stopRequested()) return false;
        const StepAttemptResult result = attempt(number);
        if (result.succeeded) return true;
        if (ctx.progress.stopRequested()) return false;
        if (result.reason) ctx.progress.attemptFailed(number, result.reason);
        ctx.sleeper.sleepMs(result.pauseMs);
        VTL_ClearUartByHandle(ctx.device.handle());
    }
    return false;
}

// Attempts with the budget of a programming step. When all five failed the
// step is exhausted; the device's account then names the step (set by the
// caller) and the last reason.
template <typename Attempt>
bool runProgrammingStep(WorkerContext &ctx, Attempt &&attempt) {
    if (runAttempts(ctx, kAttemptBudget, attempt)) return true;
    ctx.progress.failedAtStep(kAttemptBudget);
    return false;
}

// A non-owning reference to a callable StepAttemptResult(int attempt), for the
// hooks of a step. It binds only to a named callable (an lvalue), which
// must outlive the step. Allocates nothing.
class AttemptHook {
  public:
    AttemptHook() = default;
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, AttemptHook>>>
    AttemptHook(F &f)  // NOLINT: implicit, so that a named lambda can be given
        : object_(const_cast<void *>(static_cast<const void *>(&f))),
          call_([](void *object, int attempt) { return (*static_cast<F *>(object))(attempt); }) {}
    explicit operator bool() const { return call_ != nullptr; }
    StepAttemptResult operator()(int attempt) const { return call_(object_, attempt); }

  private:
    void *object_ = nullptr;
    StepAttemptResult (*call_)(void *, int) = nullptr;
};

// The four progress lines of a step and the numbers they all carry.
struct StepLines {
    const char *erase;
    const char *write;
    const char *read;
    const char *compare;
    TextNumbers numbers{};
};

// One stretch of flash to put in place, and how this step differs from the
// others.
struct FlashStep {
    StepName name;     // for the device's account
    uint32_t address;  // of the stretch in flash
    uint32_t length;   // 1 to 65,536 bytes
    uint8_t *data;     // what is written and then expected; the read-back goes to the read buffer
    EraseSize erase;   // kEraseNone: the stretch was erased before the step
    StepLines lines;
    AttemptHook beforeErase{};             // starts every attempt (its lines, speed, data)
    AttemptHook afterErase{};              // fills `data` after the erase
    const char *differs = kCompareFailed;  // the reason when the read-back differs
};

// Runs `step` as a programming step. False when it is exhausted.
bool programStep(WorkerContext &ctx, const FlashStep &step);

inline constexpr PieceNames kMainImagePieces{"main image block", "main image rest"};
inline constexpr PieceNames kSecondImagePieces{"second image block", "second image rest"};

// `length` file bytes from `fileOffset` to flash at `address`: whole 64 KiB
// blocks, then the remainder, each a programming step of file data read
// afresh by every attempt, with the block and "rest of 64K" lines. Returns
// false at the first exhausted step.
bool programBlocksAndRest(WorkerContext &ctx, uint32_t address, uint32_t fileOffset,
                          uint32_t length, const PieceNames &names);

}  // namespace vtlflash
