#include "device_boot_check.h"

#include "crc.h"
#include "image_format.h"

namespace devcore {
namespace {

using namespace image;

constexpr uint32_t kChunk = 256;

// The flash as the image walker's source.
class FlashReader final : public ImageReader {
  public:
    explicit FlashReader(FlashSource &flash) : flash_(flash) {}
    bool read(uint64_t position, uint8_t *out, uint32_t length) override {
        return flash_.read(static_cast<uint32_t>(position), out, length);
    }

  private:
    FlashSource &flash_;
};

void verdict(Line &out, int index, const WalkReport &walk, const char *regionName,
             unsigned sections) {
    if (!walk.ok()) {
        out.add("boot: FAILED image ").dec(static_cast<uint64_t>(index)).add(": ");
        describe(walk, "flash", regionName, out);
        return;
    }
    out.add("boot: image ").dec(static_cast<uint64_t>(index)).add(" OK (").dec(sections);
    out.add(" sections)");
}

// Whether image 0's boot selection address and size make a layout the
// flashing tool could have made (image 0 is `mainLength` bytes). If not,
// `out` holds the verdict that says why.
bool layoutUsable(Line &out, uint32_t otaAddress, uint32_t otaSize, uint64_t mainLength) {
    const MainLayout layout{mainLength, otaAddress, otaSize};
    const LayoutFault fault = checkMainLayout(layout);
    if (fault == LayoutFault::kNone) return true;
    describe(fault, layout, out.add("boot: FAILED: image 0 names unusable boot selection data: "));
    return false;
}

// Reads the record at `address` in pieces: its first bytes, the CRC of its
// first 4092 bytes and the CRC it stores.
bool loadBootRecord(FlashSource &flash, uint32_t address, uint8_t *head, uint32_t &crc,
                    uint32_t &stored) {
    uint8_t chunk[kChunk];
    crc = 0;
    for (uint32_t done = 0; done < kBootRecordSize; done += kChunk) {
        if (!flash.read(address + done, chunk, kChunk)) return false;
        const bool last = done + kChunk == kBootRecordSize;
        crc = crc32(chunk, last ? kChunk - 4 : kChunk, crc);
        if (done == 0)
            for (uint32_t i = 0; i < kBootRecordHeadSize; ++i) head[i] = chunk[i];
        if (last) stored = loadLe32(chunk + kChunk - 4);
    }
    return true;
}

// Reads and checks the boot selection record at `otaAddress`; on success
// `bootIndex` is the image it selects, otherwise `out` holds the verdict.
bool readSelection(FlashSource &flash, uint32_t flashSize, uint32_t otaAddress, uint32_t otaSize,
                   Line &out, uint32_t &bootIndex) {
    out.add("boot: FAILED: boot selection data at flash ");
    hex32(out, otaAddress);
    if (uint64_t{otaAddress} + kBootRecordSize > flashSize) {
        hex32(out.add(" lies outside the flash ("), flashSize).add(" bytes)");
        return false;
    }
    uint8_t head[kBootRecordHeadSize] = {};
    uint32_t crc = 0, stored = 0;
    if (!loadBootRecord(flash, otaAddress, head, crc, stored)) {
        out.add(": read error");
        return false;
    }
    const RecordCheck record = checkBootRecord(head, stored, crc);
    if (record.fault != RecordFault::kNone) {
        describe(record, out.add(": "));
        return false;
    }
    if (record.otaSize != otaSize) {
        hex32(out.add(" names an area of "), record.otaSize);
        hex32(out.add(" bytes, image 0 one of "), otaSize);
        return false;
    }
    bootIndex = record.bootIndex;
    out = Line();
    return true;
}

}  // namespace

void checkBoot(FlashSource &flash, uint32_t flashSize, Line &out) {
    out = Line();
    FlashReader reader(flash);
    WalkPlan whole;
    whole.regionEnd = flashSize;

    WalkPlan bootOnly = whole;
    bootOnly.stopAfter = 1;
    const WalkReport boot = walkSections(reader, flashSize, bootOnly);
    if (!boot.ok()) return verdict(out, 0, boot, "flash", 0);
    const uint32_t otaAddress = boot.first.otaAddress, otaSize = boot.first.otaSize;

    if (otaAddress == kNone && otaSize == kNone) {
        const WalkReport image0 = walkSections(reader, flashSize, whole);
        return verdict(out, 0, image0, "flash", image0.sections);
    }
    uint32_t bootIndex = 0;
    if (!layoutUsable(out, otaAddress, otaSize, boot.endOffset) ||
        !readSelection(flash, flashSize, otaAddress, otaSize, out, bootIndex))
        return;

    if (bootIndex == 0) {
        WalkPlan image0Plan = whole;
        image0Plan.regionEnd = otaAddress;  // image 0 must end below its boot selection data
        const WalkReport image0 = walkSections(reader, flashSize, image0Plan);
        return verdict(out, 0, image0, "boot selection data", image0.sections);
    }
    // Image 1: its boot section is not stored; it would take the same bytes
    // as image 0's, so the image counts its offsets from otaAddress + otaSize
    // minus the boot section's length.
    const uint64_t start = uint64_t{otaAddress} + otaSize;
    WalkPlan image1Plan = whole;
    image1Plan.regionStart = start;
    image1Plan.imageBase = static_cast<int64_t>(start) - static_cast<int64_t>(boot.endOffset);
    image1Plan.firstOffset = static_cast<uint32_t>(boot.endOffset);
    image1Plan.firstNumber = 2;
    const WalkReport image1 = walkSections(reader, flashSize, image1Plan);
    verdict(out, 1, image1, "flash", image1.sections + 1);
}

}  // namespace devcore
