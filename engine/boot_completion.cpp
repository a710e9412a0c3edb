#include "engine/boot_completion.h"

#include <algorithm>
#include <cstring>

#include "engine/programming_step.h"

namespace vtlflash {

int bootImageIndexFor(const WorkerContext &ctx) {
    return ctx.plan.combined ? ctx.job.bootImageIndex : 0;
}

bool writeBootSelectionData(WorkerContext &ctx) {
    const int index = bootImageIndexFor(ctx);
    uint8_t *data = ctx.buffers.bootSelection;
    // Generated afresh by every attempt.
    auto generate = [&](int) {
        printDeviceLine(ctx, ":boot from image ", {1, index});
        printDeviceLine(ctx, ":Update OTA data");
        return VTL_GenerateOTABuf(data, kBootSelectionSize, ctx.plan.otaSize, index) == 0
                   ? attemptSucceeded()
                   : attemptFailed("boot selection data not generated");
    };
    return programStep(ctx, FlashStep{.name = {"boot selection data"},
                                      .address = ctx.plan.otaAddress,
                                      .length = kBootSelectionSize,
                                      .data = data,
                                      .erase = kErase4K,
                                      .lines = {":Erase OTA data", ":Write OTA data",
                                                ":Read OTA data", ":Compare OTA data"},
                                      .beforeErase = generate,
                                      .differs = "read-back differs from the boot selection data"});
}

uint32_t bootCompareLength(const UpdatePlan &plan) {
    const FlashStretch *main = plan.flash.find(StretchKind::MainImage);
    return main ? std::min(kBlockSize, main->length) : 0;
}

// Not a programming step: nothing is written, and the tries have their own
// pause; the speed follows the rule of the steps that read at speed.
bool verifyBoot(WorkerContext &ctx) {
    const uint32_t compareLength = bootCompareLength(ctx.plan);
    uint8_t *expected = ctx.buffers.write;
    uint8_t *actual = ctx.buffers.read;
    const StepAttemptResult retry{false, kBootVerifyPauseMs, nullptr};  // the check reports itself
    ctx.progress.step({"boot area check"}, StepKind::BootAreaCheck);
    const bool matched = runAttempts(ctx, kBootVerifyTries, [&](int attempt) {
        // The flash read stays a whole 64 KiB from address 0; only the main
        // image's own bytes within it are compared. A short file read fails
        // the try, after the speed change that belongs to it.
        const bool haveExpected =
            ctx.image.readAt(ctx.plan.mainImageOffset, expected, compareLength);
        setLinkRateForAttempt(ctx, attempt);
        if (!haveExpected) return retry;
        printDeviceLine(ctx, ":Read Boot");
        if (VTL_ReadFlashByHandle(ctx.device.handle(), 0, actual, kBlockSize) != 0) return retry;
        printDeviceLine(ctx, ":Compare Boot");
        return std::memcmp(expected, actual, compareLength) == 0 ? attemptSucceeded() : retry;
    });
    if (matched) return true;
    if (ctx.progress.stopRequested()) return false;
    printDeviceLine(ctx, ":Verify boot error!");
    ctx.progress.failed(
        formatText("failed at the boot area check after %d tries (the boot area could not be read "
                   "or differs from the image)",
                   kBootVerifyTries),
        FailureReason::BootCheckFailed);
    return false;
}

void completeUpdate(WorkerContext &ctx) {
    printDeviceLine(ctx, ":Update OK!");
    const bool rebooted = VTL_SysRebootByHandle(ctx.device.handle()) == 0;
    printDeviceLine(ctx, rebooted ? ":reboot!" : ":reboot failed!");
    std::string checks = ctx.job.verifyFlag != 0 ? "read back and compared" : "not read back";
    if (ctx.job.verifyBootFlag != 0) checks += ", boot area checked";
    if (!rebooted) checks += ", reboot failed";
    ctx.progress.succeeded(rebooted, std::move(checks));
}

}  // namespace vtlflash
