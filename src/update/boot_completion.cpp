/*
 * Writes the boot selection data, compares the start of flash with the image file, and finally
 * reboots the device and reports the result. Both checks read flash into the same read buffer, so
 * neither can rely on what the other left there. A false return has to stop the update, since
 * completeUpdate reports success without looking at earlier results.
 */
#include "update/boot_completion.h"

#include <algorithm>
#include <cstring>

#include "update/second_image.h"

namespace vtlflash {

// The job's index counts only for a combined plan; a plain image has no second image to select.
int bootImageIndexFor(const WorkerContext &ctx) {
    return ctx.plan.combined ? ctx.job.bootImageIndex : 0;
}

bool writeBootSelectionData(WorkerContext &ctx) {
    const int index = bootImageIndexFor(ctx);
    const uint32_t address = ctx.plan.otaAddress;
    uint8_t *data = ctx.buffers.bootSelection;
    uint8_t *readBack = ctx.buffers.read;
    ctx.progress.step({"boot selection data"});
    // Each attempt runs the whole sequence, so a retry after a failed write or comparison erases
    // again before it writes.
    const bool done = runProgrammingStep(ctx, [&](int) {
        printDeviceLine(ctx, ":boot from image ", index);
        printDeviceLine(ctx, ":Update OTA data");
        // Generated afresh by every attempt.
        if (VTL_GenerateOTABuf(data, kBootSelectionSize, ctx.plan.otaSize, index) != 0)
            return attemptFailed("boot selection data not generated");
        printDeviceLine(ctx, ":Erase OTA data");
        if (VTL_EraseFlashBy4KByHandle(ctx.device, address, kBootSelectionSize) != 0)
            return attemptFailed(kEraseFailed);
        printDeviceLine(ctx, ":Write OTA data");
        if (VTL_WriteFlashByHandle(ctx.device, address, data, kBootSelectionSize) != 0)
            return attemptFailed(kWriteFailed);
        if (ctx.job.verifyFlag == 0) return attemptSucceeded();
        printDeviceLine(ctx, ":Read OTA data");
        if (VTL_ReadFlashByHandle(ctx.device, address, readBack, kBootSelectionSize) != 0)
            return attemptFailed(kReadFailed);
        printDeviceLine(ctx, ":Compare OTA data");
        return std::memcmp(data, readBack, kBootSelectionSize) == 0
                   ? attemptSucceeded()
                   : attemptFailed("read-back differs from the boot selection data");
    });
    // Counted once, after the step has succeeded, so that repeated attempts do not push the
    // progress past the planned total.
    if (done) ctx.progress.advance(kBootSelectionSize);
    return done;
}

// Caps the comparison at one block: a main image of 40,000 bytes compares all 40,000, one of
// 200,000 bytes only the first 65,536.
uint32_t bootCompareLength(const UpdatePlan &plan) {
    return std::min(kBlockSize, plan.mainImageLength);
}

bool verifyBoot(WorkerContext &ctx) {
    const uint32_t compareLength = bootCompareLength(ctx.plan);
    uint8_t *expected = ctx.buffers.write;
    uint8_t *actual = ctx.buffers.read;
    ctx.progress.step({"boot area check"});
    for (int triesLeft = kBootVerifyTries; triesLeft > 0; --triesLeft) {
        // The flash read stays a whole 64 KiB from address 0; only the main
        // image's own bytes within it are compared. A short file read fails
        // the try, after the speed change that belongs to it.
        const bool haveExpected =
            ctx.file.readAt(ctx.plan.mainImageOffset, expected, compareLength);
        // The tries with five and four left run after the switch to the fast rate, the last three
        // after the switch to the safe one.
        if (triesLeft == 5) VTL_UartSynchronByHandle(ctx.device, kFastLinkRate);
        if (triesLeft == 3) VTL_UartSynchronByHandle(ctx.device, kSafeLinkRate);
        bool matched = false;
        if (haveExpected) {
            printDeviceLine(ctx, ":Read Boot");
            if (VTL_ReadFlashByHandle(ctx.device, 0, actual, kBlockSize) == 0) {
                printDeviceLine(ctx, ":Compare Boot");
                matched = std::memcmp(expected, actual, compareLength) == 0;
            }
        }
        if (matched) return true;
        ctx.clock.sleepMs(kBootVerifyPauseMs);
        VTL_ClearUartByHandle(ctx.device);
    }
    printDeviceLine(ctx, ":Verify boot error!");
    ctx.progress.failed(
        formatText("failed at the boot area check after %d tries (the boot area could not be read "
                   "or differs from the image)",
                   kBootVerifyTries));
    return false;
}

// A failed reboot still counts as a successful update and shows only in the text, for example
// "read back and compared, boot area checked, reboot failed".
void completeUpdate(WorkerContext &ctx) {
    printDeviceLine(ctx, ":Update OK!");
    const bool rebooted = VTL_SysRebootByHandle(ctx.device) == 0;
    printDeviceLine(ctx, rebooted ? ":reboot!" : ":reboot failed!");
    std::string checks = ctx.job.verifyFlag != 0 ? "read back and compared" : "not read back";
    if (ctx.job.verifyBootFlag != 0) checks += ", boot area checked";
    if (!rebooted) checks += ", reboot failed";
    ctx.progress.succeeded("updated", checks);
}

}  // namespace vtlflash
