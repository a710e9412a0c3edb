// The end of an update: the boot selection data (which image the device
// boots), the optional check of the boot area against the image, the
// success line and the reboot request.
//
// Thread-safety: each call works on one worker's own context.
#pragma once

#include <cstdint>

#include "engine/worker_context.h"

namespace vtlflash {

constexpr unsigned kBootVerifyPauseMs = 20;
constexpr int kBootVerifyTries = 5;

// The image the device is told to boot: the job's choice for a combined
// image, always 0 for a plain one.
int bootImageIndexFor(const WorkerContext &ctx);

// Writes the 4 KiB boot selection data at otaAddress as one programming
// step. Call only when otaAddress and otaSize are both known. False when
// the step is exhausted.
bool writeBootSelectionData(WorkerContext &ctx);

// Bytes of the boot area compared with the image: the main image's bytes
// within the first 64 KiB of flash.
uint32_t bootCompareLength(const UpdatePlan &plan);

// Compares the boot area with the image, up to five tries. Prints
// ":Verify boot error!" and returns false when no try matched.
bool verifyBoot(WorkerContext &ctx);

// ":Update OK!", the reboot request and its outcome line.
void completeUpdate(WorkerContext &ctx);

}  // namespace vtlflash
