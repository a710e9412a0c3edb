#include "engine/programming_step.h"

#include <cstring>

#include "engine/unchanged_skip.h"

namespace vtlflash {
namespace {

// One attempt: the hooks, erase, write, and with the verify flag read back
// and compare.
StepAttemptResult attemptStep(WorkerContext &ctx, const FlashStep &step, int attempt) {
    const int device = ctx.device.handle();
    if (step.beforeErase) {
        const StepAttemptResult prepared = step.beforeErase(attempt);
        if (!prepared.succeeded) return prepared;
    }
    if (step.erase != kEraseNone) {
        printDeviceLine(ctx, step.lines.erase, step.lines.numbers);
        if (!eraseFlash(device, step.erase, step.address, step.length))
            return attemptFailed(kEraseFailed);
        if (ctx.progress.stopRequested()) return attemptFailed(nullptr);
    }
    if (step.afterErase) {
        const StepAttemptResult filled = step.afterErase(attempt);
        if (!filled.succeeded) return filled;
    }
    printDeviceLine(ctx, step.lines.write, step.lines.numbers);
    if (VTL_WriteFlashByHandle(device, step.address, step.data, step.length) != 0)
        return attemptFailed(kWriteFailed);
    if (ctx.job.verifyFlag == 0) return attemptSucceeded();
    if (ctx.progress.stopRequested()) return attemptFailed(nullptr);
    uint8_t *readBack = ctx.buffers.read;
    printDeviceLine(ctx, step.lines.read, step.lines.numbers);
    if (VTL_ReadFlashByHandle(device, step.address, readBack, step.length) != 0)
        return attemptFailed(kReadFailed);
    printDeviceLine(ctx, step.lines.compare, step.lines.numbers);
    return std::memcmp(step.data, readBack, step.length) == 0 ? attemptSucceeded()
                                                              : attemptFailed(step.differs);
}

// One stretch of file data, read afresh into the write buffer after the
// erase of every attempt, so a repeated attempt writes the same bytes; a
// short read never lets other bytes reach the flash.
bool programFileStretch(WorkerContext &ctx, const StepName &name, uint32_t address, uint32_t length,
                        uint64_t fileOffset, const StepLines &lines) {
    auto readFile = [&](int) {
        return ctx.image.readAt(fileOffset, ctx.buffers.write, length)
                   ? attemptSucceeded()
                   : attemptFailed(kFileReadFailed);
    };
    return programStep(ctx, FlashStep{.name = name,
                                      .address = address,
                                      .length = length,
                                      .data = ctx.buffers.write,
                                      .erase = kErase64K,
                                      .lines = lines,
                                      .afterErase = readFile});
}

}  // namespace

void setLinkRateForAttempt(WorkerContext &ctx, int attempt) {
    if (attempt == 1) VTL_UartSynchronByHandle(ctx.device.handle(), kFastLinkRate);
    if (attempt == 3) VTL_UartSynchronByHandle(ctx.device.handle(), kSafeLinkRate);
}

bool programStep(WorkerContext &ctx, const FlashStep &step) {
    ctx.progress.step(step.name);
    const bool done =
        runProgrammingStep(ctx, [&](int attempt) { return attemptStep(ctx, step, attempt); });
    if (done) ctx.progress.advance(step.length);
    return done;
}

bool programBlocksAndRest(WorkerContext &ctx, uint32_t address, uint32_t fileOffset,
                          uint32_t length, const PieceNames &names) {
    return forEachFlashPiece(length, [&](const FlashPiece &piece) {
        const StepLines lines = piece.isRest ? StepLines{":Erase rest of 64K:",
                                                         ":Write rest of 64K:",
                                                         ":Read rest of 64K:",
                                                         ":Compare rest of 64K:",
                                                         {1, piece.length}}
                                             : StepLines{":Erase block ",
                                                         ":Write block ",
                                                         ":Read block ",
                                                         ":Compare block ",
                                                         {2, piece.index, piece.blockCount}};
        const StepName name = pieceStepName(piece, names);
        if (leaveUnchanged(ctx, name, address + piece.offset, piece.length)) return true;
        return programFileStretch(ctx, name, address + piece.offset, piece.length,
                                  uint64_t(fileOffset + piece.offset), lines);
    });
}

}  // namespace vtlflash
