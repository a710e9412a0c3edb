// One update: its phases in order, the image file, the connection, the
// main image, the caller's hooks and the teardown.
#include "update/update_engine.h"

#include <memory>
#include <new>

#include "update/boot_completion.h"
#include "update/image_inspection.h"
#include "update/programming_step.h"
#include "update/second_image.h"
#include "update/worker_context.h"

namespace vtlflash {

namespace {

constexpr int kConnectTries = 20;
constexpr unsigned kConnectPauseMs = 100;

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

// Up to 20 tries, each failed one followed by a 100 ms pause and a clear
// of the handle it returned (-1). A failed try's -1 is not released; the
// link of the last try is, by the teardown, -1 when none connected.
DeviceLink connect(WorkerContext &ctx) {
    ctx.progress.step({"connection"});
    int handle = kNoHandle;
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        handle = VTL_InitHandle(ctx.job.port, ctx.job.baudRate);
        ctx.out.write(formatText("VTL_InitHandle:[%d]\n", handle));
        if (handle != kNoHandle) break;
        ctx.sleeper.sleepMs(kConnectPauseMs);
        VTL_ClearUartByHandle(handle);
    }
    if (handle == kNoHandle)
        ctx.progress.failed(formatText("failed to connect after %d tries", kConnectTries));
    return DeviceLink(handle);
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
    account.endedBeforeDevice(job.updateFlag == 0 && parsed, std::move(text));
}

// From the main image to the reboot; returns when done or at the first
// step that failed.
void programDevice(WorkerContext &ctx, const UpdateHooks &hooks) {
    if (!programMainImage(ctx)) return;
    if (ctx.plan.otaAddress != kNoAddress && ctx.plan.otaSize != kNoAddress &&
        !writeBootSelectionData(ctx))
        return;
    if (ctx.plan.combined && !ProgramSecondImage(ctx)) return;
    if (ctx.job.verifyBootFlag != 0 && !verifyBoot(ctx)) return;
    if (hooks.beforeCompletion) {
        ctx.progress.step({"completion"});
        if (!hooks.beforeCompletion(ctx.device.handle())) {
            ctx.progress.failed("failed before completion: the caller's last step failed");
            return;
        }
    }
    completeUpdate(ctx);
}

// The caller's word on the unit, right after the link is made. False when
// it refuses the unit.
bool acceptUnit(WorkerContext &ctx, const UpdateHooks &hooks) {
    if (!hooks.afterConnect) return true;
    if (hooks.afterConnect(ctx.device.handle(), nullptr)) return true;
    ctx.progress.failed(
        "failed: the unit was refused after connecting, before anything was erased");
    return false;
}

// An update that ends before any device is touched: its line, the release
// of the parser instance, and the outcome.
void endBeforeTheDevice(Console &out, UpdateAccount &account, ParserInstance &parser,
                        const std::string &line, std::string outcome) {
    out.write(line);
    parser.release();
    account.endedBeforeDevice(false, std::move(outcome));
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
    Inspection inspection = inspectImage(job, out);
    if (!inspection.update) {
        reportInspection(job, inspection.plan, account);
        return;
    }
    ParserInstance &parser = inspection.parser;

    std::unique_ptr<WorkerBuffers> buffers(new (std::nothrow) WorkerBuffers);
    if (!buffers) {
        endBeforeTheDevice(out, account, parser, "Out of memory\n", "failed: out of memory");
        return;
    }
    WorkerContext ctx{job, out, sleeper, *buffers, std::move(inspection.plan), {}, {}, account};

    ctx.out.write("Begin to update firmware: " + job.imagePath + "\n");
    ctx.file = File::openForReading(job.imagePath);
    if (!ctx.file.isOpen() || !ctx.file.isRegular()) {
        endBeforeTheDevice(out, account, parser,
                           formatText("Open file error:%s\n", job.imagePath.c_str()),
                           "failed: cannot open the image file " + job.imagePath);
        return;
    }
    if (!ctx.plan.combined) ctx.plan.mainImageLength = uint32_t(ctx.file.length());
    ctx.progress.start(plannedBytes(ctx));
    // From here on the teardown runs on every path, and releases the link
    // (-1 when none was made), the file and the parser.
    ctx.device = fileHoldsPlan(ctx) ? connect(ctx) : DeviceLink::unopened();
    if (ctx.device.isOpen() && acceptUnit(ctx, hooks)) programDevice(ctx, hooks);
    teardown(ctx, parser);
}

}  // namespace

UpdateOutcome runUpdate(const PortJob &job, UpdateReporter &reporter, Sleeper &sleeper,
                        const UpdateHooks &hooks) {
    UpdateAccount account(reporter);
    ReporterConsole out(reporter);
    update(job, out, sleeper, account, hooks);
    UpdateOutcome &outcome = account.outcome();
    if (outcome.summary.empty()) outcome.summary = "failed";
    reporter.finished(outcome);
    return outcome;
}

}  // namespace vtlflash
