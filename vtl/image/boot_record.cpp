/*
 * Writes and checks the boot selection record through the device core's codec, turning bad values
 * and record faults into Status messages.
 */
#include "image/boot_record.h"

#include "devcore/crc.h"
#include "image/format.h"
#include "image/section_walk.h"

namespace vtl::image {

using devcore::image::kBootRecordCrcAt;

Status writeBootRecord(uint8_t *out, uint32_t otaSize, int bootIndex) {
    if (bootIndex != 0 && bootIndex != 1)
        return Status::failure("boot image index " + std::to_string(bootIndex) +
                               " is neither 0 nor 1");
    // kNone needs its own test because, as the largest 32-bit value, it would pass the
    // minimum-size test.
    if (otaSize == kNone || otaSize < kBootRecordSize)
        return Status::failure("boot selection area size " + hex32(otaSize) + " cannot hold the " +
                               std::to_string(kBootRecordSize) + "-byte record");
    devcore::image::encodeBootRecord(otaSize, uint32_t(bootIndex), out);
    return Status::success();
}

Status readBootRecord(const uint8_t *b, BootRecord &record) {
    // Compares the stored CRC with one computed over the bytes before the CRC field.
    const devcore::image::RecordCheck check = devcore::image::checkBootRecord(
        b, loadLe32(b + kBootRecordCrcAt), devcore::crc32(b, kBootRecordCrcAt));
    using devcore::image::RecordFault;
    // The fields are read once magic, CRC and version are good.
    if (check.fault == RecordFault::kNone || check.fault == RecordFault::kBootIndex ||
        check.fault == RecordFault::kAreaSize) {
        // A bad index or area size still hands its values to the caller along with the failure;
        // after other faults `record` keeps its old contents.
        record.bootIndex = check.bootIndex;
        record.otaSize = check.otaSize;
    }
    if (check.fault == RecordFault::kNone) return Status::success();
    devcore::Line fault;
    devcore::image::describe(check, fault);
    return Status::failure(fault.text());
}

}  // namespace vtl::image
