/*
 * Converts section headers, container headers and boot selection records between structs and
 * little-endian bytes, checks a flash layout, and verifies a chain of sections read through an
 * ImageReader. The codecs work on buffers of the caller and judge nothing; separate CRC and check
 * functions do that. walkSections() runs a Walker that follows each section's next offset,
 * checking header, data CRC and link, and stops at the first fault. Checks return a fault code
 * with the values involved, and the describe() overloads turn that into text appended to a Line.
 * Encoders store a CRC last, since it covers bytes written before it.
 */
#include "image_format.h"

#include "crc.h"

namespace devcore::image {
namespace {

// Size of the stack buffer in crcByPieces(), and so the largest single read it asks of the reader.
constexpr uint32_t kChunk = 256;
// Must agree with the position of headerCrc in the field tables below: index 2, times 4 bytes, is
// 0x08.
constexpr uint32_t kHeaderCrcAt = 0x08;

void fill(uint8_t *out, uint8_t value, size_t length) {
    for (size_t i = 0; i < length; ++i) out[i] = value;
}

}  // namespace

// Pads to eight digits and widens only for larger values: 0x1000 gives 0x00001000, while
// 0x100000000 gives nine digits. Testing the width first keeps the shift at 60 bits or less, below
// the 64 that would be undefined.
Line &hex32(Line &line, uint64_t value) {
    int width = 8;
    while (width < 16 && (value >> (4 * width)) != 0) ++width;
    return line.add("0x").hex(value, width);
}

// ---- Section header

SectionHeader decodeSectionHeader(const uint8_t *b) {
    SectionHeader h;
    // The order here is the byte layout: entry i is the word at offset 4 * i.
    // encodeSectionHeader() has the same list, and the two must change together.
    uint32_t *fields[] = {&h.magic,   &h.version, &h.headerCrc, &h.dataSize, &h.sramOffset,
                          &h.dataCrc, &h.flags,   &h.attribute, &h.next,     &h.id};
    for (uint32_t i = 0; i < 10; ++i) *fields[i] = loadLe32(b + 4 * i);
    for (uint32_t i = 0; i < kPrivateDataSize; ++i) h.privateData[i] = b[kPrivateDataAt + i];
    return h;
}

// Writes h.headerCrc as it stands. After changing a field, call sealSectionHeader() on the encoded
// bytes, or the walk will refuse the header.
void encodeSectionHeader(const SectionHeader &h, uint8_t *b) {
    const uint32_t fields[] = {h.magic,   h.version, h.headerCrc, h.dataSize, h.sramOffset,
                               h.dataCrc, h.flags,   h.attribute, h.next,     h.id};
    for (uint32_t i = 0; i < 10; ++i) storeLe32(b + 4 * i, fields[i]);
    for (uint32_t i = 0; i < kPrivateDataSize; ++i) b[kPrivateDataAt + i] = h.privateData[i];
}

// Runs over the whole header except the CRC's own four bytes: first bytes 0 to 7, then from 0x0C
// to the end, with the first result carried into the second call. Storing the result therefore
// doesn't alter it.
uint32_t sectionHeaderCrc(const uint8_t *b) {
    return crc32(b + kHeaderCrcAt + 4, kHeaderSize - kHeaderCrcAt - 4, crc32(b, kHeaderCrcAt));
}

// The last step in building a header: dataCrc and the private data are under this CRC too, so a
// later change to either needs a new seal.
void sealSectionHeader(uint8_t *b) {
    storeLe32(b + kHeaderCrcAt, sectionHeaderCrc(b));
}

ImageDescriptor readDescriptor(const uint8_t *p) {
    return {loadLe32(p), loadLe32(p + 4), loadLe32(p + 8), loadLe32(p + 12)};
}

// Needs room for kPrivateDataSize bytes at p, not just the 16 of the four words; the rest is
// cleared so that no old bytes remain there.
void writeDescriptor(const ImageDescriptor &d, uint8_t *p) {
    fill(p, 0, kPrivateDataSize);
    storeLe32(p + 0, d.otaAddress);
    storeLe32(p + 4, d.otaSize);
    storeLe32(p + 8, d.sectionCount);
    storeLe32(p + 12, d.imageLength);
}

// ---- Container header

ContainerHeader decodeContainerHeader(const uint8_t *b) {
    // Nothing is checked here. A caller still has to compare storedCrc with containerHeaderCrc()
    // over the same bytes, and ask containerSupported().
    ContainerHeader h;
    h.magic = loadLe32(b);
    h.version = loadLe32(b + kContainerVersionAt);
    h.imageCount = loadLe32(b + 0x08);
    h.headerSize = loadLe32(b + 0x0C);
    for (unsigned i = 0; i < kContainerImages; ++i) {
        h.imageOffset[i] = loadLe32(b + containerOffsetAt(i));
        h.imageLength[i] = loadLe32(b + containerLengthAt(i));
    }
    h.storedCrc = loadLe32(b + kContainerCrcAt);
    return h;
}

// Ignores h.storedCrc and computes the CRC from the finished bytes. Clearing the buffer first
// gives any bytes between the fields a fixed value, which matters because the CRC covers them as
// well.
void encodeContainerHeader(const ContainerHeader &h, uint8_t *b) {
    fill(b, 0, kContainerHeaderSize);
    storeLe32(b, h.magic);
    storeLe32(b + kContainerVersionAt, h.version);
    storeLe32(b + 0x08, h.imageCount);
    storeLe32(b + 0x0C, h.headerSize);
    for (unsigned i = 0; i < kContainerImages; ++i) {
        storeLe32(b + containerOffsetAt(i), h.imageOffset[i]);
        storeLe32(b + containerLengthAt(i), h.imageLength[i]);
    }
    storeLe32(b + kContainerCrcAt, containerHeaderCrc(b));
}

uint32_t containerHeaderCrc(const uint8_t *b) {
    return crc32(b, kContainerCrcAt);
}

// Demands exact equality, because the codecs above handle exactly kContainerImages entries at
// fixed offsets.
bool containerSupported(const ContainerHeader &h) {
    return h.version == kContainerVersion && h.imageCount == kContainerImages &&
           h.headerSize == kContainerHeaderSize;
}

// ---- Boot selection record

void encodeBootRecord(uint32_t otaSize, uint32_t bootIndex, uint8_t *out) {
    // 0xFF is what erased flash reads, so the unused part of the record looks like erased flash.
    // This must come before the CRC, which also covers the padding.
    fill(out, 0xFF, kBootRecordSize);
    storeLe32(out + 0x000, kBootRecordMagic);
    storeLe32(out + 0x004, kBootRecordVersion);
    storeLe32(out + 0x008, bootIndex);
    storeLe32(out + 0x00C, otaSize);
    storeLe32(out + kBootRecordCrcAt, crc32(out, kBootRecordCrcAt));
}

// Needs only the first 16 bytes of the record; both CRCs come from the caller, so the whole record
// need not be in memory. The first fault found is the one reported.
RecordCheck checkBootRecord(const uint8_t *head, uint32_t storedCrc, uint32_t computedCrc) {
    RecordCheck c;
    if (loadLe32(head) != kBootRecordMagic) {
        c.fault = RecordFault::kBadMagic;
        c.value = loadLe32(head);
        return c;
    }
    // Comes after the magic, so that data that is no record at all is not called a CRC mismatch,
    // and before the version and values, which mean nothing in a damaged record.
    if (storedCrc != computedCrc) {
        c.fault = RecordFault::kCrc;
        c.stored = storedCrc;
        c.computed = computedCrc;
        return c;
    }
    if (loadLe32(head + 4) != kBootRecordVersion) {
        c.fault = RecordFault::kVersion;
        c.value = loadLe32(head + 4);
        return c;
    }
    // Filled in before their ranges are checked, so a report of a bad index or size still carries
    // both; after an earlier fault they keep their initial values.
    c.bootIndex = loadLe32(head + 8);
    c.otaSize = loadLe32(head + 12);
    if (c.bootIndex > 1) {
        c.fault = RecordFault::kBootIndex;
        c.value = c.bootIndex;
    } else if (c.otaSize < kBootRecordSize || c.otaSize == kNone) {
        c.fault = RecordFault::kAreaSize;
        c.value = c.otaSize;
    }
    return c;
}

void describe(const RecordCheck &c, Line &out) {
    switch (c.fault) {
        case RecordFault::kNone:
            break;
        case RecordFault::kBadMagic:
            // The prefix is appended while the argument is evaluated, before hex32() adds the
            // number, so the nested calls read in output order.
            hex32(out.add("bad magic "), c.value);
            break;
        case RecordFault::kCrc:
            hex32(out.add("CRC mismatch (stored "), c.stored);
            hex32(out.add(", computed "), c.computed).add(")");
            break;
        case RecordFault::kVersion:
            out.add("unknown record version ").dec(c.value);
            break;
        case RecordFault::kBootIndex:
            out.add("boot image index ").dec(c.value);
            break;
        case RecordFault::kAreaSize:
            hex32(out.add("area size "), c.value).add(" below the record's own size");
            break;
    }
}

// ---- Flash layout

LayoutFault checkMainLayout(const MainLayout &l) {
    if (l.mainLength > kMaxFlashSize) return LayoutFault::kMainTooLarge;
    // kNone marks a value that was not given. Address and size must come together or not at all.
    const bool hasAddress = l.otaAddress != kNone, hasSize = l.otaSize != kNone;
    if (hasAddress && !hasSize) return LayoutFault::kAddressWithoutSize;
    if (hasSize && !hasAddress) return LayoutFault::kSizeWithoutAddress;
    // Both are absent at this point, which is a valid layout without a boot selection area.
    if (!hasAddress) return LayoutFault::kNone;
    if (l.otaAddress % kSectorSize != 0) return LayoutFault::kUnaligned;
    if (l.otaSize < kBootRecordSize) return LayoutFault::kAreaTooSmall;
    // An area may start exactly at mainLength, right behind the image. This fault also implies a
    // mainLength of at least 1, so the description can print mainLength - 1 without wrapping.
    if (l.otaAddress < l.mainLength) return LayoutFault::kInsideMain;
    // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass. An area
    // ending exactly at kMaxFlashSize is accepted.
    if (uint64_t{l.otaAddress} + l.otaSize > kMaxFlashSize) return LayoutFault::kPastFlash;
    return LayoutFault::kNone;
}

void describe(LayoutFault fault, const MainLayout &l, Line &out) {
    constexpr uint64_t kFlashMiB = kMaxFlashSize >> 20;
    switch (fault) {
        case LayoutFault::kNone:
            break;
        case LayoutFault::kMainTooLarge:
            out.add("main image of ").dec(l.mainLength).add(" bytes is larger than ");
            out.dec(kFlashMiB).add(" MiB of flash");
            break;
        case LayoutFault::kAddressWithoutSize:
            hex32(out.add("boot selection address "), l.otaAddress).add(" given without a size");
            break;
        case LayoutFault::kSizeWithoutAddress:
            hex32(out.add("boot selection size "), l.otaSize).add(" given without an address");
            break;
        case LayoutFault::kUnaligned:
            hex32(out.add("boot selection data at flash "), l.otaAddress);
            out.add(" is not 4 KiB aligned");
            break;
        case LayoutFault::kAreaTooSmall:
            hex32(out.add("boot selection area of "), l.otaSize).add(" bytes cannot hold the ");
            out.dec(kBootRecordSize).add("-byte record");
            break;
        case LayoutFault::kInsideMain:
            hex32(out.add("boot selection data at flash "), l.otaAddress);
            hex32(out.add(" lies inside the main image (flash 0x00000000.."), l.mainLength - 1);
            out.add(")");
            break;
        case LayoutFault::kPastFlash:
            hex32(out.add("boot selection area "), l.otaAddress);
            hex32(out.add("+"), l.otaSize).add(" ends past ").dec(kFlashMiB).add(" MiB of flash");
            break;
    }
}

// ---- The walk

bool crcByPieces(ImageReader &reader, uint64_t position, uint64_t length, uint32_t &crc) {
    uint8_t chunk[kChunk];
    uint32_t value = 0;
    // A length of 600 is read as 256, 256 and 88 bytes, each CRC continuing the last. A length of
    // 0 reads nothing and gives 0.
    while (length > 0) {
        const uint32_t n = length < kChunk ? static_cast<uint32_t>(length) : kChunk;
        if (!reader.read(position, chunk, n)) return false;
        value = crc32(chunk, n, value);
        position += n;
        length -= n;
    }
    // Set only after every read succeeded; on failure the caller's variable is untouched.
    crc = value;
    return true;
}

namespace {

// State of a single walk. The report r_ fills up as sections pass, so after a fault it still tells
// how many were good and what the first one held.
class Walker {
  public:
    Walker(ImageReader &reader, uint64_t sourceSize, const WalkPlan &plan, SectionVisitor *visitor)
        : reader_(reader), plan_(plan), visitor_(visitor) {
        // Cut to the source's size, so a plan may name an end beyond it and the bounds checks
        // still hold.
        r_.regionEnd = plan.regionEnd < sourceSize ? plan.regionEnd : sourceSize;
    }

