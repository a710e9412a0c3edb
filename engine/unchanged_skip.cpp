#include "engine/unchanged_skip.h"

#include <algorithm>
#include <cstring>

#include "devcore/sha256.h"
#include "device/flash_blocks.h"
#include "engine/programming_step.h"
#include "engine/worker_context.h"

namespace vtlflash {
namespace {

using Digest = uint8_t[devcore::kSha256Size];

constexpr const char *kDigestFailed = "device digest failed";

uint32_t roundDown(uint32_t value, uint32_t unit) {
    return value / unit * unit;
}

uint64_t roundUp(uint64_t value, uint32_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Blocks and remainder of a stretch of file data, each its 64 KiB block.
void addBlocks(std::vector<SkipUnit> &units, const FlashStretch &s) {
    forEachFlashPiece(s.length, [&](const FlashPiece &piece) {
        const uint32_t at = s.address + piece.offset;
        const uint32_t start = roundDown(at, kBlockSize);
        const uint64_t end = roundUp(uint64_t(at) + piece.length, kBlockSize);
        units.push_back({start, uint32_t(end - start), at, at - start, piece.length, false,
                         s.fileOffset + piece.offset});
        return true;
    });
}

// What the update leaves in flash [unit.address, +unit.length): the unit's
// own erase and data, then whatever later units put into the same range,
// into `out` (kBlockSize bytes). False when the data cannot be had.
bool expectedContents(WorkerContext &ctx, size_t index, uint8_t *out) {
    const std::vector<SkipUnit> &units = ctx.unchanged.units;
    const SkipUnit &self = units[index];
    const uint64_t begin = self.address;
    const uint64_t end = begin + self.length;
    if (self.length > kBlockSize) return false;  // more than the buffer (no plan makes one)
    std::memset(out, 0xFF, self.length);
    for (size_t i = index; i < units.size(); ++i) {
        const SkipUnit &u = units[i];
        const uint64_t uBegin = u.address;
        const uint64_t uEnd = uBegin + u.length;
        if (uEnd <= begin || uBegin >= end) continue;
        const uint64_t from = std::max(begin, uBegin);
        const uint64_t to = std::min(end, uEnd);
        std::memset(out + (from - begin), 0xFF, size_t(to - from));
        const uint64_t dataBegin = std::max(from, uBegin + u.dataOffset);
        const uint64_t dataEnd = std::min(to, uBegin + u.dataOffset + u.dataLength);
        if (dataBegin >= dataEnd) continue;
        uint8_t *target = out + (dataBegin - begin);
        const uint64_t skip = dataBegin - (uBegin + u.dataOffset);
        const size_t count = size_t(dataEnd - dataBegin);
        if (u.bootSelection) {
            uint8_t *data = ctx.buffers.bootSelection;
            const int image = ctx.plan.combined ? ctx.job.bootImageIndex : 0;
            if (VTL_GenerateOTABuf(data, kBootSelectionSize, ctx.plan.otaSize, image) != 0)
                return false;
            std::memcpy(target, data + skip, count);
        } else if (!ctx.image.readAt(u.fileOffset + skip, target, uint32_t(count))) {
            return false;
        }
    }
    return true;
}

bool deviceDigest(WorkerContext &ctx, uint32_t address, uint64_t length, Digest out) {
    return VTL_GetFlashDigestByHandle(ctx.device.handle(), address, uint32_t(length), out) == 0;
}

}  // namespace

std::vector<SkipUnit> skipUnitsOf(const FlashPlan &plan) {
    std::vector<SkipUnit> units;
    for (const FlashStretch &s : plan.stretches) {
        switch (s.kind) {
            case StretchKind::MainImage:
            case StretchKind::SecondImageRest:
                addBlocks(units, s);
                break;
            case StretchKind::BootSelection: {
                const uint32_t start = roundDown(s.address, kSectorSize);
                const uint64_t end = roundUp(uint64_t(s.address) + s.length, kSectorSize);
                units.push_back({start, uint32_t(end - start), s.address, s.address - start,
                                 s.length, true, 0});
                break;
            }
            case StretchKind::SecondHeadBlock:
                // The block is rewritten with its old bytes below the image.
                units.push_back({s.address + s.extent, kBlockSize - s.extent, s.address, 0,
                                 s.fileLength, false, s.fileOffset});
                break;
            case StretchKind::SecondHeadSectors:
                units.push_back(
                    {s.address, s.extent, s.address, 0, s.fileLength, false, s.fileOffset});
                break;
        }
    }
    return units;
}

void startSkipUnchanged(WorkerContext &ctx, bool asked, const std::optional<VTL_DeviceInfo> &info) {
    if (!asked) return;
    UpdateOutcome &outcome = ctx.progress.outcome();
    if (!VTL_GetFlashDigestByHandle) {
        outcome.skipNote = "the device library has no digest function (libvtl 2.2 or later has)";
    } else if (!info) {
        outcome.skipNote = "the library does not tell whether the device computes digests";
    } else if (info->protocol_version < 2 || (info->capabilities & VTL_CAPABILITY_DIGEST) == 0) {
        outcome.skipNote = formatText("the device computes no flash digests (link protocol %u)",
                                      unsigned(info->protocol_version));
    } else {
        ctx.unchanged.active = true;
        ctx.unchanged.units = skipUnitsOf(ctx.plan.flash);
        outcome.skipUsed = true;
        outcome.blocksTotal = ctx.unchanged.units.size();
    }
}

bool leaveUnchanged(WorkerContext &ctx, const StepName &name, uint32_t stepAddress,
                    uint64_t progressBytes) {
    SkipUnchanged &skip = ctx.unchanged;
    if (!skip.active || skip.next >= skip.units.size()) return false;
    const size_t index = skip.next++;
    const SkipUnit &unit = skip.units[index];
    if (unit.stepAddress != stepAddress) return false;
    ctx.progress.step(name);
    if (ctx.progress.stopRequested()) return false;
    Digest expected, held;
    uint8_t *contents = ctx.buffers.read;
    if (!expectedContents(ctx, index, contents)) return false;
    devcore::Sha256::digest(contents, unit.length, expected);
    if (!deviceDigest(ctx, unit.address, unit.length, held)) return false;
    if (std::memcmp(expected, held, sizeof expected) != 0) return false;
    ++ctx.progress.outcome().blocksSkipped;
    ctx.progress.advance(progressBytes);
    return true;
}

bool checkUnchangedSkip(WorkerContext &ctx) {
    const SkipUnchanged &skip = ctx.unchanged;
    if (!skip.active) return true;
    ctx.progress.step({"digest check"});
    const std::vector<SkipUnit> &units = skip.units;
    uint8_t *contents = ctx.buffers.read;
    for (size_t first = 0; first < units.size();) {
        // A run of units that follow each other in flash, hashed as one.
        devcore::Sha256 hash;
        const uint32_t address = units[first].address;
        uint64_t length = 0;
        size_t last = first;
        for (; last < units.size(); ++last) {
            if (last > first && units[last].address != uint64_t(address) + length) break;
            if (!expectedContents(ctx, last, contents)) {
                ctx.progress.failed(
                    "failed at the digest check: what the update writes could not be formed "
                    "from the image file");
                return false;
            }
            hash.update(contents, units[last].length);
            length += units[last].length;
        }
        Digest expected, held;
        hash.finish(expected);
        const bool had = runAttempts(ctx, kAttemptBudget, [&](int) {
            return deviceDigest(ctx, address, length, held) ? attemptSucceeded()
                                                            : attemptFailed(kDigestFailed);
        });
        if (!had) {
            if (!ctx.progress.stopRequested()) ctx.progress.failedAtStep(kAttemptBudget);
            return false;
        }
        if (std::memcmp(expected, held, sizeof expected) != 0) {
            ctx.progress.failed(formatText(
                "failed at the digest check: flash 0x%08X..0x%08llX differs from what the "
                "update writes",
                address, (unsigned long long)(address + length - 1)));
            return false;
        }
        first = last;
    }
    return true;
}

}  // namespace vtlflash
