// The update as a library: one firmware update (or listing) of one device,
// from the image inspection to the reboot, run by every front end alike
// (vtlflash's worker threads, vtl-station). The caller sees the device's
// fixed console lines, the progress and the outcome through its
// UpdateReporter, and may act at defined points through UpdateHooks; no
// front end parses another's output.
//
// Threading: runUpdate() blocks until the update has ended and calls the
// reporter and the hooks on the calling thread only. Several updates may
// run at once on different threads, each with its own job, reporter and
// port; the Sleeper must accept calls from all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "device/device_library.h"
#include "engine/port_job.h"
#include "engine/step_name.h"
#include "platform/sleeper.h"

namespace vtlflash {

// "main image block 3, total 16"; empty for a step without a name. The step
// a device is on is told to the reporter as a StepName (update/step_name.h).
std::string describeStep(const StepName &step);

// "failed at STEP after N attempts (REASON)", the reason left out when null.
std::string failedAtStepText(const StepName &step, int attempts, const char *reason);

// What kind of step an update was on when it failed: a front end branches
// on this, never on the step's words.
enum class StepKind {
    None,            // no step had begun (the image inspection, the file)
    Connection,      // making the link (and the caller's check right after it)
    FlashSizeCheck,  // the image against the device's flash size
    Programming,     // erasing, writing and reading back the image's stretches
    DigestCheck,     // the unchanged stretches checked by the device's digests
    BootAreaCheck,   // the boot area read back before completion (-k 2)
    Completion,      // the caller's last step before ":Update OK!" (UpdateHooks)
};

// Why an update failed, as a code beside the summary's words.
enum class FailureReason {
    None,               // it did not fail
    ImageUnusable,      // not an image for an update, or not an image at all
    ImageUnreadable,    // the image file cannot be opened or read (as it was checked)
    ImageTooShort,      // the file lacks bytes that its layout names
    OutOfMemory,        // the worker's buffers could not be had
    ConnectFailed,      // no link after every try
    ImageTooLarge,      // the image ends beyond the device's flash
    UnitRefused,        // the caller refused the unit after connecting (UpdateHooks)
    StepExhausted,      // every attempt of a step failed
    DigestMismatch,     // a stretch left as it was does not hold what the update writes
    BootCheckFailed,    // the boot area could not be read or differs from the image
    CompletionRefused,  // the caller's last step failed (UpdateHooks::beforeCompletion)
    Interrupted,        // a stop was asked for
};

// How one update ended.
struct UpdateOutcome {
    enum class Result {
        Listed,   // a list-only job printed its listing
        Updated,  // ":Update OK!" was reached (the reboot may still have failed)
        Failed,
    };
    Result result = Result::Failed;
    // The summary: "updated"; "listed 3 sections of fw.img"; "failed at
    // main image block 3, total 16 after 5 attempts (write failed)";
    // "failed to connect after 20 tries"; ...
    std::string summary;
    // Updated: the checks made ("read back and compared, boot area checked").
    std::string detail;
    // The job ended before any device was contacted (a listing, an image
    // that cannot be updated, an image file that cannot be read or is too
    // short): `summary` says all, no bytes or library message belong to it.
    bool beforeDevice = false;
    StepName failedStep{};  // Failed: the step running when it failed (what null: none)
    StepKind failedKind = StepKind::None;         // Failed: that step's kind
    FailureReason failure = FailureReason::None;  // Failed: why
    int attempts = 0;                             // Failed at an exhausted step: its attempts
    const char *reason = nullptr;  // the last failed attempt's reason (static text), or null
    std::string libraryMessage;    // the library's message for the device at the end
    int handle = kNoHandle;        // the device link's handle (-1: none was made)
    bool rebooted = false;         // Updated: the reboot request was accepted
    int interruptedBy = 0;         // Failed by a stop request: the signal's number
    uint64_t bytesTotal = 0;       // bytes the update writes to flash
    uint64_t bytesDone = 0;        // of them, written (and checked when asked)
    // UpdateHooks::skipUnchanged: whether the device's digests were used
    // (false: a normal update ran, `skipNote` says why); the plan's skip
    // units (64 KiB blocks, boot selection sectors, second image head) and
    // those left as the device held them (their bytes count as done); the
    // 4 KiB sectors rewritten alone where a unit differed in a few.
    bool skipUsed = false;
    uint64_t blocksTotal = 0;
    uint64_t blocksSkipped = 0;
    uint64_t sectorsRewritten = 0;
    std::string skipNote;

