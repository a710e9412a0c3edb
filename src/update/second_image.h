// Programming of the second image of a combined image file, from flash
// address otaAddress + otaSize to the end of the file: a head up to the next
// 64 KiB boundary (erased by 4 KiB sectors when the start is sector
// aligned, otherwise rewritten as a whole block with the block's old bytes
// below the start kept), then whole 64 KiB blocks, then a remainder.
//
// Thread-safety: works on one worker's own context.
#pragma once

#include <cstdint>

#include "update/worker_context.h"

namespace vtlflash {

constexpr unsigned kOldBytesReadPauseMs = 50;

// Where the head of the second image lies.
struct SecondImageHead {
    uint32_t address;       // otaAddress + otaSize
    uint32_t blockBase;     // the 64 KiB block holding the start
    uint32_t oldByteCount;  // bytes of that block below the start
    uint32_t headLength;    // bytes from the start to the next 64 KiB boundary (1 to 65,536)
};

SecondImageHead secondImageHead(const UpdatePlan &plan);

// Programs the second image. False when a step is exhausted (the worker
// then aborts). Expects the file to hold secondImageOffset + headLength
// bytes (the worker checks this before it connects).
bool ProgramSecondImage(WorkerContext &ctx);

}  // namespace vtlflash
