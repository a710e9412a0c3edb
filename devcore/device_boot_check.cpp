#include "device_boot_check.h"

#include "crc.h"
#include "image_format.h"

namespace devcore {
namespace {

using namespace image;

constexpr uint32_t kChunk = 256;
constexpr uint8_t kAppKind = 1;  // the section kind "app"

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

// Notes the first section of kind app of a walk.
class AppFinder final : public SectionVisitor {
  public:
    void visit(const SectionHeader &header, const uint8_t *, uint64_t position) override {
        if (found || static_cast<uint8_t>(header.id) != kAppKind) return;
        found = true;
        app.dataAddress = static_cast<uint32_t>(position + kHeaderSize);
        app.dataSize = header.dataSize;
        app.loadAddress = header.sramOffset;
    }
    bool found = false;
    BootApp app;
};

// Whether image 0's boot selection address and size make a layout the
// flashing tool could have made (image 0 is `mainLength` bytes). If not,
// `out` holds why.
bool layoutUsable(Line &out, uint32_t otaAddress, uint32_t otaSize, uint64_t mainLength) {
    const MainLayout layout{mainLength, otaAddress, otaSize};
    const LayoutFault fault = checkMainLayout(layout);
    if (fault == LayoutFault::kNone) return true;
    describe(fault, layout, out.add("image 0 names unusable boot selection data: "));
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
// `bootIndex` is the image it selects, otherwise `out` says why not.
bool readSelection(FlashSource &flash, uint32_t flashSize, uint32_t otaAddress, uint32_t otaSize,
                   Line &out, uint32_t &bootIndex) {
    Line fault;
    fault.add("boot selection data at flash ");
    hex32(fault, otaAddress);
    if (uint64_t{otaAddress} + kBootRecordSize > flashSize) {
        hex32(fault.add(" lies outside the flash ("), flashSize).add(" bytes)");
        out.add(fault.text());
        return false;
    }
    uint8_t head[kBootRecordHeadSize] = {};
    uint32_t crc = 0, stored = 0;
    if (!loadBootRecord(flash, otaAddress, head, crc, stored)) {
        out.add(fault.add(": read error").text());
        return false;
    }
    const RecordCheck record = checkBootRecord(head, stored, crc);
    if (record.fault != RecordFault::kNone) {
        describe(record, fault.add(": "));
        out.add(fault.text());
        return false;
    }
    if (record.otaSize != otaSize) {
        hex32(fault.add(" names an area of "), record.otaSize);
        hex32(fault.add(" bytes, image 0 one of "), otaSize);
        out.add(fault.text());
        return false;
    }
    bootIndex = record.bootIndex;
    return true;
}

// What the boot section at flash 0 says, read once per decision.
struct Flash {
    FlashSource &source;
    FlashReader reader;
    uint32_t size;
    WalkReport boot;  // image 0's first section alone
    bool hasSelection() const {
        return !(boot.first.otaAddress == kNone && boot.first.otaSize == kNone);
    }
};

Flash openFlash(FlashSource &source, uint32_t size) {
    Flash f{source, FlashReader(source), size, {}};
    WalkPlan bootOnly;
    bootOnly.regionEnd = size;
    bootOnly.stopAfter = 1;
    f.boot = walkSections(f.reader, size, bootOnly);
    return f;
}

// Checks every section of image `index`; `visitor` sees those that check.
WalkReport walkImage(Flash &f, int index, SectionVisitor *visitor) {
    WalkPlan plan;
    plan.regionEnd = f.size;
    if (index == 0) {
        // Image 0 must end below its boot selection data.
        if (f.hasSelection()) plan.regionEnd = f.boot.first.otaAddress;
        return walkSections(f.reader, f.size, plan, visitor);
    }
    // Image 1: its boot section is not stored; it would take the same bytes
    // as image 0's, so the image counts its offsets from otaAddress + otaSize
    // minus the boot section's length.
    const uint64_t start = uint64_t{f.boot.first.otaAddress} + f.boot.first.otaSize;
    plan.regionStart = start;
    plan.imageBase = static_cast<int64_t>(start) - static_cast<int64_t>(f.boot.endOffset);
    plan.firstOffset = static_cast<uint32_t>(f.boot.endOffset);
    plan.firstNumber = 2;
    return walkSections(f.reader, f.size, plan, visitor);
}

// Whether image `index` checks and holds an application the board can load;
// otherwise `fault` says why ("image N: ...").
bool startable(Flash &f, int index, const AppWindow &window, BootApp &app, Line &fault) {
    fault.add("image ").dec(static_cast<uint64_t>(index)).add(": ");
    AppFinder finder;
    const WalkReport walk = walkImage(f, index, &finder);
    if (!walk.ok()) {
        describe(walk, "flash", index == 0 && f.hasSelection() ? "boot selection data" : "flash",
                 fault);
        return false;
    }
    if (!finder.found) {
        fault.add("no app section");
        return false;
    }
    const uint64_t loadEnd = uint64_t{finder.app.loadAddress} + finder.app.dataSize;
    if (finder.app.loadAddress < window.start || loadEnd > window.end) {
        hex32(fault.add("app load range "), finder.app.loadAddress).add("..");
        hex32(fault, loadEnd).add(" outside the board's RAM for apps");
        return false;
    }
    app = finder.app;
    return true;
}

}  // namespace

void checkBoot(FlashSource &flash, uint32_t flashSize, Line &out) {
    out = Line();
    Flash f = openFlash(flash, flashSize);
    auto verdict = [&](int index, const WalkReport &walk, unsigned sections,
                       const char *regionName) {
        if (!walk.ok()) {
            out.add("boot: FAILED image ").dec(static_cast<uint64_t>(index)).add(": ");
            describe(walk, "flash", regionName, out);
            return;
        }
        out.add("boot: image ").dec(static_cast<uint64_t>(index)).add(" OK (").dec(sections);
        out.add(" sections)");
    };
    if (!f.boot.ok()) return verdict(0, f.boot, 0, "flash");
    if (!f.hasSelection()) {
        const WalkReport image0 = walkImage(f, 0, nullptr);
        return verdict(0, image0, image0.sections, "flash");
    }
    uint32_t bootIndex = 0;
    if (!layoutUsable(out.add("boot: FAILED: "), f.boot.first.otaAddress, f.boot.first.otaSize,
                      f.boot.endOffset))
        return;
    if (!readSelection(flash, flashSize, f.boot.first.otaAddress, f.boot.first.otaSize, out,
                       bootIndex))
        return;
    out = Line();
    const WalkReport image = walkImage(f, static_cast<int>(bootIndex), nullptr);
    verdict(static_cast<int>(bootIndex), image, image.sections + (bootIndex == 1 ? 1 : 0),
            bootIndex == 0 ? "boot selection data" : "flash");
}

void chooseBoot(FlashSource &flash, uint32_t flashSize, const AppWindow &window, BootChoice &choice,
                Line &line) {
    choice = BootChoice();
    line = Line();
    Flash f = openFlash(flash, flashSize);
    Line first, second;  // the faults found, in the order met
    auto none = [&] {
        line.add("loader: no good image (").add(first.text());
        if (second.length() != 0) line.add("; ").add(second.text());
        line.add("); staying in the loader");
    };
    if (!f.boot.ok()) {
        // Both images start through image 0's boot section.
        first.add("boot section: ");
        describe(f.boot, "flash", "flash", first);
        return none();
    }
    if (!f.hasSelection()) {
        if (!startable(f, 0, window, choice.app, first)) return none();
        choice.started = 0;
        line.add("loader: starting image 0");
        return;
    }
    if (!layoutUsable(first, f.boot.first.otaAddress, f.boot.first.otaSize, f.boot.endOffset))
        return none();
    uint32_t bootIndex = 0;
    const bool selectionGood = readSelection(flash, flashSize, f.boot.first.otaAddress,
                                             f.boot.first.otaSize, first, bootIndex);
    choice.selected = static_cast<int>(bootIndex);
    if (selectionGood && startable(f, choice.selected, window, choice.app, first)) {
        choice.started = choice.selected;
        line.add("loader: starting image ").dec(bootIndex);
        return;
    }
    // The selected image is not good (or, without readable selection data,
    // none is selected and image 0 comes first): the other one, checked the
    // same way.
    const int order[2] = {selectionGood ? 1 - choice.selected : 0, 1};
    for (int i = 0; i < (selectionGood ? 1 : 2); ++i) {
        Line fault;
        if (startable(f, order[i], window, choice.app, fault)) {
            choice.started = order[i];
            line.add("loader: fall-back: ").add(first.text());
            if (second.length() != 0) line.add("; ").add(second.text());
            line.add("; starting image ").dec(static_cast<uint64_t>(order[i]));
            return;
        }
        (second.length() == 0 ? second : second.add("; ")).add(fault.text());
    }
    none();
}

}  // namespace devcore
