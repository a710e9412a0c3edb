// What the phases of one update worker share: the job, the plan, the open
// image file, the device link, the worker's transfer buffers, its progress
// lines and the programming step with its attempt budget.
//
// Ownership and lifetime: a WorkerContext lives on its worker's stack for
// the whole run and owns the file and the buffers; the parser instance and
// the device link are released by the worker's teardown.
// Thread-safety: a context belongs to one worker thread; nothing in it is
// shared with another worker.
#pragma once

#include <cstdint>
#include <string>

#include "device/device_library.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "update/image_inspection.h"
#include "update/port_job.h"

namespace vtlflash {

constexpr uint32_t kBlockSize = 65536;  // largest flash transfer, main erase unit
constexpr uint32_t kSectorSize = 4096;  // small erase unit
constexpr uint32_t kBootSelectionSize = 4096;
constexpr int kAttemptBudget = 5;            // attempts of each programming step
constexpr unsigned kRecoveryPauseMs = 1000;  // after every failed attempt

// The worker's buffers, allocated once per worker; no flash transfer
// allocates memory.
struct WorkerBuffers {
    uint8_t write[kBlockSize];  // what is written (or expected)
    uint8_t read[kBlockSize];   // what is read back
    uint8_t bootSelection[kBootSelectionSize];
};

struct WorkerContext {
    const PortJob &job;
    Console &out;
    Clock &clock;
    WorkerBuffers &buffers;
    UpdatePlan plan;
    ParserHandle parser = kNoHandle;
    File file;  // the image: read-only, shared lock, a regular file
    DeviceHandle device = kNoHandle;
    DeviceProgress progress{};  // bytes, steps and outcome for the person watching
};

// A device progress line, built whole and written in one piece:
// "handle " H text, then optionally the number `a`, then optionally
// ", total " and `b`, then "\n". Formatted on the stack (no allocation).
void printDeviceLine(WorkerContext &ctx, const char *text);
void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a);
void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a, int64_t b);

// The four lines of a programming step and the numbers they carry
// (numberCount 1: "...:" a; 2: "... " a ", total " b).
struct StepLines {
    const char *erase;
    const char *write;
    const char *read;
    const char *compare;
    int numberCount;
    int64_t a;
    int64_t b;
};

void printStepLine(WorkerContext &ctx, const char *text, const StepLines &lines);

struct AttemptResult {
    bool succeeded;
    unsigned pauseMs;    // wait before the link is cleared, when the attempt failed
    const char *reason;  // why it failed, in words (static text)
};

inline AttemptResult attemptSucceeded() {
    return {true, 0, nullptr};
}
inline AttemptResult attemptFailed(const char *reason, unsigned pauseMs = kRecoveryPauseMs) {
    return {false, pauseMs, reason};
}

// Why an attempt failed, as the closing summary says it.
inline constexpr const char *kEraseFailed = "erase failed";
inline constexpr const char *kWriteFailed = "write failed";
inline constexpr const char *kReadFailed = "read-back failed";
inline constexpr const char *kCompareFailed = "read-back differs from the image";
inline constexpr const char *kFileReadFailed = "image file read failed";

// The names of the steps of a stretch programmed in blocks and a remainder.
struct PieceNames {
    const char *block;
    const char *rest;
};
inline constexpr PieceNames kMainImagePieces{"main image block", "main image rest"};
inline constexpr PieceNames kSecondImagePieces{"second image block", "second image rest"};

// Runs `attempt(number)` (number 1 to 5) until one succeeds. Every failed
// attempt, the fifth included, is followed by its pause and a clear of the
// link. Returns false when all five failed (the step is exhausted); the
// device's account then names the step (set by the caller) and the last
// reason.
template <typename Attempt>
bool runProgrammingStep(WorkerContext &ctx, Attempt &&attempt) {
    for (int number = 1; number <= kAttemptBudget; ++number) {
        AttemptResult result = attempt(number);
        if (result.succeeded) return true;
        ctx.progress.attemptFailed(number, result.reason);
        ctx.clock.sleepMs(result.pauseMs);
        VTL_ClearUartByHandle(ctx.device);
    }
    ctx.progress.failedAtStep(kAttemptBudget);
    return false;
}

// One stretch of file data: erase (64 KiB unit erase of [address, address +
// length)), file bytes read afresh into the write buffer, write, and with the
// verify flag read back and compare. Returns false when exhausted.
bool programFileStretch(WorkerContext &ctx, uint32_t address, uint32_t length, uint64_t fileOffset,
                        const StepLines &lines);

// `length` file bytes from `fileOffset` to flash at `address`: whole 64 KiB
// blocks, then the remainder, each a programming step with the block and
// "rest of 64K" lines. Returns false at the first exhausted step.
bool programBlocksAndRest(WorkerContext &ctx, uint32_t address, uint32_t fileOffset,
                          uint32_t length, const PieceNames &names);

}  // namespace vtlflash
