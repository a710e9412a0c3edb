#include "engine/unchanged_skip.h"

#include <algorithm>
#include <cstring>

#include "devcore/sha256.h"
#include "device/flash_blocks.h"
#include "engine/host_sha256.h"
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

// The device's digests of several ranges: in one go where the library has
// the call (2.3), else one by one.
bool deviceDigests(WorkerContext &ctx, const std::vector<uint32_t> &addresses,
                   const std::vector<uint32_t> &lengths, uint8_t *out) {
    if (VTL_GetFlashDigestsByHandle) {
        return VTL_GetFlashDigestsByHandle(ctx.device.handle(), addresses.data(), lengths.data(),
                                           uint32_t(addresses.size()), out) == 0;
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (!deviceDigest(ctx, addresses[i], lengths[i], out + i * devcore::kSha256Size))
            return false;
    }
    return true;
}

bool overlaps(const SkipUnit &a, uint64_t begin, uint64_t end) {
    return a.address < end && begin < uint64_t(a.address) + a.length;
}

// What a normal step of `unit` may erase: its 64 KiB blocks (the head of a
// second image rewrites the bytes below it too), the boot selection data
// its sectors.
void eraseExtent(const SkipUnit &unit, uint64_t &begin, uint64_t &end) {
    const uint32_t step = unit.bootSelection ? kSectorSize : kBlockSize;
    begin = roundDown(unit.address, step);
    end = roundUp(uint64_t(unit.address) + unit.length, step);
}

// The step of unit `index` erases and writes (or may have, when it failed):
// what the device held before no longer counts for the units in its reach,
// and the final check covers them.
void noteProgrammed(SkipUnchanged &skip, size_t index) {
    uint64_t begin, end;
    eraseExtent(skip.units[index], begin, end);
    for (size_t i = 0; i < skip.units.size(); ++i) {
        if (i != index && !overlaps(skip.units[i], begin, end)) continue;
        skip.heldKnown[i] = 0;
        skip.touched[i] = 1;
    }
}

// The device's digests of every unit, asked for once, together.
void askAllUnits(WorkerContext &ctx) {
    SkipUnchanged &skip = ctx.unchanged;
    if (skip.asked) return;
    skip.asked = true;
    std::vector<uint32_t> addresses, lengths;
    for (const SkipUnit &u : skip.units) {
        addresses.push_back(u.address);
        lengths.push_back(u.length);
    }
    std::vector<uint8_t> digests(skip.units.size() * devcore::kSha256Size);
    if (!deviceDigests(ctx, addresses, lengths, digests.data())) return;  // asked unit by unit
    for (size_t i = 0; i < skip.units.size(); ++i) {
        std::memcpy(skip.held[i].data(), digests.data() + i * devcore::kSha256Size,
                    devcore::kSha256Size);
        skip.heldKnown[i] = 1;
    }
}

constexpr int kSectorAttempts = 2;  // then the whole step runs as usual

