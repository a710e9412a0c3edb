#include "boot_check.h"

#include "crc.h"

namespace devcore {
namespace {

constexpr uint32_t kSectionMagic = 0x534C5456;     // "VTLS" in file order
constexpr uint32_t kBootRecordMagic = 0x424C5456;  // "VTLB"
constexpr uint32_t kSectionHeaderSize = 64;
constexpr uint32_t kChainEnd = 0xFFFFFFFF;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kMaxSections = 64;
constexpr uint64_t kMaxFlashSize = 256ull << 20;
constexpr uint32_t kBootRecordSize = 4096;
constexpr uint32_t kBootRecordVersion = 1;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kFlagImageHead = 0x1;
constexpr uint32_t kKnownFlags = kFlagImageHead;
constexpr uint32_t kChunk = 256;

uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// "0x0001F000": at least eight digits.
Line &hex32(Line &line, uint64_t value) {
    int width = 8;
    while (width < 16 && (value >> (4 * width)) != 0) ++width;
    return line.add("0x").hex(value, width);
}

struct Header {
    uint32_t magic, headerCrc, dataSize, dataCrc, flags, next;
    uint32_t otaAddress, otaSize, sectionCount, imageLength;  // the image descriptor
};

Header decode(const uint8_t *b) {
    return {le32(b),        le32(b + 0x08), le32(b + 0x0C), le32(b + 0x14), le32(b + 0x18),
            le32(b + 0x20), le32(b + 0x28), le32(b + 0x2C), le32(b + 0x30), le32(b + 0x34)};
}

// CRC-32 of the 64 header bytes without the header_crc field.
uint32_t headerCrc(const uint8_t *b) {
    return crc32(b + 0x0C, kSectionHeaderSize - 0x0C, crc32(b, 0x08));
}

bool crcOfRange(FlashSource &flash, uint64_t position, uint64_t length, uint32_t &crc) {
    uint8_t chunk[kChunk];
    uint32_t value = 0;
    while (length > 0) {
        const uint32_t n = length < kChunk ? static_cast<uint32_t>(length) : kChunk;
        if (!flash.read(static_cast<uint32_t>(position), chunk, n)) return false;
        value = crc32(chunk, n, value);
        position += n;
        length -= n;
    }
    crc = value;
    return true;
}

struct Walk {
    uint64_t regionStart = 0;
    uint64_t regionEnd = 0;
    int64_t imageBase = 0;  // flash address of the image's offset 0 (may lie below regionStart)
    uint32_t firstOffset = 0;
    unsigned firstNumber = 1;
    unsigned stopAfter = 0;  // 0: the whole chain
    const char *regionName = "flash";
};

struct Walked {
    unsigned sections = 0;
    uint64_t endOffset = 0;
    Header first{};
    uint64_t firstPosition = 0;
    bool ok = true;
};

class Walker {
  public:
    Walker(FlashSource &flash, uint32_t flashSize, Line &fault)
        : flash_(flash), size_(flashSize), fault_(fault) {}

