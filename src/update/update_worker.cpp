// The update worker: its phases in order, the image file, the connection,
// the main image, the programming step and the teardown.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "update/boot_completion.h"
#include "update/port_job.h"
#include "update/second_image.h"
#include "update/worker_context.h"

namespace vtlflash {

// ---- progress lines -------------------------------------------------------------

namespace {

constexpr int kConnectTries = 20;
constexpr unsigned kConnectPauseMs = 100;

void printLine(Console &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void printLine(Console &out, const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    out.write(std::string_view(line, std::min(size_t(n), sizeof line - 1)));
}

}  // namespace

void printDeviceLine(WorkerContext &ctx, const char *text) {
    printLine(ctx.out, "handle %d%s\n", ctx.device, text);
}

void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a) {
    printLine(ctx.out, "handle %d%s%lld\n", ctx.device, text, (long long)a);
}

void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a, int64_t b) {
    printLine(ctx.out, "handle %d%s%lld, total %lld\n", ctx.device, text, (long long)a,
              (long long)b);
}

void printStepLine(WorkerContext &ctx, const char *text, const StepLines &lines) {
    if (lines.numberCount == 0)
        printDeviceLine(ctx, text);
    else if (lines.numberCount == 1)
        printDeviceLine(ctx, text, lines.a);
    else
        printDeviceLine(ctx, text, lines.a, lines.b);
}

// ---- programming step -------------------------------------------------------

bool programFileStretch(WorkerContext &ctx, uint32_t address, uint32_t length, uint64_t fileOffset,
                        const StepLines &lines) {
    uint8_t *data = ctx.buffers.write;
    uint8_t *readBack = ctx.buffers.read;
    const bool done = runProgrammingStep(ctx, [&](int) {
        printStepLine(ctx, lines.erase, lines);
        if (VTL_EraseFlashByHandle(ctx.device, address, length) != 0)
            return attemptFailed(kEraseFailed);
        // Read afresh every attempt, so a repeated attempt writes the same
        // bytes; a short read never lets other bytes reach the flash.
        if (!ctx.file.readAt(fileOffset, data, length)) return attemptFailed(kFileReadFailed);
        printStepLine(ctx, lines.write, lines);
        if (VTL_WriteFlashByHandle(ctx.device, address, data, length) != 0)
            return attemptFailed(kWriteFailed);
        if (ctx.job.verifyFlag == 0) return attemptSucceeded();
        printStepLine(ctx, lines.read, lines);
        if (VTL_ReadFlashByHandle(ctx.device, address, readBack, length) != 0)
            return attemptFailed(kReadFailed);
        printStepLine(ctx, lines.compare, lines);
        return std::memcmp(data, readBack, length) == 0 ? attemptSucceeded()
                                                        : attemptFailed(kCompareFailed);
    });
    if (done) ctx.progress.advance(length);
    return done;
}

bool programBlocksAndRest(WorkerContext &ctx, uint32_t address, uint32_t fileOffset,
                          uint32_t length, const PieceNames &names) {
    const uint32_t blocks = length >> 16;
    const uint32_t rest = length & 0xFFFF;
    for (uint32_t i = 0; i < blocks; ++i) {
        StepLines lines{":Erase block ", ":Write block ", ":Read block ", ":Compare block ", 2, i,
                        blocks};
        ctx.progress.step({names.block, 2, i, blocks});
        if (!programFileStretch(ctx, address + i * kBlockSize, kBlockSize,
                                fileOffset + i * kBlockSize, lines))
            return false;
    }
    if (rest == 0) return true;
    StepLines lines{":Erase rest of 64K:",
                    ":Write rest of 64K:",
                    ":Read rest of 64K:",
                    ":Compare rest of 64K:",
                    1,
                    rest,
                    0};
    ctx.progress.step({names.rest});
    return programFileStretch(ctx, address + blocks * kBlockSize, rest,
                              fileOffset + blocks * kBlockSize, lines);
}

namespace {

// ---- phases -------------------------------------------------------------------

// The file must hold every byte that the plan programs; checked before the
// device is contacted. Prints one line naming what is missing.
bool fileHoldsPlan(WorkerContext &ctx) {
    const UpdatePlan &plan = ctx.plan;
    uint64_t fileLength = ctx.file.length();
    const char *piece = nullptr;
    uint64_t needed = 0;
    uint64_t mainEnd = uint64_t(plan.mainImageOffset) + plan.mainImageLength;
    if (mainEnd > fileLength) {
        piece = "main image";
        needed = mainEnd;
    } else if (plan.combined) {
        uint64_t headEnd = uint64_t(plan.secondImageOffset) + secondImageHead(plan).headLength;
        if (headEnd > fileLength) {
            piece = "second image head";
            needed = headEnd;
        }
    }
    if (!piece) return true;
    ctx.progress.failed(formatText("failed: the image file is too short (the %s needs %llu bytes)",
                                   piece, (unsigned long long)needed));
    ctx.out.write(
        formatText("Image file too short:%s: the %s needs %llu bytes, the file holds %llu\n",
                   ctx.job.imagePath.c_str(), piece, (unsigned long long)needed,
                   (unsigned long long)fileLength));
    return false;
}

// Up to 20 tries, each failed one followed by a 100 ms pause and a clear.
bool connect(WorkerContext &ctx) {
    ctx.progress.step({"connection"});
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        ctx.device = VTL_InitHandle(ctx.job.port, ctx.job.baudRate);
        printLine(ctx.out, "VTL_InitHandle:[%d]\n", ctx.device);
        if (ctx.device != kNoHandle) return true;
        ctx.clock.sleepMs(kConnectPauseMs);
        VTL_ClearUartByHandle(ctx.device);
    }
    ctx.progress.failed(formatText("failed to connect after %d tries", kConnectTries));
    return false;
}

