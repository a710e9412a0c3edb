// One update: its phases in order, the image file, the connection, the
// main image, the caller's hooks and the teardown.
#include "engine/update_engine.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "device/device_identity.h"
#include "engine/boot_completion.h"
#include "engine/image_inspection.h"
#include "engine/programming_step.h"
#include "engine/second_image.h"
#include "engine/unchanged_skip.h"
#include "engine/worker_context.h"

// Opening a port by its path came with library 2.3.0; vtlflash names ports
// by number alone and still starts with an older libvtl.so.2 that lacks it.
#pragma weak VTL_InitHandleByPath

namespace vtlflash {

namespace {

constexpr int kConnectTries = 20;
constexpr unsigned kConnectPauseMs = 100;

// The file must hold every byte that the plan programs; checked before the
// device is contacted. Prints one line naming what is missing.
bool fileHoldsPlan(WorkerContext &ctx) {
    const FlashPlan &flash = ctx.plan.flash;
    if (!flash.missingPiece) return true;
    const auto needed = (unsigned long long)flash.neededFileLength;
    ctx.progress.failed(formatText("failed: the image file is too short (the %s needs %llu bytes)",
                                   flash.missingPiece, needed),
                        FailureReason::ImageTooShort);
    ctx.out.write(
        formatText("Image file too short:%s: the %s needs %llu bytes, the file holds %llu\n",
                   ctx.job.imagePath.c_str(), flash.missingPiece, needed,
                   (unsigned long long)ctx.image.length()));
    return false;
}

// Up to 20 tries, each failed one followed by a 100 ms pause and a clear
// of the handle it returned (-1). A failed try's -1 is not released; the
// link of the last try is, by the teardown, -1 when none connected.
DeviceLink connect(WorkerContext &ctx) {
    ctx.progress.step({"connection"}, StepKind::Connection);
    int handle = kNoHandle;
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        if (ctx.progress.stopRequested()) return DeviceLink(handle);
        if (ctx.job.portPath.empty())
            handle = VTL_InitHandle(ctx.job.port, ctx.job.baudRate);
        else if (VTL_InitHandleByPath)
            handle = VTL_InitHandleByPath(ctx.job.portPath.c_str(), ctx.job.baudRate);
        ctx.out.write(formatText("VTL_InitHandle:[%d]\n", handle));
        if (handle != kNoHandle) break;
        if (ctx.progress.stopRequested()) return DeviceLink(handle);
        ctx.sleeper.sleepMs(kConnectPauseMs);
        VTL_ClearUartByHandle(handle);
    }
    if (handle == kNoHandle)
        ctx.progress.failed(formatText("failed to connect after %d tries", kConnectTries),
                            FailureReason::ConnectFailed);
    return DeviceLink(handle);
}

// Programs one stretch of the plan. False when a step of it is exhausted.
bool programStretch(WorkerContext &ctx, const FlashStretch &stretch) {
    // Blocks are left one by one (programBlocksAndRest); the others whole.
    const bool blocks =
        stretch.kind == StretchKind::MainImage || stretch.kind == StretchKind::SecondImageRest;
    const StepName name{stretch.kind == StretchKind::BootSelection ? "boot selection data"
                                                                   : "second image head"};
    if (!blocks && leaveUnchanged(ctx, name, stretch.address, stretch.length)) return true;
    switch (stretch.kind) {
        case StretchKind::MainImage:
            return programBlocksAndRest(ctx, stretch.address, stretch.fileOffset, stretch.length,
                                        kMainImagePieces);
        case StretchKind::BootSelection:
            return writeBootSelectionData(ctx);
        case StretchKind::SecondHeadBlock:
        case StretchKind::SecondHeadSectors:
            return programSecondImageHead(ctx, stretch);
        case StretchKind::SecondImageRest:
            return programBlocksAndRest(ctx, stretch.address, stretch.fileOffset, stretch.length,
                                        kSecondImagePieces);
    }
    return false;
}

// The outcome of an update that ended at its inspection.
void reportInspection(const PortJob &job, const UpdatePlan &plan, UpdateAccount &account) {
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
    // The parser finds no section header where a raw binary was given.
    if (!parsed && plan.parserMessage.find("magic") != std::string::npos)
        text += " (a raw binary? vtl-mkimage builds an image of it; -w writes raw bytes)";
    account.endedBeforeDevice(job.updateFlag == 0 && parsed, std::move(text),
                              FailureReason::ImageUnusable);
}

// From the main image to the reboot; returns when done or at the first
// step that failed.
void programDevice(WorkerContext &ctx, const UpdateHooks &hooks) {
    for (const FlashStretch &stretch : ctx.plan.flash.stretches)
        if (!programStretch(ctx, stretch)) return;
    if (!checkUnchangedSkip(ctx)) return;
    if (ctx.job.verifyBootFlag != 0 && !verifyBoot(ctx)) return;
    // Everything is written; a stop asked for now still keeps the device
    // from the reboot into an image the user chose to abandon.
    if (ctx.progress.stopRequested()) return;
    if (hooks.beforeCompletion) {
        ctx.progress.step({"completion"}, StepKind::Completion);
        if (!hooks.beforeCompletion(ctx.device.handle())) {
            ctx.progress.failed("failed before completion: the caller's last step failed",
                                FailureReason::CompletionRefused);
            return;
        }
    }
    completeUpdate(ctx);
}

// Refuses, with one line where the first erase line would come, an image
// that does not fit a flash of `flashSize` bytes. True when it fits.
bool imageFitsFlash(WorkerContext &ctx, uint32_t flashSize) {
    const std::optional<FlashOverrun> over = findOverrun(ctx.plan.flash, flashSize);
    if (!over) return true;
    const auto last = (unsigned long long)over->lastAddress;
    ctx.out.write(formatText(
        "handle %d:Image too large for the flash: the %s ends at 0x%08llX, the device has %u "
        "bytes\n",
        ctx.device.handle(), over->piece, last, flashSize));
    ctx.progress.step({"flash size check"}, StepKind::FlashSizeCheck);
    ctx.progress.failed(formatText("failed: the %s ends at flash 0x%08llX, beyond the device's %u "
                                   "bytes; nothing was erased",
                                   over->piece, last, flashSize),
                        FailureReason::ImageTooLarge);
    return false;
}

// Right after the link is made: what the device tells of itself, whether
// the image fits its flash, and the caller's word on the unit. False when
// the unit is refused; nothing has been erased then.
bool acceptUnit(WorkerContext &ctx, const UpdateHooks &hooks) {
    const std::optional<VTL_DeviceInfo> info = queryDeviceInfo(ctx.device.handle());
    if (info) ctx.progress.device(*info);
    if (knowsFlashSize(info) && !imageFitsFlash(ctx, info->flash_size)) return false;
    startSkipUnchanged(ctx, hooks.skipUnchanged, info);
    if (!hooks.afterConnect) return true;
    if (hooks.afterConnect(ctx.device.handle(), info ? &*info : nullptr)) return true;
    ctx.progress.failed("failed: the unit was refused after connecting, before anything was erased",
                        FailureReason::UnitRefused);
    return false;
}

// An update that ends before any device is touched: its line, the release
// of the parser instance, and the outcome.
void endBeforeTheDevice(Console &out, UpdateAccount &account, ParserInstance &parser,
                        const std::string &line, std::string outcome, FailureReason why) {
    out.write(line);
    parser.release();
    account.endedBeforeDevice(false, std::move(outcome), why);
}

// The library's message for the device, then the release of what the
// worker took, in reverse order: device link, image file, parser instance.
void teardown(WorkerContext &ctx, ParserInstance &parser) {
    const char *message = ctx.device.message();
    if (message && *message)
        ctx.out.write(formatText("handle %d:%s\n", ctx.device.handle(), message));
    UpdateOutcome &outcome = ctx.progress.outcome();
    outcome.libraryMessage = message ? message : "";
    outcome.handle = ctx.device.handle();
    ctx.device.release();
    ctx.file.close();
    parser.release();
}

// The update itself; the account holds its outcome when it returns.
void update(const PortJob &job, Console &out, Sleeper &sleeper, UpdateAccount &account,
            const UpdateHooks &hooks) {
    // Before the parser reads the file: the bytes programmed must be the
    // version it checked (see ImageBytes).
    const ImageBytes::Baseline beforeParse =
        job.updateFlag != 0 ? ImageBytes::baseline(job.imagePath) : ImageBytes::Baseline{};
    Inspection inspection = inspectImage(job, out);
    if (!inspection.update) {
        reportInspection(job, inspection.plan, account);
        return;
    }
    ParserInstance &parser = inspection.parser;

    std::unique_ptr<WorkerBuffers> buffers(new (std::nothrow) WorkerBuffers);
    if (!buffers) {
        endBeforeTheDevice(out, account, parser, "Out of memory\n", "failed: out of memory",
                           FailureReason::OutOfMemory);
        return;
    }
    WorkerContext ctx{job, out, sleeper, *buffers, std::move(inspection.plan), {}, {}, account};

    ctx.out.write("Begin to update firmware: " + job.imagePath + "\n");
    ctx.file = File::openForReading(job.imagePath);
    if (!ctx.file.isOpen() || !ctx.file.isRegular()) {
        endBeforeTheDevice(
            out, account, parser, formatText("Open file error:%s\n", job.imagePath.c_str()),
            "failed: cannot open the image file " + job.imagePath, FailureReason::ImageUnreadable);
        return;
    }
    if (std::string why; !ctx.image.take(ctx.file, beforeParse, why)) {
        ctx.file.close();
        endBeforeTheDevice(out, account, parser,
                           formatText("Open file error:%s\n", job.imagePath.c_str()),
                           "failed: the image file " + job.imagePath + " cannot be used: " + why +
                               "; nothing was erased",
                           FailureReason::ImageUnreadable);
        return;
    }
    settleFlash(ctx.plan, ctx.image.length());
    // The plan's order is the order of the writes (and of the unchanged
    // skip's units): the boot selection data moved behind the second image.
    if (hooks.selectionLast) {
        std::vector<FlashStretch> &stretches = ctx.plan.flash.stretches;
        std::stable_partition(stretches.begin(), stretches.end(), [](const FlashStretch &s) {
            return s.kind != StretchKind::BootSelection;
        });
    }
    ctx.progress.start(ctx.plan.flash.totalBytes);
    // From here on the teardown runs on every path, and releases the link
    // (-1 when none was made), the file and the parser.
    ctx.device = fileHoldsPlan(ctx) ? connect(ctx) : DeviceLink::unopened();
    if (ctx.device.isOpen() && !ctx.progress.stopRequested() && acceptUnit(ctx, hooks))
        programDevice(ctx, hooks);
    teardown(ctx, parser);
}

}  // namespace

UpdateOutcome runUpdate(const PortJob &job, UpdateReporter &reporter, Sleeper &sleeper,
                        const UpdateHooks &hooks) {
    UpdateAccount account(reporter, hooks.interrupt);
    ReporterConsole out(reporter);
    update(job, out, sleeper, account, hooks);
    UpdateOutcome &outcome = account.outcome();
    if (outcome.summary.empty()) outcome.summary = "failed";
    reporter.finished(outcome);
    return outcome;
}

}  // namespace vtlflash
