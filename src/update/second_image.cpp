#include "update/second_image.h"

#include <cstring>

namespace vtlflash {
namespace {

// The head when the start is not sector aligned: the whole block is read,
// erased and written back with the head behind the block's old bytes.
//
// The old bytes are kept from the first good read, which always comes
// before this step's first erase: they stay at the front of the write
// buffer, which nothing else in the step overwrites (the head goes behind
// them, read-backs go to the read buffer). Later attempts still read the
// old bytes as every attempt does, but into the read buffer, and ignore
// them: once an attempt has erased the block, flash no longer holds them.
bool programUnalignedHead(WorkerContext &ctx, const SecondImageHead &head) {
    uint8_t *block = ctx.buffers.write;
    uint8_t *readBack = ctx.buffers.read;
    bool haveOldBytes = false;
    ctx.progress.step({"second image head"});
    const bool done = runProgrammingStep(ctx, [&](int attempt) {
        if (attempt == 1) VTL_UartSynchronByHandle(ctx.device, kFastLinkRate);
        if (attempt == 3) VTL_UartSynchronByHandle(ctx.device, kSafeLinkRate);
        printDeviceLine(ctx, ":Read ETF old data1");
        uint8_t *oldBytes = haveOldBytes ? readBack : block;
        if (VTL_ReadFlashByHandle(ctx.device, head.blockBase, oldBytes, head.oldByteCount) != 0)
            return attemptFailed("old bytes below the second image not read", kOldBytesReadPauseMs);
        haveOldBytes = true;
        VTL_UartSynchronByHandle(ctx.device, ctx.job.baudRate);
        if (!ctx.file.readAt(ctx.plan.secondImageOffset, block + head.oldByteCount,
                             head.headLength))
            return attemptFailed(kFileReadFailed);
        printDeviceLine(ctx, ":Erase ETF old data1");
        if (VTL_EraseFlashByHandle(ctx.device, head.blockBase, kBlockSize) != 0)
            return attemptFailed(kEraseFailed);
        printDeviceLine(ctx, ":Write ETF old data1");
        if (VTL_WriteFlashByHandle(ctx.device, head.blockBase, block, kBlockSize) != 0)
            return attemptFailed(kWriteFailed);
        if (ctx.job.verifyFlag == 0) return attemptSucceeded();
        printDeviceLine(ctx, ":Read ETF old data1");
        if (VTL_ReadFlashByHandle(ctx.device, head.blockBase, readBack, kBlockSize) != 0)
            return attemptFailed(kReadFailed);
        printDeviceLine(ctx, ":Compare ETF old data1");
        return std::memcmp(block, readBack, kBlockSize) == 0 ? attemptSucceeded()
                                                             : attemptFailed(kCompareFailed);
    });
    if (done) ctx.progress.advance(kBlockSize);
    return done;
}

// The head when the start is sector aligned: its sectors are erased one by
// one (flash below the start keeps its contents), then the head is written
// without a further erase.
bool programAlignedHead(WorkerContext &ctx, const SecondImageHead &head) {
    const uint32_t sectors = head.headLength / kSectorSize;
    uint32_t address = head.address;
    for (uint32_t i = 0; i < sectors; ++i) {
        ctx.progress.step({"second image 4k sector", 2, i, sectors});
        bool erased = runProgrammingStep(ctx, [&](int) {
            printDeviceLine(ctx, ":Erase ETF 4k block ", i, sectors);
            return VTL_EraseFlashBy4KByHandle(ctx.device, address, kSectorSize) == 0
                       ? attemptSucceeded()
                       : attemptFailed(kEraseFailed);
        });
        if (!erased) return false;
        address += kSectorSize;
    }

    uint8_t *data = ctx.buffers.write;
    uint8_t *readBack = ctx.buffers.read;
    // The head is read from the file once; every attempt writes those bytes.
    bool haveHead = ctx.file.readAt(ctx.plan.secondImageOffset, data, head.headLength);
    ctx.progress.step({"second image head"});
    const bool done = runProgrammingStep(ctx, [&](int) {
        if (!haveHead) {
            haveHead = ctx.file.readAt(ctx.plan.secondImageOffset, data, head.headLength);
            if (!haveHead) return attemptFailed(kFileReadFailed);
        }
        printDeviceLine(ctx, ":Write ETF rest of 64k data: ", head.headLength);
        if (VTL_WriteFlashByHandle(ctx.device, head.address, data, head.headLength) != 0)
            return attemptFailed(kWriteFailed);
        if (ctx.job.verifyFlag == 0) return attemptSucceeded();
        printDeviceLine(ctx, ":Read ETF rest of 64k data: ", head.headLength);
        if (VTL_ReadFlashByHandle(ctx.device, head.address, readBack, head.headLength) != 0)
            return attemptFailed(kReadFailed);
        printDeviceLine(ctx, ":Compare ETF rest of 64k data: ", head.headLength);
        return std::memcmp(data, readBack, head.headLength) == 0 ? attemptSucceeded()
                                                                 : attemptFailed(kCompareFailed);
    });
    if (done) ctx.progress.advance(head.headLength);
    return done;
}

}  // namespace

SecondImageHead secondImageHead(const UpdatePlan &plan) {
    SecondImageHead head{};
    head.address = plan.otaAddress + plan.otaSize;
    head.blockBase = head.address & ~(kBlockSize - 1);
    head.oldByteCount = head.address & (kBlockSize - 1);
    head.headLength = kBlockSize - head.oldByteCount;
    return head;
}

bool ProgramSecondImage(WorkerContext &ctx) {
    const uint32_t fileLength = uint32_t(ctx.file.length());
    const SecondImageHead head = secondImageHead(ctx.plan);
    ctx.out.write("Start the ETF image programing...\n");

    bool headDone = head.address % kSectorSize != 0 ? programUnalignedHead(ctx, head)
                                                    : programAlignedHead(ctx, head);
    if (!headDone) return false;

    // The rest runs to the end of the file, in blocks and a remainder like
    // the main image.
    const uint32_t restLength = fileLength - head.headLength - ctx.plan.secondImageOffset;
    return programBlocksAndRest(ctx, head.address + head.headLength,
                                ctx.plan.secondImageOffset + head.headLength, restLength,
                                kSecondImagePieces);
}

}  // namespace vtlflash