bool programMainImage(WorkerContext &ctx) {
    return programBlocksAndRest(ctx, 0, ctx.plan.mainImageOffset, ctx.plan.mainImageLength,
                                kMainImagePieces);
}

// The bytes the update writes to flash, for its progress: the main image,
// the boot selection data and the second image (its unaligned head block
// whole).
uint64_t plannedBytes(WorkerContext &ctx) {
    const UpdatePlan &plan = ctx.plan;
    uint64_t total = plan.mainImageLength;
    if (plan.otaAddress != kNoAddress && plan.otaSize != kNoAddress) total += kBootSelectionSize;
    if (plan.combined) {
        const SecondImageHead head = secondImageHead(plan);
        const uint32_t restLength =
            uint32_t(ctx.file.length()) - head.headLength - plan.secondImageOffset;
        total += (head.address % kSectorSize != 0 ? kBlockSize : head.headLength) + restLength;
    }
    return total;
}

// The closing summary of a worker that ended at its inspection.
void reportInspection(const PortJob &job, const UpdatePlan &plan, const DeviceProgress &progress) {
    const bool parsed = plan.sections != nullptr;
    std::string text;
    if (job.updateFlag == 0 && parsed)
        text = formatText("listed %d section%s of %s", plan.sectionCount,
                          plan.sectionCount == 1 ? "" : "s", job.imagePath.c_str());
    else if (parsed)
        text = "failed: " + job.imagePath + " is not a valid image for an update";
    else
        text = "failed: " + job.imagePath + " could not be read as an image";
    if (!parsed && !plan.parserMessage.empty()) text += ": " + plan.parserMessage;
    progress.plainOutcome(job.updateFlag == 0 && parsed, std::move(text));
    progress.finish(nullptr);
}

// Phases 6 to 11; returns when done or at the first exhausted step.
void programDevice(WorkerContext &ctx) {
    if (!programMainImage(ctx)) return;
    if (ctx.plan.otaAddress != kNoAddress && ctx.plan.otaSize != kNoAddress &&
        !writeBootSelectionData(ctx))
        return;
    if (ctx.plan.combined && !ProgramSecondImage(ctx)) return;
    if (ctx.job.verifyBootFlag != 0 && !verifyBoot(ctx)) return;
    completeUpdate(ctx);
}

void teardown(WorkerContext &ctx) {
    const char *message = VTL_GetMsgByHandle(ctx.device);
    if (message && *message) ctx.out.write(formatText("handle %d:%s\n", ctx.device, message));
    ctx.progress.finish(message);
    VTL_DeinitByHandle(ctx.device);
    ctx.device = kNoHandle;
    ctx.file.close();
    VTL_FwParserDeinitByHandle(ctx.parser);
    ctx.parser = kNoHandle;
}

}  // namespace

int UpdateWorker(const PortJob *job, const WorkerPlatform &platform) {
    if (!job) return 0;
    UpdatePlan plan;
    ParserHandle parser = kNoHandle;
    if (inspectImage(*job, platform.out, parser, plan) == InspectionResult::Finished) {
        reportInspection(*job, plan, platform.progress);
        return 0;
    }

    std::unique_ptr<WorkerBuffers> buffers(new (std::nothrow) WorkerBuffers);
    if (!buffers) {
        platform.out.write("Out of memory\n");
        VTL_FwParserDeinitByHandle(parser);
        platform.progress.plainOutcome(false, "failed: out of memory");
        platform.progress.finish(nullptr);
        return 0;
    }
    WorkerContext ctx{*job,   platform.out, platform.clock, *buffers,         plan,
                      parser, {},           kNoHandle,      platform.progress};

    ctx.out.write("Begin to update firmware: " + job->imagePath + "\n");
    ctx.file = File::openForReading(job->imagePath);
    if (!ctx.file.isOpen() || !ctx.file.isRegular()) {
        ctx.out.write(formatText("Open file error:%s\n", job->imagePath.c_str()));
        VTL_FwParserDeinitByHandle(ctx.parser);
        ctx.progress.plainOutcome(false, "failed: cannot open the image file " + job->imagePath);
        ctx.progress.finish(nullptr);
        return 0;
    }
    if (!ctx.plan.combined) ctx.plan.mainImageLength = uint32_t(ctx.file.length());
    ctx.progress.start(plannedBytes(ctx));
    if (fileHoldsPlan(ctx) && connect(ctx)) programDevice(ctx);
    teardown(ctx);
    return 0;
}

}  // namespace vtlflash
