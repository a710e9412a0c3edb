/*
 * Checks the images in flash and writes a verdict into one Line: which image is good and how many
 * sections it has, or the first fault met. checkBoot() first walks only the first section of image
 * 0, because that header names where the boot selection record lies. Without such a record it
 * walks image 0's whole chain; with one, layoutUsable() and readSelection() settle which image is
 * selected, and only that image is then followed to its end. Each step relies on bounds the one
 * before it proved, so their order matters. The walks share one fault Line that is appended to, so
 * checkBoot() stops at the first walk that fails.
 */
#include "boot_check.h"

#include "crc.h"

namespace devcore {
namespace {

constexpr uint32_t kSectionMagic = 0x534C5456;     // "VTLS" in file order
constexpr uint32_t kBootRecordMagic = 0x424C5456;  // "VTLB"
constexpr uint32_t kSectionHeaderSize = 64;
// Equal to kNone, and also what four erased flash bytes read as.
constexpr uint32_t kChainEnd = 0xFFFFFFFF;
constexpr uint32_t kNone = 0xFFFFFFFF;
// Compared with the section number, not with the count of sections read: image 1 starts at number
// 2, so at most 63 of its sections are walked.
constexpr uint32_t kMaxSections = 64;
constexpr uint64_t kMaxFlashSize = 256ull << 20;
constexpr uint32_t kBootRecordSize = 4096;
constexpr uint32_t kBootRecordVersion = 1;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kFlagImageHead = 0x1;
constexpr uint32_t kKnownFlags = kFlagImageHead;
// Must divide kBootRecordSize: loadBootRecord() reads whole chunks and finds the stored CRC at the
// end of the last one.
constexpr uint32_t kChunk = 256;

// Built byte by byte, so neither the alignment of `p` nor the host's byte order matters. Each byte
// is widened before its shift, which keeps p[3] << 24 out of signed int.
uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// "0x0001F000": at least eight digits.
Line &hex32(Line &line, uint64_t value) {
    // Values above 32 bits get the digits they need: 0x100000000 is printed with nine. The bound
    // of 16 keeps the shift at 60 or less.
    int width = 8;
    while (width < 16 && (value >> (4 * width)) != 0) ++width;
    return line.add("0x").hex(value, width);
}

struct Header {
    uint32_t magic, headerCrc, dataSize, dataCrc, flags, next;
    uint32_t otaAddress, otaSize, sectionCount, imageLength;  // the image descriptor
};

// The initialisers follow the member order of Header, so the two must change together. Header
// bytes not decoded here, such as those at 0x04 and 0x10, still count in the header CRC.
Header decode(const uint8_t *b) {
    return {le32(b),        le32(b + 0x08), le32(b + 0x0C), le32(b + 0x14), le32(b + 0x18),
            le32(b + 0x20), le32(b + 0x28), le32(b + 0x2C), le32(b + 0x30), le32(b + 0x34)};
}

// CRC-32 of the 64 header bytes without the header_crc field.
uint32_t headerCrc(const uint8_t *b) {
    // The inner call covers bytes 0 to 7 and its result seeds the outer one, which goes on with
    // the 52 bytes from 0x0C: 60 bytes in all.
    return crc32(b + 0x0C, kSectionHeaderSize - 0x0C, crc32(b, 0x08));
}

// An empty range reads nothing and gives 0, so a section without data must store a data CRC of 0.
// On a read error `crc` is left as it was. Callers check the range against the region first, which
// is what lets `position` be narrowed to 32 bits.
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

// What to walk. Offsets count from the image's start, as next_section does; regionStart and
// regionEnd are flash addresses, and imageBase converts the first into the second.
struct Walk {
    uint64_t regionStart = 0;
    uint64_t regionEnd = 0;
    int64_t imageBase = 0;  // flash address of the image's offset 0 (may lie below regionStart)
    uint32_t firstOffset = 0;
    unsigned firstNumber = 1;
    unsigned stopAfter = 0;  // 0: the whole chain
    const char *regionName = "flash";
};

// `first` and `firstPosition` hold values only once `sections` is above 0, and endOffset is set
// only when the walk reaches its end or its stopAfter limit.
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
        // A region may be named larger than the chip, since image 0's can end at an otaAddress
        // taken from flash; reads stay below the real size.
        const uint64_t regionEnd = w.regionEnd < size_ ? w.regionEnd : size_;
        uint64_t offset = w.firstOffset;
        for (unsigned number = w.firstNumber;; ++number) {
            Header h;
            if (!checkSection(w, regionEnd, number, offset, h, r)) return r;
            if (r.sections++ == 0) {
                r.first = h;
                r.firstPosition = position(w, offset);
            }
            // Summed in 64 bits, so a dataSize near 2^32 cannot wrap.
            const uint64_t end = offset + kSectionHeaderSize + h.dataSize;
            if (h.next == kChainEnd) {
                r.endOffset = end;
                break;
            }
            // Comes before the stopAfter test, so the boot section's own link is checked even when
            // the walk ends there.
            if (!checkNext(w, regionEnd, number, offset, end, h.next, r)) return r;
            if (w.stopAfter != 0 && r.sections >= w.stopAfter) {
                // Returns without checkDescriptor(): a partial walk cannot match the count and
                // length of the whole chain. An image of a single section leaves through the break
                // above and is compared.
                r.endOffset = end;
                return r;
            }
            offset = h.next;
        }
        checkDescriptor(w, r);
        return r;
    }

