#include "engine/second_image.h"

#include <cstring>

#include "engine/programming_step.h"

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
//
// Past the image's bytes the block is left erased (0xFF): a second image
// that ends inside the block has nothing there.
bool programUnalignedHead(WorkerContext &ctx, const FlashStretch &head) {
    uint8_t *block = ctx.buffers.write;
    const uint32_t oldByteCount = head.extent;
    const uint32_t imageEnd = oldByteCount + head.fileLength;
    bool haveOldBytes = false;
    auto readOldBytesAndHead = [&](int attempt) {
        setLinkRateForAttempt(ctx, attempt);
        printDeviceLine(ctx, ":Read ETF old data1");
        uint8_t *oldBytes = haveOldBytes ? ctx.buffers.read : block;
        if (VTL_ReadFlashByHandle(ctx.device.handle(), head.address, oldBytes, oldByteCount) != 0)
            return attemptFailed("old bytes below the second image not read", kOldBytesReadPauseMs);
        haveOldBytes = true;
        VTL_UartSynchronByHandle(ctx.device.handle(), ctx.job.baudRate);
        if (!ctx.image.readAt(head.fileOffset, block + oldByteCount, head.fileLength))
            return attemptFailed(kFileReadFailed);
        std::memset(block + imageEnd, 0xFF, kBlockSize - imageEnd);
        return attemptSucceeded();
    };
    return programStep(ctx, FlashStep{.name = {"second image head"},
                                      .address = head.address,
                                      .length = kBlockSize,
                                      .data = block,
                                      .erase = kErase64K,
                                      .lines = {":Erase ETF old data1", ":Write ETF old data1",
                                                ":Read ETF old data1", ":Compare ETF old data1"},
                                      .beforeErase = readOldBytesAndHead});
}

// The sectors of an aligned head, one erase-only step each, so that flash
// below the start keeps its contents.
bool eraseHeadSectors(WorkerContext &ctx, const FlashStretch &head) {
    const uint32_t sectors = head.extent / kSectorSize;
    uint32_t address = head.address;
    for (uint32_t i = 0; i < sectors; ++i) {
        ctx.progress.step({"second image 4k sector", {2, i, sectors}});
        bool erased = runProgrammingStep(ctx, [&](int) {
            printDeviceLine(ctx, ":Erase ETF 4k block ", {2, i, sectors});
            return VTL_EraseFlashBy4KByHandle(ctx.device.handle(), address, kSectorSize) == 0
                       ? attemptSucceeded()
                       : attemptFailed(kEraseFailed);
        });
        if (!erased) return false;
        address += kSectorSize;
    }
    return true;
}

// The head when the start is sector aligned: its sectors erased, then the
// image's bytes in it written without a further erase. The head is read from the file
// once; every attempt writes those bytes (an attempt reads them again only
// while no read has succeeded).
bool programAlignedHead(WorkerContext &ctx, const FlashStretch &head) {
    if (!eraseHeadSectors(ctx, head)) return false;
    uint8_t *data = ctx.buffers.write;
    auto readHead = [&] { return ctx.image.readAt(head.fileOffset, data, head.fileLength); };
    bool haveHead = readHead();
    auto headRead = [&](int) {
        if (!haveHead) haveHead = readHead();
        return haveHead ? attemptSucceeded() : attemptFailed(kFileReadFailed);
    };
    const StepLines lines{nullptr,
                          ":Write ETF rest of 64k data: ",
                          ":Read ETF rest of 64k data: ",
                          ":Compare ETF rest of 64k data: ",
                          {1, head.length}};
    return programStep(ctx, FlashStep{.name = {"second image head"},
                                      .address = head.address,
                                      .length = head.length,
                                      .data = data,
                                      .erase = kEraseNone,
                                      .lines = lines,
                                      .beforeErase = headRead});
}

}  // namespace

bool programSecondImageHead(WorkerContext &ctx, const FlashStretch &head) {
    ctx.out.write("Start the ETF image programing...\n");
    return head.kind == StretchKind::SecondHeadBlock ? programUnalignedHead(ctx, head)
                                                     : programAlignedHead(ctx, head);
}

}  // namespace vtlflash