// A unit that differs from what the update leaves: when few of its 4 KiB
// sectors differ, only those are erased and written from `contents` (the
// unit's expected bytes). True when the unit now holds `contents` as far as
// the writes' own digests tell (the final check confirms the whole unit).
bool rewriteSectors(WorkerContext &ctx, size_t index, const uint8_t *contents) {
    SkipUnchanged &skip = ctx.unchanged;
    const SkipUnit &unit = skip.units[index];
    if (unit.bootSelection || unit.address % kSectorSize != 0 || unit.length % kSectorSize != 0 ||
        unit.length < 2 * kSectorSize)
        return false;
    for (size_t i = 0; i < skip.units.size(); ++i) {
        if (i != index &&
            overlaps(skip.units[i], unit.address, uint64_t(unit.address) + unit.length))
            return false;  // another unit's bytes in the range: the step keeps the order
    }
    const uint32_t sectors = unit.length / kSectorSize;
    std::vector<uint32_t> addresses, lengths;
    for (uint32_t i = 0; i < sectors; ++i) {
        addresses.push_back(unit.address + i * kSectorSize);
        lengths.push_back(kSectorSize);
    }
    std::vector<uint8_t> held(sectors * devcore::kSha256Size);
    if (!deviceDigests(ctx, addresses, lengths, held.data())) return false;
    std::vector<bool> differs(sectors);
    uint32_t count = 0;
    for (uint32_t i = 0; i < sectors; ++i) {
        Digest expected;
        HostSha256::digest(contents + i * kSectorSize, kSectorSize, expected);
        differs[i] =
            std::memcmp(expected, held.data() + i * devcore::kSha256Size, sizeof expected) != 0;
        count += differs[i] ? 1 : 0;
    }
    // Sixteen sector erases cost about what five block erases do: past half
    // the sectors the block is cheaper.
    if (count == 0 || count > sectors / 2) return false;
    const int handle = ctx.device.handle();
    const bool done = runAttempts(ctx, kSectorAttempts, [&](int) {
        for (uint32_t i = 0; i < sectors;) {
            if (!differs[i]) {
                ++i;
                continue;
            }
            uint32_t end = i;
            while (end < sectors && differs[end]) ++end;
            const uint32_t at = unit.address + i * kSectorSize;
            const uint32_t length = (end - i) * kSectorSize;
            if (VTL_EraseFlashBy4KByHandle(handle, at, length) != 0)
                return attemptFailed(kEraseFailed);
            if (VTL_WriteFlashByHandle(handle, at, contents + i * kSectorSize, length) != 0)
                return attemptFailed(kWriteFailed);
            i = end;
        }
        return attemptSucceeded();
    });
    skip.heldKnown[index] = 0;
    skip.touched[index] = 1;
    if (done) ctx.progress.outcome().sectorsRewritten += count;
    return done;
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
        ctx.unchanged.held.assign(ctx.unchanged.units.size(), {});
        ctx.unchanged.heldKnown.assign(ctx.unchanged.units.size(), 0);
        ctx.unchanged.touched.assign(ctx.unchanged.units.size(), 0);
        ctx.unchanged.left.assign(ctx.unchanged.units.size(), 0);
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
    if (unit.stepAddress != stepAddress) {
        // Out of the expected order: whatever the step does, the end checks all.
        std::fill(skip.heldKnown.begin(), skip.heldKnown.end(), 0);
        std::fill(skip.touched.begin(), skip.touched.end(), 1);
        return false;
    }
    // A step that is not left out erases and writes the unit.
    const auto programmed = [&] {
        noteProgrammed(skip, index);
        return false;
    };
    ctx.progress.step(name);
    if (ctx.progress.stopRequested()) return programmed();
    Digest expected, held;
    uint8_t *contents = ctx.buffers.read;
    if (!expectedContents(ctx, index, contents)) return programmed();
    HostSha256::digest(contents, unit.length, expected);
    askAllUnits(ctx);
    if (skip.heldKnown[index] != 0) {
        std::memcpy(held, skip.held[index].data(), sizeof held);
    } else if (!deviceDigest(ctx, unit.address, unit.length, held)) {
        return programmed();
    }
    if (std::memcmp(expected, held, sizeof expected) == 0) {
        ++ctx.progress.outcome().blocksSkipped;
        skip.left[index] = 1;
        ctx.progress.advance(progressBytes);
        return true;
    }
    if (!rewriteSectors(ctx, index, contents)) return programmed();
    ctx.progress.advance(progressBytes);
    return true;
}

bool checkUnchangedSkip(WorkerContext &ctx) {
    const SkipUnchanged &skip = ctx.unchanged;
    if (!skip.active) return true;
    ctx.progress.step({"digest check"}, StepKind::DigestCheck);
    const std::vector<SkipUnit> &units = skip.units;
    // Units left as they were and not reached by any erase or write since
    // the device's digest confirmed them hold what they must.
    const auto needed = [&](size_t i) { return skip.left[i] == 0 || skip.touched[i] != 0; };
    uint8_t *contents = ctx.buffers.read;
    std::vector<uint32_t> addresses, lengths;
    std::vector<std::array<uint8_t, devcore::kSha256Size>> expected;
    for (size_t first = 0; first < units.size();) {
        if (!needed(first)) {
            ++first;
            continue;
        }
        // A run of needed units that follow each other in flash, hashed as one.
        HostSha256 hash;
        const uint32_t address = units[first].address;
        uint64_t length = 0;
        size_t last = first;
        for (; last < units.size() && needed(last); ++last) {
            if (last > first && units[last].address != uint64_t(address) + length) break;
            if (!expectedContents(ctx, last, contents)) {
                ctx.progress.failed(
                    "failed at the digest check: what the update writes could not be formed "
                    "from the image file",
                    FailureReason::ImageUnreadable);
                return false;
            }
            hash.update(contents, units[last].length);
            length += units[last].length;
        }
        expected.emplace_back();
        hash.finish(expected.back().data());
        addresses.push_back(address);
        lengths.push_back(uint32_t(length));
        first = last;
    }
    if (addresses.empty()) return true;
    std::vector<uint8_t> held(addresses.size() * devcore::kSha256Size);
    const bool had = runAttempts(ctx, kAttemptBudget, [&](int) {
        return deviceDigests(ctx, addresses, lengths, held.data()) ? attemptSucceeded()
                                                                   : attemptFailed(kDigestFailed);
    });
    if (!had) {
        if (!ctx.progress.stopRequested()) ctx.progress.failedAtStep(kAttemptBudget);
        return false;
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (std::memcmp(expected[i].data(), held.data() + i * devcore::kSha256Size,
                        devcore::kSha256Size) == 0)
            continue;
        ctx.progress.failed(
            formatText("failed at the digest check: flash 0x%08X..0x%08llX differs from what the "
                       "update writes",
                       addresses[i], (unsigned long long)(uint64_t(addresses[i]) + lengths[i] - 1)),
            FailureReason::DigestMismatch);
        return false;
    }
    return true;
}

}  // namespace vtlflash