  private:
    static uint64_t position(const Walk &w, uint64_t offset) {
        return static_cast<uint64_t>(w.imageBase + static_cast<int64_t>(offset));
    }

    // Section `number` at image offset `offset`: its header read and decoded
    // into `h`, its magic, header CRC, flags and data (inside the region, CRC)
    // checked. False, with the fault told, at the first that is wrong.
    bool checkSection(const Walk &w, uint64_t regionEnd, unsigned number, uint64_t offset,
                      Header &h, Walked &r) {
        const int64_t signedPos = w.imageBase + static_cast<int64_t>(offset);
        const uint64_t pos = static_cast<uint64_t>(signedPos);
        if (number > kMaxSections) {
            fault_.add("chain longer than ").dec(kMaxSections).add(" sections");
            at(r, number, pos);
            return false;
        }
        // The signed test catches positions before the region, and `pos > regionEnd` must precede
        // the subtraction, which would wrap otherwise. With regionEnd 0x1000, a header at 0xFE0
        // has 32 bytes left and is "cut short"; one at 0x1000 is "missing".
        if (signedPos < static_cast<int64_t>(w.regionStart) || pos > regionEnd ||
            regionEnd - pos < kSectionHeaderSize) {
            fault_.add(pos >= regionEnd ? "header missing" : "header cut short");
            at(r, number, pos);
            endsAt(w, regionEnd, " (");
            return false;
        }
        uint8_t bytes[kSectionHeaderSize];
        if (!flash_.read(static_cast<uint32_t>(pos), bytes, kSectionHeaderSize)) {
            fault_.add("read error");
            at(r, number, pos);
            return false;
        }
        h = decode(bytes);
        // Tested before the CRC, so erased flash is told as a bad magic (found 0xFFFFFFFF) and not
        // as a CRC mismatch. The other fields are used only once the CRC matches.
        if (h.magic != kSectionMagic) {
            fault_.add("bad section magic");
            at(r, number, pos);
            hex32(fault_.add(" (found "), h.magic).add(")");
            return false;
        }
        const uint32_t crc = headerCrc(bytes);
        if (h.headerCrc != crc) {
            fault_.add("header CRC mismatch");
            at(r, number, pos);
            storedComputed(h.headerCrc, crc);
            return false;
        }
        if (h.flags & ~kKnownFlags) {
            fault_.add("unknown flags");
            at(r, number, pos);
            hex32(fault_.add(" (flags "), h.flags).add(")");
            return false;
        }
        const bool head = h.flags & kFlagImageHead;
        // Section 1 must carry the flag and no other may. Image 1 is walked from number 2, so its
        // first stored section must not have it.
        if ((number == 1) != head) {
            fault_.add(head ? "image head flag on a later section" : "image head flag missing");
            at(r, number, pos);
            return false;
        }
        const uint64_t dataPos = pos + kSectionHeaderSize;
        // The header was found to fit, so dataPos is at most regionEnd and the subtraction cannot
        // wrap.
        if (h.dataSize > regionEnd - dataPos) {
            fault_.add("data of ").dec(h.dataSize).add(" bytes cut short");
            at(r, number, dataPos);
            endsAt(w, regionEnd, " (");
            return false;
        }
        uint32_t dataCrc = 0;
        if (!crcOfRange(flash_, dataPos, h.dataSize, dataCrc)) {
            fault_.add("read error");
            at(r, number, dataPos);
            return false;
        }
        if (dataCrc != h.dataCrc) {
            fault_.add("data CRC mismatch");
            at(r, number, dataPos);
            storedComputed(h.dataCrc, dataCrc);
            return false;
        }
        return true;
    }