    // Follows the chain from w.firstOffset; on a fault, the returned value
    // is not ok and `fault` holds "<what> in section N at flash 0x... (...)".
    Walked walk(const Walk &w) {
        Walked r;
        const uint64_t regionEnd = w.regionEnd < size_ ? w.regionEnd : size_;
        uint64_t offset = w.firstOffset;
        unsigned number = w.firstNumber;
        for (;;) {
            const int64_t signedPos = w.imageBase + static_cast<int64_t>(offset);
            const uint64_t pos = static_cast<uint64_t>(signedPos);
            if (number > kMaxSections) {
                fault_.add("chain longer than ").dec(kMaxSections).add(" sections");
                at(r, number, pos);
                return r;
            }
            if (signedPos < static_cast<int64_t>(w.regionStart) || pos > regionEnd ||
                regionEnd - pos < kSectionHeaderSize) {
                fault_.add(pos >= regionEnd ? "header missing" : "header cut short");
                at(r, number, pos);
                return endsAt(r, w, regionEnd, " (");
            }
            uint8_t bytes[kSectionHeaderSize];
            if (!flash_.read(static_cast<uint32_t>(pos), bytes, kSectionHeaderSize)) {
                fault_.add("read error");
                at(r, number, pos);
                return r;
            }
            const Header h = decode(bytes);
            if (h.magic != kSectionMagic) {
                fault_.add("bad section magic");
                at(r, number, pos);
                hex32(fault_.add(" (found "), h.magic).add(")");
                return r;
            }
            const uint32_t crc = headerCrc(bytes);
            if (h.headerCrc != crc) {
                fault_.add("header CRC mismatch");
                at(r, number, pos);
                return storedComputed(r, h.headerCrc, crc);
            }
            if (h.flags & ~kKnownFlags) {
                fault_.add("unknown flags");
                at(r, number, pos);
                hex32(fault_.add(" (flags "), h.flags).add(")");
                return r;
            }
            const bool head = h.flags & kFlagImageHead;
            if (number == 1 && !head) {
                fault_.add("image head flag missing");
                at(r, number, pos);
                return r;
            }
            if (number != 1 && head) {
                fault_.add("image head flag on a later section");
                at(r, number, pos);
                return r;
            }
            const uint64_t dataPos = pos + kSectionHeaderSize;
            if (h.dataSize > regionEnd - dataPos) {
                fault_.add("data of ").dec(h.dataSize).add(" bytes cut short");
                at(r, number, dataPos);
                return endsAt(r, w, regionEnd, " (");
            }
            uint32_t dataCrc = 0;
            if (!crcOfRange(flash_, dataPos, h.dataSize, dataCrc)) {
                fault_.add("read error");
                at(r, number, dataPos);
                return r;
            }
            if (dataCrc != h.dataCrc) {
                fault_.add("data CRC mismatch");
                at(r, number, dataPos);
                return storedComputed(r, h.dataCrc, dataCrc);
            }

            if (r.sections++ == 0) {
                r.first = h;
                r.firstPosition = pos;
            }
            const uint64_t end = offset + kSectionHeaderSize + h.dataSize;
            if (h.next == kChainEnd) {
                r.endOffset = end;
                break;
            }
            const bool pastEnd =
                w.imageBase + static_cast<int64_t>(h.next) >= static_cast<int64_t>(regionEnd);
            const char *what = h.next <= offset ? "chain loops back"
                               : h.next < end   ? "next_section points into the section's own data"
                               : pastEnd        ? "next_section points past the end"
                               : h.next != end  ? "next_section leaves a gap"
                                                : nullptr;
            if (what != nullptr) {
                fault_.add(what);
                at(r, number, pos);
                hex32(fault_.add(" (next_section "), h.next);
                if (h.next > offset && h.next >= end) {
                    if (pastEnd) return endsAt(r, w, regionEnd, ", ");
                    hex32(fault_.add(", expected "), end);
                }
                fault_.add(")");
                return r;
            }
            if (w.stopAfter != 0 && r.sections >= w.stopAfter) {
                r.endOffset = end;
                return r;
            }
            offset = h.next;
            ++number;
        }

        const Header &d = r.first;
        if (w.firstNumber == 1 && (d.sectionCount != r.sections || d.imageLength != r.endOffset)) {
            fault_.add("image descriptor does not match the chain");
            at(r, 1, r.firstPosition)
                .add(" (it names ")
                .dec(d.sectionCount)
                .add(" sections of ")
                .dec(d.imageLength)
                .add(" bytes, the chain has ")
                .dec(r.sections)
                .add(" of ")
                .dec(r.endOffset)
                .add(")");
        }
        return r;
    }

  private:
    // Ends the "<what>" of a fault with where it is.
    Line &at(Walked &r, unsigned number, uint64_t position) {
        r.ok = false;
        fault_.add(" in section ").dec(number).add(" at flash ");
        return hex32(fault_, position);
    }
    Walked endsAt(Walked &r, const Walk &w, uint64_t regionEnd, const char *lead) {
        fault_.add(lead).add(w.regionName).add(" ends at ");
        hex32(fault_, regionEnd).add(")");
        return r;
    }
    Walked storedComputed(Walked &r, uint32_t stored, uint32_t computed) {
        hex32(fault_.add(" (stored "), stored);
        hex32(fault_.add(", computed "), computed).add(")");
        return r;
    }

