// Leaving in place what a device already holds (vtl-station's
// --skip-unchanged): before each programming step the device's digest of
// the flash the step would erase is compared with the digest of what that
// flash holds after a normal update (the step's data, 0xFF where the erase
// leaves nothing, and what later steps put into the same range); when they
// match, the step neither erases nor writes. After the last step every
// stretch is checked by the device's digest once more, so that the flash
// ends byte for byte as a normal update leaves it, or the update fails.
//
// A skip unit is one such erase extent: a 64 KiB block of an image (or the
// block of its remainder), the boot selection data's sectors, or the second
// image's head (from its first byte to its block's end: the bytes below it
// keep their contents in a normal update too).
//
// The device's digests of all units are asked for together, before the
// first step (libvtl 2.3's VTL_GetFlashDigestsByHandle: one round trip for
// a window of them); a unit whose range an earlier step of this update
// erased or wrote is asked again at its step. A unit that differs is
// compared sector by sector (4 KiB, the digests again in one go): when at
// most half of its sectors differ and no other unit shares its range, only
// those sectors are erased and written, the bytes around them staying as
// they are; otherwise (or when that fails twice) the step runs as usual.
// The final check asks only for the units this update erased or wrote in
// (or whose digest it never had): the others were confirmed by the device
// and nothing of this session has touched them since.
//
// The library's digest functions came with libvtl 2.2 and 2.3 and are
// referred to weakly: with an older library, or a device without digests
// (link protocol 1), the update runs as a normal one and says so in its
// outcome; a 2.2 library asks unit by unit.
//
// Thread-safety: one SkipUnchanged per update, used by its worker only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/device_library.h"
#include "engine/update_plan.h"

#pragma weak VTL_GetFlashDigestByHandle
#pragma weak VTL_GetFlashDigestsByHandle

namespace vtlflash {

struct WorkerContext;
struct StepName;

struct SkipUnit {
    uint32_t address;      // first flash byte of the extent
    uint32_t length;       // bytes of the extent (at most 64 KiB)
    uint32_t stepAddress;  // where the step that programs it writes
    uint32_t dataOffset;   // the data's place in the extent
    uint32_t dataLength;   // 0xFF around it
    bool bootSelection;    // the data is the generated boot selection data
    uint32_t fileOffset;   // otherwise the data's first byte in the image file
};

// The units of a plan in the order the update programs them.
std::vector<SkipUnit> skipUnitsOf(const FlashPlan &plan);

// The state of one update's skipping.
struct SkipUnchanged {
    bool active = false;
    std::vector<SkipUnit> units;
    size_t next = 0;                            // the unit of the next step
    bool asked = false;                         // the device's digests of all units were asked for
    std::vector<std::array<uint8_t, 32>> held;  // the device's digest of each unit
    std::vector<uint8_t> heldKnown;             // 1: held[i] is what the unit holds now
    std::vector<uint8_t> touched;  // 1: this update erased or wrote in it (checked at the end)
    std::vector<uint8_t> left;     // 1: left as it was, confirmed by the device's digest
};

// Decides, right after the link is made, whether this update skips: the
// caller asked, the library has the digest function and the device
// announced the capability. Notes in the outcome what was decided.
void startSkipUnchanged(WorkerContext &ctx, bool asked, const std::optional<VTL_DeviceInfo> &info);

// Before the step `name` that writes at `stepAddress`: true when the device
// already holds what the step would leave, and the step is to be left out
// (its `progressBytes` then count as done). False on any doubt: a digest
// that could not be had, a stop asked for, a step out of the expected order.
bool leaveUnchanged(WorkerContext &ctx, const StepName &name, uint32_t stepAddress,
                    uint64_t progressBytes);

// After the last step, when skipping: the device's digest of every run of
// adjacent units against what it must hold. False (the update failed) on a
// difference or when no digest could be had.
bool checkUnchangedSkip(WorkerContext &ctx);

}  // namespace vtlflash
