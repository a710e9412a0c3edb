// Programming of the head of a combined file's second image, the stretch
// up to the next 64 KiB boundary (see update/flash_plan.h): its sectors
// erased when the start is sector aligned, otherwise its whole block
// rewritten with the block's old bytes below the start kept. The rest of
// the second image is programmed in blocks and a remainder like the main
// image.
//
// Thread-safety: works on one worker's own context.
#pragma once

#include <cstdint>

#include "engine/worker_context.h"

namespace vtlflash {

constexpr unsigned kOldBytesReadPauseMs = 50;

// Programs the head stretch `head` (SecondHeadBlock or SecondHeadSectors),
// after the line that announces the second image. False when a step is
// exhausted (the update then ends).
bool programSecondImageHead(WorkerContext &ctx, const FlashStretch &head);

}  // namespace vtlflash
