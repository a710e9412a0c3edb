// What the phases of one update share: the job, the plan, the open image
// file, the device link, the transfer buffers, the device's account and the
// console its fixed lines go to.
//
// Ownership and lifetime: a WorkerContext lives on the stack of runUpdate()
// for the whole run and owns the file and the device link; the buffers, the
// account and the parser instance belong to runUpdate()'s frame, which
// outlives it.
// Thread-safety: a context belongs to one thread; nothing in it is shared
// with another update.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/flash_blocks.h"
#include "device/handle_owners.h"
#include "engine/image_bytes.h"
#include "engine/port_job.h"
#include "engine/unchanged_skip.h"
#include "engine/update_engine.h"
#include "engine/update_plan.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/sleeper.h"

namespace vtlflash {

// The buffers of one update, allocated once; no flash transfer allocates
// memory.
struct WorkerBuffers {
    uint8_t write[kBlockSize];  // what is written (or expected)
    uint8_t read[kBlockSize];   // what is read back
    uint8_t bootSelection[kBootSelectionSize];
};

// The device's account: forwards progress to the caller's reporter and
// keeps what the outcome needs (the step running, its last failed attempt,
// the bytes, how it ended).
class UpdateAccount {
  public:
    // `interrupt` (may be null) holds the number of a signal that asks the
    // update to stop, 0 while none did; read by stopRequested().
    explicit UpdateAccount(UpdateReporter &reporter, const std::atomic<int> *interrupt = nullptr)
        : reporter_(reporter), interrupt_(interrupt) {}

    void start(uint64_t totalBytes);
    // A step begins; `kind` is what the outcome names when it fails there.
    void step(const StepName &name, StepKind kind = StepKind::Programming);
    void attemptFailed(int attempt, const char *reason);
    void advance(uint64_t bytes);
    void device(const VTL_DeviceInfo &info) { reporter_.device(info); }

    // The update reached ":Update OK!"; `detail` names the checks made.
    void succeeded(bool rebooted, std::string detail);
    // The update failed at the step running; `where` says how, `why` as a
    // code.
    void failed(std::string where, FailureReason why);
    // The step running is exhausted after `attempts` attempts.
    void failedAtStep(int attempts);
    // Asked at each safe point (between library calls): true once a stop
    // was asked for. The first time, the outcome becomes "interrupted at"
    // the step running; later failures no longer change it.
    bool stopRequested();
    // The job ended before any device was contacted; `text` says all,
    // `why` as a code (None for a listing).
    void endedBeforeDevice(bool listed, std::string text, FailureReason why);

    UpdateOutcome &outcome() { return outcome_; }

  private:
    UpdateReporter &reporter_;
    UpdateOutcome outcome_;
    StepName step_{};
    StepKind kind_ = StepKind::None;
    const char *lastReason_ = nullptr;
    const std::atomic<int> *interrupt_;
    bool interrupted_ = false;
};

// A console whose text goes to the reporter's fixed lines.
class ReporterConsole final : public Console {
  public:
    explicit ReporterConsole(UpdateReporter &reporter) : reporter_(reporter) {}
    void write(std::string_view text) override { reporter_.line(text); }

  private:
    UpdateReporter &reporter_;
};

struct WorkerContext {
    const PortJob &job;
    Console &out;
    Sleeper &sleeper;
    WorkerBuffers &buffers;
    UpdatePlan plan;
    File file;          // the image: read-only, shared lock, a regular file
    DeviceLink device;  // empty until the connection phase
    UpdateAccount &progress;
    SkipUnchanged unchanged{};  // inactive unless the caller asked and the device can
    ImageBytes image{};         // the file's bytes, read once at its open: all that is written
};

// A device line, built whole and written in one piece: "handle " H text,
// then its numbers (the first right after the text, then ", total " and the
// second), then "\n". Formatted on the stack (no allocation).
void printDeviceLine(WorkerContext &ctx, const char *text, const TextNumbers &numbers = {});

}  // namespace vtlflash