    // The link to the next section must lead forward, right behind this
    // section's data (`end`) and inside the region.
    bool checkNext(const Walk &w, uint64_t regionEnd, unsigned number, uint64_t offset,
                   uint64_t end, uint32_t next, Walked &r) {
        const bool pastEnd =
            w.imageBase + static_cast<int64_t>(next) >= static_cast<int64_t>(regionEnd);
        // The first match wins. For a section at offset 0 with 0x100 data bytes, `end` is 0x140: a
        // link to 0 loops back, 0x80 points into the data, and 0x180 leaves a gap, or is past the
        // end if the region stops before it.
        const char *what = next <= offset ? "chain loops back"
                           : next < end   ? "next_section points into the section's own data"
                           : pastEnd      ? "next_section points past the end"
                           : next != end  ? "next_section leaves a gap"
                                          : nullptr;
        if (what == nullptr) return true;
        fault_.add(what);
        at(r, number, position(w, offset));
        hex32(fault_.add(" (next_section "), next);
        // Loops and links into the data show the link alone; the other faults add the region's end
        // or the expected offset. endsAt() closes the parenthesis itself, hence the early return.
        if (next > offset && next >= end) {
            if (pastEnd) {
                endsAt(w, regionEnd, ", ");
                return false;
            }
            hex32(fault_.add(", expected "), end);
        }
        fault_.add(")");
        return false;
    }

