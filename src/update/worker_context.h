// What the phases of one update worker share: the job, the plan, the open
// image file, the device link, the worker's transfer buffers and its
// progress lines.
//
// Ownership and lifetime: a WorkerContext lives on its worker's stack for
// the whole run and owns the file and the device link; the buffers and the
// parser instance belong to the worker's frame, which outlives it.
// Thread-safety: a context belongs to one worker thread; nothing in it is
// shared with another worker.
#pragma once

#include <cstdint>

#include "device/flash_blocks.h"
#include "device/handle_owners.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "report/progress_reporter.h"
#include "update/port_job.h"
#include "update/update_plan.h"

namespace vtlflash {

constexpr uint32_t kBootSelectionSize = 4096;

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
    File file;                  // the image: read-only, shared lock, a regular file
    DeviceLink device;          // empty until the connection phase
    DeviceProgress progress{};  // bytes, steps and outcome for the person watching
};

// A device progress line, built whole and written in one piece:
// "handle " H text, then optionally the number `a`, then optionally
// ", total " and `b`, then "\n". Formatted on the stack (no allocation).
void printDeviceLine(WorkerContext &ctx, const char *text);
void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a);
void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a, int64_t b);

}  // namespace vtlflash