    WalkReport run() {
        uint64_t offset = plan_.firstOffset;
        // The loop has no condition of its own: checkSection() ends it beyond kMaxSections, and
        // checkNext() accepts only links that lead forward. Numbering starts at the plan's value,
        // so a walk can begin in the middle of a chain.
        for (unsigned number = plan_.firstNumber;; ++number) {
            SectionHeader h;
            const uint64_t pos = position(offset);
            if (!checkSection(number, offset, h)) return r_;
            if (r_.sections++ == 0) {
                r_.first = readDescriptor(h.privateData);
                r_.firstPosition = pos;
            }
            // The visitor sees a section once its header and data are verified, but before its
            // link is. A visited section may therefore still be followed by a fault.
            if (visitor_ != nullptr) visitor_->visit(h, pos);
            // Computed in 64 bits, since a dataSize near the 32-bit limit would otherwise wrap to
            // a small offset.
            const uint64_t end = offset + kHeaderSize + h.dataSize;
            // Tested before checkNext(), which would take the end marker for an offset and report
            // a fault.
            if (h.next == kChainEnd) {
                r_.endOffset = end;
                r_.chainEnded = true;
                break;
            }
            if (!checkNext(number, offset, end, h.next)) return r_;
            // The link has been checked by now, so a limited walk also vouches for where the
            // following section starts. chainEnded is not set here, and the descriptor is not
            // compared; a stopAfter of 0 means no limit.
            if (plan_.stopAfter != 0 && r_.sections >= plan_.stopAfter) {
                r_.endOffset = end;
                return r_;
            }
            offset = h.next;
        }
        // Reached only when the chain ended. A walk begun at a later section has neither the
        // image's first descriptor nor its full count, so it can't be compared.
        if (plan_.firstNumber == 1) checkDescriptor();
        return r_;
    }