    bool succeeded() const { return result != Result::Failed; }
    // Whether running the same update on the same unit again may end
    // otherwise: not for an image that cannot be used, read, or does not
    // fit, a unit its caller refused, or a stop that was asked for; yes for
    // what the line or the device may do differently the next time.
    bool worthRetrying() const;
};

// What the caller is told while an update runs. Every method is called on
// the thread that runs the update, in the order the events happen.
class UpdateReporter {
  public:
    virtual ~UpdateReporter() = default;

    // A piece of the device's fixed console text, exactly as vtlflash
    // prints it on standard output, line end(s) included (the image's
    // section listing comes as one piece of several lines).
    virtual void line(std::string_view text) = 0;

    // The device's identity, once the link is made and the library can
    // tell it (not called with an older library that cannot).
    virtual void device(const VTL_DeviceInfo &info) { (void)info; }

    // Progress: the bytes to be written become known; a step begins; an
    // attempt of the current step failed (`reason` is static text); bytes
    // of the current step are done.
    virtual void start(uint64_t totalBytes) { (void)totalBytes; }
    virtual void step(const StepName &name) { (void)name; }
    virtual void attemptFailed(int attempt, const char *reason) {
        (void)attempt;
        (void)reason;
    }
    virtual void advance(uint64_t bytes) { (void)bytes; }

    // The end, after every handle and the image file have been released.
    virtual void finished(const UpdateOutcome &outcome) { (void)outcome; }
};

// Points at which a caller acts on the device. An empty hook does nothing.
struct UpdateHooks {
    // Right after the link is made, before anything is erased. `info` is
    // the device's identity, null when the library cannot tell it. False
    // refuses the unit: the update fails there, nothing is written and the
    // device is not rebooted.
    std::function<bool(DeviceHandle handle, const VTL_DeviceInfo *info)> afterConnect;
    // After everything was written (and the boot area checked when asked),
    // before ":Update OK!" and the reboot; the link is at the rate the last
    // step left. False fails the update at that step: no ":Update OK!", no
    // reboot.
    std::function<bool(DeviceHandle handle)> beforeCompletion;
    // Null, or a flag that a signal handler may set (to the signal's
    // number) on any thread. The update then stops at its next safe point,
    // after the library call running returns: no further erase, write or
    // reboot; the teardown still releases the link, the file and the
    // parser. The outcome says "interrupted at STEP".
    const std::atomic<int> *interrupt = nullptr;
    // Leave every stretch whose flash already holds what the update would
    // leave there (update/unchanged_skip.h), and check all of them by the
    // device's digest before the boot check and completion. Needs a device
    // that computes digests; otherwise the update runs in full. vtlflash
    // never asks: its calls and lines stay those of a normal update.
    bool skipUnchanged = false;
    // Write the boot selection data last, after the second image, so that
    // it never names an image that is not yet complete: a unit cut off
    // part-way still boots what the old selection named (or falls back).
    // The flash holds the same in the end. vtlflash never asks: its call
    // order stays the one it documents; the station asks.
    bool selectionLast = false;
};

// Runs the update (or listing) of `job` to its end. Waits through
// `sleeper`. Returns the outcome also given to reporter.finished().
UpdateOutcome runUpdate(const PortJob &job, UpdateReporter &reporter, Sleeper &sleeper,
                        const UpdateHooks &hooks = {});

}  // namespace vtlflash