    // A whole image's first section describes the chain: its count and length.
    void checkDescriptor(const Walk &w, Walked &r) {
        const Header &d = r.first;
        // A walk that starts at section 2 has not read the head section, so there is no descriptor
        // to compare.
        if (w.firstNumber != 1 || (d.sectionCount == r.sections && d.imageLength == r.endOffset))
            return;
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

    // Ends the "<what>" of a fault with where it is.
    Line &at(Walked &r, unsigned number, uint64_t position) {
        // The one place that marks a walk as failed: a fault path that skipped at() would leave
        // its text in `fault` but count as good.
        r.ok = false;
        fault_.add(" in section ").dec(number).add(" at flash ");
        return hex32(fault_, position);
    }
    void endsAt(const Walk &w, uint64_t regionEnd, const char *lead) {
        fault_.add(lead).add(w.regionName).add(" ends at ");
        hex32(fault_, regionEnd).add(")");
    }
    void storedComputed(uint32_t stored, uint32_t computed) {
        hex32(fault_.add(" (stored "), stored);
        hex32(fault_.add(", computed "), computed).add(")");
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
        // The last chunk leaves out its final four bytes, which hold the stored CRC: 15 * 256 +
        // 252 = 4092.
        const uint32_t n = done + kChunk == kBootRecordSize ? kChunk - 4 : kChunk;
        crc = crc32(chunk, n, crc);
        if (done == 0)
            for (uint32_t i = 0; i < 16; ++i) head[i] = chunk[i];
        if (done + kChunk == kBootRecordSize) stored = le32(chunk + kChunk - 4);
    }
    return true;
}

// `sections` is passed apart from `walk` because image 1's total includes a section the walk did
// not read; it is unused when the walk failed.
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

// Whether image 0's boot selection address and size make a layout the
// flashing tool could have made (image 0 is `mainLength` bytes). If not,
// `out` holds the verdict that says why.
bool layoutUsable(Line &out, uint32_t otaAddress, uint32_t otaSize, uint64_t mainLength) {
    // The opening of the verdict is written ahead and each failing check completes it; success
    // clears the line again. readSelection() works the same way.
    out.add("boot: FAILED: image 0 names unusable boot selection data: ");
    if (mainLength > kMaxFlashSize) {
        out.add("main image of ").dec(mainLength).add(" bytes is larger than ");
        out.dec(kMaxFlashSize >> 20).add(" MiB of flash");
        return false;
    }
    // Exactly one of the two is given. checkBoot() has already dealt with both missing, so past
    // this test both hold real values.
    if ((otaAddress != kNone) != (otaSize != kNone)) {
        if (otaAddress != kNone) {
            hex32(out.add("boot selection address "), otaAddress).add(" given without a size");
        } else {
            hex32(out.add("boot selection size "), otaSize).add(" given without an address");
        }
        return false;
    }
    if (otaAddress % kSectorSize != 0) {
        hex32(out.add("boot selection data at flash "), otaAddress).add(" is not 4 KiB aligned");
        return false;
    }
    if (otaSize < kBootRecordSize) {
        hex32(out.add("boot selection area of "), otaSize).add(" bytes cannot hold the ");
        out.dec(kBootRecordSize).add("-byte record");
        return false;
    }
    // checkBoot() passes the end of the boot section as `mainLength`, so this proves only that the
    // record lies behind that section. The later walk of image 0, bounded by otaAddress, covers
    // the rest of the chain.
    if (otaAddress < mainLength) {
        hex32(out.add("boot selection data at flash "), otaAddress);
        hex32(out.add(" lies inside the main image (flash 0x00000000.."), mainLength - 1).add(")");
        return false;
    }
    // Added in 64 bits, as the sum can pass 2^32. An area ending exactly at 256 MiB is accepted:
    // 0x0FFFF000 + 0x1000 passes, 0x0FFFF000 + 0x2000 does not.
    if (uint64_t{otaAddress} + otaSize > kMaxFlashSize) {
        hex32(out.add("boot selection area "), otaAddress);
        hex32(out.add("+"), otaSize).add(" ends past ").dec(kMaxFlashSize >> 20);
        out.add(" MiB of flash");
        return false;
    }
    out = Line();
    return true;
}

// The boot selection record's fields once its first bytes (`head`) and CRC
// are known; a fault is written into `fault`.
void checkRecord(const uint8_t *head, uint32_t crc, uint32_t stored, Line &fault,
                 uint32_t &bootIndex, uint32_t &recordSize) {
    if (le32(head) != kBootRecordMagic) {
        hex32(fault.add("bad magic "), le32(head));
    } else if (stored != crc) {
        hex32(fault.add("CRC mismatch (stored "), stored);
        hex32(fault.add(", computed "), crc).add(")");
    } else if (le32(head + 4) != kBootRecordVersion) {
        // Magic and CRC are good: the remaining checks need the first bytes only.
        fault.add("unknown record version ").dec(le32(head + 4));
    } else {
        // Both outputs are set before their range checks, so they count only if `fault` stays
        // empty; that is how the caller learns the result.
        bootIndex = le32(head + 8);
        recordSize = le32(head + 12);
        if (bootIndex > 1) {
            fault.add("boot image index ").dec(bootIndex);
        } else if (recordSize < kBootRecordSize || recordSize == kNone) {
            hex32(fault.add("area size "), recordSize).add(" below the record's own size");
        }
    }
}

// Reads and checks the boot selection record at `otaAddress`; on success
// `bootIndex` is the image it selects, otherwise `out` holds the verdict.
bool readSelection(FlashSource &flash, uint32_t flashSize, uint32_t otaAddress, uint32_t otaSize,
                   Line &out, uint32_t &bootIndex) {
    out.add("boot: FAILED: boot selection data at flash ");
    hex32(out, otaAddress);
    // Only the 4096 bytes of the record must lie in the flash here. An image 1 that starts beyond
    // the flash is caught by its walk.
    if (uint64_t{otaAddress} + kBootRecordSize > flashSize) {
        hex32(out.add(" lies outside the flash ("), flashSize).add(" bytes)");
        return false;
    }
    uint8_t head[16] = {};
    uint32_t crc = 0, stored = 0;
    if (!loadBootRecord(flash, otaAddress, head, crc, stored)) {
        out.add(": read error");
        return false;
    }
    Line fault;
    uint32_t recordSize = 0;
    checkRecord(head, crc, stored, fault, bootIndex, recordSize);
    if (fault.length() != 0) {
        out.add(": ").add(fault.text());
        return false;
    }
    // Image 1's start is computed from otaSize, so the record and image 0 must agree on it.
    if (recordSize != otaSize) {
        hex32(out.add(" names an area of "), recordSize);
        hex32(out.add(" bytes, image 0 one of "), otaSize);
        return false;
    }
    out = Line();
    return true;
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
    uint32_t bootIndex = 0;
    if (!layoutUsable(out, otaAddress, otaSize, boot.endOffset) ||
        !readSelection(flash, flashSize, otaAddress, otaSize, out, bootIndex))
        return;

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
    const uint64_t start = uint64_t{otaAddress} + otaSize;
    Walk image1Walk = whole;
    image1Walk.regionStart = start;
    // Example: otaAddress 0x10000, otaSize 0x2000 and a boot section ending at 0x3000 give start
    // 0x12000 and base 0xF000, so offset 0x3000 lands on 0x12000. The base is not negative, since
    // layoutUsable() refused an otaAddress below boot.endOffset.
    image1Walk.imageBase = static_cast<int64_t>(start) - static_cast<int64_t>(boot.endOffset);
    image1Walk.firstOffset = static_cast<uint32_t>(boot.endOffset);
    image1Walk.firstNumber = 2;
    const Walked image1 = walker.walk(image1Walk);
    // The extra one is the boot section, which image 1 counts but does not store.
    verdict(out, 1, image1, fault, image1.sections + 1);
}

}  // namespace devcore