  private:
    // Maps an image offset to a position in the source. The sum is signed so that the base can be
    // negative: base -0x1000 with offset 0x1000 gives position 0.
    uint64_t position(uint64_t offset) const {
        return static_cast<uint64_t>(plan_.imageBase + static_cast<int64_t>(offset));
    }

    // Section `number` at image offset `offset`: its header read and decoded
    // into `h`, its magic, header CRC, flags and data (inside the region,
    // CRC) checked. False, with the fault recorded, at the first wrong one.
    bool checkSection(unsigned number, uint64_t offset, SectionHeader &h) {
        const int64_t signedPos = plan_.imageBase + static_cast<int64_t>(offset);
        const uint64_t pos = static_cast<uint64_t>(signedPos), regionEnd = r_.regionEnd;
        if (number > kMaxSections) return fail(WalkFault::kChainTooLong, number, pos);
        // pos > regionEnd is tested first so that the subtraction can't wrap. With the region
        // ending at 0x1000, a header at 0x1000 is missing, while one at 0xFF0 has only 16 bytes
        // left and is cut short.
        if (signedPos < static_cast<int64_t>(plan_.regionStart) || pos > regionEnd ||
            regionEnd - pos < kHeaderSize)
            return fail(pos >= regionEnd ? WalkFault::kHeaderMissing : WalkFault::kHeaderCutShort,
                        number, pos);
        uint8_t bytes[kHeaderSize];
        if (!reader_.read(pos, bytes, kHeaderSize)) return fail(WalkFault::kReadError, number, pos);
        h = decodeSectionHeader(bytes);
        // Checked before the CRC, so that foreign data is reported as a bad magic and not as a
        // damaged header.
        if (h.magic != kSectionMagic) return fail(WalkFault::kBadMagic, number, pos, h.magic);
        // Taken over the raw bytes as read, not over the decoded struct.
        const uint32_t crc = sectionHeaderCrc(bytes);
        if (h.headerCrc != crc) return fail(WalkFault::kHeaderCrc, number, pos, h.headerCrc, crc);
        if (h.flags & ~kKnownFlags) return fail(WalkFault::kUnknownFlags, number, pos, h.flags);
        const bool head = h.flags & kFlagImageHead;
        // The head flag belongs on section 1 and nowhere else. number is the place in the chain,
        // not in this walk, so a walk starting later doesn't expect the flag.
        if (number == 1 && !head) return fail(WalkFault::kHeadFlagMissing, number, pos);
        if (number != 1 && head) return fail(WalkFault::kHeadFlagOnLater, number, pos);

        const uint64_t dataPos = pos + kHeaderSize;
        // Written as a subtraction to avoid overflow; the header check above already ensured that
        // dataPos is not beyond regionEnd. From here on, faults give the position of the data
        // instead of the header.
        if (h.dataSize > regionEnd - dataPos)
            return fail(WalkFault::kDataCutShort, number, dataPos, h.dataSize);
        uint32_t dataCrc = 0;
        if (!reader_.crcOf(dataPos, h.dataSize, dataCrc))
            return fail(WalkFault::kReadError, number, dataPos);
        if (dataCrc != h.dataCrc)
            return fail(WalkFault::kDataCrc, number, dataPos, h.dataCrc, dataCrc);
        return true;
    }