    FlashSource &flash_;
    uint32_t size_;
    Line &fault_;
};

// CRC of the record's first 4092 bytes, read in pieces, and its fields.
bool loadBootRecord(FlashSource &flash, uint32_t address, uint8_t *head, uint32_t &crc,
                    uint32_t &stored) {
    uint8_t chunk[kChunk];
    crc = 0;
    for (uint32_t done = 0; done < kBootRecordSize; done += kChunk) {
        if (!flash.read(address + done, chunk, kChunk)) return false;
        const uint32_t n = done + kChunk == kBootRecordSize ? kChunk - 4 : kChunk;
        crc = crc32(chunk, n, crc);
        if (done == 0)
            for (uint32_t i = 0; i < 16; ++i) head[i] = chunk[i];
        if (done + kChunk == kBootRecordSize) stored = le32(chunk + kChunk - 4);
    }
    return true;
}

void verdict(Line &out, int index, const Walked &walk, const Line &fault, unsigned sections) {
    if (!walk.ok) {
        out.add("boot: FAILED image ")
            .dec(static_cast<uint64_t>(index))
            .add(": ")
            .add(fault.text());
        return;
    }
    out.add("boot: image ").dec(static_cast<uint64_t>(index)).add(" OK (").dec(sections);
    out.add(" sections)");
}

}  // namespace

void checkBoot(FlashSource &flash, uint32_t flashSize, Line &out) {
    out = Line();
    Line fault;
    Walker walker(flash, flashSize, fault);
    Walk whole;
    whole.regionEnd = flashSize;

    Walk bootOnly = whole;
    bootOnly.stopAfter = 1;
    const Walked boot = walker.walk(bootOnly);
    if (!boot.ok) return verdict(out, 0, boot, fault, 0);
    const uint32_t otaAddress = boot.first.otaAddress, otaSize = boot.first.otaSize;

    if (otaAddress == kNone && otaSize == kNone) {
        const Walked image0 = walker.walk(whole);
        return verdict(out, 0, image0, fault, image0.sections);
    }
    // The layout of image 0 and its boot selection data must be one the
    // flashing tool could have made.
    out.add("boot: FAILED: image 0 names unusable boot selection data: ");
    const uint64_t mainLength = boot.endOffset;
    if (mainLength > kMaxFlashSize) {
        out.add("main image of ").dec(mainLength).add(" bytes is larger than ");
        out.dec(kMaxFlashSize >> 20).add(" MiB of flash");
        return;
    }
    if ((otaAddress != kNone) != (otaSize != kNone)) {
        if (otaAddress != kNone) {
            hex32(out.add("boot selection address "), otaAddress).add(" given without a size");
        } else {
            hex32(out.add("boot selection size "), otaSize).add(" given without an address");
        }
        return;
    }
    if (otaAddress % kSectorSize != 0) {
        hex32(out.add("boot selection data at flash "), otaAddress).add(" is not 4 KiB aligned");
        return;
    }
    if (otaSize < kBootRecordSize) {
        hex32(out.add("boot selection area of "), otaSize).add(" bytes cannot hold the ");
        out.dec(kBootRecordSize).add("-byte record");
        return;
    }
    if (otaAddress < mainLength) {
        hex32(out.add("boot selection data at flash "), otaAddress);
        hex32(out.add(" lies inside the main image (flash 0x00000000.."), mainLength - 1).add(")");
        return;
    }
    if (uint64_t{otaAddress} + otaSize > kMaxFlashSize) {
        hex32(out.add("boot selection area "), otaAddress);
        hex32(out.add("+"), otaSize).add(" ends past ").dec(kMaxFlashSize >> 20);
        out.add(" MiB of flash");
        return;
    }
    out = Line();
    out.add("boot: FAILED: boot selection data at flash ");
    hex32(out, otaAddress);
    if (uint64_t{otaAddress} + kBootRecordSize > flashSize) {
        hex32(out.add(" lies outside the flash ("), flashSize).add(" bytes)");
        return;
    }
    uint8_t head[16] = {};
    uint32_t crc = 0, stored = 0;
    if (!loadBootRecord(flash, otaAddress, head, crc, stored)) {
        out.add(": read error");
        return;
    }
    Line recordFault;
    uint32_t bootIndex = 0, recordSize = 0;
    if (le32(head) != kBootRecordMagic) {
        hex32(recordFault.add("bad magic "), le32(head));
    } else if (stored != crc) {
        hex32(recordFault.add("CRC mismatch (stored "), stored);
        hex32(recordFault.add(", computed "), crc).add(")");
    } else {
        // Magic and CRC are good: the remaining checks need the first bytes only.
        if (le32(head + 4) != kBootRecordVersion) {
            recordFault.add("unknown record version ").dec(le32(head + 4));
        } else {
            bootIndex = le32(head + 8);
            recordSize = le32(head + 12);
            if (bootIndex > 1) {
                recordFault.add("boot image index ").dec(bootIndex);
            } else if (recordSize < kBootRecordSize || recordSize == kNone) {
                hex32(recordFault.add("area size "), recordSize)
                    .add(" below the record's own size");
            }
        }
    }
    if (recordFault.length() != 0) {
        out.add(": ").add(recordFault.text());
        return;
    }
    if (recordSize != otaSize) {
        hex32(out.add(" names an area of "), recordSize);
        hex32(out.add(" bytes, image 0 one of "), otaSize);
        return;
    }
    out = Line();

    if (bootIndex == 0) {
        Walk image0Walk = whole;
        image0Walk.regionEnd = otaAddress;  // image 0 must end below its boot selection data
        image0Walk.regionName = "boot selection data";
        const Walked image0 = walker.walk(image0Walk);
        return verdict(out, 0, image0, fault, image0.sections);
    }
    // Image 1: its boot section is not stored; it would take the same bytes
    // as image 0's, so the image counts its offsets from otaAddress + otaSize
    // minus the boot section's length.
    const uint64_t start = uint64_t{otaAddress} + recordSize;
    Walk image1Walk = whole;
    image1Walk.regionStart = start;
    image1Walk.imageBase = static_cast<int64_t>(start) - static_cast<int64_t>(boot.endOffset);
    image1Walk.firstOffset = static_cast<uint32_t>(boot.endOffset);
    image1Walk.firstNumber = 2;
    const Walked image1 = walker.walk(image1Walk);
    verdict(out, 1, image1, fault, image1.sections + 1);
}

}  // namespace devcore
