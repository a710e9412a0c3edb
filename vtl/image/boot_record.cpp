#include "image/boot_record.h"

#include <cstring>

#include "common/crc32.h"
#include "image/format.h"
#include "image/section_walk.h"

namespace vtl::image {
namespace {
constexpr uint32_t kCrcOffset = kBootRecordSize - 4;
}

Status writeBootRecord(uint8_t *out, uint32_t otaSize, int bootIndex) {
    if (bootIndex != 0 && bootIndex != 1)
        return Status::failure("boot image index " + std::to_string(bootIndex) +
                               " is neither 0 nor 1");
    if (otaSize == kNone || otaSize < kBootRecordSize)
        return Status::failure("boot selection area size " + hex32(otaSize) + " cannot hold the " +
                               std::to_string(kBootRecordSize) + "-byte record");
    std::memset(out, 0xFF, kBootRecordSize);
    storeLe32(out + 0x000, kBootRecordMagic);
    storeLe32(out + 0x004, kBootRecordVersion);
    storeLe32(out + 0x008, uint32_t(bootIndex));
    storeLe32(out + 0x00C, otaSize);
    storeLe32(out + kCrcOffset, vtl::crc32(out, kCrcOffset));
    return Status::success();
}

Status readBootRecord(const uint8_t *b, BootRecord &record) {
    if (loadLe32(b) != kBootRecordMagic) return Status::failure("bad magic " + hex32(loadLe32(b)));
    const uint32_t stored = loadLe32(b + kCrcOffset), crc = vtl::crc32(b, kCrcOffset);
    if (stored != crc)
        return Status::failure("CRC mismatch (stored " + hex32(stored) + ", computed " +
                               hex32(crc) + ")");
    if (loadLe32(b + 4) != kBootRecordVersion)
        return Status::failure("unknown record version " + std::to_string(loadLe32(b + 4)));
    record.bootIndex = loadLe32(b + 8);
    record.otaSize = loadLe32(b + 12);
    if (record.bootIndex > 1)
        return Status::failure("boot image index " + std::to_string(record.bootIndex));
    if (record.otaSize < kBootRecordSize || record.otaSize == kNone)
        return Status::failure("area size " + hex32(record.otaSize) +
                               " below the record's own size");
    return Status::success();
}

}  // namespace vtl::image