    // The link to the next section must lead forward, right behind this
    // section's data (`end`) and inside the region.
    bool checkNext(unsigned number, uint64_t offset, uint64_t end, uint32_t next) {
        const uint64_t pos = position(offset);
        // The order picks the most telling fault. For a section at offset 0x1000 ending at 0x3000,
        // a next of 0x1000 loops, 0x2000 points into the data, 0x3000 is right and 0x4000 leaves a
        // gap, unless the region ends first.
        if (next <= offset) return fail(WalkFault::kChainLoops, number, pos, next);
        if (next < end) return fail(WalkFault::kNextIntoData, number, pos, next);
        // Comes before the gap test, so a link that is both is reported as past the end. Even next
        // == end fails here when the region stops there, as no header could follow.
        if (plan_.imageBase + static_cast<int64_t>(next) >= static_cast<int64_t>(r_.regionEnd))
            return fail(WalkFault::kNextPastEnd, number, pos, next);
        if (next != end) return fail(WalkFault::kNextGap, number, pos, next, end);
        return true;
    }

    // A whole image's first section describes the chain: its count and length.
    void checkDescriptor() {
        const ImageDescriptor &d = r_.first;
        // imageLength is compared with the image offset where the last section's data ends, so it
        // counts headers as well as data.
        if (d.sectionCount == r_.sections && d.imageLength == r_.endOffset) return;
        fail(WalkFault::kDescriptorMismatch, 1, r_.firstPosition, d.sectionCount, d.imageLength,
             r_.sections, r_.endOffset);
    }

