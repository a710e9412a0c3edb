// How the tool cuts a flash range into transfers: whole 64 KiB blocks from
// the start of the range, then the bytes after the last whole block (the
// remainder). The direct commands and the update both move data this way,
// one block or the remainder per library call.
#pragma once

#include <cstdint>

#include "devcore/device_protocol.h"

namespace vtlflash {

// The protocol's 64 KiB block (the largest flash transfer, the large erase
// unit) and 4 KiB sector (the small erase unit).
constexpr uint32_t kBlockSize = devcore::kLargeEraseUnit;
constexpr uint32_t kSectorSize = devcore::kSmallEraseUnit;

// One transfer of a range: a whole block or the remainder.
struct FlashPiece {
    bool isRest;          // the remainder (fewer than 65,536 bytes)
    uint32_t index;       // block index from 0; the block count for the remainder
    uint32_t blockCount;  // whole blocks in the range
    uint32_t offset;      // from the start of the range
    uint32_t length;      // kBlockSize, or the remainder's length
};

// Calls visit(piece) for each whole block of a range of `length` bytes in
// ascending order, then for the remainder when it is not empty. Stops at
// the first visit that returns false, and returns false then.
template <typename Visit>
bool forEachFlashPiece(uint32_t length, Visit &&visit) {
    const uint32_t blocks = length >> 16;
    const uint32_t rest = length & 0xFFFF;
    for (uint32_t i = 0; i < blocks; ++i) {
        if (!visit(FlashPiece{false, i, blocks, i * kBlockSize, kBlockSize})) return false;
    }
    if (rest == 0) return true;
    return visit(FlashPiece{true, blocks, blocks, blocks * kBlockSize, rest});
}

}  // namespace vtlflash