    // Returns false so that a check can record its fault and leave in one statement. What a to d
    // mean depends on the fault, and describe() has to read them in the same order.
    bool fail(WalkFault fault, unsigned number, uint64_t position, uint64_t a = 0, uint64_t b = 0,
              uint64_t c = 0, uint64_t d = 0) {
        r_.fault = fault;
        r_.section = number;
        r_.position = position;
        r_.detail[0] = a;
        r_.detail[1] = b;
        r_.detail[2] = c;
        r_.detail[3] = d;
        return false;
    }

    // The reader and the plan are held by reference and must outlive the walk; walkSections()
    // builds and runs the walker in one expression.
    ImageReader &reader_;
    const WalkPlan &plan_;
    SectionVisitor *visitor_;
    WalkReport r_;
};

// The texts for kChainTooLong and kDataCutShort end in a space because describe() puts a number
// right behind them.
const char *faultText(WalkFault fault) {
    switch (fault) {
        case WalkFault::kNone:
            return "";
        case WalkFault::kChainTooLong:
            return "chain longer than ";
        case WalkFault::kHeaderMissing:
            return "header missing";
        case WalkFault::kHeaderCutShort:
            return "header cut short";
        case WalkFault::kReadError:
            return "read error";
        case WalkFault::kBadMagic:
            return "bad section magic";
        case WalkFault::kHeaderCrc:
            return "header CRC mismatch";
        case WalkFault::kUnknownFlags:
            return "unknown flags";
        case WalkFault::kHeadFlagMissing:
            return "image head flag missing";
        case WalkFault::kHeadFlagOnLater:
            return "image head flag on a later section";
        case WalkFault::kDataCutShort:
            return "data of ";
        case WalkFault::kDataCrc:
            return "data CRC mismatch";
        case WalkFault::kChainLoops:
            return "chain loops back";
        case WalkFault::kNextIntoData:
            return "next_section points into the section's own data";
        case WalkFault::kNextPastEnd:
            return "next_section points past the end";
        case WalkFault::kNextGap:
            return "next_section leaves a gap";
        case WalkFault::kDescriptorMismatch:
            return "image descriptor does not match the chain";
    }
    return "";
}

Line &regionEnds(Line &out, const char *regionName, uint64_t regionEnd) {
    return hex32(out.add(regionName).add(" ends at "), regionEnd);
}

}  // namespace

// visitor may be null when only the report is wanted.
WalkReport walkSections(ImageReader &reader, uint64_t sourceSize, const WalkPlan &plan,
                        SectionVisitor *visitor) {
    return Walker(reader, sourceSize, plan, visitor).run();
}

// Adds nothing for a good report. With placeWord "flash" and regionName "image", a fault could
// read: data of 512 bytes cut short in section 2 at flash 0x00003000 (image ends at 0x00003100).
void describe(const WalkReport &r, const char *placeWord, const char *regionName, Line &out) {
    if (r.ok()) return;
    const uint64_t *v = r.detail;
    out.add(faultText(r.fault));
    if (r.fault == WalkFault::kChainTooLong) out.dec(kMaxSections).add(" sections");
    if (r.fault == WalkFault::kDataCutShort) out.dec(v[0]).add(" bytes cut short");
    hex32(out.add(" in section ").dec(r.section).add(" at ").add(placeWord).add(" "), r.position);
    switch (r.fault) {
        case WalkFault::kHeaderMissing:
        case WalkFault::kHeaderCutShort:
        case WalkFault::kDataCutShort:
            regionEnds(out.add(" ("), regionName, r.regionEnd).add(")");
            break;
        case WalkFault::kBadMagic:
            hex32(out.add(" (found "), v[0]).add(")");
            break;
        case WalkFault::kHeaderCrc:
        case WalkFault::kDataCrc:
            hex32(out.add(" (stored "), v[0]);
            hex32(out.add(", computed "), v[1]).add(")");
            break;
        case WalkFault::kUnknownFlags:
            hex32(out.add(" (flags "), v[0]).add(")");
            break;
        case WalkFault::kChainLoops:
        case WalkFault::kNextIntoData:
            hex32(out.add(" (next_section "), v[0]).add(")");
            break;
        case WalkFault::kNextPastEnd:
            hex32(out.add(" (next_section "), v[0]).add(", ");
            regionEnds(out, regionName, r.regionEnd).add(")");
            break;
        case WalkFault::kNextGap:
            hex32(out.add(" (next_section "), v[0]);
            hex32(out.add(", expected "), v[1]).add(")");
            break;
        case WalkFault::kDescriptorMismatch:
            out.add(" (it names ").dec(v[0]).add(" sections of ").dec(v[1]);
            out.add(" bytes, the chain has ").dec(v[2]).add(" of ").dec(v[3]).add(")");
            break;
        // The remaining faults, such as a read error or a misplaced head flag, have no values to
        // add beyond section and position.
        default:
            break;
    }
}

}  // namespace devcore::image
